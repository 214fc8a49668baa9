#pragma once

#include "comm/deviceimage.h"

#include <QDateTime>

namespace kvtx {

// One sample: the unit of recording, of the graph history and of the file rows.
struct SampleRecord
{
    double SampleTime = 0.0;   // local date-time, days since 1899-12-30, time of day as fraction
    qint32 SampleDeviceId = 0; // DeviceId in force when the sample was taken
    MeasuredArray Values{};    // V01 .. AEN in register order
    qint32 DI1 = 0;            // pulse count of digital input 1
    qint32 DI2 = 0;            // pulse count of digital input 2
};

// Conversions between local date-times and the day-number form of SampleTime.
[[nodiscard]] double toSampleTime(const QDateTime& local);
[[nodiscard]] QDateTime fromSampleTime(double days);

} // namespace kvtx
