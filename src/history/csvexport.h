#pragma once

#include "history/historydata.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace kvtx::history {

// The header line of the export: "time,device,V01,V02,...,AEN,DI1,DI2".
[[nodiscard]] QByteArray csvHeader();

// Writes the samples as CSV: the header, then one line per sample with the time as
// "yyyy-MM-ddTHH:mm:ss" (local time as in the day files), the device number, the values with
// two decimals and a dot, the counters as whole numbers; lines end in "\n". Returns false with
// `error` set when the device refuses the text.
bool writeCsv(const SampleColumns& rows, QIODevice& out, QString* error = nullptr);

} // namespace kvtx::history
