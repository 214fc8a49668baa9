// /scan without a window on a line played by the simulator: a multi-drop serial line (a
// pseudo-terminal pair at 19200 baud with the wire's timing) and a Modbus TCP gateway. Each case
// checks the lines printed for the meters found and for a shared address, the summary, the exit
// code, and on the simulator's side that every request was one read (function 4), one per
// address, asked again only for damaged answers.
#include "../comm/pollharness.h"
#include "headlessrig.h"

#include "line/lineengine.h"
#include "line/lineoptions.h"

#include <QRegularExpression>
#include <QtTest>

#include <map>

using namespace kvtx::headless;

class TstScan : public QObject
{
    Q_OBJECT
private slots:
    void scan_data();
    void scan();
    void wrongList_data();
    void wrongList();
};

// Each row runs twice, once on the RTU line and once behind the gateway, so every case covers both
// link kinds.
void TstScan::scan_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<QStringList>("sim");     // the line's options
    QTest::addColumn<QString>("list");        // what /scan probes
    QTest::addColumn<QList<int>>("meters");   // the addresses found
    QTest::addColumn<QList<int>>("damaged");  // addresses with damaged answers
    QTest::addColumn<int>("exitCode");

    const QList<int> eight{1, 2, 3, 4, 5, 6, 7, 8};
    for (const bool rtu : {true, false}) {
        const QString kind = rtu ? QStringLiteral("RTU") : QStringLiteral("gateway");
        // Row names are prefixed with the link kind so that the two passes over the same cases
        // give distinct row names.
        const auto row = [&](const char* name) -> QTestData& { return QTest::newRow(qPrintable(kind + ", " + name)); };
        row("8 units") << rtu << QStringList{"--units", "1-8"} << "1-10" << eight << QList<int>{} << 0;
        // Unit 4 never answers, so it is missing from the meters found, prints no line, and is
        // still asked once.
        row("one silent") << rtu << QStringList{"--units", "1-8", "--silent", "4"} << "1-10"
                          << QList<int>{1, 2, 3, 5, 6, 7, 8} << QList<int>{} << 0;
        // Two meters answer at address 6 and damage each other's answers, so 6 is reported as
        // damaged. The other seven are still found, so the exit code stays 0.
        row("one shared address") << rtu << QStringList{"--units", "1-8", "--duplicate", "6"} << "1-10"
                                  << QList<int>{1, 2, 3, 4, 5, 7, 8} << QList<int>{6} << 0;
        // The exit code is 1 whenever no meter is found, even if a damaged address was reported.
        row("only a shared address") << rtu << QStringList{"--units", "3", "--duplicate", "3"} << "2-4"
                                     << QList<int>{} << QList<int>{3} << 1;
        // The only unit lies outside 1-10, so every probed address stays silent and is asked
        // exactly once.
        row("none at all") << rtu << QStringList{"--units", "20"} << "1-10" << QList<int>{} << QList<int>{} << 1;
    }
}

void TstScan::scan()
{
    QFETCH(bool, rtu);
    QFETCH(QStringList, sim);
    QFETCH(QString, list);
    QFETCH(QList<int>, meters);
    QFETCH(QList<int>, damaged);
    QFETCH(int, exitCode);
    if (!Logger::available())
        QSKIP("the program is not built");

    kvtx::testing::PtyPair pty;
    LineProcess simulator;
    // --fixed keeps the identification answers constant, so the expected text below can name the
    // model and modules. The REQ lines the simulator prints are counted at the end.
    QStringList simArgs = sim + QStringList{"--fixed", "--verbose", "--no-stdin"};
    QStringList line;
    if (rtu) {
        QVERIFY(pty.start());
        // The simulator takes one end of the pty pair and the logger is given the other end,
        // pty.b().
        simArgs << "--rtu" << pty.a() << "--baud" << "19200" << "--wire-timing";
        QVERIFY(simulator.start(qEnvironmentVariable("KVTX_SIM"), simArgs));
        // The logger starts only after the simulator has printed its "RTU " line.
        QVERIFY(simulator.waitOut([](const QString& l) { return l.startsWith(QLatin1String("RTU ")); }, 10000));
        line << "/r" << "//port=" + pty.b() << "/b" << "19200";
    } else {
        // Port 0 lets the simulator choose its port. It reports the port as "TCP port N", which is
        // read back below.
        simArgs << "--tcp-port" << "0" << "--gateway";
        QVERIFY(simulator.start(qEnvironmentVariable("KVTX_SIM"), simArgs));
        static const QRegularExpression re(QStringLiteral("^TCP port (\\d+)"));
        QVERIFY(simulator.waitOut([](const QString& l) { return re.match(l).hasMatch(); }, 10000));
        QString port;
        // Every output line is scanned, so the last matching line gives the port.
        for (const QString& l : simulator.out())
            if (const auto m = re.match(l); m.hasMatch())
                port = m.captured(1);
        line << "/a" << "127.0.0.1" << "/p" << port;
    }

    Logger logger;
    QVERIFY(logger.start(line + QStringList{"/scan", list}));
    // The process transcript serves as the failure message, for both a time-out and a wrong exit
    // code.
    QVERIFY2(logger.proc().waitEnd(30000), logger.proc().transcript().constData());
    QVERIFY(logger.proc().exitedNormally());
    QVERIFY2(logger.proc().exitCode() == exitCode, logger.proc().transcript().constData());

    // One line per meter, in address order, then the summary.
    const QString name = rtu ? QStringLiteral("address") : QStringLiteral("unit");
    QStringList expected;
    // Found and damaged addresses are merged and sorted because the logger prints one line per
    // address in address order.
    QList<int> all = meters + damaged;
    std::sort(all.begin(), all.end());
    // RTU lines begin with "address N" and gateway lines with "unit N". Only a prefix is expected
    // because the answer time varies.
    for (const int a : all)
        expected << (damaged.contains(a)
                         ? QStringLiteral("%1 %2: damaged answers: two meters with the same address?").arg(name).arg(a)
                         : QStringLiteral("%1 %2: KVT3 \"KVT3 A\", modules QM4.0100, QM1.0200, QM12.0300, answer in ")
                               .arg(name)
                               .arg(a));
    const QStringList out = logger.proc().out();
    // There is one line per answering address plus the summary; a silent address adds no line.
    QCOMPARE(out.size(), expected.size() + 1);
    static const QRegularExpression answerTime(QStringLiteral(" ms$"));
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QVERIFY2(out[i].startsWith(expected[i]), qPrintable(out[i]));
        // A damaged line carries no answer time, so only the lines of meters found must end in "
        // ms".
        if (!damaged.contains(all[i]))
            QVERIFY2(answerTime.match(out[i]).hasMatch(), qPrintable(out[i]));
    }
    if (meters.isEmpty()) {
        QVERIFY2(out.last().startsWith(QStringLiteral("No meter answered")), qPrintable(out.last()));
    } else {
        QList<quint8> units;
        for (const int m : meters)
            units << quint8(m);
        // For "one silent" this expects "7 meters found (" and a tail of "): /meters 1-3,5-8",
        // because UnitListText joins consecutive addresses into ranges.
        const QString summary = QStringLiteral("%1 %2 found (").arg(meters.size()).arg(meters.size() == 1 ? "meter" : "meters");
        QVERIFY2(out.last().startsWith(summary), qPrintable(out.last()));
        QVERIFY2(out.last().endsWith(QStringLiteral("): /meters ") + kvtx::UnitListText(units)), qPrintable(out.last()));
    }

    // On the line: reads only; every address of the list asked once, a damaged one three times,
    // a meter found three times (the probe and the two identification reads).
    simulator.pump(200);
    static const QRegularExpression req(QStringLiteral("^REQ unit=(\\d+) fn=(\\d+) "));
    std::map<int, int> asked;
    for (const QString& l : simulator.out()) {
        const auto m = req.match(l);
        if (!m.hasMatch())
            continue;
        // Every request must be function 4, a read; any other function code fails the case.
        QCOMPARE(m.captured(2), QStringLiteral("4"));
        ++asked[m.captured(1).toInt()];
    }
    QString error;
    // The same parser the logger uses yields the probed addresses. Because the sizes must match,
    // no address outside the list was asked.
    const auto probed = kvtx::ParseMeterList(list, rtu, &error);
    QVERIFY(probed);
    QCOMPARE(asked.size(), std::size_t(probed->size()));
    // In "one silent", addresses 1-3 and 5-8 are asked three times and addresses 4, 9 and 10 once
    // each.
    for (const quint8 u : *probed)
        QCOMPARE(asked[u], meters.contains(u) || damaged.contains(u) ? 3 : 1);
}

void TstScan::wrongList_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("broadcast") << QStringList{"/r", "/scan", "0-5"}
                               << "Option /scan: 0 is the broadcast address, which every meter on the line takes; "
                                  "meters have 1..247 (RTU device addresses).";
    QTest::newRow("above 247 on RTU") << QStringList{"/r", "/scan", "240-250"}
                                      << "Option /scan: 250 is outside 1..247 (RTU device addresses).";
    QTest::newRow("twice") << QStringList{"/a", "127.0.0.1", "/scan", "1-3,2"} << "Option /scan: 2 is given twice.";
    QTest::newRow("text") << QStringList{"/a", "127.0.0.1", "/scan", "all"}
                          << "Option /scan: \"all\" is not an address or a range like 1-4.";
    QTest::newRow("with /meters") << QStringList{"/a", "127.0.0.1", "/headless", "/meters", "1-2", "/scan", "1-3"}
                                  << "Option /scan: not together with /meters (scan first, then log the meters found).";
}

void TstScan::wrongList()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    if (!Logger::available())
        QSKIP("the program is not built");
    Logger logger;
    QVERIFY(logger.start(args));
    QVERIFY(logger.proc().waitEnd(10000));
    QCOMPARE(logger.proc().exitCode(), 2);
    QCOMPARE(logger.proc().err(), QStringList{message});
    QVERIFY(logger.proc().out().isEmpty());
}

QTEST_GUILESS_MAIN(TstScan)
#include "itst_scan.moc"
