#include "history/plot/plotpainter.h"

#include <QDate>
#include <QFontMetrics>
#include <QLine>
#include <QPainter>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kvtx::history {

namespace {

constexpr int kMargin = 4;

// Steps of the time axis, in milliseconds.
constexpr WallMs kSteps[] = {1000,     2000,     5000,     10000,    15000,     30000,     60000,
                             120000,   300000,   600000,   900000,   1800000,   3600000,   7200000,
                             10800000, 21600000, 43200000, 86400000, 172800000, 604800000, 2419200000};

QString axisText(WallMs t, WallMs step)
{
    const qint64 jd = julianDayOf(t);
    const int ms = msOfDayOf(t);
    const QDate d = QDate::fromJulianDay(jd);
    if (ms == 0 || step >= MsPerDay)
        return d.toString(QStringLiteral("yyyy-MM-dd"));
    const int s = ms / 1000;
    if (step < 60000)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600, 2, 10, QLatin1Char('0'))
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 3600, 2, 10, QLatin1Char('0')).arg(s / 60 % 60, 2, 10, QLatin1Char('0'));
}

// Stores the vertical runs of the curves straight into the pixels of a 32-bit image that the
// painter draws on without rotation or shear. Qt draws a one-pixel line pixel by pixel through
// a blending stroker, several times slower than a plain store, and a zoomed-out plot is mostly
// such runs: one per pixel column and curve, up to the full height for noisy data. On any other
// device the runs are drawn as lines.
class DirectRuns
{
public:
    // Null when the painter's device does not allow it. `clip` in the painter's coordinates.
    static std::optional<DirectRuns> of(QPainter& painter, const QRect& clip)
    {
        QPaintDevice* device = painter.device();
        if (!device || device->devType() != QInternal::Image)
            return std::nullopt;
        auto* image = static_cast<QImage*>(device);
        const QImage::Format format = image->format();
        if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32 &&
            format != QImage::Format_ARGB32_Premultiplied)
            return std::nullopt;
        // A shared image would be copied by bits() while the painter draws on the old data.
        if (!image->isDetached() || painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
            painter.opacity() < 1.0)
            return std::nullopt;
        const QTransform t = painter.deviceTransform();
        if (t.type() > QTransform::TxScale || t.m11() <= 0 || t.m22() <= 0)
            return std::nullopt;
        DirectRuns d;
        d.m_sx = t.m11();
        d.m_sy = t.m22();
        d.m_dx = t.dx();
        d.m_dy = t.dy();
        d.m_clip = QRect(QPoint(d.deviceX(clip.left()), d.deviceY(clip.top())),
                         QPoint(d.deviceX(clip.right() + 1) - 1, d.deviceY(clip.bottom() + 1) - 1))
                       .intersected(image->rect());
        d.m_bits = image->bits();
        d.m_stride = image->bytesPerLine();
        return d;
    }

    // Pixel column x, rows top to bottom (inclusive, either order), in the painter's coordinates:
    // the device pixels a one-pixel pen covers there, as Qt places them.
    void fill(int x, int top, int bottom, QRgb color) const
    {
        if (top > bottom)
            std::swap(top, bottom);
        const int x0 = std::max(firstCovered(m_dx + x * m_sx, m_sx), m_clip.left());
        const int x1 = std::min(lastCovered(m_dx + x * m_sx, m_sx), m_clip.right());
        const int y0 = std::max(firstCovered(m_dy + top * m_sy, m_sy), m_clip.top());
        const int y1 = std::min(lastCovered(m_dy + bottom * m_sy, m_sy), m_clip.bottom());
        const QRgb pixel = color | 0xff000000u;
        for (int y = y0; y <= y1; ++y) {
            auto* line = reinterpret_cast<QRgb*>(m_bits + qsizetype(y) * m_stride);
            for (int dx = x0; dx <= x1; ++dx)
                line[dx] = pixel;
        }
    }

private:
    DirectRuns() = default;
    // A pen of one logical pixel at device coordinate d is `scale` wide and centred there; it
    // covers the device pixels whose centres lie within, the lower one on a tie.
    static int firstCovered(double d, double scale) { return int(std::floor(d - scale / 2 - 0.5)) + 1; }
    static int lastCovered(double d, double scale) { return int(std::floor(d + scale / 2 - 0.5)); }
    [[nodiscard]] int deviceX(int x) const { return int(std::lround(m_dx + x * m_sx)); }
    [[nodiscard]] int deviceY(int y) const { return int(std::lround(m_dy + y * m_sy)); }

    uchar* m_bits = nullptr;
    qsizetype m_stride = 0;
    QRect m_clip; // device pixels
    double m_sx = 1, m_sy = 1, m_dx = 0, m_dy = 0;
};

} // namespace

QColor columnColor(int column)
{
    switch (Column(column)) {
    case Column::P0T: return QColor(0x00, 0x80, 0x00);
    case Column::S0T: return QColor(0x00, 0x80, 0x80);
    case Column::VAN: return QColor(0x40, 0x00, 0x80);
    case Column::Q0T: return QColor(0xc0, 0x60, 0x00);
    default: break;
    }
    static const QColor others[] = {QColor(0xc0, 0x00, 0x00), QColor(0x00, 0x00, 0xc0), QColor(0x80, 0x00, 0x80),
                                    QColor(0x80, 0x60, 0x00), QColor(0x00, 0x90, 0xd0), QColor(0x60, 0x60, 0x60),
                                    QColor(0xd0, 0x00, 0x70), QColor(0x30, 0xa0, 0x30)};
    return others[std::size_t(column) % std::size(others)];
}

QColor meterColor(int column, int k)
{
    const QColor base = columnColor(column);
    if (k <= 0)
        return base;
    // Alternately darker and lighter, each step further from the column's own colour.
    const int step = (k + 1) / 2;
    return k % 2 ? base.darker(100 + 60 * step) : base.lighter(100 + 45 * step);
}

QString siText(double value, const char* unit)
{
    static const char* const prefixes[] = {"", "k", "M", "G", "T"};
    if (!std::isfinite(value))
        return QStringLiteral("%1 %2").arg(value).arg(QLatin1String(unit));
    double v = value;
    int p = 0;
    while (std::fabs(v) >= 1000.0 && p < 4) {
        v /= 1000.0;
        ++p;
    }
    return QStringLiteral("%1 %2%3").arg(v, 0, 'f', 3).arg(QLatin1String(prefixes[p]), QLatin1String(unit));
}

QRect plotArea(const QRect& full, const QFont& font)
{
    const int line = QFontMetrics(font).height();
    return full.adjusted(kMargin, kMargin + line + 2, -kMargin, -(kMargin + 2 * line + 4));
}

int plotRow(const QRect& area, double value, double lo, double hi)
{
    const int h = area.height();
    const double k = (h - 2) / (hi - lo + 0.00001);
    const double y = area.top() + h - 1 - (value - lo) * k;
    if (!(y > -1e6))
        return -1000000;
    if (y > 1e6)
        return 1000000;
    return int(std::lround(y));
}

PlotView wholeView(const HistorySet& set, std::vector<int> columns)
{
    PlotView v;
    v.columns = std::move(columns);
    if (set.empty()) {
        v.t0 = 0;
        v.t1 = MsPerDay;
        return v;
    }
    const WallMs span = std::max<WallMs>(set.lastTime() - set.firstTime(), 60000);
    v.t0 = set.firstTime() - span / 100;
    v.t1 = set.lastTime() + span / 100 + 1;
    return v;
}

void paintPlot(QPainter& painter, const QRect& full, const HistorySet& set, const PlotView& view,
               const PlotStyle& style)
{
    painter.save();
    painter.setFont(style.font);
    painter.fillRect(full, style.background);
    const QRect area = plotArea(full, style.font);
    if (area.width() < 4 || area.height() < 4 || view.t1 <= view.t0) {
        painter.restore();
        return;
    }
    const QFontMetrics fm(style.font);
    const int w = area.width();
    const double pxPerMs = double(w) / double(view.t1 - view.t0);
    auto xOf = [&](WallMs t) {
        const double x = area.left() + double(t - view.t0) * pxPerMs;
        return int(std::clamp(std::floor(x), -1.0e6, 1.0e6));
    };

    // Time grid and axis: the smallest step that leaves room for a label.
    const int labelWidth = fm.horizontalAdvance(QStringLiteral("0000-00-00")) + 16;
    WallMs step = kSteps[std::size(kSteps) - 1];
    for (WallMs s : kSteps)
        if (double(s) * pxPerMs >= labelWidth) {
            step = s;
            break;
        }
    painter.setPen(style.grid);
    const int axisY = area.bottom() + 2 + 2 * fm.height();
    // Steps of a day or less start at local midnight; longer ones at whole days. The steps are
    // counted on the local clock (a day line stays at midnight across a change of the clock).
    const qint64 localEnd = localMsOf(view.t1);
    qint64 first = (localMsOf(view.t0) / step) * step;
    if (instantOfLocalMs(first) < view.t0)
        first += step;
    QVarLengthArray<QLine, 64> grid;
    QVarLengthArray<std::pair<int, QString>, 64> labels;
    for (qint64 l = first; l < localEnd && grid.size() < 1000; l += step) {
        const WallMs t = instantOfLocalMs(l);
        if (t >= view.t1)
            break;
        const int x = xOf(t);
        grid.append(QLine(x, area.top(), x, area.bottom()));
        labels.append({x, axisText(t, step)});
    }
    painter.drawLines(grid.data(), int(grid.size()));
    // Each label centred under its line; one pushed in from an edge gives way to a neighbour it
    // would overlap.
    struct Placed
    {
        int left, right;
        bool pushed;
        const QString* text;
    };
    QVarLengthArray<Placed, 64> placed;
    for (const auto& [x, text] : labels) {
        const int tw = fm.horizontalAdvance(text);
        const int left = std::clamp(x - tw / 2, full.left() + kMargin, full.right() - kMargin - tw);
        const Placed p{left, left + tw, left != x - tw / 2, &text};
        if (!placed.isEmpty() && p.left < placed.back().right + 8) {
            if (p.pushed || !placed.back().pushed)
                continue;
            placed.removeLast();
        }
        placed.append(p);
    }
    painter.setPen(style.text);
    for (const Placed& p : placed)
        painter.drawText(p.left, axisY - fm.descent(), *p.text);

    // Curves, the first named column last so that it lies on top (P0T over S0T).
    struct ExtremeLabels
    {
        QColor color;
        QString top, bottom;
    };
    std::vector<ExtremeLabels> extremeLabels; // in the order the curves are drawn
    const std::optional<DirectRuns> direct = DirectRuns::of(painter, area);
    std::vector<QLine> lines;
    lines.reserve(std::size_t(w) * 2 + 4);
    std::vector<int> shownMeters = view.meters;
    if (shownMeters.empty())
        for (int m = 0; m < set.meterCount(); ++m)
            shownMeters.push_back(m);
    const bool severalMeters = set.meterCount() > 1;
    for (auto it = view.columns.rbegin(); it != view.columns.rend(); ++it)
      for (std::size_t k = 0; k < shownMeters.size(); ++k) {
        const int column = *it;
        const int meter = shownMeters[k];
        if (meter < 0 || meter >= set.meterCount())
            continue;
        double lo = 0, hi = 0;
        if (!set.extremes(meter, column, view.t0, view.t1, lo, hi))
            continue;
        const std::vector<double>* values = &set.rows().column(column);
        const auto& times = set.rows().times;
        const std::vector<PixelColumn> pcs = set.pixelColumns(meter, column, view.t0, view.t1, w);
        lines.clear();
        const QColor color = meterColor(column, int(k));
        auto point = [&](std::size_t i) {
            return QPoint(xOf(times[i]), plotRow(area, (*values)[i], lo, hi));
        };
        bool started = false;
        std::size_t last = 0;
        for (int x = 0; x < w; ++x) {
            const PixelColumn& pc = pcs[std::size_t(x)];
            if (!pc.any)
                continue;
            const int px = area.left() + x;
            const int top = plotRow(area, pc.hi, lo, hi), bottom = plotRow(area, pc.lo, lo, hi);
            if (direct)
                direct->fill(px, top, bottom, color.rgb());
            else
                lines.emplace_back(px, top, px, bottom);
            // Join to the sample before this column, also one left of the visible range.
            const std::size_t prev = pc.first - 1;
            if (pc.first > 0 && set.joined(prev) && !std::isnan((*values)[prev]) &&
                !std::isnan((*values)[pc.first]) && (started || prev + 1 == pc.first))
                lines.emplace_back(point(prev), point(pc.first));
            started = true;
            last = pc.last;
        }
        // And to the sample right of the visible range.
        if (started && set.joined(last) && !std::isnan((*values)[last]) && !std::isnan((*values)[last + 1]))
            lines.emplace_back(point(last), point(last + 1));
        painter.save();
        painter.setClipRect(area);
        painter.setPen(QPen(color, 1));
        painter.drawLines(lines.data(), int(lines.size()));
        painter.restore();
        const ColumnInfo& info = columnInfo(column);
        const QString name = severalMeters ? QStringLiteral("%1 %2").arg(QLatin1String(info.name),
                                                                          meterLabel(set.meter(meter)))
                                           : QString::fromLatin1(info.name);
        extremeLabels.push_back({color, QStringLiteral("%1 %2").arg(name, siText(hi, info.unit)),
                                 QStringLiteral("%1 %2").arg(name, siText(lo, info.unit))});
    }

    // Extreme labels in the order the columns are named: maxima above the plot, minima below
    // it, in the curves' colours.
    int xMax = area.left();
    int xMin = area.left();
    for (auto it = extremeLabels.rbegin(); it != extremeLabels.rend(); ++it) {
        painter.setPen(it->color);
        painter.drawText(xMax, area.top() - 2 - fm.descent(), it->top);
        painter.drawText(xMin, area.bottom() + 1 + fm.ascent(), it->bottom);
        xMax += fm.horizontalAdvance(it->top) + 16;
        xMin += fm.horizontalAdvance(it->bottom) + 16;
    }
    painter.setPen(style.frame);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(area.adjusted(-1, -1, 0, 0));
    painter.restore();
}

QImage renderPlot(const HistorySet& set, const PlotView& view, QSize size, const PlotStyle& style)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    paintPlot(painter, image.rect(), set, view, style);
    painter.end();
    return image;
}

} // namespace kvtx::history
