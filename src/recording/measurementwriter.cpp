#include "recording/measurementwriter.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "recording/measurementfile.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kvtx {

namespace {

// How long the destructor waits for a writer that is still running at exit.
constexpr int kExitWaitMs = 5000;

// A run of consecutive hand-over rows that share the DeviceId taken at their hand-over.
struct RowBatch
{
    qint32 deviceId = 0;
    qsizetype count = 0;
};

// The file operations of the writer, on the C runtime's file descriptors so that every failure
// comes with its errno (the number the error messages show).
class OsFile
{
public:
    OsFile() = default;
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;
    ~OsFile() { close(); }

    // 0 or the errno of the failed open.
    int openAppend(const QString& path) { return open(path, false); }
    int create(const QString& path) { return open(path, true); }

    [[nodiscard]] qint64 size() const
    {
#ifdef Q_OS_WIN
        return _filelengthi64(m_fd);
#else
        struct stat st
        {
        };
        return ::fstat(m_fd, &st) == 0 ? static_cast<qint64>(st.st_size) : -1;
#endif
    }

    // 0 when every byte was written, else the errno of the failed write.
    int writeAll(const QByteArray& bytes)
    {
        const char* p = bytes.constData();
        qint64 left = bytes.size();
        while (left > 0) {
            const unsigned chunk = static_cast<unsigned>(std::min<qint64>(left, INT_MAX / 2));
#ifdef Q_OS_WIN
            const int n = ::_write(m_fd, p, chunk);
#else
            const ssize_t n = ::write(m_fd, p, chunk);
#endif
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            if (n == 0)
                return EIO;
            p += n;
            left -= n;
        }
        return 0;
    }

    bool truncate(qint64 size)
    {
#ifdef Q_OS_WIN
        return ::_chsize_s(m_fd, size) == 0;
#else
        return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0;
#endif
    }

    // 0 or the errno of a failed close (data that did not reach the file).
    int close()
    {
        if (m_fd < 0)
            return 0;
#ifdef Q_OS_WIN
        const int rc = ::_close(m_fd);
#else
        const int rc = ::close(m_fd);
#endif
        m_fd = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int open(const QString& path, bool create)
    {
#ifdef Q_OS_WIN
        const auto* name = reinterpret_cast<const wchar_t*>(path.utf16());
        m_fd = create ? ::_wopen(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE)
                      : ::_wopen(name, _O_WRONLY | _O_APPEND | _O_BINARY);
#else
        const QByteArray name = QFile::encodeName(path);
        do {
            m_fd = create ? ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                          : ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        } while (m_fd < 0 && errno == EINTR);
#endif
        return m_fd >= 0 ? 0 : errno;
    }

    int m_fd = -1;
};

bool removeFile(const QString& path)
{
    return QFile::remove(path);
}

bool truncateFile(const QString& path, qint64 size)
{
    return QFile::resize(path, size);
}

} // namespace

// The hand-over between the GUI thread and one writer thread (see MeasurementWriter).
struct WriterJob
{
    std::atomic<bool> busy{false}; // WriterBusy

    // WriterSnapshot: rows kept from failed hand-overs, then the newest ones; the writer
    // empties it once the rows are in the file.
    std::vector<SampleRecord> rows;
    std::vector<RowBatch> batches;
    std::array<QString, 5> unitIdent;
    QString path; // MeasurementFilePath
    QLocale locale;
    std::function<void(const QString&)> messageSink;
    std::function<void(const QString&)> logSink;
    std::function<QString(const QString&)> openHook;
    const NotifyHub* hub = nullptr;

    // Runs a sink on the GUI thread and waits; false when there is no sink or no window.
    bool showOnGui(const std::function<void(const QString&)>& sink, const QString& text) const
    {
        return sink && hub && hub->callOnGui([&sink, &text] { sink(text); });
    }

    static void toStderr(const QString& text)
    {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
    }

    // After a failed save: keeps at most MaxKeptRows, dropping the oldest.
    void limitKeptRows()
    {
        const qsizetype excess = static_cast<qsizetype>(rows.size()) - MaxKeptRows;
        if (excess <= 0)
            return;
        rows.erase(rows.begin(), rows.begin() + excess);
        for (qsizetype drop = excess; drop > 0;) {
            RowBatch& front = batches.front();
            const qsizetype n = std::min(drop, front.count);
            front.count -= n;
            drop -= n;
            if (front.count == 0)
                batches.erase(batches.begin());
        }
        const QString line = QStringLiteral("Measurements to file Error: ") + QString::number(excess) +
                             QStringLiteral(" oldest unsaved rows dropped");
        if (!showOnGui(logSink, line))
            toStderr(line);
    }

    // Shows an error of the file operation `op` on the GUI thread and waits until the user has
    // closed it; without a window it goes to standard error.
    void report(const char* op, int code) const
    {
        const QString text = QStringLiteral("Error in file operation ") + QLatin1String(op) +
                             QStringLiteral(": ") + QString::number(code) + QLatin1Char('\n') + path;
        if (!showOnGui(messageSink, text))
            toStderr(text);
    }

    QByteArray rowText(bool withHeader) const
    {
        QString text;
        text.reserve(static_cast<qsizetype>(rows.size()) * 240 + 512);
        if (withHeader)
            text += MeasurementFormat::headerLines(unitIdent);
        const MeasurementFormat format(locale);
        qsizetype first = 0;
        for (const RowBatch& batch : batches) {
            format.appendRows(text,
                              std::span(rows).subspan(static_cast<std::size_t>(first),
                                                      static_cast<std::size_t>(batch.count)),
                              batch.deviceId);
            first += batch.count;
        }
        return text.toUtf8();
    }

    // One file operation. True when every row reached the file; false leaves the rows for the
    // next hand-over and the file as it was before (a file created here is removed again).
    bool write() const
    {
        const QString target = openHook ? openHook(path) : path;
        OsFile file;
        const bool exists = QFileInfo::exists(target);
        if (exists) {
            if (const int err = file.openAppend(target)) {
                report("APPEND", err);
                return false;
            }
        } else if (const int err = file.create(target)) {
            report("ReWrite", err);
            return false;
        }
        const qint64 sizeBefore = exists ? file.size() : 0;
        const QByteArray bytes = rowText(!exists);

        if (const int err = file.writeAll(bytes)) {
            // Take back what part of the save reached the file, so nothing is doubled and the
            // file never ends in a partial line.
            if (exists && sizeBefore >= 0)
                file.truncate(sizeBefore);
            file.close();
            if (!exists)
                removeFile(target); // recreated with its header by the next save
            report("WRITE", err);
            return false;
        }
        if (const int err = file.close()) {
            if (exists && sizeBefore >= 0)
                truncateFile(target, sizeBefore);
            else if (!exists)
                removeFile(target);
            report("CLOSE", err);
            return false;
        }
        return true;
    }
};

TSaveLogTH::TSaveLogTH(std::shared_ptr<WriterJob> job) : m_job(std::move(job)) {}

void TSaveLogTH::run()
{
    WriterJob& job = *m_job;
    if (job.write()) {
        job.rows.clear(); // keeps the capacity: the next hand-over allocates nothing
        job.batches.clear();
    } else {
        job.limitKeptRows();
    }
    job.busy.store(false, std::memory_order_release); // the very last action
}

MeasurementWriter::MeasurementWriter(const Settings& settings, const DeviceImage& image, const NotifyHub& hub,
                                     const Clock& clock)
    : m_settings(settings), m_image(image), m_hub(hub), m_clock(clock), m_job(std::make_shared<WriterJob>())
{
    m_job->rows.reserve(3603);
    m_job->hub = &m_hub;
}

MeasurementWriter::~MeasurementWriter()
{
    if (!m_thread)
        return;
    if (m_thread->wait(kExitWaitMs)) {
        (void)IsWriterBusy(); // acquires what the writer did to the hand-over before it goes
        m_thread.reset();
        return;
    }
    // Still running (its error message waits for a window that is gone): it owns its share of
    // the hand-over, so let it finish on its own rather than destroy a running thread.
    std::fprintf(stderr, "Measurement file writer still running at exit\n");
    (void)m_thread.release();
}

bool MeasurementWriter::IsWriterBusy() const
{
    return m_job->busy.load(std::memory_order_acquire);
}

void MeasurementWriter::reapThread()
{
    // WriterBusy is clear, so the previous thread has done its last action and is returning.
    if (m_thread) {
        m_thread->wait();
        m_thread.reset();
    }
}

void MeasurementWriter::StartWriter(std::span<const SampleRecord> rows, qint32 lastIndex)
{
    Q_ASSERT(!IsWriterBusy());
    reapThread();
    WriterJob& job = *m_job;

    // Snapshot copy behind the rows kept from saves that failed.
    const qsizetype count = std::clamp<qsizetype>(lastIndex + 1, 0, static_cast<qsizetype>(rows.size()));
    const qint32 deviceId = m_settings.deviceId();
    job.rows.insert(job.rows.end(), rows.begin(), rows.begin() + count);
    if (!job.batches.empty() && job.batches.back().deviceId == deviceId)
        job.batches.back().count += count;
    else
        job.batches.push_back({deviceId, count});
    job.unitIdent = m_image.unitIdents();

    const QString folder = m_image.dataFolder();
    QDir().mkpath(folder); // a failure shows when the file is opened

    // A new file on the first save of a day, and when the data folder has changed (a connection
    // to another meter): one meter's rows never go into another meter's file.
    const QDateTime now = m_clock.now();
    const int day = now.date().day();
    if (day != m_fileDay || folder != m_fileFolder) {
        job.path = folder + measurementFileName(now);
        m_fileDay = static_cast<quint16>(day);
        m_fileFolder = folder;
    }
    job.locale = m_locale ? *m_locale : QLocale::system();
    job.messageSink = m_messageSink;
    job.logSink = m_logSink;
    job.openHook = m_openHook;

    m_thread = std::make_unique<TSaveLogTH>(m_job);
    job.busy.store(true, std::memory_order_release); // before the thread can run
    // Time-critical where the platform allows it (on Linux a normal user's threads all share
    // one static priority, and Qt leaves it as it is).
    m_thread->start(QThread::TimeCriticalPriority);

    m_hub.postNotify(PN_SAVE_STARTED, lastIndex);
}

bool MeasurementWriter::waitForWriter(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (IsWriterBusy()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (m_thread)
            m_thread->wait(5);
    }
    reapThread();
    return true;
}

void MeasurementWriter::setMessageSink(std::function<void(const QString&)> sink)
{
    m_messageSink = std::move(sink);
}

void MeasurementWriter::setLogSink(std::function<void(const QString&)> sink)
{
    m_logSink = std::move(sink);
}

void MeasurementWriter::setLocale(std::optional<QLocale> locale)
{
    m_locale = std::move(locale);
}

void MeasurementWriter::setOpenHook(std::function<QString(const QString&)> hook)
{
    m_openHook = std::move(hook);
}

QString MeasurementWriter::measurementFilePath() const
{
    return m_job->path;
}

qsizetype MeasurementWriter::keptRowCount() const
{
    return IsWriterBusy() ? 0 : static_cast<qsizetype>(m_job->rows.size());
}

} // namespace kvtx
