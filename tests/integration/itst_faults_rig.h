#pragma once

// Shared pieces of the end-to-end fault tests: the core (dispatcher, supervision, recorder and
// the real poll threads) with a recording view, the meter simulator as a child process that a
// test can kill and start again, a pseudo-terminal pair that can vanish and come back under the
// same names, and the bookkeeping that compares the samples the recorder was given with the rows
// that reached the measurement files.

#include "../display/fakeview.h"

#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "recording/measurementwriter.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csignal>
#include <functional>
#include <sys/prctl.h>

namespace kvtx::faults {

// The measured values of `kvtx-sim --fixed` as the logger keeps them.
inline bool isFixedSample(const MeasuredArray& v)
{
    return v[V01] == 230.5 && v[V02] == 231.25 && v[FRQ] == 50.0 && v[IAE] == 1234500.0;
}

// What the display's zero test lets through to the recorder: the cycle brought data.
inline bool passesZeroTest(const MeasuredArray& v)
{
    const double sum = v[FRQ] + v[IAE] + v[VAL] + v[IAV];
    return !std::isnan(sum) && std::trunc(sum) != 0.0;
}

// Watches the notifications on their way into the core. At every PN_MEASURED it looks at the
// values the display is about to show, so it knows how many samples were handed to the
// recorder (SavePeriod 0: every cycle that passes the zero test) without asking the recorder.
class SampleWatch : public QObject
{
public:
    SampleWatch(const DeviceImage& image, const Settings& settings) : m_image(image), m_settings(settings) {}

    int measured = 0;             // PN_MEASURED seen
    int fixed = 0;                // ... with the simulator's fixed values
    int recorded = 0;             // ... that passed the zero test while recording was on
    int otherData = 0;            // ... that passed the zero test with other values (damaged answers)
    QList<qint32> countedResults; // send and receive results that the supervision counts
    // Called with every notification before the core handles it (GUI thread).
    std::function<void(int code, qint32 param)> onNotify;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == WM_POLL_NOTIFY) {
            const auto* n = static_cast<NotifyEvent*>(e);
            if (onNotify)
                onNotify(n->code(), n->param());
            if (n->code() == PN_MEASURED) {
                const MeasuredArray v = m_image.measured();
                ++measured;
                fixed += isFixedSample(v) ? 1 : 0;
                if (passesZeroTest(v)) {
                    recorded += m_settings.SavePeriod >= 0 ? 1 : 0;
                    otherData += isFixedSample(v) ? 0 : 1;
                }
            } else if ((n->code() == PN_RECV_RESULT || n->code() == PN_SEND_RESULT) && n->param() != 0 &&
                       n->param() != 10060) {
                countedResults << n->param();
            }
        }
        return QObject::eventFilter(watched, e);
    }

private:
    const DeviceImage& m_image;
    const Settings& m_settings;
};

// kvtx-sim as a child process whose standard input is a pipe for its commands. Unlike a
// graceful end (closing stdin), kill() takes it away like a crash or a pulled cable would.
class SimProc
{
public:
    QStringList lines;

    ~SimProc() { stop(); }

    static QString program() { return qEnvironmentVariable("KVTX_SIM"); }

    bool start(const QStringList& args)
    {
        stop();
        lines.clear();
        m_proc = std::make_unique<QProcess>();
        QObject::connect(m_proc.get(), &QProcess::readyReadStandardOutput, m_proc.get(), [this] {
            while (m_proc->canReadLine())
                lines << QString::fromLocal8Bit(m_proc->readLine()).trimmed();
        });
        m_proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_proc->start(program(), args);
        return m_proc->waitForStarted(5000);
    }
    QString waitLine(const QString& prefix, int timeoutMs = 5000, qsizetype from = 0)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (qsizetype i = from; i < lines.size(); ++i)
                if (lines[i].startsWith(prefix))
                    return lines[i];
            if (deadline.hasExpired() || !running())
                return {};
            QTest::qWait(5);
        }
    }
    quint16 tcpPort()
    {
        const QString line = waitLine(QStringLiteral("TCP port "));
        return line.isEmpty() ? 0 : quint16(line.mid(9).toUInt());
    }
    QString ask(const QString& command, const QString& answerPrefix)
    {
        const qsizetype from = lines.size();
        m_proc->write((command + QLatin1Char('\n')).toLocal8Bit());
        return waitLine(answerPrefix, 5000, from);
    }
    [[nodiscard]] bool running() const { return m_proc && m_proc->state() != QProcess::NotRunning; }
    // Waits for the process to end by itself; its exit code, or -1 when it still runs.
    int waitExit(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (running() && !deadline.hasExpired())
            QTest::qWait(10);
        return running() ? -1 : m_proc->exitCode();
    }
    void kill()
    {
        if (running()) {
            m_proc->kill();
            m_proc->waitForFinished(5000);
        }
    }
    void stop()
    {
        if (!running())
            return;
        m_proc->closeWriteChannel();
        if (!m_proc->waitForFinished(3000))
            kill();
    }

private:
    std::unique_ptr<QProcess> m_proc;
};

// A pseudo-terminal pair standing in for an RS485 adapter, reachable under two fixed link names
// that survive the pair: stop() takes the device away, start() brings a new one under the same
// names.
class PtyLine
{
public:
    PtyLine(QString deviceSide, QString loggerSide) : m_a(std::move(deviceSide)), m_b(std::move(loggerSide))
    {
    }
    ~PtyLine() { stop(); }

    bool start()
    {
        stop();
        m_socat = std::make_unique<QProcess>();
        m_socat->setProcessChannelMode(QProcess::MergedChannels);
        m_socat->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_socat->start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + m_a,
                                                 QStringLiteral("pty,raw,echo=0,link=") + m_b});
        if (!m_socat->waitForStarted(5000))
            return false;
        QDeadlineTimer deadline(5000);
        while (!(QFileInfo::exists(m_a) && QFileInfo::exists(m_b)) && !deadline.hasExpired())
            QTest::qWait(10);
        return QFileInfo::exists(m_a) && QFileInfo::exists(m_b);
    }
    // The adapter is unplugged: both ends of the pair go away.
    void stop()
    {
        if (!m_socat || m_socat->state() == QProcess::NotRunning)
            return;
        m_socat->terminate();
        if (!m_socat->waitForFinished(3000)) {
            m_socat->kill();
            m_socat->waitForFinished(3000);
        }
        // socat removes its links when it ends; a killed one leaves them behind.
        QFile::remove(m_a);
        QFile::remove(m_b);
    }

private:
    QString m_a;
    QString m_b;
    std::unique_ptr<QProcess> m_socat;
};

// The core as the headless logger runs it (a poll thread that ends by itself is retried through
// the countdown), with a private HOME so that the measurement files land in a temporary folder,
// recording every sample (SavePeriod 0) and a start time far enough back that saves are allowed.
struct CoreRig
{
    CoreRig()
    {
        home = m_homeDir.path();
        qputenv("HOME", QFile::encodeName(home));
        image.setDataFolder(DefaultDataFolder());
        settings.SavePeriod = 0;
        settings.StartTime = QDateTime::currentDateTime().addDays(-1);
        core.attachView(&view);
        core.setReconnectStepMs(0); // the countdown in a blink instead of a minute
        core.setRetryFailedStart(true);
        core.installEventFilter(&watch);
    }
    ~CoreRig() { core.waitForThreads(15000); }

    void connectTcp(quint16 port)
    {
        settings.RtuMode = false;
        view.address = QStringLiteral("127.0.0.1");
        view.port = QString::number(port);
        core.dispatch(PN_CONNECT, 0);
    }
    void connectRtu(const QString& device)
    {
        settings.RtuMode = true;
        settings.SerialPort = device;
        settings.Parity = QLatin1Char('N');
        core.dispatch(PN_CONNECT, 0);
    }

    // Waits until `more` samples with the simulator's fixed values have been shown.
    bool waitFixed(int more, int timeoutMs = 20000)
    {
        const int target = watch.fixed + more;
        QDeadlineTimer deadline(timeoutMs);
        while (watch.fixed < target && !deadline.hasExpired())
            QTest::qWait(5);
        return watch.fixed >= target;
    }
    // Waits until `more` measurement cycles have been shown, whatever their values.
    bool waitCycles(int more, int timeoutMs = 20000)
    {
        const int target = watch.measured + more;
        QDeadlineTimer deadline(timeoutMs);
        while (watch.measured < target && !deadline.hasExpired())
            QTest::qWait(5);
        return watch.measured >= target;
    }

    // Ends the run as closing the window does: Disconnect (which saves), let the poll thread end
    // and the writer close its file, the closing save, and wait for that writer too. Called
    // right after a sample was shown, so the poll thread is between two cycles and brings no
    // further sample: every sample shown must then be in the files.
    bool finish()
    {
        core.beginShutdown();
        core.DisconnectMNClick();
        bool done = core.waitForThreads(15000);
        core.FormClose();
        done = core.waitForThreads(15000) && done;
        return done;
    }

    [[nodiscard]] int logCount(const QString& text) const { return int(view.logEntries.filter(text).size()); }

    // Data rows of every measurement file below the profile folder; a row that does not have
    // the 28 fields of the file's second header line counts in badRows.
    struct FileRows
    {
        int files = 0;
        int rows = 0;
        int badRows = 0;
        int headers = 0;
    };
    [[nodiscard]] FileRows fileRows() const
    {
        FileRows out;
        QDirIterator it(home, {QStringLiteral("*.txt")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            ++out.files;
            const QList<QByteArray> lines = f.readAll().split('\n');
            for (const QByteArray& raw : lines) {
                const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
                if (line.isEmpty())
                    continue;
                if (line.startsWith("# date time"))
                    ++out.headers;
                if (line.startsWith('#'))
                    continue;
                ++out.rows;
                if (line.count('\t') != 27)
                    ++out.badRows;
            }
        }
        return out;
    }

    QTemporaryDir m_homeDir;
    QString home;
    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    FakeView view;
    AppCore core{settings, image, hub, SystemClock::instance()};
    SampleWatch watch{image, settings};
};

} // namespace kvtx::faults
