#include "recording/recorder.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "recording/measurementwriter.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <array>

namespace kvtx {

namespace {

constexpr qint64 kMsPerPeriodSecond = 995; // a little under a second, so a cycle that comes
                                           // just before the full period still counts
constexpr qint64 kPeriodicSaveMs = 600000; // ten minutes
constexpr qint32 kFullTableIndex = 3600;   // above this, save at once
constexpr double kMinRunDays = 0.0006;     // 51.84 s after start-up before the first save

} // namespace

struct Recorder::Private
{
    Private(const Settings& s, DeviceImage& i, NotifyHub& h, const Clock& c)
        : settings(s), image(i), hub(h), clock(c), table(std::make_unique<Table>()), writer(s, i, h, c)
    {
    }

    using Table = std::array<SampleRecord, SampleTableRows>;

    const Settings& settings;
    DeviceImage& image;
    NotifyHub& hub;
    const Clock& clock;

    std::unique_ptr<Table> table; // SampleTable
    qint32 lastSampleIndex = -1;  // LastSampleIndex
    qint64 nextSampleTick = 0;    // NextSampleTick
    qint64 nextSaveTick = 0;      // NextSaveTick
    bool tableFullLogged = false; // a dropped sample was logged since the last successful save
    std::optional<qint32> lastSaveResult; // of the last save asked for, none before the first

    std::function<void(const QString&)> statusSink;
    std::function<void(const QString&)> logSink;
    std::function<void(const SampleRecord&)> sampleObserver;
    MeasurementWriter writer;

    void log(const QString& line) const
    {
        if (logSink)
            logSink(line);
    }

    qint32 SaveMeasurements(qint32 minLastIndex = 2)
    {
        const qint32 result = trySave(minLastIndex);
        lastSaveResult = result;
        return result;
    }

    qint32 trySave(qint32 minLastIndex)
    {
        if (settings.SavePeriod < 0)
            return SaveDisabled;
        if (toSampleTime(clock.now()) < toSampleTime(settings.StartTime) + kMinRunDays)
            return SaveTooEarly;
        if (lastSampleIndex < minLastIndex)
            return SaveTooFewRows;
        if (writer.IsWriterBusy()) {
            hub.postNotify(PN_SAVE_CONFLICT, 1);
            return SaveBusy;
        }
        writer.StartWriter(
            std::span<const SampleRecord>(table->data(), static_cast<std::size_t>(lastSampleIndex) + 1),
            lastSampleIndex);
        lastSampleIndex = -1;
        tableFullLogged = false;
        return SaveStarted;
    }

    void PeriodicSave()
    {
        nextSaveTick = clock.tickMs() + kPeriodicSaveMs;
        const qint32 result = SaveMeasurements();
        if (result != SaveStarted && statusSink)
            statusSink(QStringLiteral(" Writing data to measurement file, result:") +
                       QString::number(result));
    }

    void AppendSample(const SampleRecord& current)
    {
        if (settings.SavePeriod < 0) // recording disabled: the table stays empty
            return;
        if (clock.tickMs() < nextSampleTick)
            return;
        nextSampleTick = clock.tickMs() + static_cast<qint64>(settings.SavePeriod) * kMsPerPeriodSecond;
        if (sampleObserver)
            sampleObserver(current);
        // A full table (the saves at 3601 and 3602 were refused, a writer still running): try
        // to hand it over first, and drop the sample only when that is refused again.
        const bool full = lastSampleIndex + 1 >= SampleTableRows;
        if (full)
            PeriodicSave();
        if (lastSampleIndex + 1 < SampleTableRows) {
            ++lastSampleIndex;
            (*table)[static_cast<std::size_t>(lastSampleIndex)] = current;
        } else if (!tableFullLogged) {
            tableFullLogged = true;
            log(QStringLiteral("Measurements to file Error: sample table full, new samples dropped"));
        }
        if (clock.tickMs() > nextSaveTick)
            PeriodicSave();
        if (!full && lastSampleIndex > kFullTableIndex)
            PeriodicSave();
    }
};

Recorder::Recorder(const Settings& settings, DeviceImage& image, NotifyHub& hub, const Clock& clock)
    : d(std::make_unique<Private>(settings, image, hub, clock))
{
}

Recorder::~Recorder() = default; // the writer waits (bounded) for a running thread

void Recorder::setStatusSink(std::function<void(const QString&)> sink)
{
    d->statusSink = std::move(sink);
}

void Recorder::setLogSink(std::function<void(const QString&)> sink)
{
    d->logSink = sink;
    d->writer.setLogSink(std::move(sink));
}

void Recorder::setMessageSink(std::function<void(const QString&)> sink)
{
    d->writer.setMessageSink(std::move(sink));
}

void Recorder::setSampleObserver(std::function<void(const SampleRecord&)> observer)
{
    d->sampleObserver = std::move(observer);
}

void Recorder::AppendSample(const SampleRecord& current)
{
    d->AppendSample(current);
}

qint32 Recorder::SaveMeasurements()
{
    return d->SaveMeasurements();
}

qint32 Recorder::SaveAtClose()
{
    return d->SaveMeasurements(0);
}

qsizetype Recorder::unwrittenRowCount() const
{
    return d->writer.keptRowCount() + (d->lastSampleIndex + 1);
}

std::optional<qint32> Recorder::lastSaveResult() const
{
    return d->lastSaveResult;
}

qint32 Recorder::LastSampleIndex() const
{
    return d->lastSampleIndex;
}

QDateTime Recorder::nextSaveTime() const
{
    if (d->nextSaveTick == 0)
        return QDateTime();
    return d->clock.now().addMSecs(d->nextSaveTick - d->clock.tickMs());
}

bool Recorder::IsWriterBusy() const
{
    return d->writer.IsWriterBusy();
}

bool Recorder::waitForWriter(int timeoutMs)
{
    return d->writer.waitForWriter(timeoutMs);
}

MeasurementWriter& Recorder::writer()
{
    return d->writer;
}

QString DataFilesNotice(const QString& folders, qint32 savePeriod)
{
    if (savePeriod < 0)
        return QStringLiteral(" Recording is off (/s -1): no data files are written.");
    const qint64 minutes = kPeriodicSaveMs / 60000;
    const QString pace = savePeriod == 0 ? QStringLiteral("a sample every measurement cycle")
                                         : QStringLiteral("a sample every %1 s").arg(savePeriod);
    return QStringLiteral(" Data files: %1; %2, the first rows written about %3 minutes after the first "
                          "measurement, then every %3 minutes and at the end.")
        .arg(folders, pace)
        .arg(minutes);
}

} // namespace kvtx
