// The scan core without a window: the probe time-outs the README gives, the finding lines, the
// settings of the common-settings passes, and a line that cannot be used (a closed TCP port, a
// missing serial device, settings the port refuses) ending the scan with a message.
#include "../comm/pollharness.h"
#include "../integration/headlessrig.h"

#include "line/busscan.h"

#include <QSignalSpy>
#include <QtTest>

using namespace kvtx;

class TestBusScan : public QObject
{
    Q_OBJECT
private slots:
    void probeTimeOuts_data();
    void probeTimeOuts();
    void findingLines_data();
    void findingLines();
    void commonSettings();
    void unusableLine_data();
    void unusableLine();
    void noSecondScanWhileOneRuns();
};

void TestBusScan::probeTimeOuts_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("ms");
    // The figures of the README's table.
    QTest::newRow("9600") << 9600 << 104;
    QTest::newRow("19200") << 19200 << 92;
    QTest::newRow("38400") << 38400 << 86;
}

void TestBusScan::probeTimeOuts()
{
    QFETCH(int, baud);
    QFETCH(int, ms);
    // The expected probe time-out shrinks as the baud rises: 104 ms at 9600, 92 ms at 19200 and 86
    // ms at 38400.
    QCOMPARE(RtuProbeTimeoutMs(baud), ms);
}

void TestBusScan::findingLines_data()
{
    QTest::addColumn<ScanFinding>("finding");
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<bool>("withSettings");
    QTest::addColumn<QString>("text");

    // The answer time of 12.44 ms prints as "12.4 ms", since the text keeps one decimal.
    ScanFinding kvt3{5, {19200, 8, QLatin1Char('E'), 0}, false, "KVT3", "KVT3 A", {"QM4.0100", "QM1.0200"}, 12.44};
    QTest::newRow("KVT3 on RTU") << kvt3 << true << false
                                 << "address 5: KVT3 \"KVT3 A\", modules QM4.0100, QM1.0200, answer in 12.4 ms";
    // withSettings inserts the line settings in parentheses after the address, here "(19200 8E1)".
    QTest::newRow("with its settings") << kvt3 << true << true
                                       << "address 5 (19200 8E1): KVT3 \"KVT3 A\", modules QM4.0100, QM1.0200, "
                                          "answer in 12.4 ms";
    // Even with withSettings set, a gateway line shows no settings, only "unit 5".
    QTest::newRow("behind a gateway") << kvt3 << false << true
                                      << "unit 5: KVT3 \"KVT3 A\", modules QM4.0100, QM1.0200, answer in 12.4 ms";
    ScanFinding kvt1{2, {}, false, "KVT1", "KVT1 B", {"Internal"}, 3.0};
    // A single module takes the singular "module".
    QTest::newRow("KVT1") << kvt1 << true << false << "address 2: KVT1 \"KVT1 B\", module Internal, answer in 3.0 ms";
    // An empty model gives "other device" with the identification text, and an empty module list
    // gives "no modules". An answer time of 0.21 ms prints as 0.2.
    ScanFinding other{9, {}, false, "", "MTR9 C.0.90", {}, 0.21};
    QTest::newRow("another device") << other << false << false
                                    << "unit 9: other device \"MTR9 C.0.90\", no modules, answer in 0.2 ms";
    // When the finding is damaged, the damaged text replaces the model, the modules and the answer
    // time.
    ScanFinding shared{7, {}, true, "", "", {}, 40.0};
    QTest::newRow("damaged") << shared << true << false
                             << "address 7: damaged answers: two meters with the same address?";
}

void TestBusScan::findingLines()
{
    QFETCH(ScanFinding, finding);
    QFETCH(bool, rtu);
    QFETCH(bool, withSettings);
    QFETCH(QString, text);
    QCOMPARE(ScanFindingText(finding, rtu, withSettings), text);
}

void TestBusScan::commonSettings()
{
    QStringList texts;
    for (const ScanLineSettings& s : CommonScanSettings())
        texts << s.text();
    // The passes run in nine steps: each baud from 9600 to 38400, and within each baud the
    // parities N, E and O.
    QCOMPARE(texts, (QStringList{"9600 8N1", "9600 8E1", "9600 8O1", "19200 8N1", "19200 8E1", "19200 8O1",
                                 "38400 8N1", "38400 8E1", "38400 8O1"}));
}

void TestBusScan::unusableLine_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // the start of the outcome's message
    QTest::newRow("closed TCP port") << "tcp" << "cannot connect to 127.0.0.1 port ";
    // The pty pair is never started here; only its directory supplies a path that does not exist.
    QTest::newRow("missing serial device") << "missing" << "cannot open ";
    // A pty takes no parity: the only pass refused ends the scan; with other passes it is a note.
    QTest::newRow("settings refused") << "parity" << "9600 8E1: the port refuses these settings (error ";
    // An empty expected error means the scan must complete, with refusals reported only as
    // notices.
    QTest::newRow("one pass of several refused") << "parity, common" << "";
}

void TestBusScan::unusableLine()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    kvtx::testing::PtyPair pty;
    BusScanRequest r;
    r.units = {1, 2};
    if (kind == QLatin1String("tcp")) {
        r.host = QStringLiteral("127.0.0.1");
        r.port = QString::number(kvtx::headless::closedPort());
    } else if (kind == QLatin1String("missing")) {
        r.rtu = true;
        r.serialPort = pty.dir() + QStringLiteral("/nothing-here");
    } else {
        QVERIFY(pty.start());
        r.rtu = true;
        r.serialPort = pty.b();
        r.line.parity = QLatin1Char('E');
        // Common settings are tried only in the "parity, common" row.
        r.tryCommonSettings = kind.contains(QLatin1String("common"));
    }
    BusScan scan;
    QSignalSpy finished(&scan, &BusScan::finished);
    QSignalSpy notices(&scan, &BusScan::notice);
    QVERIFY(scan.start(r));
    // Trying common settings runs up to nine passes, so the wait is doubled.
    QVERIFY(finished.wait(r.tryCommonSettings ? 20000 : 10000));
    // The first argument of the first finished signal carries the outcome.
    const auto outcome = finished.at(0).at(0).value<BusScanOutcome>();
    QVERIFY(!scan.isRunning());
    QCOMPARE(outcome.meters, 0);
    if (error.isEmpty()) {
        QCOMPARE(outcome.end, BusScanOutcome::End::Completed);
        // The pty refuses the first pass (parity E); the scan goes on with the others, which it
        // scans or notes as refused.
        QVERIFY(!notices.isEmpty());
        // Fewer notices than passes means the pty accepted at least one pass.
        QVERIFY(notices.size() < int(CommonScanSettings().size()));
        QVERIFY(notices.at(0).at(0).toString().startsWith(QStringLiteral("9600 8E1: the port refuses")));
        // Every notice must be a refusal of settings; any other notice fails the row.
        for (const auto& n : std::as_const(notices))
            QVERIFY2(n.at(0).toString().contains(QStringLiteral(": the port refuses these settings (error ")),
                     qPrintable(n.at(0).toString()));
        return;
    }
    // A line that cannot be used ends the scan as LinkFailed, and the message starts with the
    // expected text.
    QCOMPARE(outcome.end, BusScanOutcome::End::LinkFailed);
    QVERIFY2(outcome.error.startsWith(error), qPrintable(outcome.error));
}

void TestBusScan::noSecondScanWhileOneRuns()
{
    kvtx::headless::Simulator sim;
    // Only unit 1 exists, so units 2 and 3 each cost a full probe time-out and keep the scan
    // running.
    QVERIFY(sim.start({"--units", "1"})); // nobody answers for unit 2 and 3: each waits its probe
    BusScanRequest r;
    r.host = QStringLiteral("127.0.0.1");
    r.port = QString::number(sim.port());
    // Listing the silent units first keeps the scan busy, so the second start below is made while
    // it runs.
    r.units = {2, 3, 1};
    BusScan scan;
    // A request with no units is refused.
    QVERIFY(!scan.start(BusScanRequest{})); // no address
    QSignalSpy found(&scan, &BusScan::found);
    QSignalSpy finished(&scan, &BusScan::finished);
    QVERIFY(scan.start(r));
    // A start made while a scan runs is refused, and the first scan carries on to completion.
    QVERIFY(!scan.start(r));
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.at(0).at(0).value<BusScanOutcome>().end, BusScanOutcome::End::Completed);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.at(0).at(0).value<ScanFinding>().unit, quint8(1));
    // Only unit 1 answered, so findings() holds exactly one entry.
    QCOMPARE(scan.findings().size(), 1);
    // A new scan begins with no findings.
    QVERIFY(scan.start(r));
    // Right after a new start, findings() is empty again.
    QVERIFY(scan.findings().isEmpty());
}

QTEST_GUILESS_MAIN(TestBusScan)
#include "itst_busscan.moc"
