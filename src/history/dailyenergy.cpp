#include "history/dailyenergy.h"

#include <array>
#include <charconv>
#include <cmath>

namespace kvtx::history {

namespace {

constexpr std::array<Column, 4> kCounters = {Column::IAE, Column::EAE, Column::IRE, Column::ERE};

void appendFixed2(QByteArray& out, double v)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    QByteArray t(buf, r.ptr - buf);
    if (t == "-0.00")
        t = "0.00";
    out += t;
}

} // namespace

std::vector<DayEnergy> dailyEnergy(const SampleColumns& rows)
{
    std::vector<DayEnergy> days;
    const std::size_t n = rows.size();
    std::size_t i = 0;
    while (i < n) {
        const qint64 jd = julianDayOf(rows.times[i]);
        const WallMs dayEnd = wallMsFromJulianDay(jd + 1, 0);
        std::size_t e = i;
        while (e < n && rows.times[e] < dayEnd)
            ++e;
        DayEnergy d;
        d.day = QDate::fromJulianDay(jd);
        d.samples = qint64(e - i);
        std::array<double, 4> diff{};
        for (std::size_t k = 0; k < kCounters.size(); ++k) {
            const std::vector<double>& v = rows.column(kCounters[k]);
            std::size_t first = i, last = e;
            while (first < e && std::isnan(v[first]))
                ++first;
            while (last > first && std::isnan(v[last - 1]))
                --last;
            diff[k] = first < last ? v[last - 1] - v[first] : 0.0;
        }
        d.importActive = diff[0];
        d.exportActive = diff[1];
        d.importReactive = diff[2];
        d.exportReactive = diff[3];
        days.push_back(d);
        i = e;
    }
    return days;
}

QByteArray energyText(const std::vector<DayEnergy>& days)
{
    QByteArray out;
    for (const DayEnergy& d : days) {
        out += d.day.toString(QStringLiteral("yyyy-MM-dd")).toLatin1();
        for (double v : {d.importActive, d.exportActive, d.importReactive, d.exportReactive}) {
            out += '\t';
            appendFixed2(out, v);
        }
        out += '\n';
    }
    return out;
}

} // namespace kvtx::history
