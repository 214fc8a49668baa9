#pragma once

#include <QWidget>

namespace kvtx {

class HoverLabel;

// The main-unit page muTS: the grid of value labels under the eight gray column headers
// Label1..Label8. Every value label is named after its component (L_v01 ... L_pf0T), shows its
// hint as a tool tip and status tip, and keeps its design text until the first refresh.
class MeasurementPage final : public QWidget
{
    Q_OBJECT
public:
    explicit MeasurementPage(double scale, QWidget* parent = nullptr);

    [[nodiscard]] HoverLabel* valueLabel(const QString& name) const;
    // Every value label back to its design text (another meter of a line is shown next).
    void resetTexts();

    struct LabelSpec
    {
        const char* name;
        const char* hint;
        const char* designText;
        quint32 colorBgr; // 0xFFFFFFFF: the default text colour
        int row;          // 1..5
        int column;       // 0..7
    };
    static const LabelSpec Labels[35];
    static const char* const Headers[8];
};

} // namespace kvtx
