#pragma once

#include "recording/samplerecord.h"

#include <QLocale>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace kvtx {

struct Settings;
class DeviceImage;
class NotifyHub;
class Clock;
struct WriterJob;

// Most rows kept from hand-overs that could not be written: ten tables' worth. When a failed
// save leaves more, the oldest are dropped and the log says how many.
inline constexpr int MaxKeptRows = 10 * 3603;

// The writer thread: one file operation per hand-over (open or create, write, close), then it
// clears WriterBusy as its very last action and ends. Runs at the highest priority the
// platform allows.
class TSaveLogTH final : public QThread
{
    Q_OBJECT
public:
    explicit TSaveLogTH(std::shared_ptr<WriterJob> job);

protected:
    void run() override;

private:
    std::shared_ptr<WriterJob> m_job;
};

// The measurement file writer: hands rows to a TSaveLogTH that appends them to the day's file
// in the device's data folder.
//
// Threads: everything here is called on the GUI thread. The hand-over (rows, identity texts,
// DeviceId, path, locale, sinks) is written only while no writer runs and read by the writer
// only while it runs; the atomic WriterBusy, set before the thread starts and cleared by it as
// its last action, orders the two. Rows of a hand-over that could not be written stay in the
// hand-over and go out, ahead of the newer rows, with the next save.
class MeasurementWriter
{
public:
    MeasurementWriter(const Settings& settings, const DeviceImage& image, const NotifyHub& hub,
                      const Clock& clock);
    ~MeasurementWriter(); // waits (bounded) for a running writer
    MeasurementWriter(const MeasurementWriter&) = delete;
    MeasurementWriter& operator=(const MeasurementWriter&) = delete;

    [[nodiscard]] bool IsWriterBusy() const;
    // Copies rows 0..lastIndex, names a new file when the day of the month or the data folder
    // changed, starts the writer and posts PN_SAVE_STARTED with lastIndex. Only while no writer runs.
    void StartWriter(std::span<const SampleRecord> rows, qint32 lastIndex);
    // Waits until no writer runs, processing events meanwhile (a writer may be showing its
    // error through the GUI thread); false on time-out.
    bool waitForWriter(int timeoutMs);

    // Shows a writer error on the GUI thread and returns when the user has closed it.
    void setMessageSink(std::function<void(const QString&)> sink);
    // Communication-log lines (kept rows dropped); run on the GUI thread.
    void setLogSink(std::function<void(const QString&)> sink);
    // Regional formats of the file; unset: QLocale::system() at each hand-over.
    void setLocale(std::optional<QLocale> locale);
    // Maps MeasurementFilePath to the path actually opened; called on the writer thread. For
    // fault injection in tests (a device that is full, a path that cannot be opened).
    void setOpenHook(std::function<QString(const QString&)> hook);

    // MeasurementFilePath and MeasurementFileDay.
    [[nodiscard]] QString measurementFilePath() const;
    [[nodiscard]] int measurementFileDay() const { return m_fileDay; }
    // Rows waiting from hand-overs that could not be written (only while no writer runs).
    [[nodiscard]] qsizetype keptRowCount() const;

private:
    void reapThread();

    const Settings& m_settings;
    const DeviceImage& m_image;
    const NotifyHub& m_hub;
    const Clock& m_clock;
    std::shared_ptr<WriterJob> m_job;
    std::unique_ptr<TSaveLogTH> m_thread;
    quint16 m_fileDay = 0; // MeasurementFileDay: 0 until the first file was named
    QString m_fileFolder;  // the data folder MeasurementFilePath was named in
    std::function<void(const QString&)> m_messageSink;
    std::function<void(const QString&)> m_logSink;
    std::optional<QLocale> m_locale;
    std::function<QString(const QString&)> m_openHook;
};

} // namespace kvtx
