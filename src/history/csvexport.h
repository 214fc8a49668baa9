#pragma once

#include "history/historydata.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <atomic>
#include <vector>

namespace kvtx::history {

// The header line of the export: "time,meter,device,V01,V02,...,AEN,DI1,DI2".
[[nodiscard]] QByteArray csvHeader();

// Writes the samples as CSV, all meters in one file: the header, then one line per sample with
// the time as "yyyy-MM-ddTHH:mm:ss" (local time as in the day files), the meter's folder
// ("KVT3/192.168.7.1"; a comma or quote in it written as "_"), the device number, the values
// with two decimals and a dot, the counters as whole numbers, an empty cell where a value is
// missing (nan, inf); lines end in "\n", rows in the order held (by meter, then time). Returns
// false with `error` set when the device refuses the text, or when `stop` was set (checked
// after each megabyte written).
bool writeCsv(const SampleColumns& rows, const std::vector<MeterKey>& meters, QIODevice& out,
              QString* error = nullptr, const std::atomic<bool>* stop = nullptr);

} // namespace kvtx::history
