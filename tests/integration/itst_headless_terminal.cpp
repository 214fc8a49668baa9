// The headless logger as a user meets it: on a terminal the latest values stay on one line at
// the bottom, rewritten in place once per measurement cycle, with the log lines and status texts
// printed above it; into a pipe the output is plain stamped lines as before; and the demo script
// starts the logger on an already built tree without building or configuring again.

#include "headlessrig.h"

#include <QScopeGuard>
#include <QtTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>

using namespace kvtx::headless;

namespace {

// What the live line says for the simulator's fixed values in the C locale.
const QRegularExpression& liveLinePattern()
{
    static const QRegularExpression re(QStringLiteral(
        "^\\d\\d:\\d\\d:\\d\\d  P 3\\.22 kW  S 3\\.57 kVA  U 230\\.50 231\\.25 229\\.75 V  f 50\\.00 Hz  "
        "rows (\\d+), next save \\d\\d:\\d\\d:\\d\\d$"));
    return re;
}

// The start of a live line, wherever it is.
const QRegularExpression& liveStartPattern()
{
    static const QRegularExpression re(QStringLiteral("\\d\\d:\\d\\d:\\d\\d  P "));
    return re;
}

// A pseudo-terminal of a given width whose slave end becomes the child's standard output and
// standard error; the test reads the screen's bytes from the master end.
class Pty
{
public:
    explicit Pty(unsigned short columns)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        const char* name = ::ptsname(m_master);
        if (!name)
            return;
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize ws{};
        ws.ws_row = 50;
        ws.ws_col = columns;
        ::ioctl(m_master, TIOCSWINSZ, &ws);
    }
    ~Pty()
    {
        closeSlave();
        if (m_master >= 0)
            ::close(m_master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    [[nodiscard]] bool ok() const { return m_master >= 0 && m_slave >= 0; }
    [[nodiscard]] int slave() const { return m_slave; }
    // Once the child has it, the test's own copy goes, so that the master sees the end.
    void closeSlave()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        m_slave = -1;
    }
    [[nodiscard]] const QByteArray& bytes() const { return m_bytes; }

    // Reads until `done` holds for what came so far, or the deadline passes, or the other end is
    // closed by everyone; keeps the Qt events of the test's other processes flowing meanwhile.
    bool readUntil(const std::function<bool(const QByteArray&)>& done, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!done(m_bytes)) {
            if (m_ended || deadline.hasExpired())
                return false;
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[4096];
                const auto n = ::read(m_master, buf, sizeof buf);
                if (n > 0)
                    m_bytes.append(buf, n);
                else if (n == 0 || errno != EINTR)
                    m_ended = true; // EIO: no process holds the slave any more
            }
            QCoreApplication::processEvents();
        }
        return true;
    }
    // Reads until no process holds the slave end any more; false on time-out.
    bool readToEnd(int timeoutMs)
    {
        (void)readUntil([](const QByteArray&) { return false; }, timeoutMs);
        return m_ended;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    bool m_ended = false;
    QByteArray m_bytes;
};

// The lines a terminal shows for these bytes: carriage return, line feed and "erase to the end
// of the line" (the only sequence the logger sends) are played; anything else is an error.
QStringList screenOf(const QByteArray& bytes, QString* error = nullptr)
{
    QList<QByteArray> screen{QByteArray()};
    qsizetype col = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        QByteArray& line = screen.last();
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            screen.append(QByteArray());
            col = 0;
        } else if (c == '\x1b') {
            if (bytes.mid(i, 3) != "\x1b[K") {
                if (error)
                    *error = QStringLiteral("unexpected escape sequence at byte %1").arg(i);
                return {};
            }
            line.truncate(col);
            i += 2;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line.append(c);
            ++col;
        }
    }
    QStringList out;
    for (const QByteArray& l : screen)
        out << QString::fromUtf8(l);
    return out;
}

// Bytes other than printable text and the line feed.
bool hasControlBytes(const QByteArray& bytes)
{
    return std::any_of(bytes.cbegin(), bytes.cend(),
                       [](char c) { return c != '\n' && static_cast<unsigned char>(c) < 0x20; });
}

QStringList loggerArguments(quint16 port)
{
    return {QStringLiteral("/headless"), QStringLiteral("/a"), QStringLiteral("127.0.0.1"),
            QStringLiteral("/p"),        QString::number(port), QStringLiteral("/s"),
            QStringLiteral("0")};
}

} // namespace

class TestHeadlessTerminal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void liveLineOnTerminal();
    void plainLinesIntoPipe();
    void runScriptStartsWithoutBuilding();
};

void TestHeadlessTerminal::init()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
}

// Standard output and standard error on one terminal, as in an interactive shell.
void TestHeadlessTerminal::liveLineOnTerminal()
{
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--fixed")}));
    Pty pty(200);
    QVERIFY(pty.ok());
    Logger logger;
    QProcess& proc = logger.proc().process();
    QProcessEnvironment env = proc.processEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    proc.setProcessEnvironment(env);
    const int slave = pty.slave();
    proc.setChildProcessModifier([slave] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
    });
    QVERIFY(logger.start(loggerArguments(sim.port())));
    pty.closeSlave();

    // Several measurement cycles drawn, the last one complete.
    static const QRegularExpression drawRe(QStringLiteral("\x1b\\[K\\d\\d:\\d\\d:\\d\\d  P "));
    const auto drawn = [](const QByteArray& b) {
        if (QString::fromUtf8(b).count(drawRe) < 4)
            return false;
        const QStringList screen = screenOf(b);
        return !screen.isEmpty() && liveLinePattern().match(screen.last()).hasMatch();
    };
    QVERIFY2(pty.readUntil(drawn, 30000), pty.bytes().constData());

    QString error;
    const QStringList screen = screenOf(pty.bytes(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // One live line, at the bottom; it was rewritten in place, not printed line after line.
    const qsizetype liveLines = std::count_if(screen.cbegin(), screen.cend(), [](const QString& l) {
        return liveStartPattern().match(l).hasMatch();
    });
    QCOMPARE(liveLines, 1);
    const auto live = liveLinePattern().match(screen.last());
    QVERIFY2(live.hasMatch(), qPrintable(screen.last()));

    // Above it, the log and the status texts, each whole on its own line.
    QVERIFY2(screen.first().startsWith(QStringLiteral("Save period: ")), qPrintable(screen.join('\n')));
    QStringList texts;
    for (const QString& l : screen.mid(1, screen.size() - 2)) {
        if (l.startsWith(QLatin1Char(' '))) {
            texts << l; // a status text
        } else {
            QVERIFY2(stampPattern().match(l).hasMatch(), qPrintable(l));
            texts << withoutStamp(l);
        }
    }
    QVERIFY2(texts.contains(QStringLiteral("Running...")), qPrintable(texts.join('\n')));
    QVERIFY2(texts.contains(QStringLiteral(" Writing data to measurement file, result:-3")),
             qPrintable(texts.join('\n')));

    // With /s 0 every cycle takes a row: the counts of the successive draws go up.
    QList<int> rows;
    static const QRegularExpression rowsRe(QStringLiteral("rows (\\d+), next save"));
    for (auto it = rowsRe.globalMatch(QString::fromUtf8(pty.bytes())); it.hasNext();)
        rows << it.next().captured(1).toInt();
    QVERIFY2(rows.size() >= 4, qPrintable(QString::number(rows.size())));
    QVERIFY(std::is_sorted(rows.cbegin(), rows.cend()));
    QVERIFY(rows.last() > rows.first());

    // The end: the stopping lines go above the live line, which is cleared last.
    logger.proc().signal(SIGTERM);
    QVERIFY2(pty.readToEnd(20000), pty.bytes().constData());
    QVERIFY2(logger.proc().waitEnd(20000), pty.bytes().constData());
    QVERIFY(logger.proc().exitedNormally());
    QCOMPARE(logger.proc().exitCode(), 0);
    const QStringList last = screenOf(pty.bytes(), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(std::none_of(last.cbegin(), last.cend(),
                          [](const QString& l) { return liveStartPattern().match(l).hasMatch(); }),
             qPrintable(last.join('\n')));
    QVERIFY2(std::any_of(last.cbegin(), last.cend(),
                         [](const QString& l) { return withoutStamp(l) == QStringLiteral("Ending ModbusTCP..."); }),
             qPrintable(last.join('\n')));
    QCOMPARE(last.last(), QString()); // the shell's prompt comes on an empty line
}

// Standard output and standard error into pipes (a service, a log collector): no live line and
// no control characters, only the plain lines: the stamped log on standard output, the status
// texts on standard error, every line ended.
void TestHeadlessTerminal::plainLinesIntoPipe()
{
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--fixed")}));
    // Raw bytes, not lines: an unended live line would be seen too.
    QTemporaryDir home;
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    proc.setProcessEnvironment(env);
    proc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QByteArray out;
    QByteArray err;
    QObject::connect(&proc, &QProcess::readyReadStandardOutput, [&] { out += proc.readAllStandardOutput(); });
    QObject::connect(&proc, &QProcess::readyReadStandardError, [&] { err += proc.readAllStandardError(); });
    proc.start(loggerPath(), loggerArguments(sim.port()));
    QVERIFY(proc.waitForStarted(5000));

    // The first cycle with data is shown and taken as a row; its save is refused (too early).
    QTRY_VERIFY_WITH_TIMEOUT(out.contains(" Running...\n"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(err.contains(" Writing data to measurement file, result:-3\n"), 30000);
    ::kill(pid_t(proc.processId()), SIGTERM);
    QVERIFY(proc.waitForFinished(20000));
    out += proc.readAllStandardOutput();
    err += proc.readAllStandardError();
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);

    QVERIFY2(!hasControlBytes(out), out.constData());
    QVERIFY2(!hasControlBytes(err), err.constData());
    QVERIFY(out.endsWith('\n'));
    QVERIFY(err.endsWith('\n'));
    QList<QByteArray> outLines = out.split('\n');
    outLines.removeLast();
    QCOMPARE(outLines.first(), QByteArray("Save period: 0s"));
    for (const QByteArray& l : outLines.mid(1))
        QVERIFY2(stampPattern().match(QString::fromUtf8(l)).hasMatch(), l.constData());
    QList<QByteArray> errLines = err.split('\n');
    errLines.removeLast();
    // First where the files go and when, once.
    QVERIFY2(!errLines.isEmpty() && errLines.first().startsWith(" Data files: " + home.path().toUtf8() +
                                                                "/Documents/Kestrimo/KVT3/127.0.0.1/ (KVT1"),
             err.constData());
    for (const QByteArray& l : errLines.mid(1))
        QVERIFY2(l.startsWith(" Writing data to measurement file"), l.constData());
}

// With everything built, scripts/run.sh only checks the packages and the build and starts the
// simulator and the logger (headless here: no display); Ctrl+C (SIGTERM here) ends both.
void TestHeadlessTerminal::runScriptStartsWithoutBuilding()
{
    const QString source = qEnvironmentVariable("KVTX_SOURCE_DIR");
    if (source.isEmpty())
        QSKIP("KVTX_SOURCE_DIR is not set");
    // The build folder of this test: the logger lies in <build>/src.
    const QString build = QFileInfo(loggerPath()).absoluteDir().absoluteFilePath(QStringLiteral(".."));
    QTemporaryDir home;
    QVERIFY(home.isValid());

    LineProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KVTX_BUILD_DIR"), QDir::cleanPath(build));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    script.process().setProcessEnvironment(env);
    script.process().setWorkingDirectory(source);
    QVERIFY(script.start(QStringLiteral("/bin/sh"), {source + QStringLiteral("/scripts/run.sh")}));
    // The script stops the logger and the simulator when it ends, also when this test fails.
    const auto stop = qScopeGuard([&script] {
        if (script.running()) {
            script.signal(SIGTERM);
            script.waitEnd(30000);
        }
    });

    QVERIFY2(script.waitLog(QStringLiteral("Running..."), 120000), script.transcript());
    const QStringList all = script.out() + script.err();
    for (const QString& l : all) {
        QVERIFY2(!l.contains(QStringLiteral("Building CXX")) && !l.contains(QStringLiteral("Linking CXX")) &&
                     !l.contains(QStringLiteral("Configuring")),
                 qPrintable(l));
    }
    // What the user is told before the logger starts.
    QVERIFY2(all.join('\n').contains(QStringLiteral("\"result:-3\"")), script.transcript());
    QVERIFY2(script.out().contains(QStringLiteral("No display found: running headless; press Ctrl+C to stop.")),
             script.transcript());

    script.signal(SIGTERM);
    QVERIFY2(script.waitEnd(30000), script.transcript());
    QVERIFY2(std::any_of(script.out().cbegin(), script.out().cend(),
                         [](const QString& l) { return withoutStamp(l) == QStringLiteral("Ending ModbusTCP..."); }),
             script.transcript());
}

QTEST_GUILESS_MAIN(TestHeadlessTerminal)
#include "itst_headless_terminal.moc"
