#pragma once

#include <QObject>

#include <functional>

class QLabel;
class QLineEdit;
class QSpinBox;

namespace kvtx {

// Keeps a hexadecimal edit field and its decimal spin field in step (the manual command tool's
// DevHED/devSPE, Edit4/funcSPE, Edit5/regSPE, Edit6/dataSPE). The decimal field is the
// authority; the hex field is an input aid:
// - typed characters other than Backspace, 0-9, A-F and a-f are swallowed;
// - a change of the hex text sets the decimal field (kept within its range); a text that does
//   not convert leaves the decimal field unchanged and reports an invalid-number message, both
//   to the sink (the status bar) and in a tip at the field that stays until the next key, the
//   field losing the focus or a valid text; the tip never takes the focus, so typing goes on;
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

    // The tip below the hex field (a tool-tip window; hidden while there is nothing to show).
    [[nodiscard]] QLabel* invalidTip() const { return m_tip; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void hexChanged(const QString& text);
    void spinChanged(int value);
    void showTip(const QString& text);
    void hideTip();

    QLineEdit* m_hex;
    QSpinBox* m_spin;
    int m_digits;
    std::function<void(const QString&)> m_invalidSink;
    QLabel* m_tip = nullptr; // owned by the hex field
};

} // namespace kvtx
