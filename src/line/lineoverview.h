#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace kvtx {

class LineRuntime;
struct LineHealthSnapshot;
struct MeterHealth;

// What the Meters page of the window shows of a line: one row of texts per meter and one text
// for the line itself. Widget-free: the page only puts the texts into its cells.
struct LineOverview
{
    // The columns of a meter's row, in their order.
    enum Column
    {
        Id,       // "ttyUSB0-DEV_5"
        Family,   // "KVT3: QM01, QM02" (family and modules); empty before it is identified
        State,    // "online since 10:41:07", "probing every 8 s since 10:40:12"
        Power,    // total active power, "1.23 kW"; empty without an answer
        Energy,   // imported active energy, "45.6 kWh"; empty without an answer
        Age,      // age of the last good answer, "0.4 s"; empty without one
        Rows,     // rows taken into its sample table
        Errors,   // failed identification and measurement cycles, unanswered probes
        ColumnCount
    };
    static const char* const Headers[ColumnCount];

    QList<QStringList> rows;
    QString lineText; // "round 412 ms (max 530 ms)  overruns 0  reopens 0"
};

// A meter's state as the page shows it: identifying, online, offline (until its first probe)
// or probing (offline, probed at growing pauses).
[[nodiscard]] QString MeterStateName(const MeterHealth& meter);
// The age of a last answer at `now`, to a tenth of a second below 10 s.
[[nodiscard]] QString AnswerAgeText(const QDateTime& lastGood, const QDateTime& now);
[[nodiscard]] QString LineSummaryText(const LineHealthSnapshot& health);

// The overview of a line at `now` (UTC).
[[nodiscard]] LineOverview MakeLineOverview(const LineRuntime& line, const QDateTime& now);

} // namespace kvtx
