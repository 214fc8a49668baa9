#include "history/plot/reportpainter.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kvtx::history {

namespace {

// The sheet, in tenths of a millimetre: A4 with margins of 12 mm at the sides.
constexpr double kPageW = 2100, kPageH = 2970;
constexpr double kLeft = 120, kRight = 1980, kWidth = kRight - kLeft;
constexpr double kFooterY = 2850;

const QColor kInk(0x20, 0x20, 0x20);
const QColor kMuted(0x60, 0x60, 0x60);
const QColor kRule(0xb0, 0xb0, 0xb0);
const QColor kFaint(0xee, 0xee, 0xee);
const QColor kHatch(0xc4, 0xc4, 0xc4);
const QColor kBar(0x2b, 0x6c, 0xa3);
const QColor kBarPartial(0xa9, 0xc8, 0xe3);
const QColor kFail(0xb0, 0x1c, 0x1c);

QString dash()
{
    return QStringLiteral("\u2013");
}

// A font of `pt` points in the sheet's units (pixel sizes, so that no device resolution enters).
// The condensed cut serves the widest table.
QFont pageFont(double pt, bool bold = false, bool condensed = false)
{
    QFont f(condensed ? QStringLiteral("DejaVu Sans Condensed") : QStringLiteral("DejaVu Sans"));
    f.setPixelSize(std::max(1, int(std::lround(pt * 254.0 / 72.0))));
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    // No ligatures: "ff" and "fi" stay two letters, so that a search in the PDF finds "Tariff file".
    f.setStyleStrategy(QFont::PreferNoShaping);
    return f;
}

QString fixed(double v, int decimals)
{
    if (!std::isfinite(v))
        return dash();
    // No "-0.00" for a value that rounds to zero.
    if (std::abs(v) * std::pow(10.0, decimals) < 0.5)
        v = 0;
    return QString::number(v, 'f', decimals);
}

// Rounded down to `decimals` (per cent of a share given in per cent), as the text report does.
QString floored(double percent, int decimals)
{
    return std::isfinite(percent) ? flooredPercent(percent / 100.0, decimals) : dash();
}

qint64 roundDiv(qint64 v, qint64 d)
{
    return v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d);
}

// Parts of a total, each times scale / divisor and rounded so that they add up to the rounded
// total (largest remainders first), as an invoice shows them: the rows sum to the total line.
// Only for parts >= 0 whose sum is the total; otherwise each part is rounded alone.
std::vector<qint64> roundedParts(const std::vector<qint64>& parts, qint64 total, qint64 scale, qint64 divisor)
{
    std::vector<qint64> out(parts.size());
    const bool apportion = divisor > 0 && total >= 0 &&
                           std::all_of(parts.begin(), parts.end(), [](qint64 v) { return v >= 0; }) &&
                           std::accumulate(parts.begin(), parts.end(), qint64(0)) == total;
    if (!apportion) {
        for (std::size_t i = 0; i < parts.size(); ++i)
            out[i] = divisor > 0 ? roundDiv(parts[i] * scale, divisor) : 0;
        return out;
    }
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    qint64 left = roundDiv(total * scale, divisor);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out[i] = parts[i] * scale / divisor;
        left -= out[i];
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return parts[a] * scale % divisor > parts[b] * scale % divisor;
    });
    for (std::size_t k = 0; left > 0 && k < order.size(); ++k, --left)
        ++out[order[k]];
    return out;
}

QString dateText(const QDate& d)
{
    return d.toString(QStringLiteral("yyyy-MM-dd"));
}

QDate dateOf(WallMs t)
{
    return QDate::fromJulianDay(julianDayOf(t));
}

// "UTC+01:00"
QString offsetText(int seconds)
{
    const int minutes = seconds / 60;
    return QStringLiteral("UTC%1%2:%3")
        .arg(minutes < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(std::abs(minutes) / 60, 2, 10, QLatin1Char('0'))
        .arg(std::abs(minutes) % 60, 2, 10, QLatin1Char('0'));
}

// "10:15"; in the repeated autumn hour with the offset from UTC, so both passes differ.
QString clockText(WallMs t)
{
    const int minutes = msOfDayOf(t) / 60000;
    QString s = QStringLiteral("%1:%2")
                    .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                    .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    if (isRepeatedLocalTime(julianDayOf(t), msOfDayOf(t))) {
        const int offset = utcOffsetSeconds(t) / 60;
        s += QStringLiteral(" UTC%1%2:%3")
                 .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                 .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                 .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
    }
    return s;
}

QString dateTimeText(WallMs t)
{
    return dateText(dateOf(t)) + QLatin1Char(' ') + clockText(t);
}

QString spanText(const DemandInterval& d)
{
    return clockText(d.start) + dash() + clockText(d.end);
}

QString kwText(double watts)
{
    return fixed(watts / 1000.0, 2);
}

// A step of 1, 2 or 5 times a power of ten, at least `raw`.
double niceStep(double raw)
{
    if (!(raw > 0))
        return 1;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw * (1 - 1e-9))
            return m * p;
    return 10 * p;
}

// The decimals an axis of this step needs.
int stepDecimals(double step)
{
    return std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
}

// The colour of a demand between 0 (pale yellow) and 1 (dark red).
QRgb heatColor(double t)
{
    static const QColor stops[] = {QColor(0xff, 0xfb, 0xd0), QColor(0xfe, 0xd9, 0x76),
                                   QColor(0xfd, 0x8d, 0x3c), QColor(0xe3, 0x1a, 0x1c),
                                   QColor(0x80, 0x00, 0x26)};
    constexpr int n = int(std::size(stops)) - 1;
    t = std::clamp(t, 0.0, 1.0) * n;
    const int i = std::min(n - 1, int(t));
    const double f = t - i;
    const QColor& a = stops[i];
    const QColor& b = stops[i + 1];
    return qRgb(int(std::lround(a.red() + (b.red() - a.red()) * f)),
                int(std::lround(a.green() + (b.green() - a.green()) * f)),
                int(std::lround(a.blue() + (b.blue() - a.blue()) * f)));
}

// A table cell: text with its own colour when it is not the table's.
struct Cell
{
    Cell(QString t = {}, QColor c = {}) : text(std::move(t)), color(c) {}
    QString text;
    QColor color;
};

struct TableColumn
{
    double width;
    Qt::Alignment align;
};

// The painter in the sheet's units, with the few things every section draws.
class Sheet
{
public:
    explicit Sheet(QPainter& p) : m_p(p) {}

    QPainter& painter() { return m_p; }

    void text(const QRectF& r, int flags, const QString& s, const QFont& f, const QColor& c = kInk)
    {
        m_p.setFont(f);
        m_p.setPen(c);
        const QString shown =
            (flags & Qt::TextWordWrap) ? s : QFontMetricsF(f).elidedText(s, Qt::ElideRight, r.width());
        m_p.drawText(r, flags, shown);
    }

    void rule(double y, double x0 = kLeft, double x1 = kRight, double width = 2, const QColor& c = kRule)
    {
        m_p.setPen(QPen(c, width, Qt::SolidLine, Qt::FlatCap));
        m_p.drawLine(QPointF(x0, y), QPointF(x1, y));
    }

    // A section's title with a note in small print beside it; returns the y below.
    double title(double y, const QString& title, const QString& note = {}, double x = kLeft,
                 double w = kWidth)
    {
        const QFont f = pageFont(9.5, true);
        text(QRectF(x, y, w, 45), Qt::AlignLeft | Qt::AlignVCenter, title, f);
        if (!note.isEmpty()) {
            const double tw = QFontMetricsF(f).horizontalAdvance(title) + 25;
            text(QRectF(x + tw, y, w - tw, 45), Qt::AlignLeft | Qt::AlignVCenter, note, pageFont(7.5),
                 kMuted);
        }
        return y + 50;
    }

    // One row of a table at (x, y), `h` high; a header row is bold, wraps and has a rule below.
    double row(double x, double y, double h, const std::vector<TableColumn>& cols,
               const std::vector<Cell>& cells, bool header = false, bool bold = false, double pt = 7.5,
               bool condensed = false)
    {
        const QFont f = pageFont(pt, header || bold, condensed);
        double cx = x;
        for (std::size_t i = 0; i < cols.size() && i < cells.size(); ++i) {
            const QRectF r(cx + 12, y, cols[i].width - 24, h);
            const QColor c = cells[i].color.isValid() ? cells[i].color : (header ? kMuted : kInk);
            text(r, int(cols[i].align | Qt::AlignVCenter) | (header ? int(Qt::TextWordWrap) : 0),
                 cells[i].text, f, c);
            cx += cols[i].width;
        }
        if (header)
            rule(y + h, x, cx, 2, kInk);
        return y + h;
    }

    // Diagonal lines across `r`, `step` apart.
    void hatch(const QRectF& r, double step, const QColor& c, double width = 1.5)
    {
        m_p.save();
        m_p.setClipRect(r, Qt::IntersectClip);
        m_p.setPen(QPen(c, width));
        for (double x = r.left() - r.height(); x < r.right(); x += step)
            m_p.drawLine(QPointF(x, r.bottom()), QPointF(x + r.height(), r.top()));
        m_p.restore();
    }

private:
    QPainter& m_p;
};

double tableWidth(const std::vector<TableColumn>& cols)
{
    double w = 0;
    for (const TableColumn& c : cols)
        w += c.width;
    return w;
}

constexpr double kRowH = 36;
const char* const kCounterNames[4] = {"Import active", "Export active", "Import reactive", "Export reactive"};
const char* const kCounterUnits[4] = {"kWh", "kWh", "kvarh", "kvarh"};

double paintHeader(Sheet& s, const MeterReport& r)
{
    double y = 110;
    s.text(QRectF(kLeft, y, 1100, 70), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Energy report"),
           pageFont(16, true));
    s.text(QRectF(kRight - 900, y, 900, 70), Qt::AlignRight | Qt::AlignVCenter, r.periodText(),
           pageFont(14, true));
    y += 75;
    s.text(QRectF(kLeft, y, 1300, 45), Qt::AlignLeft | Qt::AlignVCenter, r.meterText(), pageFont(10));
    s.text(QRectF(kRight - 700, y, 700, 45), Qt::AlignRight | Qt::AlignVCenter,
           dateText(r.firstDay) + QStringLiteral(" ") + dash() + QStringLiteral(" ") + dateText(r.lastDay),
           pageFont(9), kMuted);
    y += 45;
    // The text report's rounding: down, so that a period with a missing interval never reads as
    // complete.
    const QString completeness = r.completenessText();
    s.text(QRectF(kLeft, y, kWidth, 45), Qt::AlignLeft | Qt::AlignVCenter,
           QStringLiteral("Completeness %1     Intervals of %2 min: %3, of them %4 missing (M)     "
                          "Energy in kWh and kvarh")
               .arg(completeness.isEmpty() ? dash() : completeness)
               .arg(r.intervalMinutes)
               .arg(r.intervals)
               .arg(r.missingIntervals),
           pageFont(8.5), kMuted);
    y += 55;
    s.rule(y, kLeft, kRight, 4, kInk);
    return y + 25;
}

double paintSummary(Sheet& s, const MeterReport& r, double y)
{
    y = s.title(y, QStringLiteral("Summary"),
                QStringLiteral("counter readings and the energy of the period"));
    const bool unassigned =
        std::any_of(r.unassigned.begin(), r.unassigned.end(), [](qint64 v) { return v != 0; });
    // Readings and energy with all five decimals of kWh (the counters' 0.01 Wh), so that the
    // readings subtract to the energy exactly; condensed, so that they fit.
    std::vector<TableColumn> cols = {{220, Qt::AlignLeft}, {120, Qt::AlignLeft},  {240, Qt::AlignRight},
                                     {250, Qt::AlignLeft}, {240, Qt::AlignRight}, {250, Qt::AlignLeft},
                                     {240, Qt::AlignRight}};
    std::vector<Cell> head = {QStringLiteral("Counter"),
                              QStringLiteral("Unit"),
                              QStringLiteral("First reading"),
                              QStringLiteral("at"),
                              QStringLiteral("Last reading"),
                              QStringLiteral("at"),
                              QStringLiteral("Energy of the period")};
    if (unassigned) {
        cols.push_back({240, Qt::AlignRight});
        head.emplace_back(QStringLiteral("Not assigned to a day"));
    }
    y = s.row(kLeft, y, 66, cols, head, true, false, 7.5, true);
    bool interpolated = false;
    for (int c = 0; c < 4; ++c) {
        const CounterReading& a = r.first[std::size_t(c)];
        const CounterReading& b = r.last[std::size_t(c)];
        interpolated = interpolated || (a.known && a.interpolated) || (b.known && b.interpolated);
        std::vector<Cell> cells = {
            QString::fromLatin1(kCounterNames[c]),
            QString::fromLatin1(kCounterUnits[c]),
            a.known ? kwhText(a.hundredths) : dash(),
            a.known ? dateTimeText(a.time) + (a.interpolated ? QStringLiteral("*") : QString()) : QString(),
            b.known ? kwhText(b.hundredths) : dash(),
            b.known ? dateTimeText(b.time) + (b.interpolated ? QStringLiteral("*") : QString()) : QString(),
            r.energyKnown[std::size_t(c)] ? kwhText(r.energy[std::size_t(c)]) : dash()};
        if (unassigned)
            cells.emplace_back(kwhText(r.unassigned[std::size_t(c)]));
        y = s.row(kLeft, y, kRowH, cols, cells, false, false, 7.5, true);
    }
    s.rule(y, kLeft, kLeft + tableWidth(cols), 1, kRule);
    if (interpolated) {
        s.text(QRectF(kLeft, y + 4, kWidth, 32), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("* the counter at midnight, interpolated between the readings on both sides"),
               pageFont(6.5), kMuted);
        y += 32;
    }
    y += 20;

    // Figures for the bill, two columns of label and value.
    const QFont label = pageFont(8);
    const QFont value = pageFont(8, true);
    auto pair = [&](double x, double yy, const QString& l, const QString& v, const QString& note = {}) {
        s.text(QRectF(x, yy, 300, 40), Qt::AlignLeft | Qt::AlignVCenter, l, label, kMuted);
        s.text(QRectF(x + 300, yy, 260, 40), Qt::AlignLeft | Qt::AlignVCenter, v, value);
        if (!note.isEmpty())
            s.text(QRectF(x + 560, yy, 940 - 560, 40), Qt::AlignLeft | Qt::AlignVCenter, note, label);
    };
    if (r.maximumDemand)
        pair(kLeft, y, QStringLiteral("Maximum demand"),
             kwText(r.maximumDemand->watts) + QStringLiteral(" kW"),
             dateText(dateOf(r.maximumDemand->start)) + QLatin1Char(' ') + spanText(*r.maximumDemand));
    else
        pair(kLeft, y, QStringLiteral("Maximum demand"), dash());
    pair(kLeft + 960, y, QStringLiteral("Reactive limit k"), fixed(r.reactiveLimit, 3),
         QStringLiteral("(tan %1)").arg(QChar(0x03c6)));
    y += 42;
    pair(kLeft, y, QStringLiteral("Power factor cos %1").arg(QChar(0x03c6)), fixed(r.powerFactor, 3),
         QStringLiteral("of the imported energies"));
    pair(kLeft + 960, y, QStringLiteral("Reactive excess"),
         r.reactiveKnown() ? kwhText(r.reactiveExcess) + QStringLiteral(" kvarh") : dash(),
         QStringLiteral("above k %1 active").arg(QChar(0x00d7)));
    return y + 60;
}

double paintDailyBars(Sheet& s, const MeterReport& r, double y)
{
    y = s.title(y, QStringLiteral("Daily energy"), QStringLiteral("import active, kWh per day"));
    QPainter& p = s.painter();
    const QFont small = pageFont(7);

    // Legend at the right of the title line.
    {
        double lx = kRight - 720;
        const double ly = y - 40;
        p.fillRect(QRectF(lx, ly + 8, 40, 24), kBar);
        s.text(QRectF(lx + 50, ly, 180, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("whole day"),
               small, kMuted);
        lx += 220;
        p.fillRect(QRectF(lx, ly + 8, 40, 24), kBarPartial);
        s.hatch(QRectF(lx, ly + 8, 40, 24), 10, kBar, 1.5);
        s.text(QRectF(lx + 50, ly, 200, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("partial day"),
               small, kMuted);
        lx += 240;
        p.fillRect(QRectF(lx + 12, ly + 14, 16, 16), kMuted);
        s.text(QRectF(lx + 50, ly, 200, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("no data"),
               small, kMuted);
    }

    const QRectF area(kLeft + 120, y + 10, kWidth - 120, 250);
    double top = 0;
    for (const DayEnergy& d : r.days)
        if (std::isfinite(d.importActive()))
            top = std::max(top, d.importActive() / 1000.0);
    const double step = niceStep(top > 0 ? top / 4 : 0.25);
    top = std::max(step, std::ceil(top / step - 1e-9) * step);
    auto yOf = [&](double kwh) { return area.bottom() - kwh / top * area.height(); };

    for (double v = 0; v <= top + step / 2; v += step) {
        const double yy = yOf(v);
        s.rule(yy, area.left(), area.right(), 1, v == 0 ? kInk : kFaint);
        s.text(QRectF(kLeft, yy - 20, 105, 40), Qt::AlignRight | Qt::AlignVCenter,
               fixed(v, stepDecimals(step)), small, kMuted);
    }

    const int n = int(r.days.size());
    const double slot = n > 0 ? area.width() / n : area.width();
    // A year's bars touch (a little overlap, so no seam shows between them); a month's stand apart.
    const double barW = n > 62 ? slot + 0.6 : slot * 0.7;
    for (int i = 0; i < n; ++i) {
        const DayEnergy& d = r.days[std::size_t(i)];
        const double x = area.left() + i * slot + (slot - barW) / 2;
        const double v = d.importActive() / 1000.0;
        if (!std::isfinite(v)) {
            const double m = std::clamp(slot * 0.5, 4.0, 16.0);
            p.fillRect(QRectF(x + barW / 2 - m / 2, area.bottom() + 8, m, m), kMuted);
            continue;
        }
        const QRectF bar(x, yOf(std::max(0.0, v)), barW, area.bottom() - yOf(std::max(0.0, v)));
        if (d.partial) {
            p.fillRect(bar, kBarPartial);
            if (barW >= 20)
                s.hatch(bar, 12, kBar, 1.5);
        } else {
            p.fillRect(bar, kBar);
        }
    }

    // Day numbers under a month, month names under a year.
    const double ly = area.bottom() + 26;
    for (int i = 0; i < n; ++i) {
        const QDate day = r.days[std::size_t(i)].day;
        const double cx = area.left() + (i + 0.5) * slot;
        if (r.year || n > 62) {
            if (day.day() != 1)
                continue;
            const double x0 = area.left() + i * slot;
            p.setPen(QPen(kInk, 1.5));
            p.drawLine(QPointF(x0, area.bottom()), QPointF(x0, area.bottom() + 20));
            s.text(QRectF(x0 + 6, ly, 200, 36), Qt::AlignLeft | Qt::AlignVCenter,
                   QLocale::c().monthName(day.month(), QLocale::ShortFormat), small, kMuted);
        } else if (day.day() == 1 || day.day() % 5 == 0 || n <= 16) {
            s.text(QRectF(cx - 60, ly, 120, 36), Qt::AlignHCenter | Qt::AlignVCenter,
                   QString::number(day.day()), small, kMuted);
        }
    }
    return ly + 50;
}

double paintHeatMap(Sheet& s, const MeterReport& r, double y)
{
    y = s.title(y, QStringLiteral("Load profile"),
                QStringLiteral(
                    "import active, mean kW of each %1-min interval by day and time of day; hatched: missing")
                    .arg(r.intervalMinutes));
    QPainter& p = s.painter();
    const QFont small = pageFont(7);
    const int rows = int(r.heat.size());
    const int perDay = r.intervalMinutes > 0 ? 1440 / r.intervalMinutes : 96;
    const QRectF area(kLeft + 120, y + 5, kWidth - 120 - 230, 440);

    double top = 0;
    for (const std::vector<float>& day : r.heat)
        for (float w : day)
            if (std::isfinite(w))
                top = std::max(top, double(w) / 1000.0);
    const double step = niceStep(top > 0 ? top / 4 : 0.25);
    top = std::max(step, std::ceil(top / step - 1e-9) * step);

    // One pixel per interval and day, drawn scaled: a year costs 35 040 pixels, not as many rects.
    // Missing intervals stay transparent over the hatched background.
    p.fillRect(area, kFaint);
    s.hatch(area, 14, kHatch, 1.5);
    if (rows > 0) {
        QImage image(perDay, rows, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        for (int d = 0; d < rows; ++d) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(d));
            const std::vector<float>& day = r.heat[std::size_t(d)];
            for (int k = 0; k < perDay && k < int(day.size()); ++k)
                if (std::isfinite(day[std::size_t(k)]))
                    line[k] = heatColor(double(day[std::size_t(k)]) / 1000.0 / top);
        }
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.drawImage(area, image);
        p.restore();
    }
    p.setPen(QPen(kInk, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRect(area);

    // Hours under the map.
    for (int h = 0; h <= 24; ++h) {
        const double x = area.left() + area.width() * h / 24.0;
        p.setPen(QPen(kInk, 1.5));
        p.drawLine(QPointF(x, area.bottom()), QPointF(x, area.bottom() + (h % 3 == 0 ? 16 : 9)));
        if (h % 3 == 0)
            s.text(QRectF(x - 50, area.bottom() + 16, 100, 34), Qt::AlignHCenter | Qt::AlignVCenter,
                   QString::number(h), small, kMuted);
    }

    // Days at the left: every day when there is room, else the 1st, 5th, 10th ... or the months.
    const double rowH = rows > 0 ? area.height() / rows : area.height();
    for (int d = 0; d < rows; ++d) {
        const QDate day = r.firstDay.addDays(d);
        QString label;
        if (r.year || rows > 62) {
            if (day.day() == 1)
                label = QLocale::c().monthName(day.month(), QLocale::ShortFormat);
        } else if (rowH >= 24 || day.day() == 1 || day.day() % 5 == 0) {
            label = QLocale::c().toString(day, QStringLiteral("ddd d"));
        }
        if (label.isEmpty())
            continue;
        if (r.year || rows > 62) {
            // A month's name below the tick of its first day.
            const double yy = area.top() + d * rowH;
            s.text(QRectF(kLeft, yy - 4, 105, 34), Qt::AlignRight | Qt::AlignTop, label, small, kMuted);
            s.rule(yy, area.left() - 10, area.left(), 1.5, kInk);
        } else {
            const double yy = area.top() + (d + 0.5) * rowH;
            s.text(QRectF(kLeft, yy - 17, 105, 34), Qt::AlignRight | Qt::AlignVCenter, label, small, kMuted);
        }
    }

    // The colour scale at the right.
    const QRectF scale(area.right() + 60, area.top(), 40, area.height());
    QImage bar(1, 256, QImage::Format_RGB32);
    for (int i = 0; i < 256; ++i)
        bar.setPixel(0, 255 - i, heatColor(i / 255.0));
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(scale, bar);
    p.restore();
    p.setPen(QPen(kInk, 1.5));
    p.drawRect(scale);
    for (double v = 0; v <= top + step / 2; v += step) {
        const double yy = scale.bottom() - v / top * scale.height();
        p.drawLine(QPointF(scale.right(), yy), QPointF(scale.right() + 10, yy));
        s.text(QRectF(scale.right() + 16, yy - 17, 110, 34), Qt::AlignLeft | Qt::AlignVCenter,
               fixed(v, stepDecimals(step)), small, kMuted);
    }
    s.text(QRectF(scale.left() - 20, scale.bottom() + 16, 160, 34), Qt::AlignLeft | Qt::AlignVCenter,
           QStringLiteral("kW"), small, kMuted);
    return area.bottom() + 70;
}

double paintPeaks(Sheet& s, const MeterReport& r, double y, double x, double w)
{
    y = s.title(y, QStringLiteral("Highest demand"), QStringLiteral("the 10 highest intervals"), x, w);
    const std::vector<TableColumn> cols = {{60, Qt::AlignRight},
                                           {100, Qt::AlignLeft},
                                           {210, Qt::AlignLeft},
                                           {300, Qt::AlignLeft},
                                           {150, Qt::AlignRight}};
    y = s.row(x, y, 40, cols,
              {QStringLiteral("#"), QStringLiteral("Day"), QStringLiteral("Date"), QStringLiteral("Interval"),
               QStringLiteral("kW")},
              true);
    if (r.topDemand.empty()) {
        s.text(QRectF(x + 12, y, w, kRowH), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("No complete interval in the period."), pageFont(7.5));
        y += kRowH;
    }
    int rank = 0;
    for (const DemandInterval& d : r.topDemand) {
        if (++rank > 10)
            break;
        const QDate day = dateOf(d.start);
        y = s.row(x, y, kRowH, cols,
                  {QString::number(rank), QLocale::c().dayName(day.dayOfWeek(), QLocale::ShortFormat),
                   dateText(day), spanText(d), kwText(d.watts)},
                  false, rank == 1);
    }
    s.rule(y, x, x + tableWidth(cols), 1, kRule);
    y += 12;
    if (r.missingIntervals > 0) {
        const QString sentence =
            r.missingIntervals == 1
                ? QStringLiteral("1 interval is missing (M); the maximum demand may be underestimated.")
                : QStringLiteral("%1 intervals are missing (M); the maximum demand may be underestimated.")
                      .arg(r.missingIntervals);
        s.text(QRectF(x, y, w, 80), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, sentence, pageFont(7.5),
               kFail);
        y += 80;
    }
    return y;
}

double paintTariffs(Sheet& s, const MeterReport& r, double y, double x, double w)
{
    y = s.title(y, QStringLiteral("Tariff split"), QStringLiteral("import active"), x, w);
    const std::vector<TableColumn> cols = {
        {w - 440, Qt::AlignLeft}, {280, Qt::AlignRight}, {160, Qt::AlignRight}};
    y = s.row(x, y, 40, cols, {QStringLiteral("Zone"), QStringLiteral("kWh"), QStringLiteral("Share")}, true);

    // The amounts exact in kWh, so the rows add up to the total line; only the shares' rounding
    // is shared out so that they add up to 100 %.
    std::vector<qint64> parts;
    QStringList names;
    for (std::size_t z = 0; z < r.zoneEnergy.size(); ++z) {
        parts.push_back(r.zoneEnergy[z][0]);
        names << (int(z) < r.zones.size() ? r.zones[int(z)] : QStringLiteral("zone %1").arg(z + 1));
    }
    parts.push_back(r.unallocated[0]);
    names << QStringLiteral("unallocated (missing intervals)");
    const qint64 total = r.energy[0];
    const std::vector<qint64> share = roundedParts(parts, total, 1000, total);
    for (std::size_t i = 0; i < parts.size(); ++i)
        y = s.row(
            x, y, kRowH, cols,
            {names[int(i)], kwhText(parts[i]),
             total > 0 ? QString::number(double(share[i]) / 10.0, 'f', 1) + QStringLiteral(" %") : dash()});
    s.rule(y, x, x + w, 2, kInk);
    y = s.row(x, y, kRowH, cols,
              {QStringLiteral("Total"), kwhText(total), total > 0 ? QStringLiteral("100.0 %") : dash()},
              false, true);
    // What the split was made from: the file and when each zone is in force.
    const QString source = r.tariffFile.isEmpty() ? QStringLiteral("No tariff file: one zone.")
                                                  : QStringLiteral("Tariff file %1:").arg(r.tariffFile);
    const QFont note = pageFont(6.5);
    y += 8;
    for (const QString& line : QStringList{source} + r.zoneHours) {
        s.text(QRectF(x, y, w, 30), Qt::AlignLeft | Qt::AlignVCenter, line, note, kMuted);
        y += 30;
    }
    return y + 12;
}

// The voltage table is the widest: a point smaller, condensed.
constexpr double kVoltagePt = 7;

// One table row of a week of the voltage report. A week with fewer than 80 % of its windows
// counted is incomplete: its figures are shown, but no verdict and no colour.
std::vector<Cell> weekCells(const VoltageWeek& v)
{
    const bool any = v.counted > 0;
    const bool complete = v.complete();
    auto verdict = [complete](bool ok) {
        return complete ? (ok ? QStringLiteral(" pass") : QStringLiteral(" fail")) : QString();
    };
    auto colour = [complete](bool ok) { return ok || !complete ? QColor() : kFail; };
    QStringList shares, band, lows, highs;
    for (int ph = 0; ph < 3; ++ph) {
        shares << floored(v.share10(ph) * 100.0, 1);
        band << (any ? (v.within10_15[std::size_t(ph)] ? QStringLiteral("yes") : QStringLiteral("no"))
                     : dash());
        lows << fixed(v.minimum[std::size_t(ph)], 1);
        highs << fixed(v.maximum[std::size_t(ph)], 1);
    }
    const bool bandOk = std::all_of(v.within10_15.begin(), v.within10_15.end(), [](bool b) { return b; });
    const double f = v.frequencyShare();
    const double u = v.unbalanceShare();
    const QString sep = QStringLiteral("/");
    return {
        dateText(v.monday),
        Cell(QStringLiteral("%1/%2").arg(v.counted).arg(v.windows), complete ? QColor() : kFail),
        !complete ? Cell(QStringLiteral("incomplete, no verdict"), kFail)
        : any     ? Cell(shares.join(sep) + verdict(v.passes10()), colour(v.passes10()))
                  : Cell(dash()),
        any ? Cell(band.join(QLatin1Char('/')), colour(bandOk)) : Cell(dash()),
        lows.join(QLatin1Char('/')),
        highs.join(QLatin1Char('/')),
        std::isfinite(f) ? Cell(floored(f * 100.0, 2) + QStringLiteral(" %") + verdict(v.frequencyPasses()),
                                colour(v.frequencyPasses()))
                         : Cell(dash()),
        std::isfinite(u) ? Cell(floored(u * 100.0, 1) + QStringLiteral(" %") + verdict(v.unbalancePasses()),
                                colour(v.unbalancePasses()))
                         : Cell(dash()),
    };
}

double paintVoltage(Sheet& s, const MeterReport& r, double y)
{
    y = s.title(y, QStringLiteral("Supply voltage (indicative)"),
                QStringLiteral("nominal %1 V; weeks from Monday, 10-min windows; phases L1 / L2 / L3")
                    .arg(fixed(r.nominalVoltage, 0)));
    const std::vector<TableColumn> cols = {{180, Qt::AlignLeft}, {150, Qt::AlignRight}, {380, Qt::AlignLeft},
                                           {180, Qt::AlignLeft}, {255, Qt::AlignLeft},  {255, Qt::AlignLeft},
                                           {235, Qt::AlignLeft}, {225, Qt::AlignLeft}};
    const std::vector<Cell> head = {QStringLiteral("Week from"),
                                    QStringLiteral("Windows\ncounted"),
                                    QStringLiteral("Within \u00b110 % per phase, %\npass at \u2265 95 %"),
                                    QStringLiteral("Within\n+10/\u221215 %"),
                                    QStringLiteral("Lowest V"),
                                    QStringLiteral("Highest V"),
                                    QStringLiteral("Frequency\n49.5") + dash() + QStringLiteral("50.5 Hz"),
                                    QStringLiteral("Unbalance\n\u2264 2 %")};
    const QFont note = pageFont(7.5);
    if (r.voltage.empty()) {
        s.text(QRectF(kLeft, y, kWidth, kRowH), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("No voltage samples in the period."), note);
        y += kRowH;
    } else if (r.voltage.size() <= 6) {
        y = s.row(kLeft, y, 66, cols, head, true, false, kVoltagePt, true);
        for (const VoltageWeek& v : r.voltage)
            y = s.row(kLeft, y, kRowH, cols, weekCells(v), false, false, kVoltagePt, true);
        s.rule(y, kLeft, kRight, 1, kRule);
        y += 10;
    } else {
        // A year: how many weeks pass, and the worst week as the one row.
        int weeks = 0, pass10 = 0, passBand = 0, passFreq = 0, freqWeeks = 0, passUnb = 0, unbWeeks = 0;
        int incomplete = 0;
        const VoltageWeek* worst = nullptr;
        double worstShare = std::numeric_limits<double>::infinity();
        for (const VoltageWeek& v : r.voltage) {
            // Weeks with fewer than 80 % of their windows counted get no verdict.
            if (!v.complete()) {
                ++incomplete;
                continue;
            }
            ++weeks;
            pass10 += v.passes10() ? 1 : 0;
            passBand +=
                std::all_of(v.within10_15.begin(), v.within10_15.end(), [](bool b) { return b; }) ? 1 : 0;
            double lowest = std::numeric_limits<double>::infinity();
            for (int ph = 0; ph < 3; ++ph)
                if (std::isfinite(v.share10(ph)))
                    lowest = std::min(lowest, v.share10(ph));
            if (lowest < worstShare) {
                worstShare = lowest;
                worst = &v;
            }
            if (std::isfinite(v.frequencyShare())) {
                ++freqWeeks;
                passFreq += v.frequencyPasses() ? 1 : 0;
            }
            if (std::isfinite(v.unbalanceShare())) {
                ++unbWeeks;
                passUnb += v.unbalancePasses() ? 1 : 0;
            }
        }
        auto of = [](int n, int total) { return QStringLiteral("%1 / %2").arg(n).arg(total); };
        const std::vector<TableColumn> weekCols = {{310, Qt::AlignRight}, {310, Qt::AlignRight},
                                                   {310, Qt::AlignRight}, {310, Qt::AlignRight},
                                                   {310, Qt::AlignRight}, {310, Qt::AlignRight}};
        y = s.row(kLeft, y, 66, weekCols,
                  {QStringLiteral("Weeks in the period"),
                   QStringLiteral("Weeks judged (incomplete: %1)").arg(incomplete),
                   QStringLiteral("Weeks passing within \u00b110\u00a0%"),
                   QStringLiteral("Weeks within +10/\u221215\u00a0%"),
                   QStringLiteral("Weeks passing frequency"), QStringLiteral("Weeks passing unbalance")},
                  true, false, kVoltagePt, true);
        y = s.row(kLeft, y, kRowH, weekCols,
                  {QString::number(r.voltage.size()), QString::number(weeks),
                   Cell(of(pass10, weeks), pass10 < weeks ? kFail : QColor()),
                   Cell(of(passBand, weeks), passBand < weeks ? kFail : QColor()),
                   Cell(of(passFreq, freqWeeks), passFreq < freqWeeks ? kFail : QColor()),
                   Cell(of(passUnb, unbWeeks), passUnb < unbWeeks ? kFail : QColor())},
                  false, false, kVoltagePt, true);
        y += 25;
        if (worst) {
            s.text(QRectF(kLeft, y, kWidth, 40), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("The worst week (the lowest share within \u00b110\u00a0%)"),
                   pageFont(7.5, true));
            y += 45;
            y = s.row(kLeft, y, 66, cols, head, true, false, kVoltagePt, true);
            y = s.row(kLeft, y, kRowH, cols, weekCells(*worst), false, false, kVoltagePt, true);
            s.rule(y, kLeft, kRight, 1, kRule);
            y += 10;
        }
    }
    s.text(QRectF(kLeft, y, kWidth, 40), Qt::AlignLeft | Qt::AlignVCenter,
           QStringLiteral("Indicative: computed from polled samples, not a class A measurement."), note,
           kMuted);
    return y + 45;
}

void paintFooter(Sheet& s, const ReportPageInfo& info)
{
    s.rule(kFooterY, kLeft, kRight, 1.5, kRule);
    const QFont f = pageFont(7);
    const QRectF line(kLeft, kFooterY + 10, kWidth, 40);
    s.text(line, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("kvtx-history"), f, kMuted);
    s.text(line, Qt::AlignHCenter | Qt::AlignVCenter,
           QStringLiteral("Created %1 %2 (%3)")
               .arg(info.created.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                    offsetText(info.created.offsetFromUtc()), timeZoneText()),
           f, kMuted);
    s.text(line, Qt::AlignRight | Qt::AlignVCenter,
           QStringLiteral("Page %1 / %2").arg(info.number).arg(info.count), f, kMuted);
}

} // namespace

void paintReportPage(QPainter& p, const QRectF& page, const MeterReport& r, const ReportPageInfo& info)
{
    p.save();
    const double scale = std::min(page.width() / kPageW, page.height() / kPageH);
    p.translate(page.left() + (page.width() - kPageW * scale) / 2,
                page.top() + (page.height() - kPageH * scale) / 2);
    p.scale(scale, scale);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.fillRect(QRectF(0, 0, kPageW, kPageH), Qt::white);

    Sheet s(p);
    double y = paintHeader(s, r);
    y = paintSummary(s, r, y);
    y = paintDailyBars(s, r, y + 10);
    y = paintHeatMap(s, r, y + 10);
    const double split = kLeft + 880;
    const double peaks = paintPeaks(s, r, y + 10, kLeft, split - kLeft - 60);
    const double tariffs = paintTariffs(s, r, y + 10, split + 60, kRight - split - 60);
    y = std::max(peaks, tariffs);
    paintVoltage(s, r, y + 10);
    paintFooter(s, info);
    p.restore();
}

QImage renderReportPage(const MeterReport& r, int widthPx, const ReportPageInfo& info)
{
    const int w = std::max(1, widthPx);
    QImage image(w, int(std::lround(w * kPageH / kPageW)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    paintReportPage(p, QRectF(image.rect()), r, info);
    return image;
}

bool writeReportPdf(const std::vector<MeterReport>& reports, const QString& path, QString* error,
                    const std::function<bool(int done, int total)>& progress)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (reports.empty())
        return fail(QStringLiteral("nothing to report"));
    const int total = int(reports.size());
    if (progress && !progress(0, total))
        return fail(QStringLiteral("cancelled"));

    // Written beside the target and renamed over it at the end, so that a failed or cancelled
    // export leaves no half file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    const ReportPageInfo base;
    {
        QPdfWriter pdf(&file);
        pdf.setResolution(300);
        pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0),
                                      QPageLayout::Millimeter));
        pdf.setCreator(QStringLiteral("kvtx-history"));
        pdf.setTitle(total == 1 ? QStringLiteral("Energy report %1, %2")
                                      .arg(reports.front().periodText(), reports.front().meterText())
                                : QStringLiteral("Energy report %1").arg(reports.front().periodText()));
        QPainter p;
        if (!p.begin(&pdf)) {
            file.cancelWriting();
            return fail(QStringLiteral("cannot write %1: the PDF could not be started").arg(path));
        }
        const QRectF page(0, 0, pdf.width(), pdf.height());
        for (int i = 0; i < total; ++i) {
            if (i > 0 && !pdf.newPage()) {
                p.end();
                file.cancelWriting();
                return fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
            }
            paintReportPage(p, page, reports[std::size_t(i)], ReportPageInfo{i + 1, total, base.created});
            if (progress && !progress(i + 1, total)) {
                p.end();
                file.cancelWriting();
                return fail(QStringLiteral("cancelled"));
            }
        }
        p.end();
    }
    if (!file.commit())
        return fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return true;
}

} // namespace kvtx::history
