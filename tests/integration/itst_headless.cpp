// The logger without a window, run as a program: the communication log on standard output as it
// happens, status texts on standard error, the retry of a connection that fails to start, the
// orderly end on SIGINT/SIGTERM (a stop sent twice within moments being one), the immediate end
// on a signal more than 2 s after the first, and the command lines that end the program before
// anything starts: the help, and options that cannot be carried out.

#include "headlessrig.h"

#include "shell/commandline.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <csignal>

using namespace kvtx::headless;

class TestHeadless : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void failedStartIsRetriedAndSignalEnds_data();
    void failedStartIsRetriedAndSignalEnds();
    void signalWhileLinkOpens_data();
    void signalWhileLinkOpens();
    void goesOnWhenStandardOutputIsGone();
    void endsBeforeTheStart_data();
    void endsBeforeTheStart();
};

void TestHeadless::init()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
}

void TestHeadless::failedStartIsRetriedAndSignalEnds_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// Nobody listens on the port: the connection fails, and without a window to click Connect the
// logger starts the reconnect countdown by itself. Every line reaches standard output while the
// program runs (so it is flushed at once), stamped like the log shows it.
void TestHeadless::failedStartIsRetriedAndSignalEnds()
{
    QFETCH(int, sig);
    const quint16 port = closedPort();
    QVERIFY(port != 0);
    Logger logger;
    QVERIFY(logger.start({QStringLiteral("/headless"), QStringLiteral("/a"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("/p"), QString::number(port)}));
    LineProcess& p = logger.proc();
    QVERIFY2(p.waitLog(QStringLiteral("Try to restore communication..."), 15000), p.transcript());
    QVERIFY(p.running());

    const QStringList expected{QStringLiteral("TCP Start..."), QStringLiteral("Connection error:111"),
                               QStringLiteral("Running..."), QStringLiteral("Ending ModbusTCP..."),
                               QStringLiteral("Try to restore communication...")};
    QCOMPARE(p.out().value(0), QStringLiteral("Save period: 0m 10s"));
    QStringList texts;
    for (const QString& line : p.out().mid(1)) {
        QVERIFY2(stampPattern().match(line).hasMatch(), qPrintable(line));
        texts << withoutStamp(line);
    }
    QCOMPARE(texts, expected);

    p.signal(sig);
    QVERIFY2(p.waitEnd(10000), p.transcript());
    QVERIFY(p.exitedNormally());
    QCOMPARE(p.exitCode(), 0);
    // Closing within the first minute refuses the save; the status text says so on stderr.
    QVERIFY2(p.err().contains(QStringLiteral(" Writing data to measurement file -3")), p.transcript());
    QCOMPARE(p.out().size(), expected.size() + 1); // nothing new: the countdown was stopped
    QVERIFY(!QFileInfo::exists(logger.home() + QStringLiteral("/Documents/Kestrimo")));
}

void TestHeadless::signalWhileLinkOpens_data()
{
    QTest::addColumn<QList<int>>("sequence");
    QTest::addColumn<int>("laterMs"); // when the signals after the first are sent, after the first
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGTERM: waits for the link, then ends") << QList<int>{SIGTERM} << 0 << 0;
    QTest::newRow("SIGINT: waits for the link, then ends") << QList<int>{SIGINT} << 0 << 0;
    // A stop sent twice within moments is one request: the orderly end goes on.
    QTest::newRow("SIGTERM twice within moments: one stop") << QList<int>{SIGTERM, SIGTERM} << 10 << 0;
    QTest::newRow("SIGINT, then SIGTERM within moments: one stop") << QList<int>{SIGINT, SIGTERM} << 10 << 0;
    // Later than 2 s after the first, a signal ends the program at once.
    QTest::newRow("SIGTERM, again 2.3 s later: ends at once") << QList<int>{SIGTERM, SIGTERM} << 2300 << 1;
    QTest::newRow("SIGINT, then SIGTERM 2.3 s later: ends at once") << QList<int>{SIGINT, SIGTERM} << 2300 << 1;
}

// The connection attempt hangs (the listener's queue is full) until the link's connect time
// limit of 5 s, so the handling of the first signal is still waiting for the poll thread when
// the later ones arrive, 2.3 s after it too; that makes the cases deterministic. A single signal
// lets the thread finish its pass first.
void TestHeadless::signalWhileLinkOpens()
{
    QFETCH(QList<int>, sequence);
    QFETCH(int, laterMs);
    QFETCH(int, exitCode);
    StuckListener listener;
    QVERIFY(listener.port() != 0);
    if (!listener.full())
        QSKIP("the kernel did not let the listener's accept queue fill up");
    Logger logger;
    QVERIFY(logger.start({QStringLiteral("/headless"), QStringLiteral("/a"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("/p"), QString::number(listener.port())}));
    LineProcess& p = logger.proc();
    QVERIFY2(p.waitLog(QStringLiteral("TCP Start..."), 10000), p.transcript());

    p.signal(sequence.first());
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    // The handler has disconnected and tried to save: it now waits for the poll thread.
    QVERIFY2(p.waitErr(
                 [](const QString& l) {
                     return l == QStringLiteral(" Writing data to measurement file, result:-3");
                 },
                 10000),
             p.transcript());
    if (sequence.size() > 1) {
        // The time between the signals is what is tested here, so it is waited for as such.
        p.pump(int(std::max<qint64>(0, laterMs - sinceFirst.elapsed())));
        QVERIFY2(p.running(), p.transcript());
        for (int sig : sequence.mid(1))
            p.signal(sig);
    }

    QVERIFY2(p.waitEnd(20000), p.transcript());
    QVERIFY(p.exitedNormally());
    QCOMPARE(p.exitCode(), exitCode);
    const bool threadEnded = std::any_of(p.out().cbegin(), p.out().cend(), [](const QString& l) {
        return withoutStamp(l) == QStringLiteral("Ending ModbusTCP...");
    });
    // Ending at once means not waiting for the link; the orderly end waits for the thread's
    // last log line and then saves once more as a closing window does.
    QCOMPARE(threadEnded, exitCode == 0);
    QCOMPARE(p.err().contains(QStringLiteral(" Writing data to measurement file -3")), exitCode == 0);
}

// Whoever read standard output has gone away (closed pipe): the next log lines cannot be
// written, but the logger goes on and still ends in order, saving on the way.
void TestHeadless::goesOnWhenStandardOutputIsGone()
{
    StuckListener listener;
    QVERIFY(listener.port() != 0);
    if (!listener.full())
        QSKIP("the kernel did not let the listener's accept queue fill up");
    // Standard output goes into a pipe of the test's own, whose reading end the test can close.
    int pipeFds[2] = {-1, -1};
    QVERIFY(::pipe2(pipeFds, O_CLOEXEC) == 0);
    const int readEnd = pipeFds[0];
    const int writeEnd = pipeFds[1];
    Logger logger;
    LineProcess& p = logger.proc();
    p.process().setChildProcessModifier([writeEnd] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(writeEnd, STDOUT_FILENO);
    });
    const bool started =
        logger.start({QStringLiteral("/headless"), QStringLiteral("/a"), QStringLiteral("127.0.0.1"),
                      QStringLiteral("/p"), QString::number(listener.port())});
    ::close(writeEnd);
    if (!started)
        ::close(readEnd);
    QVERIFY(started);

    QByteArray out;
    QDeadlineTimer deadline(10000);
    while (!out.contains(" TCP Start...\n") && !deadline.hasExpired()) {
        pollfd pfd{readEnd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0) {
            char buf[512];
            const auto n = ::read(readEnd, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, n);
        }
    }
    // The connect hangs for seconds, so the lines about its failure come after the pipe is gone.
    ::close(readEnd);
    QVERIFY2(out.contains(" TCP Start...\n"), out.constData());
    p.pump(8000);
    QVERIFY2(p.running(), p.transcript());

    p.signal(SIGTERM);
    QVERIFY2(p.waitEnd(20000), p.transcript());
    QVERIFY(p.exitedNormally());
    QCOMPARE(p.exitCode(), 0);
    QVERIFY2(p.err().contains(QStringLiteral(" Writing data to measurement file -3")), p.transcript());
}

void TestHeadless::endsBeforeTheStart_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // a line of standard error; empty: nothing on it
    QTest::addColumn<QStringList>("out"); // all of standard output
    const QStringList tcp{QStringLiteral("/a"), QStringLiteral("127.0.0.1"), QStringLiteral("/p"),
                          QString::number(closedPort())};
    const auto refused = [](const char* name, const QStringList& args, const QString& message) {
        QTest::newRow(name) << args << 2 << message << QStringList{};
    };

    // A line of meters with a list that cannot be polled.
    // The window takes a line too, and refuses a wrong list before it opens.
    refused("window", tcp + QStringList{"/meters", "1,256"}, "Option /meters: 256 is outside 1..255");
    refused("out of range", tcp + QStringList{"/headless", "/meters", "1,256"},
            "Option /meters: 256 is outside 1..255");
    // 0 is the broadcast address: a gateway passes it to every meter, an RTU line to all of them.
    refused("tcp 0", tcp + QStringList{"/headless", "/meters", "0,2"},
            "Option /meters: 0 is the broadcast address, which a gateway passes to every meter");
    refused("rtu 0", QStringList{"/headless", "/r", "//port=/nonexistent", "/meters", "0-2"},
            "Option /meters: 0 is the broadcast address, which every meter on the line takes");
    refused("twice", tcp + QStringList{"/headless", "/meters", "1-3,3"}, "3 is given twice");
    refused("empty", tcp + QStringList{"/headless", "/meters"}, "no meters given");
    refused("gap", tcp + QStringList{"/headless", "/meters", "1", "/linegap", "x"}, "Option /linegap");

    // A mistake that the window passes over in silence stops a logger without a window.
    refused("unknown option", tcp + QStringList{"/headless", "/meter", "1-8"},
            "Unknown option /meter (did you mean /meters?)");
    refused("value lost to the next option", QStringList{"/headless", "/r", "/port", "/dev/ttyUSB1"},
            "Option /port: no value given; \"/dev/ttyUSB1\" begins with \"/\" and is read as the next option "
            "(write //port=/dev/ttyUSB1).");
    refused("range beyond the addresses", QStringList{"/headless", "/r", "//port=/nonexistent", "/meters", "1-300"},
            "Option /meters: 300 is outside 1..247 (RTU device addresses).");

    // A certificate, key or CA file lost to the "/n value" form: neither mode runs without the
    // protection that was asked for.
    const QString cert = QStringLiteral("Option /httpcert: no file given (write //httpcert=/path/cert.pem for a "
                                        "path that begins with \"/\"); nothing is served without it.");
    const QString key = QStringLiteral("Option /httpkey: no file given (write //httpkey=/path/key.pem for a path "
                                       "that begins with \"/\"); nothing is served without it.");
    const QString ca = QStringLiteral("Option /mqttca: no file given (write //mqttca=/path/ca.pem for a path that "
                                      "begins with \"/\"); nothing is published without it.");
    const QStringList https{"/http", "0", "/httpcert", "/etc/kvtx/cert.pem", "//httpkey=/etc/kvtx/key.pem"};
    const QStringList httpsKey{"/http", "0", "//httpcert=/etc/kvtx/cert.pem", "/httpkey", "/etc/kvtx/key.pem"};
    const QStringList mqtts{"/mqtt", "127.0.0.1:1", "/mqttca", "/etc/ssl/ca.pem"};
    refused("/httpcert without its file, headless", tcp + QStringList{"/headless"} + https, cert);
    refused("/httpcert without its file, window", tcp + https, cert);
    refused("/httpkey without its file, headless", tcp + QStringList{"/headless"} + httpsKey, key);
    refused("/httpkey without its file, window", tcp + httpsKey, key);
    refused("/mqttca without its file, headless", tcp + QStringList{"/headless"} + mqtts, ca);
    refused("/mqttca without its file, window", tcp + mqtts, ca);
    refused("/mqttca without its file, line of meters",
            tcp + QStringList{"/headless", "/meters", "1-2"} + mqtts, ca);
    // Before the help box too: the window never comes up.
    refused("/httpcert without its file, window with /?", tcp + QStringList{"/?"} + https, cert);

    // Without a window the help is all there is: it ends the program. /m and /n change nothing.
    const QStringList help = kvtx::CommandLineHelpWithExtras().split(QLatin1Char('\n'));
    QTest::newRow("help, headless") << (QStringList{"/m", "/headless", "/?", "/n"} + tcp) << 0 << QString()
                                    << help;
    QTest::newRow("help, line of meters") << (tcp + QStringList{"/headless", "//HELP", "/meters", "1-2"}) << 0
                                          << QString() << help;
}

// The program ends at once: nothing ran (no log line, so no connection), no file was written.
void TestHeadless::endsBeforeTheStart()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QStringList, out);
    Logger logger;
    QProcessEnvironment env = logger.proc().process().processEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    logger.proc().process().setProcessEnvironment(env);
    QVERIFY(logger.start(args));
    LineProcess& p = logger.proc();
    QVERIFY2(p.waitEnd(15000), p.transcript());
    QVERIFY(p.exitedNormally());
    QCOMPARE(p.exitCode(), exitCode);
    if (message.isEmpty())
        QVERIFY2(p.err().isEmpty(), p.transcript());
    else
        QVERIFY2(p.err().join(QLatin1Char('\n')).contains(message), p.transcript());
    QCOMPARE(p.out(), out);
    QVERIFY(!QFileInfo::exists(logger.home() + QStringLiteral("/Documents")));
}

QTEST_GUILESS_MAIN(TestHeadless)
#include "itst_headless.moc"
