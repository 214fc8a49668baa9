#pragma once

#include "recording/samplerecord.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace kvtx {

// Where the recording stands when a sample is shown.
struct SaveProgress
{
    bool recording = true; // false while the save period is negative (nothing is recorded)
    qint32 rows = 0;       // rows collected since the last hand-over to the writer
    QDateTime nextSave;    // local time of the next periodic save; invalid while none is planned
};

// The one-line summary of a sample that the logger keeps at the bottom of a terminal:
// "18:14:07  P 4.09 kW  S 4.37 kVA  U 230.50 231.30 229.80 V  f 50.02 Hz  rows 12, next save 18:20:00".
// Time of the sample, total active and apparent power, the three voltages L-N and the frequency,
// each with two decimals, SI units by FormatQuantity and the decimal separator of `locale`; a
// value that is not a number is missing ("—"). The voltages share their unit when their prefixes agree.
[[nodiscard]] QString LiveStatusText(const SampleRecord& sample, const SaveProgress& save,
                                     const QLocale& locale = QLocale());

} // namespace kvtx
