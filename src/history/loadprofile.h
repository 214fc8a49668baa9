#pragma once

#include "history/intervals.h"

#include <QDate>
#include <QIODevice>
#include <QString>

#include <functional>
#include <vector>

namespace kvtx::history {

// The load profile: the energy of every interval of the local clock, written as CSV.
//  - Long: one row per interval, meter and counter:
//      start,end,meter,channel,Wh,W,status,run_Wh
//    start and end with their UTC offset ("2026-10-25T02:00:00+01:00"), the meter as
//    meterLabel(), channel IAE, EAE, IRE or ERE (the reactive ones in varh and var), Wh and W
//    with dot decimals, status A (measured) or M (missing: Wh and W empty). run_Wh is given on the
//    first interval of each run of M intervals: the energy of the whole run. So per day, meter
//    and channel, Wh plus run_Wh equals the day's energy.
//  - De: "Datum;Uhrzeit;Wert", the imported active energy of one meter per interval: the
//    interval's local start as dd.MM.yyyy and HH:mm, kWh with a decimal comma (exact: five
//    decimals), empty for M. In the repeated autumn hour the times come twice, in order.
//  - Uk: the imported active energy of one meter, one row per day, half-hours: the date
//    (yyyy-MM-dd) and then 48 values in kWh with dot decimals (five), 46 or 50 on the days the
//    clocks change; an M half-hour is an empty field.
enum class ProfileLayout { Long, De, Uk };

struct LoadProfileOptions
{
    int minutes = 15;          // 15, 30 or 60; the UK layout is always 30
    ProfileLayout layout = ProfileLayout::Long;
    QDate firstDay, lastDay;   // invalid: every day with rows
};

// Writes the profile; false with `error` when the device fails or the layout cannot take the
// meters (De and Uk take one). `progress` (done, total meters) returns false to cancel.
bool writeLoadProfile(const SampleColumns& rows, const std::vector<MeterKey>& meters, const LoadProfileOptions& options,
                      QIODevice& out, QString* error, const std::function<bool(int, int)>& progress = {});

} // namespace kvtx::history
