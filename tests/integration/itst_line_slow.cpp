// The headless logger on a line of meters played by the simulator: eight units on a multi-drop
// serial line (a pseudo-terminal pair at 19200 baud with the wire's timing) and four units
// behind one TCP port, run side by side. One unit is silent from the start, another goes silent
// for 30 s and comes back. Every live meter's rows must equal its answered measurement cycles,
// in its own folder only; the silent one has no rows and is reported offline once; the
// returning one is reported back and records again; the line itself never reconnects.
#include "../comm/pollharness.h"
#include "headlessrig.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace kvtx::headless;

namespace {

// Rows of every day file in a folder: (device field, time field) of each.
struct Rows
{
    QStringList devices;
    QStringList times;
    int files = 0;
};

Rows readRows(const QString& folder)
{
    Rows out;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        ++out.files;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1Char('#')))
                continue;
            const QStringList fields = line.split(QLatin1Char('\t'));
            out.times << fields.value(0);
            out.devices << fields.value(1);
        }
    }
    return out;
}

// One line: the simulator with its units and the logger that polls them.
struct LineRun
{
    bool rtu = false;
    int units = 0;
    int silentFromStart = 0;
    int silentForAWhile = 0;
    kvtx::testing::PtyPair pty;
    LineProcess sim;
    Logger logger;
    QString lineName;

    bool start()
    {
        const QString program = qEnvironmentVariable("KVTX_SIM");
        QStringList args{QStringLiteral("--units"), QStringLiteral("1-%1").arg(units), QStringLiteral("--silent"),
                         QString::number(silentFromStart), QStringLiteral("--fixed"), QStringLiteral("--verbose")};
        if (rtu) {
            if (!pty.start())
                return false;
            args << QStringLiteral("--rtu") << pty.a() << QStringLiteral("--baud") << QStringLiteral("19200")
                 << QStringLiteral("--wire-timing");
        } else {
            args << QStringLiteral("--tcp-port") << QStringLiteral("0") << QStringLiteral("--gateway");
        }
        if (!sim.start(program, args))
            return false;
        QStringList loggerArgs{QStringLiteral("/headless"), QStringLiteral("/s"), QStringLiteral("0"),
                               QStringLiteral("/meters"), QStringLiteral("1-%1").arg(units)};
        if (rtu) {
            if (!sim.waitOut([](const QString& l) { return l.startsWith(QLatin1String("RTU ")); }, 10000))
                return false;
            loggerArgs << QStringLiteral("/r") << QStringLiteral("//port=") + pty.b() << QStringLiteral("/b")
                       << QStringLiteral("19200");
            lineName = QStringLiteral("b");
        } else {
            static const QRegularExpression re(QStringLiteral("^TCP port (\\d+)"));
            if (!sim.waitOut([](const QString& l) { return re.match(l).hasMatch(); }, 10000))
                return false;
            QString port;
            for (const QString& l : sim.out())
                if (const auto m = re.match(l); m.hasMatch())
                    port = m.captured(1);
            loggerArgs << QStringLiteral("/a") << QStringLiteral("127.0.0.1") << QStringLiteral("/p") << port;
            lineName = QStringLiteral("127_0_0_1_") + port;
        }
        return logger.start(loggerArgs);
    }
    // The line's own log lines ("[<line name>] yymmdd_hhnnss text"), as they were written.
    [[nodiscard]] QStringList lineLines()
    {
        const QString prefix = QLatin1Char('[') + lineName + QStringLiteral("] ");
        QStringList out;
        for (const QString& l : logger.proc().out())
            if (l.startsWith(prefix))
                out << l.mid(prefix.size());
        return out;
    }
    [[nodiscard]] int lineCount(const QString& text)
    {
        const QStringList lines = lineLines();
        return int(std::count_if(lines.cbegin(), lines.cend(), [&](const QString& l) {
            return stampPattern().match(l).hasMatch() && withoutStamp(l) == text;
        }));
    }
    [[nodiscard]] int runningCount(int unit)
    {
        const QString prefix = QStringLiteral("[DEV_%1] ").arg(unit);
        int n = 0;
        for (const QString& l : logger.proc().out())
            if (l.startsWith(prefix) && withoutStamp(l.mid(prefix.size())) == QLatin1String("Running..."))
                ++n;
        return n;
    }
    [[nodiscard]] int answered(int unit)
    {
        sim.pump(20);
        const QString line = QStringLiteral("ANSWER unit=%1 fn=4 reg=6").arg(unit);
        return int(sim.out().count(line));
    }
    [[nodiscard]] QString folder(int unit) const
    {
        return logger.home() + QStringLiteral("/Documents/Kestrimo/KVT3/") + lineName + QStringLiteral("-DEV_") +
               QString::number(unit);
    }
    [[nodiscard]] QByteArray transcript() { return logger.proc().transcript() + "\nsimulator:\n" + sim.out().join('\n').right(3000).toLocal8Bit(); }
};

} // namespace

class TestLineSlow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void aSilentMeterCostsTheOthersNothing();
};

void TestLineSlow::initTestCase()
{
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
}

void TestLineSlow::aSilentMeterCostsTheOthersNothing()
{
    LineRun serial;
    serial.rtu = true;
    serial.units = 8;
    serial.silentFromStart = 7;
    serial.silentForAWhile = 3;
    LineRun gateway;
    gateway.units = 4;
    gateway.silentFromStart = 4;
    gateway.silentForAWhile = 2;

    QElapsedTimer sinceStart;
    sinceStart.start();
    const QDateTime started = QDateTime::currentDateTime().addSecs(-1);
    QVERIFY2(serial.start(), serial.transcript());
    QVERIFY2(gateway.start(), gateway.transcript());
    LineRun* const runs[] = {&serial, &gateway};

    // Every live meter identified and running.
    for (LineRun* run : runs) {
        for (int u = 1; u <= run->units; ++u) {
            if (u == run->silentFromStart)
                continue;
            QTRY_VERIFY2_WITH_TIMEOUT(run->runningCount(u) == 1, run->transcript(), 20000);
        }
    }
    // One meter of each line goes silent for 30 s.
    for (LineRun* run : runs) {
        run->sim.process().write(QStringLiteral("unit %1 silent 30\n").arg(run->silentForAWhile).toLatin1());
        QVERIFY(run->sim.waitOut(
            [&](const QString& l) { return l == QStringLiteral("UNIT %1 SILENT").arg(run->silentForAWhile); }, 5000));
    }
    qInfo("Waiting for the silent meters to come back (about 35 s)...");
    for (LineRun* run : runs) {
        const QString offline = QStringLiteral("meter DEV_%1 offline after 3 failed cycles").arg(run->silentForAWhile);
        QTRY_VERIFY2_WITH_TIMEOUT(run->lineCount(offline) == 1, run->transcript(), 15000);
    }
    QDateTime back;
    for (LineRun* run : runs) {
        const QString backLine = QStringLiteral("meter DEV_%1 answers again").arg(run->silentForAWhile);
        QTRY_VERIFY2_WITH_TIMEOUT(run->lineCount(backLine) == 1, run->transcript(), 70000);
        QTRY_VERIFY2_WITH_TIMEOUT(run->runningCount(run->silentForAWhile) == 2, run->transcript(), 15000);
        back = QDateTime::currentDateTime().addSecs(-1);
    }
    // It records again; and the run goes past the start guard of the first save (52 s).
    serial.logger.proc().pump(int(std::max<qint64>(6000, 58000 - sinceStart.elapsed())));
    gateway.logger.proc().pump(200);

    for (LineRun* run : runs) {
        LineProcess& p = run->logger.proc();
        QVERIFY2(p.running(), run->transcript());
        p.signal(SIGTERM);
    }
    for (LineRun* run : runs) {
        LineProcess& p = run->logger.proc();
        QVERIFY2(p.waitEnd(30000), run->transcript());
        const QDateTime ended = QDateTime::currentDateTime().addSecs(1);
        QVERIFY(p.exitedNormally());
        QCOMPARE(p.exitCode(), 0);
        run->sim.pump(300);

        // Reported once each; the line never reconnected.
        QCOMPARE(run->lineCount(QStringLiteral("meter DEV_%1 offline after 3 failed cycles").arg(run->silentFromStart)), 1);
        QCOMPARE(run->lineCount(QStringLiteral("meter DEV_%1 offline after 3 failed cycles").arg(run->silentForAWhile)), 1);
        QCOMPARE(run->lineCount(QStringLiteral("meter DEV_%1 answers again").arg(run->silentForAWhile)), 1);
        QCOMPARE(run->lineCount(QStringLiteral("Try to restore communication...")), 0);
        QCOMPARE(run->lineCount(run->rtu ? QStringLiteral("RTU Start...") : QStringLiteral("TCP Start...")), 1);
        // Every line of the line's own log carries the log's time stamp, of the local time.
        const QStringList lineLines = run->lineLines();
        QVERIFY(lineLines.size() >= 5); // start, connected, two offline, one back
        for (const QString& l : lineLines) {
            QVERIFY2(stampPattern().match(l).hasMatch(), qPrintable(l));
            const QDateTime stamped =
                QDateTime::fromString(QStringLiteral("20") + l.left(13), QStringLiteral("yyyyMMdd_HHmmss"));
            QVERIFY2(stamped >= started && stamped <= ended, qPrintable(l));
        }

        for (int u = 1; u <= run->units; ++u) {
            const Rows rows = readRows(run->folder(u));
            if (u == run->silentFromStart) {
                QCOMPARE(rows.files, 0);
                QVERIFY(!QFileInfo::exists(run->folder(u)));
                QCOMPARE(run->answered(u), 0);
                continue;
            }
            // Every answered measurement is a row of this meter, in this meter's folder only.
            QVERIFY2(rows.files >= 1, qPrintable(run->folder(u)));
            QCOMPARE(rows.devices.size(), run->answered(u));
            QCOMPARE(rows.devices.count(QString::number(u)), rows.devices.size());
            if (u != run->silentForAWhile) {
                QVERIFY2(rows.devices.size() > 10,
                         qPrintable(QStringLiteral("%1: %2 rows").arg(run->folder(u)).arg(rows.devices.size())));
                continue;
            }
            // The returning meter records again after its return.
            const auto after = std::count_if(rows.times.begin(), rows.times.end(), [&](const QString& t) {
                return QDateTime::fromString(t, QStringLiteral("d MMM yyyy HH:mm:ss")) >= back;
            });
            QVERIFY2(after >= 2, qPrintable(rows.times.join(QLatin1Char(','))));
        }
        // Nothing landed outside the meters' own folders.
        const QDir unidentified(run->logger.home() + QStringLiteral("/Documents/Kestrimo/KVTx"));
        QVERIFY(!unidentified.exists() || unidentified.entryList(QDir::Files).isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestLineSlow)
#include "itst_line_slow.moc"
