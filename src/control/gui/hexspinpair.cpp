#include "control/gui/hexspinpair.h"

#include "control/hexfield.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

namespace kvtx {

HexSpinPair::HexSpinPair(QLineEdit* hex, QSpinBox* spin, int digits,
                         std::function<void(const QString&)> invalidSink, QObject* parent)
    : QObject(parent), m_hex(hex), m_spin(spin), m_digits(digits), m_invalidSink(std::move(invalidSink))
{
    m_hex->installEventFilter(this);
    connect(m_hex, &QLineEdit::textChanged, this, &HexSpinPair::hexChanged);
    connect(m_spin, &QSpinBox::valueChanged, this, &HexSpinPair::spinChanged);
}

QString HexSpinPair::invalidNumberText(const QString& text)
{
    return QStringLiteral(" \"%1\" is not a valid hexadecimal number").arg(text);
}

bool HexSpinPair::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_hex)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress:
        hideTip(); // the next key takes the message away (and may bring it back)
        break;
    case QEvent::FocusOut:
    case QEvent::Hide:
        hideTip();
        return false;
    default:
        return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    const QString typed = key->text();
    if (typed.isEmpty())
        return false; // no character typed: cursor movement and the like
    switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Delete:
        return false; // keys that do not type into the field
    default:
        break;
    }
    for (const QChar c : typed) {
        if (!IsHexFieldKey(c))
            return true; // swallowed: the field never receives it
    }
    return false;
}

void HexSpinPair::hexChanged(const QString& text)
{
    const std::optional<qint32> value = HexTextToInt(text);
    if (!value) {
        const QString message = invalidNumberText(text);
        if (m_invalidSink)
            m_invalidSink(message);
        showTip(message.trimmed());
        return;
    }
    hideTip();
    m_spin->setValue(ClampToField(*value, m_spin->minimum(), m_spin->maximum()));
}

void HexSpinPair::spinChanged(int value)
{
    // While the user types in the hex field, its text is left alone.
    if (m_hex->window()->focusWidget() == m_hex)
        return;
    m_hex->setText(IntToHexText(value, m_digits));
}

void HexSpinPair::showTip(const QString& text)
{
    // Only while the user works in the field (a text set by the program is not typed).
    if (!m_hex->isVisible() || !m_hex->hasFocus())
        return;
    if (!m_tip) {
        // A tool-tip window: no frame, never activated, so the field keeps the keyboard.
        m_tip = new QLabel(m_hex, Qt::ToolTip | Qt::FramelessWindowHint);
        m_tip->setObjectName(m_hex->objectName() + QStringLiteral("InvalidTip"));
        m_tip->setAttribute(Qt::WA_ShowWithoutActivating);
        m_tip->setFocusPolicy(Qt::NoFocus);
        m_tip->setTextFormat(Qt::PlainText);
        m_tip->setForegroundRole(QPalette::ToolTipText);
        m_tip->setBackgroundRole(QPalette::ToolTipBase);
        m_tip->setAutoFillBackground(true);
        m_tip->setMargin(2);
    }
    m_tip->setText(text);
    m_tip->adjustSize();
    m_tip->move(m_hex->mapToGlobal(QPoint(0, m_hex->height())));
    m_tip->show();
}

void HexSpinPair::hideTip()
{
    if (m_tip)
        m_tip->hide();
}

} // namespace kvtx
