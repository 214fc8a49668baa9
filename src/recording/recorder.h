#pragma once

#include "recording/samplerecord.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kvtx {

struct Settings;
class DeviceImage;
class NotifyHub;
class Clock;
class MeasurementWriter;

// Save result codes.
enum SaveResult : qint32 {
    SaveStarted = 1,
    SaveBusy = -1,
    SaveDisabled = -2,
    SaveTooEarly = -3,
    SaveTooFewRows = -4,
};

inline constexpr int SampleTableRows = 3603;

// The sample table and the save schedule. GUI thread only (AppendSample, SaveMeasurements);
// the file work runs on a writer thread that gets its own copy of the rows.
class Recorder
{
public:
    Recorder(const Settings& settings, DeviceImage& image, NotifyHub& hub, const Clock& clock);
    ~Recorder(); // waits (bounded) for a running writer
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Status-bar texts of the periodic save (" Writing data to measurement file, result:-4").
    void setStatusSink(std::function<void(const QString&)> sink);
    // Communication-log lines of the recorder (for example rows dropped); GUI thread.
    void setLogSink(std::function<void(const QString&)> sink);
    // Shows a writer error to the user and returns when the user has closed it. Runs on the
    // GUI thread (the writer has it run there and waits). Without a sink the text goes to stderr.
    void setMessageSink(std::function<void(const QString&)> sink);
    // Told of every sample at the pace of the table (each time AppendSample takes one, also when
    // a full table has to drop it); GUI thread.
    void setSampleObserver(std::function<void(const SampleRecord&)> observer);

    // Takes `current` into the table once per SavePeriod (x 995 ms) and asks for a save every ten
    // minutes and when the table holds 3602 rows. With the table full (saves refused) it tries
    // the save first and drops the sample only if that is refused too (logged once per run of
    // drops). Does nothing while SavePeriod is negative.
    void AppendSample(const SampleRecord& current);
    // Hands the table to a new writer (SaveStarted) or refuses and keeps it (the other codes).
    [[nodiscard]] qint32 SaveMeasurements();
    // The last save of the program: like SaveMeasurements, but one or two rows are handed over
    // too, since no later save would take them (SaveTooFewRows only for an empty table).
    [[nodiscard]] qint32 SaveAtClose();
    // Rows that did not reach a file: those of hand-overs the writer could not write, and those
    // still in the table. Only while no writer runs.
    [[nodiscard]] qsizetype unwrittenRowCount() const;
    [[nodiscard]] qint32 LastSampleIndex() const;
    // The result of the last save asked for (periodic, by a command or at the close), none
    // before the first.
    [[nodiscard]] std::optional<qint32> lastSaveResult() const;
    // Local time at which the next periodic save is due; invalid before the first sample has
    // planned one.
    [[nodiscard]] QDateTime nextSaveTime() const;
    [[nodiscard]] bool IsWriterBusy() const;
    // Waits until no writer runs, processing events meanwhile; false on time-out.
    bool waitForWriter(int timeoutMs);

    // The file writer, for its locale and fault-injection settings and its file name.
    [[nodiscard]] MeasurementWriter& writer();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Where the rows go and when, said once at the start of a logger without a window, a status text: " Data files:
// <folders>; the first rows are written about 10 minutes after the first measurement, then every
// 10 minutes and at the end." With a negative save period nothing is recorded, and it says so.
[[nodiscard]] QString DataFilesNotice(const QString& folders, qint32 savePeriod);

} // namespace kvtx
