#include "appcorefixture.h"

#include "display/graphhistory.h"
#include "recording/recorder.h"

#include <QTest>

#include <bit>
#include <clocale>
#include <tuple>

using namespace kvtx;

namespace {

// A plausible cycle of a KVT3 under load.
MeasuredArray loadedValues()
{
    MeasuredArray v{};
    v[V01] = 230.5;
    v[V02] = 231.0;
    v[V03] = 229.0;
    v[V12] = 400.0;
    v[V23] = 399.5;
    v[V31] = 401.25;
    v[I01] = 0.5;
    v[I02] = 0.0;
    v[I03] = 12.5;
    v[I0N] = 0.03;
    v[P01] = 999.0;
    v[P02] = 1000.0;
    v[P03] = -1520.0;
    v[P0T] = 1520.0;
    v[Q0T] = 250.0;
    v[S0T] = 1600.0;
    v[PF1] = 0.95;
    v[PFT] = 0.95;
    v[FRQ] = 50.0;
    v[VAN] = 230.17;
    v[VAL] = 400.25;
    v[IAV] = 12.5;
    v[IAE] = 12345678.0;
    v[EAE] = -1e-20; // the codec's value for a register it cannot decode
    v[AEN] = 2.5e9;
    return v;
}

} // namespace

class TestMainDisplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void labels_data();
    void labels();
    void labelsUnderTheProcessLocale_data();
    void labelsUnderTheProcessLocale();
    void applicationTitle_data();
    void applicationTitle();
    void currentSampleStamped();
    void zeroTest_data();
    void zeroTest();
    void savingDisabledStillFeedsGraph();
    void graphRedrawnOnlyOnGraphPage();
    void statusLine();
    void pageMenusAndInfoPages();
};

void TestMainDisplay::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestMainDisplay::labels_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("expected");
    QTest::newRow("L_freq") << "L_freq"
                            << "  50.00 Hz";
    QTest::newRow("L_v01") << "L_v01"
                           << " 230.50 V";
    QTest::newRow("L_v31") << "L_v31"
                           << " 401.25 V";
    QTest::newRow("L_v0A") << "L_v0A"
                           << " 230.17 V";
    QTest::newRow("L_v0P") << "L_v0P"
                           << " 400.25 V";
    QTest::newRow("L_a01 0.5") << "L_a01"
                               << " 500.00 mA";
    QTest::newRow("L_a02 0") << "L_a02"
                             << "   0.00  A";
    QTest::newRow("L_a0N") << "L_a0N"
                           << "  30.00 mA";
    QTest::newRow("L_a0A") << "L_a0A"
                           << "  12.50  A";
    QTest::newRow("L_p01 999") << "L_p01"
                               << " 999.00  W";
    QTest::newRow("L_p02 1000") << "L_p02"
                                << "   1.00 KW";
    QTest::newRow("L_p03 export") << "L_p03"
                                  << "  -1.52 KW";
    QTest::newRow("L_p0T") << "L_p0T"
                           << "   1.52 KW";
    QTest::newRow("L_q0T") << "L_q0T"
                           << " 250.00  var";
    QTest::newRow("L_s0T") << "L_s0T"
                           << "   1.60 KVA";
    QTest::newRow("L_IAE") << "L_IAE"
                           << "  12.35 MWh";
    QTest::newRow("L_EAE undecodable") << "L_EAE"
                                       << "  -0.01 aWh";
    QTest::newRow("L_IRE") << "L_IRE"
                           << "   0.00  varh";
    QTest::newRow("L_AEN") << "L_AEN"
                           << "   2.50 GVAh";
    QTest::newRow("L_pf01") << "L_pf01"
                            << " 0.950";
    QTest::newRow("L_pf02") << "L_pf02"
                            << " 0.000";
    QTest::newRow("L_pf0T") << "L_pf0T"
                            << " 0.950";
}

void TestMainDisplay::labels()
{
    QFETCH(QString, label);
    QFETCH(QString, expected);
    CoreFixture f;
    f.image.setMeasured(loadedValues());
    f.core.dispatch(PN_MEASURED, 0);
    QCOMPARE(f.view.labels.size(), 35);
    QCOMPARE(f.view.labels.value(label), expected);
}

void TestMainDisplay::labelsUnderTheProcessLocale_data()
{
    QTest::addColumn<QByteArray>("processLocale");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("expected");
    // The C library's locale as Qt sets it from the environment, and the same regional
    // settings for the display: the separator is the region's, the rest never changes.
    const QString psPoint = QString(QChar(0x066B)); // Arabic decimal separator
    for (const auto& [c, name, point] :
         {std::tuple{"de_DE.UTF-8", "de_DE", QStringLiteral(",")}, std::tuple{"ps_AF.UTF-8", "ps_AF", psPoint}}) {
        const QByteArray processLocale(c);
        auto row = [&](const char* tag, const char* label, QString expected) {
            QTest::addRow("%s %s", name, tag)
                << processLocale << QString::fromLatin1(name) << QString::fromLatin1(label)
                << expected.replace(QLatin1Char('.'), point);
        };
        row("voltage", "L_v01", QStringLiteral(" 230.50 V"));
        row("kilowatt", "L_p0T", QStringLiteral("   1.52 KW"));
        row("milliampere", "L_a01", QStringLiteral(" 500.00 mA"));
        row("power factor", "L_pf0T", QStringLiteral(" 0.950"));
    }
}

void TestMainDisplay::labelsUnderTheProcessLocale()
{
    QFETCH(QByteArray, processLocale);
    QFETCH(QString, locale);
    QFETCH(QString, label);
    QFETCH(QString, expected);
    QVERIFY2(std::setlocale(LC_ALL, processLocale.constData()),
             "this locale must be installed (Debian package locales-all)");
    const QLocale saved;
    QLocale::setDefault(QLocale(locale));
    CoreFixture f;
    f.image.setMeasured(loadedValues());
    f.core.dispatch(PN_MEASURED, 0);
    QLocale::setDefault(saved);
    std::setlocale(LC_ALL, "C");
    QCOMPARE(f.view.labels.value(label), expected);
}

void TestMainDisplay::applicationTitle_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("expected");
    QTest::newRow("connected") << true << "12.50 A  1.52KW   0.95";
    QTest::newRow("disconnected") << false << "KVTx Logger - disconnected";
}

void TestMainDisplay::applicationTitle()
{
    QFETCH(bool, connected);
    QFETCH(QString, expected);
    CoreFixture f;
    f.view.connectEnabled = !connected;
    f.image.setMeasured(loadedValues());
    f.core.ShowMeasurements();
    QCOMPARE(f.view.appTitle, expected);
}

void TestMainDisplay::currentSampleStamped()
{
    CoreFixture f;
    f.settings.setDeviceId(7);
    f.image.setMeasured(loadedValues());
    f.core.ShowMeasurements();
    const SampleRecord& s = f.core.currentSample();
    QCOMPARE(s.SampleDeviceId, 7);
    QCOMPARE(fromSampleTime(s.SampleTime), QDateTime(QDate(2024, 1, 31), QTime(14, 25, 3)));
    QCOMPARE(s.Values, loadedValues());
    QCOMPARE(f.core.graph().slot(0).SampleDeviceId, 7);
    QCOMPARE(f.core.recorder().LastSampleIndex(), 0);
}

void TestMainDisplay::zeroTest_data()
{
    QTest::addColumn<double>("frq");
    QTest::addColumn<double>("iae");
    QTest::addColumn<double>("val");
    QTest::addColumn<double>("iav");
    QTest::addColumn<bool>("data");
    QTest::newRow("all zero") << 0.0 << 0.0 << 0.0 << 0.0 << false;
    QTest::newRow("FRQ 0.4 only") << 0.4 << 0.0 << 0.0 << 0.0 << false;
    QTest::newRow("sum -0.9 truncates to 0") << 0.0 << -0.5 << 0.0 << -0.4 << false;
    QTest::newRow("sum 1.1") << 0.6 << 0.0 << 0.0 << 0.5 << true;
    QTest::newRow("sum -1") << 0.0 << 0.0 << -1.0 << 0.0 << true;
    QTest::newRow("a real cycle") << 50.0 << 12345678.0 << 400.0 << 12.5 << true;
}

void TestMainDisplay::zeroTest()
{
    QFETCH(double, frq);
    QFETCH(double, iae);
    QFETCH(double, val);
    QFETCH(double, iav);
    QFETCH(bool, data);
    CoreFixture f;
    for (int i = 0; i < 3; ++i)
        f.core.SuperviseCommResult(true, -2000001); // three counted errors
    f.view.logEntries.clear();
    f.view.statusTexts.clear();

    MeasuredArray v{};
    v[FRQ] = frq;
    v[IAE] = iae;
    v[VAL] = val;
    v[IAV] = iav;
    v[P0T] = 100.0;
    f.image.setMeasured(v);
    f.core.dispatch(PN_MEASURED, 0);

    const QString zeros = QStringLiteral(" Wednesday 14:25:03 Too many Zeros...");
    if (data) {
        QCOMPARE(f.core.commErrorCount(), 0);
        QCOMPARE(f.view.logEntries, QStringList{QStringLiteral("240131_142503 Communication restored")});
        QVERIFY(!f.view.statusTexts.contains(zeros));
        QCOMPARE(f.core.recorder().LastSampleIndex(), 0);
        QCOMPARE(f.core.graph().slot(0).Values[P0T], 100.0);
    } else {
        QCOMPARE(f.core.commErrorCount(), 3); // not taken as restored
        QVERIFY(f.view.logEntries.isEmpty());
        QCOMPARE(f.view.lastStatus(), zeros);
        QCOMPARE(f.core.recorder().LastSampleIndex(), -1);
        QCOMPARE(f.core.graph().slot(0).Values[P0T], 0.0); // no sample while errors are counted
    }
}

void TestMainDisplay::savingDisabledStillFeedsGraph()
{
    CoreFixture f;
    f.settings.SavePeriod = -1;
    f.image.setMeasured(loadedValues());
    for (int i = 0; i < 3; ++i) {
        f.core.ShowMeasurements();
        f.clock.advance(850);
    }
    QCOMPARE(f.core.recorder().LastSampleIndex(), -1);
    QCOMPARE(f.core.graph().slot(2).Values[P0T], 1520.0);
    QCOMPARE(f.core.graph().slot(3).Values[P0T], 0.0);
}

void TestMainDisplay::graphRedrawnOnlyOnGraphPage()
{
    CoreFixture f;
    f.image.setMeasured(loadedValues());
    f.view.page = Page::Main;
    f.core.ShowMeasurements();
    QCOMPARE(f.view.redraws, 0);
    f.view.page = Page::Graph;
    f.core.ShowMeasurements();
    QCOMPARE(f.view.redraws, 1);
    f.core.SuperviseCommResult(false, 3); // while errors are counted nothing is appended or drawn
    f.image.setMeasured(MeasuredArray{});
    f.core.ShowMeasurements();
    QCOMPARE(f.view.redraws, 1);
}

void TestMainDisplay::statusLine()
{
    CoreFixture f; // tick 1000000 at start
    f.image.setMeasured(loadedValues());
    f.core.ShowMeasurements();
    QVERIFY(f.view.statusTexts.filter(QStringLiteral("Sample time")).isEmpty()); // off by default

    f.view.statusTexts.clear();
    f.core.toggleStatusLine();
    QVERIFY(f.core.statusLineOn());
    f.clock.advance(850);
    f.core.ShowMeasurements();
    QVERIFY2(f.view.statusTexts.contains(QStringLiteral(" Sample time: 850   Data rows: 0  14:25:03")),
             qPrintable(f.view.statusTexts.join(QLatin1Char('|'))));

    // On the very first refresh the sample time is the tick count itself.
    CoreFixture g;
    g.core.toggleStatusLine();
    g.image.setMeasured(loadedValues());
    g.core.ShowMeasurements();
    QVERIFY2(g.view.statusTexts.contains(QStringLiteral(" Sample time: 1000000   Data rows: -1  14:25:03")),
             qPrintable(g.view.statusTexts.join(QLatin1Char('|'))));

    g.core.toggleStatusLine();
    g.view.statusTexts.clear();
    g.core.ShowMeasurements();
    QVERIFY(g.view.statusTexts.filter(QStringLiteral("Sample time")).isEmpty());
}

void TestMainDisplay::pageMenusAndInfoPages()
{
    CoreFixture f;
    // An earlier KVT3 connection left module texts; the new device is not identified yet.
    for (int i = 0; i < 5; ++i)
        f.image.setUnitIdent(i, QStringList{"KVT3", "QM4.0", "QM1.0", "QM12.0", "QM4.1"}.at(i));
    f.core.dispatch(PN_IDENTIFIED, 0);
    QCOMPARE(f.view.menuCaption[2], QStringLiteral("QM1.0")); // captions before the clearing
    QCOMPARE(f.image.unitIdent(2), QString());
    QCOMPARE(f.image.unitIdent(4), QString());
    QCOMPARE(f.image.unitIdent(1), QStringLiteral("QM4.0"));
    QCOMPARE(f.view.pageListed, (std::array<bool, 4>{false, false, false, false}));
    QCOMPARE(f.view.pageAvailable, (std::array<bool, 4>{true, false, false, false}));

    // A KVT1 then reports its status block.
    f.image.setUnitIdent(0, QStringLiteral("KVT1-3x230"));
    f.image.setUnitIdent(1, QStringLiteral("Internal"));
    f.image.setMainUnitText(QStringLiteral("KVT1.A1"));
    f.core.dispatch(PN_IDENTIFIED, 1);
    QCOMPARE(f.view.menuCaption[1], QStringLiteral("Internal"));
    QCOMPARE(f.view.pageListed, (std::array<bool, 4>{true, false, false, false}));

    RawBlock info{};
    const int d = 9;     // TCP header
    info[d + 13] = 0x01; // word 6: DI1 on
    info[d + 16] = 0x00;
    info[d + 17] = 0x01;
    info[d + 18] = 0x00;
    info[d + 19] = 0x02; // DI1 = 65538
    info[d + 23] = 0x07; // DI2 = 7
    f.image.setInfoBlock(info.data(), 70);
    f.core.dispatch(PN_UNIT_INFO, 0x01);
    QCOMPARE(f.core.currentSample().DI1, 65538);
    QCOMPARE(f.core.currentSample().DI2, 7);
    QVERIFY(f.view.moduleText[0].startsWith(QStringLiteral("Main unit:   KVT1.A1\n\n")));
    QVERIFY(
        f.view.moduleText[0].contains(QStringLiteral("DI 1 state:  ON         Pulses DI 1:      65538\n")));
    QCOMPARE(f.view.relayCaption[0], QStringLiteral("DO&1 ON !"));

    // On an RTU link the same words sit six bytes earlier.
    f.settings.RtuMode = true;
    RawBlock rtu{};
    std::copy(info.begin() + 6, info.end(), rtu.begin());
    f.image.setInfoBlock(rtu.data(), 70);
    f.core.dispatch(PN_UNIT_INFO, 0x00);
    QCOMPARE(f.core.currentSample().DI1, 65538);
    QCOMPARE(f.view.relayCaption[0], QStringLiteral("do&1 off !"));
}

QTEST_GUILESS_MAIN(TestMainDisplay)
#include "tst_maindisplay.moc"
