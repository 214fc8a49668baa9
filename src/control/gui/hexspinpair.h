#pragma once

#include <QObject>

#include <functional>

class QLineEdit;
class QSpinBox;

namespace kvtx {

// Keeps a hexadecimal edit field and its decimal spin field in step (the manual command tool's
// DevHED/devSPE, Edit4/funcSPE, Edit5/regSPE, Edit6/dataSPE). The decimal field is the
// authority; the hex field is an input aid:
// - typed characters other than Backspace, 0-9, A-F and a-f are swallowed;
// - a change of the hex text sets the decimal field (kept within its range); a text that does
//   not convert leaves the decimal field unchanged and reports an invalid-number message;
// - a change of the decimal value rewrites the hex text (upper case, at least `digits` digits)
//   unless the hex field is the window's active control.
class HexSpinPair final : public QObject
{
    Q_OBJECT
public:
    HexSpinPair(QLineEdit* hex, QSpinBox* spin, int digits, std::function<void(const QString&)> invalidSink,
                QObject* parent = nullptr);

    // " "12G" is not a valid hexadecimal number"
    [[nodiscard]] static QString invalidNumberText(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void hexChanged(const QString& text);
    void spinChanged(int value);

    QLineEdit* m_hex;
    QSpinBox* m_spin;
    int m_digits;
    std::function<void(const QString&)> m_invalidSink;
};

} // namespace kvtx
