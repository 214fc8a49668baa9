#include "display/gui/graphpage.h"

#include "shell/gui/uistyle.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

namespace kvtx {

GraphImage::GraphImage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("GrafIM"));
    setMouseTracking(true);
    setCursor(Qt::CrossCursor);
    setAttribute(Qt::WA_OpaquePaintEvent, false); // transparent until the first drawing
}

QImage& GraphImage::canvas()
{
    const QSize size = this->size().expandedTo(QSize(1, 1));
    if (m_image.size() != size)
        m_image = QImage(size, QImage::Format_RGB32);
    return m_image;
}

void GraphImage::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(rect(), m_image); // stretched to the control
}

void GraphImage::mouseMoveEvent(QMouseEvent* event)
{
    QWidget::mouseMoveEvent(event);
    const QPoint p = event->position().toPoint();
    int x = p.x();
    int y = p.y();
    if (!m_image.isNull() && m_image.size() != size() && width() > 0 && height() > 0) {
        x = x * m_image.width() / width();
        y = y * m_image.height() / height();
    }
    emit pointerMoved(x, y);
}

namespace {

struct ExtremeLabel
{
    const char* name;
    const char* hint;
    quint32 colorBgr;
};

constexpr ExtremeLabel ExtremeLabels[6] = {
    {"L_p0T_max", " Power - Maximum ", ui::Green},
    {"L_p0T_min", " Power - Minimum ", ui::Green},
    {"L_s0T_max", " Apparent Power - Maximum ", ui::Teal},
    {"L_S0T_min", " Apparent Power - Minimum ", ui::Teal},
    {"L_U0T_max", " Mean Voltage - Maximum ", ui::Purple},
    {"L_U0T_min", " Mean Voltage - Minimum ", ui::Purple},
};

} // namespace

GraphPage::GraphPage(double scale, QWidget* parent) : QWidget(parent), m_scale(scale)
{
    m_image = new GraphImage(this);
    const QFont font = fixedFont(QStringLiteral("Lucida Console"), scaled(12, scale));
    for (const ExtremeLabel& def : ExtremeLabels) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(def.name));
        label->setTextFormat(Qt::PlainText);
        label->setFont(font);
        label->setToolTip(QString::fromLatin1(def.hint));
        label->setStatusTip(QString::fromLatin1(def.hint));
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, colorFromBgr(def.colorBgr));
        label->setPalette(pal);
        label->raise();
    }
    resetTexts();
    setVoltageLabelsShown(false);
}

void GraphPage::resetTexts()
{
    label("L_p0T_max")->setText(QStringLiteral("0.000 W"));
    label("L_p0T_min")->setText(QStringLiteral("0.000 W"));
    label("L_s0T_max")->setText(QStringLiteral("0.000 VA"));
    label("L_S0T_min")->setText(QStringLiteral("0.000 VA"));
    label("L_U0T_max")->setText(QStringLiteral("0.000 V"));
    label("L_U0T_min")->setText(QStringLiteral("0.000 V"));
}

QLabel* GraphPage::label(const char* name) const
{
    return findChild<QLabel*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

void GraphPage::setVoltageLabelsShown(bool shown)
{
    label("L_U0T_max")->setVisible(shown);
    label("L_U0T_min")->setVisible(shown);
}

void GraphPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_image->setGeometry(rect());
    placeLabels();
}

void GraphPage::placeLabels()
{
    const int margin = scaled(2, m_scale);
    const int column = scaled(110, m_scale); // room for "-1000.000 ZVA"
    const QFontMetrics fm(label("L_p0T_max")->font());
    const int lh = fm.height();
    const int labelWidth = fm.horizontalAdvance(QStringLiteral("-1000.000 ZVA")) + margin;
    const int bottom = height() - lh - margin;
    auto place = [&](const char* name, int x, int y) { label(name)->setGeometry(x, y, labelWidth, lh); };
    place("L_p0T_max", margin, margin);
    place("L_p0T_min", margin, bottom);
    place("L_s0T_max", margin + std::max(column, labelWidth + margin), margin);
    place("L_S0T_min", margin + std::max(column, labelWidth + margin), bottom);
    place("L_U0T_max", width() - labelWidth - margin, margin);
    place("L_U0T_min", width() - labelWidth - margin, bottom);
    for (const ExtremeLabel& def : ExtremeLabels) {
        QLabel* l = label(def.name);
        l->setAlignment(qstrcmp(def.name, "L_U0T_max") == 0 || qstrcmp(def.name, "L_U0T_min") == 0
                            ? Qt::AlignRight | Qt::AlignVCenter
                            : Qt::AlignLeft | Qt::AlignVCenter);
        l->raise();
    }
}

} // namespace kvtx
