#pragma once

// Pieces shared by the tests of the headless logger: the program itself and the meter simulator
// as child processes whose output is read line by line while they run, and a loopback listener
// whose accept queue is full, so that a connection attempt to it hangs.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace kvtx::headless {

// The logger binary: from the test environment, else next to the test folder of the build.
inline QString loggerPath()
{
    const QString fromEnv = qEnvironmentVariable("KVTX_LOGGER");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../src/kvtx-logger");
}

// "yymmdd_hhnnss " at the start of every log line but the first.
inline const QRegularExpression& stampPattern()
{
    static const QRegularExpression re(QStringLiteral("^\\d{6}_\\d{6} "));
    return re;
}

// The text of a log line after its time stamp (the line itself when it has none).
inline QString withoutStamp(const QString& line)
{
    return stampPattern().match(line).hasMatch() ? line.mid(14) : line;
}

// A child process whose standard output and standard error are collected as lines while it runs.
// It dies with the test process, so a failed test leaves nothing running.
class LineProcess
{
public:
    LineProcess()
    {
        m_proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput,
                         [this] { take(m_proc.readAllStandardOutput(), m_outRest, m_out); });
        QObject::connect(&m_proc, &QProcess::readyReadStandardError,
                         [this] { take(m_proc.readAllStandardError(), m_errRest, m_err); });
    }
    ~LineProcess()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    QProcess& process() { return m_proc; }

    bool start(const QString& program, const QStringList& arguments)
    {
        m_proc.start(program, arguments);
        return m_proc.waitForStarted(5000);
    }

    // Complete lines (without their line feed) seen so far.
    [[nodiscard]] const QStringList& out() const { return m_out; }
    [[nodiscard]] const QStringList& err() const { return m_err; }

    // Waits until a line of standard output (or error) satisfies the test; false on time-out or
    // when the process has ended without such a line.
    bool waitOut(const std::function<bool(const QString&)>& test, int timeoutMs)
    {
        return waitLine(m_out, test, timeoutMs);
    }
    bool waitErr(const std::function<bool(const QString&)>& test, int timeoutMs)
    {
        return waitLine(m_err, test, timeoutMs);
    }
    // A log line with this text after its stamp.
    bool waitLog(const QString& text, int timeoutMs)
    {
        return waitOut([&](const QString& l) { return withoutStamp(l) == text; }, timeoutMs);
    }

    // Goes on collecting output for the given time, or until the process ends.
    void pump(int ms)
    {
        (void)waitOut([](const QString&) { return false; }, ms);
    }

    void signal(int sig) { ::kill(pid_t(m_proc.processId()), sig); }

    // Waits for the end and collects what is left of the output.
    bool waitEnd(int timeoutMs)
    {
        const bool ended = m_proc.state() == QProcess::NotRunning || m_proc.waitForFinished(timeoutMs);
        take(m_proc.readAllStandardOutput(), m_outRest, m_out);
        take(m_proc.readAllStandardError(), m_errRest, m_err);
        return ended;
    }
    [[nodiscard]] bool running() const { return m_proc.state() != QProcess::NotRunning; }
    [[nodiscard]] bool exitedNormally() const { return m_proc.exitStatus() == QProcess::NormalExit; }
    [[nodiscard]] int exitCode() const { return m_proc.exitCode(); }

    // Both outputs, for failure messages.
    [[nodiscard]] QByteArray transcript() const
    {
        return ("stdout:\n" + m_out.join(QLatin1Char('\n')) + "\nstderr:\n" + m_err.join(QLatin1Char('\n')))
            .toLocal8Bit();
    }

private:
    static void take(const QByteArray& bytes, QByteArray& rest, QStringList& lines)
    {
        rest += bytes;
        qsizetype nl = 0;
        while ((nl = rest.indexOf('\n')) >= 0) {
            lines << QString::fromUtf8(rest.left(nl));
            rest.remove(0, nl + 1);
        }
    }
    bool waitLine(const QStringList& lines, const std::function<bool(const QString&)>& test, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        qsizetype checked = 0;
        for (;;) {
            for (; checked < lines.size(); ++checked) {
                if (test(lines[checked]))
                    return true;
            }
            if (deadline.hasExpired() || m_proc.state() == QProcess::NotRunning)
                return false;
            m_proc.waitForReadyRead(20);
            QCoreApplication::processEvents();
        }
    }

    QProcess m_proc;
    QByteArray m_outRest;
    QByteArray m_errRest;
    QStringList m_out;
    QStringList m_err;
};

// kvtx-sim on a free loopback port.
class Simulator
{
public:
    bool start(const QStringList& extra = {})
    {
        const QString sim = qEnvironmentVariable("KVTX_SIM");
        if (sim.isEmpty())
            return false;
        if (!m_proc.start(sim, QStringList{QStringLiteral("--tcp-port"), QStringLiteral("0"),
                                           QStringLiteral("--no-stdin")} +
                                   extra))
            return false;
        static const QRegularExpression re(QStringLiteral("^TCP port (\\d+)"));
        if (!m_proc.waitOut([](const QString& l) { return re.match(l).hasMatch(); }, 10000))
            return false;
        for (const QString& l : m_proc.out()) {
            const auto m = re.match(l);
            if (m.hasMatch())
                m_port = quint16(m.captured(1).toUInt());
        }
        return m_port != 0;
    }
    [[nodiscard]] quint16 port() const { return m_port; }
    // Its standard output (with --verbose: one line per request).
    [[nodiscard]] LineProcess& proc() { return m_proc; }
    ~Simulator()
    {
        if (m_proc.running()) {
            m_proc.signal(SIGTERM);
            m_proc.waitEnd(5000);
        }
    }

private:
    LineProcess m_proc;
    quint16 m_port = 0;
};

// The headless logger with a private home folder (its day files go there), in the C locale
// with UTF-8 so that dates and numbers in the files have one known form.
class Logger
{
public:
    Logger()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.remove(QStringLiteral("LANG"));
        env.remove(QStringLiteral("LANGUAGE"));
        m_proc.process().setProcessEnvironment(env);
    }
    [[nodiscard]] static bool available() { return QFileInfo(loggerPath()).isExecutable(); }
    bool start(const QStringList& arguments) { return m_proc.start(loggerPath(), arguments); }
    [[nodiscard]] QString home() const { return m_home.path(); }
    LineProcess& proc() { return m_proc; }

private:
    QTemporaryDir m_home;
    LineProcess m_proc;
};

// A port on 127.0.0.1 that nobody listens on (taken from the system, then given back).
inline quint16 closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A loopback listener that never accepts and whose accept queue is filled by the test itself:
// the kernel then drops further connection requests, so a client's connect hangs until its own
// time limit. `full()` is true once a filler connection was seen to hang, which proves it.
class StuckListener
{
public:
    StuckListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        for (int i = 0; i < 8 && !m_full; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            m_fillers.push_back(c);
            if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                continue; // taken into the queue at once
            pollfd p{c, POLLOUT, 0};
            m_full = ::poll(&p, 1, 300) == 0; // still waiting for the handshake: the queue is full
        }
    }
    ~StuckListener()
    {
        for (int c : m_fillers)
            ::close(c);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    StuckListener(const StuckListener&) = delete;
    StuckListener& operator=(const StuckListener&) = delete;

    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] bool full() const { return m_full; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

} // namespace kvtx::headless
