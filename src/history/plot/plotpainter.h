#pragma once

#include "history/historyset.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include <vector>

class QPainter;

namespace kvtx::history {

// What the plot shows: a time range and the columns, each curve scaled between its own
// extremes over that range, as the logger's live graph does.
struct PlotView
{
    WallMs t0 = 0;
    WallMs t1 = 1;
    std::vector<int> columns;
    std::vector<int> meters; // the meters whose curves are drawn; empty: all
};

struct PlotStyle
{
    QColor background{0xf0, 0xf0, 0xf0};
    QColor frame{0xa0, 0xa0, 0xa0};
    QColor grid{0xdc, 0xdc, 0xdc};
    QColor text{0x20, 0x20, 0x20};
    QFont font;
};

// The colour of a column's curve: P0T green and S0T teal as in the live graph, the mean
// voltage in its purple, the others distinct colours.
[[nodiscard]] QColor columnColor(int column);
// The colour of a column's curve of the k-th meter shown: the column's colour for the first,
// darker and lighter shades of it for the others.
[[nodiscard]] QColor meterColor(int column, int k);

// A value with an SI prefix and three decimals: "1.234 kW".
[[nodiscard]] QString siText(double value, const char* unit);

// The area inside `full` where the curves are drawn (labels above and below, the time axis
// at the bottom).
[[nodiscard]] QRect plotArea(const QRect& full, const QFont& font);

// The pixel row of `value` in a curve scaled between lo and hi in `area`: hi on the second
// row from the top, lo on the bottom row.
[[nodiscard]] int plotRow(const QRect& area, double value, double lo, double hi);

// Draws the plot: background, time grid and axis, the extreme labels of each column in its
// colour, and the curves as min/max lines per pixel column (a gap where no samples were taken).
// The cost grows with the width in pixels, not with the number of samples.
void paintPlot(QPainter& painter, const QRect& full, const HistorySet& set, const PlotView& view,
               const PlotStyle& style);

// The whole time range of `set` with a small margin at both ends.
[[nodiscard]] PlotView wholeView(const HistorySet& set, std::vector<int> columns);

// The plot as an image of `size` pixels.
[[nodiscard]] QImage renderPlot(const HistorySet& set, const PlotView& view, QSize size,
                                const PlotStyle& style = PlotStyle());

} // namespace kvtx::history
