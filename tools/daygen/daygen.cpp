/*
 * Generates a made-up day of three-phase meter samples and writes it as one day file.
 * Workshop::day derives every random-looking value from the date's Julian day through mix, so a
 * date and period always give the same power curve. The imported, reactive and apparent energy
 * counters live in the Workshop and keep growing across calls, so successive days continue each
 * other's totals. writeDayFile formats the rows with MeasurementFormat and names the file after
 * the first row's time plus a minute.
 */
#include "daygen.h"

#include "recording/measurementfile.h"

#include <QFile>

#include <cmath>
#include <cstdint>

namespace kvtx::daygen {

namespace {

// A small deterministic hash: the same minute of the same day always switches the same machines.
std::uint32_t mix(std::uint32_t a, std::uint32_t b)
{
    // Multiplies and xor-shifts both inputs together so neighbouring minutes or machine numbers
    // give unrelated outputs; unsigned arithmetic wraps modulo 2^32 instead of overflowing.
    std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// Keeps the low 24 bits and divides by 2^24, giving a value in [0, 1); for example 0x800000 gives
// 0.5.
double unit(std::uint32_t h) { return double(h & 0xFFFFFF) / double(0x1000000); }

} // namespace

Workshop::Workshop(double importedWh, double reactiveVarh) : m_importedWh(importedWh), m_reactiveVarh(reactiveVarh)
{
}

std::vector<SampleRecord> Workshop::day(const QDate& date, int periodSeconds)
{
    std::vector<SampleRecord> rows;
    // A period of zero or less becomes one second, so neither the loop step nor the reserve
    // division is ever zero.
    const int period = std::max(1, periodSeconds);
    rows.reserve(std::size_t(86400 / period));
    const QDateTime midnight(date, QTime(0, 0));
    const double base = toSampleTime(midnight);
    const int weekday = date.dayOfWeek(); // 1 Monday .. 7 Sunday
    const auto seed = std::uint32_t(date.toJulianDay());
    // Work ends at 17:00 Monday to Friday and at 12:00 on Saturday. Sunday gets 0, so hour <
    // workEnd never holds and the day stays at base load.
    const double workEnd = weekday <= 5 ? 17.0 : (weekday == 6 ? 12.0 : 0.0);
    for (int s = 0; s < 86400; s += period) {
        const double hour = s / 3600.0;
        // Night base load (lights, compressors, servers) with a slow wobble.
        double p = 1150.0 + 150.0 * std::sin(s / 5400.0) + 60.0 * unit(mix(seed, std::uint32_t(s / 60)));
        const bool working = weekday <= 6 && hour >= 6.75 && hour < workEnd;
        if (working) {
            // Eight machines, each on or off for runs of a quarter of an hour to an hour.
            for (std::uint32_t m = 0; m < 8; ++m) {
                // Each machine runs on its own clock: machine 0 may change state every 900 s and
                // machine 7 every 900 + 360*7 = 3420 s. In each slot a machine is on when its draw
                // is below 0.55, and then it adds 600 + 250*m W.
                const std::uint32_t slot = std::uint32_t(s / (900 + 360 * int(m)));
                if (unit(mix(seed ^ (m * 7919u), slot)) < 0.55)
                    p += 600.0 + 250.0 * m;
            }
            if (hour >= 12.0 && hour < 12.5)
                p *= 0.45; // lunch break
            p += 250.0 * unit(mix(seed + 17, std::uint32_t(s))); // tools, lights
        }
        // Power factor is 0.86 to 0.92 while working, redrawn every five minutes, and 0.95
        // otherwise. Q comes from S² = P² + Q², clamped at zero against rounding; for example P =
        // 2000 W at 0.95 gives S ≈ 2105.3 VA and Q ≈ 657.4 var.
        const double pf = working ? 0.86 + 0.06 * unit(mix(seed + 3, std::uint32_t(s / 300))) : 0.95;
        const double sApparent = p / pf;
        const double q = std::sqrt(std::max(0.0, sApparent * sApparent - p * p));
        // Fraction of a 10 kW load, used to sag the phase voltages: at 5 kW each phase loses 2 V.
        const double load = p / 10000.0;

        SampleRecord r;
        // Adding s/86400 to midnight's value puts one day at 1.0 on the sample-time scale.
        r.SampleTime = base + s / 86400.0;
        auto& v = r.Values;
        for (int ph = 0; ph < 3; ++ph) {
            const double volts = 231.5 - 4.0 * load - 0.8 * ph + 0.6 * std::sin(s / 1800.0 + ph);
            // The shares add up to 1 (0.36 + 0.33 + 0.31), so the per-phase P, Q and S sum back to
            // the totals.
            const double share = (ph == 0 ? 0.36 : (ph == 1 ? 0.33 : 0.31));
            v[std::size_t(V01 + ph)] = volts;
            v[std::size_t(P01 + ph)] = p * share;
            v[std::size_t(Q01 + ph)] = q * share;
            v[std::size_t(S01 + ph)] = sApparent * share;
            v[std::size_t(I01 + ph)] = sApparent * share / volts;
            v[std::size_t(PF1 + ph)] = pf;
        }
        // Line voltage is √3 times the mean of the two phase voltages; two 230 V phases give about
        // 398.4 V.
        v[V12] = (v[V01] + v[V02]) / 2 * std::sqrt(3.0);
        v[V23] = (v[V02] + v[V03]) / 2 * std::sqrt(3.0);
        v[V31] = (v[V03] + v[V01]) / 2 * std::sqrt(3.0);
        v[VAN] = (v[V01] + v[V02] + v[V03]) / 3;
        v[VAL] = (v[V12] + v[V23] + v[V31]) / 3;
        v[IAV] = (v[I01] + v[I02] + v[I03]) / 3;
        v[I0N] = std::fabs(v[I01] - v[I03]) * 0.5;
        v[P0T] = p;
        v[Q0T] = q;
        v[S0T] = sApparent;
        v[PFT] = pf;
        v[FRQ] = 50.0 + 0.03 * std::sin(s / 700.0) + 0.01 * (unit(mix(seed + 5, std::uint32_t(s))) - 0.5);
        // Power is integrated over the period in watt-hours, so 3000 W for 10 s adds 3000*10/3600
        // ≈ 8.33 Wh. The sums stay in the members, and the next call to day continues from them.
        m_importedWh += p * period / 3600.0;
        m_reactiveVarh += q * period / 3600.0;
        m_apparentVAh += sApparent * period / 3600.0;
        v[IAE] = m_importedWh;
        v[EAE] = 0.0;
        v[IRE] = m_reactiveVarh;
        v[ERE] = 0.0;
        v[AEN] = m_apparentVAh;
        r.DI1 = int(m_importedWh / 1000.0); // a pulse per kWh from a sub-meter
        r.DI2 = 0;
        rows.push_back(r);
    }
    return rows;
}

QString writeDayFile(const QString& folder, const std::vector<SampleRecord>& rows, const QLocale& locale,
                     QString* error)
{
    // An empty day is refused because the file name is taken from the first row.
    if (rows.empty()) {
        if (error)
            *error = QStringLiteral("no rows");
        return {};
    }
    const MeasurementFormat format(locale);
    QByteArray text = MeasurementFormat::headerLines({QStringLiteral("KVT3"), {}, {}, {}, {}}).toUtf8();
    format.appendRows(text, rows, 7);
    const QString path =
        folder + QLatin1Char('/') + measurementFileName(fromSampleTime(rows.front().SampleTime).addSecs(60));
    QFile f(path);
    // A short write counts as failure just like a failed open. In both cases the path and Qt's
    // error text go into error and an empty string is returned. Opening WriteOnly truncates an
    // existing file at that path.
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return {};
    }
    return path;
}

} // namespace kvtx::daygen
