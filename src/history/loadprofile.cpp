#include "history/loadprofile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace kvtx::history {

namespace {

// The half-hours of the longest day (the clocks go back): the uk layout's value columns.
constexpr int UkColumns = 50;

void appendNumber(QByteArray& out, qint64 v, int width = 0)
{
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    for (int i = int(r.ptr - buf); i < width; ++i)
        out += '0';
    out.append(buf, r.ptr - buf);
}

// A fixed-point amount: `v` in units of 10^-decimals, written with all its decimals.
void appendFixed(QByteArray& out, qint64 v, int decimals, char point)
{
    if (v < 0) {
        out += '-';
        v = -v;
    }
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    appendNumber(out, v / scale);
    out += point;
    appendNumber(out, v % scale, decimals);
}

struct LocalTime
{
    int year, month, day, hour, minute, second;
};

LocalTime localTimeOf(WallMs t)
{
    const QDate d = QDate::fromJulianDay(julianDayOf(t));
    const int s = msOfDayOf(t) / 1000;
    return {d.year(), d.month(), d.day(), s / 3600, s / 60 % 60, s % 60};
}

// Numbers of fixed widths ({value, width}), the i-th separator between the i-th and the next.
void appendFields(QByteArray& out, std::initializer_list<std::pair<int, int>> fields, const char* separators)
{
    int i = 0;
    for (const auto& [value, width] : fields) {
        if (i > 0)
            out += separators[i - 1];
        appendNumber(out, value, width);
        ++i;
    }
}

// "2026-10-25T02:00:00+01:00"
void appendIso(QByteArray& out, WallMs t)
{
    const LocalTime l = localTimeOf(t);
    const int off = utcOffsetSeconds(t);
    appendFields(out, {{l.year, 4}, {l.month, 2}, {l.day, 2}, {l.hour, 2}, {l.minute, 2}, {l.second, 2}}, "--T::");
    out += off < 0 ? '-' : '+';
    appendFields(out, {{std::abs(off) / 3600, 2}, {std::abs(off) / 60 % 60, 2}}, ":");
}

bool flush(QIODevice& out, QByteArray& buf, QString* error)
{
    if (buf.isEmpty())
        return true;
    if (out.write(buf) != buf.size()) {
        if (error)
            *error = out.errorString();
        return false;
    }
    buf.clear();
    return true;
}

} // namespace

bool writeLoadProfile(const SampleColumns& rows, const std::vector<MeterKey>& meters, const LoadProfileOptions& options,
                      QIODevice& out, QString* error, const std::function<bool(int, int)>& progress)
{
    const int minutes = options.layout == ProfileLayout::Uk ? 30 : options.minutes;
    const IntervalReport iv = intervalEnergy(rows, meters, minutes, options.firstDay, options.lastDay);
    if (iv.series.empty()) {
        if (error)
            *error = QStringLiteral("no samples on the days asked for");
        return false;
    }
    if (options.layout != ProfileLayout::Long && iv.series.size() > 1) {
        if (error)
            *error = QStringLiteral("the %1 layout holds one meter, and these files hold %2: give the folder of one meter")
                         .arg(options.layout == ProfileLayout::De ? QStringLiteral("de") : QStringLiteral("uk"))
                         .arg(iv.series.size());
        return false;
    }
    QByteArray buf;
    buf.reserve(1 << 20);
    const int total = int(iv.series.size());
    switch (options.layout) {
    case ProfileLayout::Long:
        buf += "start,end,meter,channel,Wh,W,status,run_Wh\n";
        break;
    case ProfileLayout::De:
        buf += "Datum;Uhrzeit;Wert\n";
        break;
    case ProfileLayout::Uk:
        buf += "date";
        for (int i = 1; i <= UkColumns; ++i) {
            buf += ",hh";
            appendNumber(buf, i, 2);
        }
        buf += '\n';
        break;
    }
    for (int m = 0; m < total; ++m) {
        if (progress && !progress(m, total)) {
            if (error)
                *error = QStringLiteral("cancelled");
            return false;
        }
        const IntervalSeries& s = iv.series[std::size_t(m)];
        if (options.layout == ProfileLayout::Long) {
            QByteArray meter = meterLabel(iv.meters[std::size_t(s.meter)]).toUtf8();
            if (meter.contains(',') || meter.contains('"'))
                meter = '"' + meter.replace('"', "\"\"") + '"';
            for (int i = 0; i < s.count(); ++i) {
                QByteArray times;
                appendIso(times, s.start(i));
                times += ',';
                appendIso(times, s.end(i));
                times += ',';
                times += meter;
                times += ',';
                const double hours = double(s.end(i) - s.start(i)) / 3600000.0;
                for (std::size_t k = 0; k < 4; ++k) {
                    buf += times;
                    buf += columnName(EnergyCounters[k]).toLatin1();
                    buf += ',';
                    if (s.missing[k][std::size_t(i)]) {
                        buf += ",,M,";
                        const std::vector<MissingRun>& runs = s.runs[k];
                        const auto run = std::lower_bound(runs.begin(), runs.end(), i,
                                                          [](const MissingRun& r, int first) { return r.first < first; });
                        if (run != runs.end() && run->first == i)
                            appendFixed(buf, run->hundredths, 2, '.');
                    } else {
                        const qint64 h = s.hundredths[k][std::size_t(i)];
                        appendFixed(buf, h, 2, '.');
                        buf += ',';
                        // W with two decimals, rounded from the exact amount.
                        appendFixed(buf, qint64(std::llround(double(h) / hours)), 2, '.');
                        buf += ",A,";
                    }
                    buf += '\n';
                }
                if (buf.size() > (1 << 20) && !flush(out, buf, error))
                    return false;
            }
        } else if (options.layout == ProfileLayout::De) {
            for (int i = 0; i < s.count(); ++i) {
                const LocalTime l = localTimeOf(s.start(i));
                appendFields(buf, {{l.day, 2}, {l.month, 2}, {l.year, 4}, {l.hour, 2}, {l.minute, 2}}, "..;:");
                buf += ';';
                if (!s.missing[0][std::size_t(i)])
                    appendFixed(buf, s.hundredths[0][std::size_t(i)], 5, ','); // hundredths of Wh = 1e-5 kWh
                buf += '\n';
            }
        } else {
            for (int d = 0; d < s.dayCount(); ++d) {
                buf += s.firstDay.addDays(d).toString(Qt::ISODate).toLatin1();
                const int first = s.dayStart[std::size_t(d)], next = s.dayStart[std::size_t(d) + 1];
                for (int i = first; i < next; ++i) {
                    buf += ',';
                    if (!s.missing[0][std::size_t(i)])
                        appendFixed(buf, s.hundredths[0][std::size_t(i)], 5, '.');
                }
                // Every row as wide as the header: a day of 48 (46) half-hours ends in empty fields.
                for (int i = next - first; i < UkColumns; ++i)
                    buf += ',';
                buf += '\n';
            }
        }
        if (!flush(out, buf, error))
            return false;
    }
    if (progress)
        progress(total, total);
    return true;
}

} // namespace kvtx::history
