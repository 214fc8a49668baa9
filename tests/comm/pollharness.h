#pragma once

// Shared pieces of the poll-thread integration tests: the window's side as a recorder, the
// simulator as a child process, and a pseudo-terminal pair made by socat.

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "comm/pendingcommand.h"
#include "comm/pollthreads.h"
#include "shell/settings.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <csignal>
#include <sys/prctl.h>

namespace kvtx::testing {

// The window's side: records notifications ("code:param", activity as its character) and log
// lines ("L:text") in arrival order and runs the poll thread's synchronous calls.
class Recorder : public QObject
{
public:
    QStringList entries;
    std::function<void(const QString&)> onEntry; // test thread

    void add(const QString& entry)
    {
        entries << entry;
        if (onEntry)
            onEntry(entry);
    }
    [[nodiscard]] QStringList logLines() const
    {
        QStringList out;
        for (const QString& e : entries)
            if (e.startsWith(QLatin1String("L:")))
                out << e.mid(2);
        return out;
    }
    [[nodiscard]] QStringList notifications() const
    {
        QStringList out;
        for (const QString& e : entries)
            if (!e.startsWith(QLatin1String("L:")))
                out << e;
        return out;
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == WM_POLL_NOTIFY) {
            const auto* n = static_cast<NotifyEvent*>(e);
            add(n->code() == PN_ACTIVITY ? QStringLiteral("60:") + QChar(n->param())
                                         : QStringLiteral("%1:%2").arg(n->code()).arg(n->param()));
            return true;
        }
        if (e->type() == SYNC_CALL_EVENT) {
            static_cast<SyncCallEvent*>(e)->run();
            return true;
        }
        return QObject::event(e);
    }
};

// Settings, device image, hub and mailbox as main() owns them, with the recorder as target.
struct PollRig
{
    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    Mailbox mailbox;
    Recorder rec;
    QPointer<QThread> thread;

    PollRig()
    {
        hub.setTarget(&rec);
        hub.setLogSink([this](const QString& line) { rec.add(QStringLiteral("L:") + line); });
    }
    ~PollRig()
    {
        stopAndWait();
        hub.setTarget(nullptr);
    }
    [[nodiscard]] PollContext context() { return PollContext{settings, image, hub, mailbox}; }

    void startTcp(const QString& host, const QString& port) { thread = new TClntTcpTh(context(), host, port); }
    void startSerial() { thread = new TSerialTh(context()); }

    // Asks the thread to stop, as the window does, and waits until it has freed itself.
    bool stopAndWait(int timeoutMs = 10000)
    {
        if (thread)
            RequestPollStop(*thread, mailbox);
        return waitGone(timeoutMs);
    }
    bool waitGone(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (thread && !deadline.hasExpired())
            QTest::qWait(5);
        return thread.isNull();
    }
    // Waits until `count` entries equal to `entry` have arrived.
    bool waitFor(const QString& entry, int count = 1, int timeoutMs = 15000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (rec.entries.count(entry) < count && !deadline.hasExpired())
            QTest::qWait(5);
        return rec.entries.count(entry) >= count;
    }
};

// kvtx-sim as a child process (KVTX_SIM). Its standard input is a pipe: closing it, or the
// test process ending, ends the simulator.
class SimProcess
{
public:
    std::function<void(const QString&)> onLine; // every stdout line, test thread
    QStringList lines;

    ~SimProcess() { stop(); }

    static QString program() { return qEnvironmentVariable("KVTX_SIM"); }

    bool start(const QStringList& args)
    {
        if (program().isEmpty() || !QFileInfo(program()).isExecutable())
            return false;
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, &m_proc, [this] {
            while (m_proc.canReadLine()) {
                const QString line = QString::fromLocal8Bit(m_proc.readLine()).trimmed();
                lines << line;
                if (onLine)
                    onLine(line);
            }
        });
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(program(), args);
        return m_proc.waitForStarted(5000);
    }
    // Waits for a stdout line that starts with `prefix` and returns it (empty on time-out).
    QString waitLine(const QString& prefix, int timeoutMs = 5000, int from = 0)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (int i = from; i < lines.size(); ++i)
                if (lines[i].startsWith(prefix))
                    return lines[i];
            if (deadline.hasExpired() || m_proc.state() == QProcess::NotRunning)
                return {};
            QTest::qWait(5);
        }
    }
    quint16 tcpPort()
    {
        const QString line = waitLine(QStringLiteral("TCP port "));
        return line.isEmpty() ? 0 : quint16(line.mid(9).toUInt());
    }
    void command(const QString& text) { m_proc.write((text + QLatin1Char('\n')).toLocal8Bit()); }
    // Sends a command and waits for its answer line.
    QString ask(const QString& text, const QString& answerPrefix)
    {
        const int from = int(lines.size());
        command(text);
        return waitLine(answerPrefix, 5000, from);
    }
    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(3000)) {
            m_proc.kill();
            m_proc.waitForFinished(3000);
        }
    }

private:
    QProcess m_proc;
};

// A connected pair of pseudo-terminals, reachable as <dir>/a and <dir>/b.
class PtyPair
{
public:
    ~PtyPair()
    {
        if (m_socat.state() != QProcess::NotRunning) {
            m_socat.terminate();
            if (!m_socat.waitForFinished(3000)) {
                m_socat.kill();
                m_socat.waitForFinished(3000);
            }
        }
    }
    bool start()
    {
        if (!m_dir.isValid())
            return false;
        m_socat.setProcessChannelMode(QProcess::MergedChannels);
        // socat does not notice when the test ends abnormally; let the kernel end it then.
        m_socat.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_socat.start(QStringLiteral("socat"),
                      {QStringLiteral("-d"), QStringLiteral("-d"), QStringLiteral("pty,raw,echo=0,link=") + a(),
                       QStringLiteral("pty,raw,echo=0,link=") + b()});
        if (!m_socat.waitForStarted(5000))
            return false;
        QDeadlineTimer deadline(5000);
        while (!(QFileInfo::exists(a()) && QFileInfo::exists(b())) && !deadline.hasExpired())
            QTest::qWait(10);
        return QFileInfo::exists(a()) && QFileInfo::exists(b());
    }
    [[nodiscard]] QString a() const { return m_dir.filePath(QStringLiteral("a")); }
    [[nodiscard]] QString b() const { return m_dir.filePath(QStringLiteral("b")); }
    [[nodiscard]] QString dir() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QProcess m_socat;
};

// The entries of the first measurement cycle at or after `from`: from "60:>" up to the next
// loop pass or the end of the run.
inline QStringList cycleAt(const QStringList& entries, qsizetype from = 0)
{
    const qsizetype start = entries.indexOf(QStringLiteral("60:>"), from);
    if (start < 0)
        return {};
    QStringList out;
    for (qsizetype i = start; i < entries.size(); ++i) {
        if (i > start && (entries[i] == QLatin1String("60:*") || entries[i].startsWith(QLatin1String("L:Ending"))))
            break;
        out << entries[i];
    }
    return out;
}

// The entries of the manual request at or after `from`: from "60:1"/"60:2" up to the next pass.
inline QStringList manualAt(const QStringList& entries, qsizetype from = 0)
{
    qsizetype start = -1;
    for (qsizetype i = from; i < entries.size() && start < 0; ++i)
        if (entries[i] == QLatin1String("60:1") || entries[i] == QLatin1String("60:2"))
            start = i;
    if (start < 0)
        return {};
    QStringList out;
    for (qsizetype i = start; i < entries.size(); ++i) {
        if (i > start && entries[i] == QLatin1String("60:*"))
            break;
        out << entries[i];
    }
    return out;
}

} // namespace kvtx::testing
