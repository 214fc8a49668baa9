// SLOW (about 60 seconds): the headless logger end to end against the meter simulator. Saves are
// refused during the first 51.84 seconds after start, so the run has to last past that before
// SIGTERM makes the logger disconnect, save and wait for the writer. The meter answers late and
// the signal comes in the middle of a measurement cycle: every measurement it answered must be a
// row, also when the stop is sent twice within moments (a wrapper and the logger both reached by
// Ctrl+C). Kept in its own test file so that CTest runs it in parallel with the other tests.

#include "headlessrig.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <csignal>

using namespace kvtx::headless;

class TestHeadlessSlow : public QObject
{
    Q_OBJECT

private slots:
    void savesDayFileOnSigterm_takes60s_data();
    void savesDayFileOnSigterm_takes60s();
};

void TestHeadlessSlow::savesDayFileOnSigterm_takes60s_data()
{
    QTest::addColumn<int>("sigterms");
    QTest::newRow("one SIGTERM") << 1;
    QTest::newRow("two SIGTERMs 10 ms apart") << 2;
}

void TestHeadlessSlow::savesDayFileOnSigterm_takes60s()
{
    QFETCH(int, sigterms);
    if (!Logger::available())
        QSKIP("kvtx-logger is not built in this configuration");
    // The meter answers every request 300 ms late, so a measurement cycle lasts about a second
    // and the signal below lands inside one.
    Simulator sim;
    QVERIFY(sim.start({QStringLiteral("--fixed"), QStringLiteral("--verbose"), QStringLiteral("--fault"),
                       QStringLiteral("late"), QStringLiteral("--late-ms"), QStringLiteral("300")}));
    auto measuredReads = [&sim] {
        return int(sim.proc().out().filter(QStringLiteral("reg=6 val=70")).size());
    };
    Logger logger;
    QElapsedTimer sinceStart;
    sinceStart.start();
    const QDateTime started = QDateTime::currentDateTime().addSecs(-1);
    QVERIFY(logger.start({QStringLiteral("/headless"), QStringLiteral("/a"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("/p"), QString::number(sim.port()), QStringLiteral("/s"),
                          QStringLiteral("0")}));
    LineProcess& p = logger.proc();
    QVERIFY2(p.waitLog(QStringLiteral("Running..."), 15000), p.transcript());

    qInfo("Running the logger for 56 seconds, past the start guard of the save...");
    p.pump(int(56000 - sinceStart.elapsed()));
    QVERIFY2(p.running(), p.transcript());
    // The signal comes just after the meter got the read of a cycle, while its answer is late.
    const int readsBefore = measuredReads();
    QTRY_VERIFY_WITH_TIMEOUT(measuredReads() > readsBefore, 10000);
    p.signal(SIGTERM);
    if (sigterms == 2) {
        p.pump(10); // the spacing of the two signals, not a wait for anything
        QVERIFY2(p.running(), p.transcript());
        p.signal(SIGTERM);
    }
    QVERIFY2(p.waitEnd(30000), p.transcript());
    const QDateTime ended = QDateTime::currentDateTime().addSecs(1);
    QVERIFY(p.exitedNormally());
    QCOMPARE(p.exitCode(), 0);

    // Standard output: the log exactly as the window shows it, one stamped line each.
    QCOMPARE(p.out().value(0), QStringLiteral("Save period: 0s"));
    QStringList texts;
    for (const QString& line : p.out().mid(1)) {
        QVERIFY2(stampPattern().match(line).hasMatch(), qPrintable(line));
        texts << withoutStamp(line);
    }
    const QStringList saved =
        texts.filter(QRegularExpression(QStringLiteral("^Measurements saved to file: \\d+$")));
    // The disconnect's save, and the closing save when the cycle under way brought a sample.
    QVERIFY2(saved.size() == 1 || saved.size() == 2, p.transcript());
    int handedOver = 0;
    for (const QString& line : saved)
        handedOver += line.mid(28).toInt() + 1;
    QCOMPARE(texts.first(), QStringLiteral("TCP Start..."));
    QCOMPARE(texts.value(1), QStringLiteral("Connected... 127.0.0.1:") + QString::number(sim.port()));
    QCOMPARE(texts.value(2), QStringLiteral("Running..."));
    QVERIFY2(texts.contains(QStringLiteral("Ending ModbusTCP...")), p.transcript());
    const bool closingSaveWrote = p.err().contains(QStringLiteral(" Writing data to measurement file 1"));
    QVERIFY2(closingSaveWrote || p.err().contains(QStringLiteral(" Writing data to measurement file -4")),
             p.transcript());
    QCOMPARE(saved.size(), closingSaveWrote ? 2 : 1);

    // One day file in the device's folder.
    const QDir folder(logger.home() + QStringLiteral("/Documents/Kestrimo/KVT3/127.0.0.1"));
    const QStringList files = folder.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QDateTime named = QDateTime::fromString(files.first(), QStringLiteral("yyyy-MM-dd_HH-mm-ss'.txt'"));
    QVERIFY2(named.isValid() && named >= started && named <= ended, qPrintable(files.first()));

    QFile file(folder.filePath(files.first()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    QVERIFY(all.endsWith("\r\n"));
    QCOMPARE(all.count('\n'), all.count("\r\n"));
    const QStringList lines = QString::fromUtf8(all.chopped(2)).split(QStringLiteral("\r\n"));
    QCOMPARE(lines.value(0), QStringLiteral("# Unit and modules\tKVT3 A QM4.0100 QM1.0200 QM12.0300 "));
    QCOMPARE(
        lines.value(1),
        QStringLiteral("# date time\tDevice\tV01\tV02\tV02\tV03\tV12\tV23\tV31\tVAN\tVAL\tI01\tI02\tI03\tI0N"
                       "\tIAV\tPFT\tFRQ\tP0T\tQ0T\tS0T\tIAE\tEAE\tIRE\tERE\tAEN\tDI1\tDI2"));
    // Every row handed over reached the file, and every measurement the meter answered is a row.
    QCOMPARE(lines.size() - 2, handedOver);
    QVERIFY(handedOver >= 3);
    QCOMPARE(handedOver, measuredReads());

    // The simulator's fixed values in the file's units (W, var, VA, Wh ...), two decimals.
    const QStringList values =
        QStringLiteral(
            "1\t230.50\t231.25\t231.25\t229.75\t399.89\t399.24\t398.59\t230.50\t399.24\t5.25\t4.75\t5.50"
            "\t0.72\t5.17\t0.90\t50.00\t3219.10\t1539.40\t3572.10\t1234500.00\t250.00\t345750.00"
            "\t12125.00\t1456375.00\t0\t0")
            .split(QLatin1Char('\t'));
    QDateTime previous = started;
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QString& row = lines[i];
        const QStringList fields = row.split(QLatin1Char('\t'));
        QCOMPARE(fields.size(), 28);
        QCOMPARE(fields.mid(1), values);
        // The C locale's short date and a time with seconds; midnight would drop the time.
        QDateTime when = QDateTime::fromString(fields[0], QStringLiteral("d MMM yyyy HH:mm:ss"));
        if (!when.isValid())
            when = QDateTime::fromString(fields[0], QStringLiteral("d MMM yyyy"));
        QVERIFY2(when.isValid() && when >= previous && when <= ended, qPrintable(row));
        previous = when;
    }
}

QTEST_GUILESS_MAIN(TestHeadlessSlow)
#include "itst_headless_slow.moc"
