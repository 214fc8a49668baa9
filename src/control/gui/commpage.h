#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace kvtx {

class HexSpinPair;

// The communication page CommTS: the connection target (adre, prte), the manual command tool
// (four hex/decimal field pairs, the Send button sendcmdb and the activity label cmdLB) and the
// communication log Logm filling the rest of the page.
class CommPage final : public QWidget
{
    Q_OBJECT
public:
    // invalidSink receives the message for a hex text that does not convert (status bar).
    CommPage(double scale, std::function<void(const QString&)> invalidSink, QWidget* parent = nullptr);

    QLineEdit* adre;
    QLineEdit* prte;
    QLineEdit* DevHED;
    QSpinBox* devSPE;
    QLineEdit* Edit4;
    QSpinBox* funcSPE;
    QLineEdit* Edit5;
    QSpinBox* regSPE;
    QLineEdit* Edit6;
    QSpinBox* dataSPE;
    QPushButton* sendcmdb;
    QLabel* cmdLB;
    QPlainTextEdit* Logm;
};

} // namespace kvtx
