#pragma once

#include <QColor>
#include <QImage>
#include <QLocale>
#include <QPoint>
#include <QString>

#include <optional>
#include <vector>

namespace kvtx {

class GraphHistory;

// Texts of the extreme labels after a drawing. In power mode the four power labels are set, in
// voltage mode the two voltage labels; the labels of the other mode keep their last texts.
struct GraphLabelTexts
{
    bool voltageMode = false;
    QString pMax, pMin, sMax, sMin; // L_p0T_max, L_p0T_min, L_s0T_max, L_S0T_min
    QString uMax, uMin;             // L_U0T_max, L_U0T_min
};

// The pen positions of one curve of the history field `field` (a MeasuredIndex) scaled between
// lo and hi on an image of width w and height h: the first point is where the pen starts (the
// newest sample at the right edge, limited to the image), each following point the end of one
// line. Rows are rounded half to even; the points after the first are not limited (the canvas
// clips them), only kept within a range that integer drawing can take.
[[nodiscard]] std::vector<QPoint> GraphCurvePoints(const GraphHistory& history, int field, double lo,
                                                   double hi, int w, int h);

// Redraws the power graph into `image` (its size gives W and H): background fill, then, unless
// the image is 3600 pixels wide or more, the curves of S0T and P0T (power mode) or VAN
// (voltage mode) between their extremes over the drawn window. Returns the extreme label texts,
// or nothing when only the background was drawn. Numbers use the format "%9.3f" with SI prefix.
std::optional<GraphLabelTexts> DrawGraph(QImage& image, const GraphHistory& history, bool voltageMode,
                                         const QColor& background, const QLocale& locale = QLocale());

} // namespace kvtx
