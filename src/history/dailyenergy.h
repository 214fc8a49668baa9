#pragma once

#include "history/historydata.h"

#include <QDate>
#include <QString>

#include <vector>

namespace kvtx::history {

// The energy of one calendar day: for each counter its last reading of the day minus its first
// (Wh, varh). Counting the counters, not integrating power, gives what the meter billed.
struct DayEnergy
{
    QDate day;
    double importActive = 0;   // IAE
    double exportActive = 0;   // EAE
    double importReactive = 0; // IRE
    double exportReactive = 0; // ERE
    qint64 samples = 0;
};

// One entry per day that has samples, in order. Rows must be in time order; a counter that has
// no reading on a day counts 0 for it.
[[nodiscard]] std::vector<DayEnergy> dailyEnergy(const SampleColumns& rows);

// "yyyy-MM-dd<TAB>IAE<TAB>EAE<TAB>IRE<TAB>ERE" with two decimals and dot decimals, one line
// per day, each ended by "\n".
[[nodiscard]] QByteArray energyText(const std::vector<DayEnergy>& days);

} // namespace kvtx::history
