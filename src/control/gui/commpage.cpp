#include "control/gui/commpage.h"

#include "control/gui/hexspinpair.h"
#include "control/hexfield.h"
#include "shell/gui/uistyle.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

namespace kvtx {

namespace {

QLineEdit* makeEdit(QWidget* parent, const char* name, const char* hint, const QString& text, int width)
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setToolTip(QString::fromLatin1(hint));
    edit->setStatusTip(QString::fromLatin1(hint));
    edit->setFixedWidth(width);
    return edit;
}

QSpinBox* makeSpin(QWidget* parent, const char* name, const char* hint, int maximum, int value, int width)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromLatin1(name));
    spin->setToolTip(QString::fromLatin1(hint));
    spin->setStatusTip(QString::fromLatin1(hint));
    spin->setRange(0, maximum);
    spin->setValue(value);
    spin->setFixedWidth(width);
    return spin;
}

} // namespace

CommPage::CommPage(double scale, std::function<void(const QString&)> invalidSink, QWidget* parent)
    : QWidget(parent)
{
    auto s = [scale](int px) { return scaled(px, scale); };

    adre = makeEdit(this, "adre", " IP Address or Hostname ", QStringLiteral("192.168.7.1"), s(112));
    prte = makeEdit(this, "prte", " TCP Port ", QStringLiteral("502"), s(44));

    DevHED = makeEdit(this, "DevHED", "Device Address HEX ", QStringLiteral("01"), s(30));
    DevHED->setMaxLength(6);
    devSPE = makeSpin(this, "devSPE", " Device Address DEC ", 255, 1, s(52));
    Edit4 = makeEdit(this, "Edit4", "function HEX ", QStringLiteral("04"), s(30));
    Edit4->setMaxLength(6);
    funcSPE = makeSpin(this, "funcSPE", " function DEC ", 255, 4, s(52));
    Edit5 = makeEdit(this, "Edit5", "register no HEX ", QStringLiteral("0006"), s(44));
    regSPE = makeSpin(this, "regSPE", " register no DEC ", 65535, 6, s(66));
    Edit6 = makeEdit(this, "Edit6", " length or data HEX ", QStringLiteral("0002"), s(44));
    dataSPE = makeSpin(this, "dataSPE", " length or data DEC ", 65535, 2, s(66));

    sendcmdb = new QPushButton(QStringLiteral("Se&nd"), this);
    sendcmdb->setObjectName(QStringLiteral("sendcmdb"));
    sendcmdb->setToolTip(QStringLiteral("send command"));
    sendcmdb->setStatusTip(QStringLiteral("send command"));
    sendcmdb->setEnabled(false); // until a poll thread runs
    sendcmdb->setFixedWidth(s(56));

    cmdLB = new QLabel(QStringLiteral(">"), this);
    cmdLB->setObjectName(QStringLiteral("cmdLB"));
    cmdLB->setTextFormat(Qt::PlainText);
    cmdLB->setFixedWidth(s(12));

    Logm = new QPlainTextEdit(this);
    Logm->setObjectName(QStringLiteral("Logm"));
    Logm->setReadOnly(true);
    Logm->setLineWrapMode(QPlainTextEdit::NoWrap);
    Logm->setFont(fixedFont(QStringLiteral("Courier New"), s(11)));
    Logm->setPlainText(QStringLiteral("Logm")); // design text, cleared when the window is created
    Logm->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    Logm->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto* row = new QHBoxLayout;
    row->setSpacing(s(3));
    row->setContentsMargins(0, 0, 0, 0);
    for (QWidget* w : std::initializer_list<QWidget*>{adre, prte, DevHED, devSPE, Edit4, funcSPE, Edit5,
                                                      regSPE, Edit6, dataSPE, sendcmdb, cmdLB})
        row->addWidget(w);
    row->addStretch(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(s(2), s(2), s(2), s(2));
    column->setSpacing(s(2));
    column->addLayout(row);
    column->addWidget(Logm, 1);

    // The pairs are wired after the initial values, so these do not count as changes.
    new HexSpinPair(DevHED, devSPE, ShortHexDigits, invalidSink, this);
    new HexSpinPair(Edit4, funcSPE, ShortHexDigits, invalidSink, this);
    new HexSpinPair(Edit5, regSPE, LongHexDigits, invalidSink, this);
    new HexSpinPair(Edit6, dataSPE, LongHexDigits, invalidSink, this);
}

} // namespace kvtx
