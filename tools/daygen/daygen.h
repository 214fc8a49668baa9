#pragma once

#include "recording/samplerecord.h"

#include <QDate>
#include <QLocale>
#include <QString>

#include <vector>

namespace kvtx::daygen {

// A made-up but plausible workshop on a three-phase supply: a night base load, machines
// switching on and off during working hours on weekdays, a lunch break, a short Saturday,
// voltages that sag a little under load, and energy counters that add up what the power did.
// Deterministic: the same day and period give the same samples.
class Workshop
{
public:
    explicit Workshop(double importedWh = 1.25e6, double reactiveVarh = 3.1e5);

    // The samples of one day, one every `periodSeconds` from midnight, with the counters carried
    // on from the previous call.
    [[nodiscard]] std::vector<SampleRecord> day(const QDate& date, int periodSeconds);

private:
    double m_importedWh;
    double m_reactiveVarh;
    double m_apparentVAh = 1.52e6;
};

// Writes the rows as one day file into `folder` in the logger's own format for `locale`, named
// after the time of its first save (a minute after the first row). Returns the file's path, or
// an empty string with `error` set.
QString writeDayFile(const QString& folder, const std::vector<SampleRecord>& rows, const QLocale& locale,
                     QString* error = nullptr);

} // namespace kvtx::daygen
