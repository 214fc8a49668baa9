#include "display/gui/graphpainter.h"

#include "comm/deviceimage.h"
#include "display/formatsi.h"
#include "display/graphhistory.h"
#include "shell/gui/uistyle.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace kvtx {

namespace {

constexpr int MaxDrawWidth = 3600;
// Rows far outside the image are kept within what integer line drawing takes; the visible part
// of such a line (at most one pixel column wide) looks the same.
constexpr double RowLimit = 1 << 20;

int toRow(double y)
{
    if (std::isnan(y))
        return int(RowLimit);
    const double r = std::nearbyint(y); // default rounding mode: halves to even
    if (r > RowLimit)
        return int(RowLimit);
    if (r < -RowLimit)
        return -int(RowLimit);
    return int(r);
}

void drawCurve(QPainter& painter, const GraphHistory& history, int field, double lo, double hi, int w, int h,
               const QColor& color)
{
    const std::vector<QPoint> points = GraphCurvePoints(history, field, lo, hi, w, h);
    // Both ends of every line are drawn; each end point is also the start of the next line, so
    // the only extra pixel is the last one, which lies left of the image.
    QPen pen(color);
    pen.setWidth(1);
    pen.setCapStyle(Qt::SquareCap);
    painter.setPen(pen);
    for (size_t i = 1; i < points.size(); ++i)
        painter.drawLine(points[i - 1], points[i]);
}

} // namespace

std::vector<QPoint> GraphCurvePoints(const GraphHistory& history, int field, double lo, double hi, int w,
                                     int h)
{
    std::vector<QPoint> points;
    if (w <= 0 || h <= 0)
        return points;
    points.reserve(size_t(w) + 1);
    const double k = (h - 2) / (hi - lo + 0.00001);
    auto value = [&](int slot) { return history.slot(slot).Values[size_t(field)]; };

    int y0 = toRow(h - (value(0) - lo) * k);
    y0 = std::clamp(y0, 0, h - 1);
    points.emplace_back(w - 1, y0);
    for (int i = 0; i < w; ++i) {
        const int y = toRow(h - (value(i) - lo) * k) - 1;
        points.emplace_back(w - i - 2, y);
    }
    return points;
}

std::optional<GraphLabelTexts> DrawGraph(QImage& image, const GraphHistory& history, bool voltageMode,
                                         const QColor& background, const QLocale& locale)
{
    const int w = image.width();
    const int h = image.height();
    if (image.isNull())
        return std::nullopt;
    image.fill(background);
    if (w >= MaxDrawWidth)
        return std::nullopt;

    const GraphHistory::Extremes e = history.extremes(w);
    const QString format = QStringLiteral("%9.3f");
    auto si = [&](double v) { return FormatSI(v, format, locale); };

    GraphLabelTexts texts;
    texts.voltageMode = voltageMode;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (voltageMode) {
        texts.uMax = si(e.maxU) + QLatin1Char('V');
        texts.uMin = si(e.minU) + QLatin1Char('V');
        drawCurve(painter, history, VAN, e.minU, e.maxU, w, h, colorFromBgr(ui::Purple));
    } else {
        texts.pMax = si(e.maxP) + QLatin1Char('W');
        texts.pMin = si(e.minP) + QLatin1Char('W');
        texts.sMax = si(e.maxS) + QStringLiteral("VA");
        texts.sMin = si(e.minS) + QStringLiteral("VA");
        // Apparent power first, so that the active power curve lies on top.
        drawCurve(painter, history, S0T, e.minS, e.maxS, w, h, colorFromBgr(ui::Teal));
        drawCurve(painter, history, P0T, e.minP, e.maxP, w, h, colorFromBgr(ui::Green));
    }
    return texts;
}

} // namespace kvtx
