#pragma once

#include "history/dailyenergy.h"
#include "history/intervals.h"
#include "history/tariffs.h"
#include "history/voltagereport.h"

#include <QDate>
#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

namespace kvtx::history {

struct ReportOptions
{
    int intervalMinutes = 15;
    TariffTable tariffs;      // the default: one zone "all"
    double nominalVoltage = 230.0;
    // Names the user gave meters (--label), keyed by meterLabel() or by the meter's folder.
    QHash<QString, QString> labels;
};

// One interval's mean power of the imported active energy.
struct DemandInterval
{
    WallMs start = 0, end = 0;
    double watts = 0;
};

// A counter reading with its time: the counter at a boundary of the period.
struct CounterReading
{
    WallMs time = 0;
    double value = 0;      // Wh (varh)
    qint64 hundredths = 0; // the same, exact
    bool known = false;
    bool interpolated = false; // between the readings on both sides of the boundary
};

// What one meter did in one month or one year: the figures of a report page.
struct MeterReport
{
    MeterKey meter;
    QString label;                           // the name the user gave the meter; empty when none
    [[nodiscard]] QString meterText() const; // "Main distribution (KVT3/192.168.7.1 #7)" or the meter
    QDate firstDay, lastDay; // the month's or the year's
    bool year = false;
    [[nodiscard]] QString periodText() const; // "November 2026" or "2026"

    // Per counter (EnergyCounters order): the counter at the start and at the end of the period,
    // as the daily energy has it: a reading right on the midnight, or interpolated between the
    // readings on both sides when they are at most the short gap apart; where the midnight is
    // not covered, the first (last) reading inside the period. So, when nothing fell and nothing
    // was left unassigned, last - first is the period's energy exactly, in hundredths.
    std::array<CounterReading, 4> first, last;
    // Per counter, hundredths: the period's energy (the sum of its days from the daily rule),
    // and the amounts across long gaps over a midnight of the period (assigned to no day).
    std::array<qint64, 4> energy{};
    std::array<qint64, 4> unassigned{};
    // Per counter: whether the meter gave it in the period at all (a reading or energy on some
    // day); when not, its energy is missing, not zero.
    std::array<bool, 4> energyKnown{};
    // cos phi = E_P / sqrt(E_P^2 + E_Q^2) of the imported energies; NaN without energy or when
    // either counter is missing.
    double powerFactor = 0;
    double reactiveLimit = 0.484;   // k
    qint64 reactiveExcess = 0;      // hundredths of varh: max(0, E_Q - k * E_P); see reactiveKnown()
    [[nodiscard]] bool reactiveKnown() const { return energyKnown[0] && energyKnown[2]; }

    // The days of the period with their energy (daily rule), in order.
    std::vector<DayEnergy> days;

    // Intervals of the imported active energy.
    int intervalMinutes = 15;
    int intervals = 0;            // all intervals of the period
    int missingIntervals = 0;     // M intervals among them
    [[nodiscard]] double completeness() const { return intervals > 0 ? 1.0 - double(missingIntervals) / intervals : 0.0; }
    [[nodiscard]] QString completenessText() const; // see completenessText() below
    std::optional<DemandInterval> maximumDemand;
    std::vector<DemandInterval> topDemand; // the 10 highest, highest first
    // Heat map: per day of the period, per interval slot of the local clock (1440 / minutes
    // slots), the demand in W; NaN for M and for slots the day does not have. In the repeated
    // autumn hour the mean of both.
    std::vector<std::vector<float>> heat;

    // Tariff split of each counter: per zone (TariffTable::zones() order) and unallocated (the
    // energy of M runs). Zones plus unallocated equal `energy`.
    QStringList zones;
    std::vector<std::array<qint64, 4>> zoneEnergy;
    std::array<qint64, 4> unallocated{};
    // What the split was made from: the tariff file's name (empty: none, one zone) and, per
    // zone, when it is in force (TariffTable::zoneHours()).
    QString tariffFile;
    QStringList zoneHours;

    // The voltage report of the weeks that overlap the period.
    double nominalVoltage = 230.0;
    std::vector<VoltageWeek> voltage;
};

// The texts a report shows in the same way on paper and as text.
// Completeness, the share of intervals that are not missing, rounded down to a tenth of a per
// cent, so that a period with a missing interval never reads 100.0 %: "99.9 %"; empty without
// intervals.
[[nodiscard]] QString completenessText(int intervals, int missing);
// Hundredths of Wh (varh) as kWh (kvarh) with all five decimals, exact: "2374.37512".
[[nodiscard]] QString kwhText(qint64 hundredths);
// "1 interval", "96 intervals".
[[nodiscard]] QString intervalsText(int count);
// A share (0..1) in per cent rounded down to `decimals`, so that a share just below a limit
// never reads as the limit: "94.9"; empty when not a number.
[[nodiscard]] QString flooredPercent(double share, int decimals);
// The time zone the report's local times are in: "Europe/Berlin".
[[nodiscard]] QString timeZoneText();

// The month ("2026-11") or the year ("2026") a report is asked for; nullopt when the text is
// neither.
struct ReportPeriod
{
    QDate firstDay, lastDay;
    bool year = false;
    [[nodiscard]] QString text() const; // "November 2026" or "2026"
};
[[nodiscard]] std::optional<ReportPeriod> parseReportPeriod(const QString& text);

// The report of every meter with rows in the period (rows sorted by meter and time).
[[nodiscard]] std::vector<MeterReport> buildReports(const SampleColumns& rows, const std::vector<MeterKey>& meters,
                                                    const ReportPeriod& period, const ReportOptions& options);

// The pages of a report document: for a month the reports of buildReports(); for a year, per
// meter, its year report followed by the reports of its months with samples.
[[nodiscard]] std::vector<MeterReport> reportPages(const SampleColumns& rows, const std::vector<MeterKey>& meters,
                                                   const ReportPeriod& period, const ReportOptions& options);

} // namespace kvtx::history
