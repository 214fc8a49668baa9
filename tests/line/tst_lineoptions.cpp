// The options of a line of meters and the names a meter gets.
#include "line/lineoptions.h"
#include "shell/settings.h"

#include <QtTest>

using namespace kvtx;

class TestLineOptions : public QObject
{
    Q_OBJECT
private slots:
    void readsTheOptions_data();
    void readsTheOptions();
    void readsTheScanList_data();
    void readsTheScanList();
    void namesMetersByOneRule_data();
    void namesMetersByOneRule();
};

void TestLineOptions::readsTheOptions_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<bool>("given");      // a line is asked for
    QTest::addColumn<QString>("units");   // expected units, comma-joined
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<QString>("error");   // a part of the expected error; empty: none

    const QStringList rtu{QStringLiteral("/r")};
    const auto p = [](QStringList base, const QStringList& more) { return base << more; };
    // Without /meters: one meter, as always.
    QTest::newRow("absent") << QStringList{} << false << "" << 0 << "";
    QTest::newRow("gap without meters") << QStringList{"/linegap", "5"} << false << "" << 0 << "/linegap";
    // Good lists.
    QTest::newRow("rtu range and single") << p(rtu, {"/meters", "1-4,7"}) << true << "1,2,3,4,7" << 5 << "";
    QTest::newRow("long form") << p(rtu, {"//meters=3,1"}) << true << "3,1" << 5 << "";
    QTest::newRow("blanks") << p(rtu, {"/meters", " 2 - 3 , 9 "}) << true << "2,3,9" << 5 << "";
    QTest::newRow("rtu 247") << p(rtu, {"/meters", "247"}) << true << "247" << 5 << "";
    QTest::newRow("tcp unit ids") << QStringList{"/meters", "1,2,3"} << true << "1,2,3" << 0 << "";
    QTest::newRow("tcp 1 and 255") << QStringList{"/meters", "1,255"} << true << "1,255" << 0 << "";
    QTest::newRow("gap given") << p(rtu, {"/meters", "1,2", "/linegap", "20"}) << true << "1,2" << 20 << "";
    QTest::newRow("gap 0") << p(rtu, {"/meters", "1", "/linegap", "0"}) << true << "1" << 0 << "";
    // Wrong lists: refused, naming the option.
    QTest::newRow("rtu 0") << p(rtu, {"/meters", "0-3"}) << false << "" << 0 << "/meters: 0 is the broadcast address";
    QTest::newRow("tcp 0") << QStringList{"/meters", "0,2"} << false << "" << 0 << "/meters: 0 is the broadcast address";
    QTest::newRow("rtu 248") << p(rtu, {"/meters", "248"}) << false << "" << 0 << "outside 1..247";
    QTest::newRow("tcp 256") << QStringList{"/meters", "256"} << false << "" << 0 << "outside 1..255";
    QTest::newRow("duplicate") << p(rtu, {"/meters", "1-3,2"}) << false << "" << 0 << "2 is given twice";
    QTest::newRow("text") << p(rtu, {"/meters", "1,a"}) << false << "" << 0 << "\"a\" is not an address";
    QTest::newRow("empty item") << p(rtu, {"/meters", "1,,2"}) << false << "" << 0 << "/meters";
    QTest::newRow("no value") << p(rtu, {"/meters"}) << false << "" << 0 << "/meters: no meters given";
    QTest::newRow("empty value") << p(rtu, {"//meters="}) << false << "" << 0 << "/meters: no meters given";
    QTest::newRow("backwards") << p(rtu, {"/meters", "5-2"}) << false << "" << 0 << "runs backwards";
    QTest::newRow("huge") << p(rtu, {"/meters", "99999"}) << false << "" << 0 << "/meters";
    QTest::newRow("negative") << p(rtu, {"/meters", "-1"}) << false << "" << 0 << "/meters";
    QTest::newRow("gap text") << p(rtu, {"/meters", "1", "/linegap", "x"}) << false << "" << 0 << "/linegap";
    QTest::newRow("gap too long") << p(rtu, {"/meters", "1", "/linegap", "1001"}) << false << "" << 0 << "/linegap";
    QTest::newRow("gap negative") << p(rtu, {"/meters", "1", "//linegap=-5"}) << false << "" << 0 << "/linegap";
}

void TestLineOptions::readsTheOptions()
{
    QFETCH(QStringList, params);
    QFETCH(bool, given);
    QFETCH(QString, units);
    QFETCH(int, gapMs);
    QFETCH(QString, error);

    Settings settings;
    settings.RtuMode = params.contains(QStringLiteral("/r"));
    const LineOptionsResult r = ReadLineOptions(params, settings);
    QCOMPARE(r.options.has_value(), given);
    if (error.isEmpty())
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    else
        QVERIFY2(r.error.contains(error), qPrintable(r.error));
    if (!given)
        return;
    QStringList got;
    for (const quint8 u : r.options->units)
        got << QString::number(u);
    QCOMPARE(got.join(QLatin1Char(',')), units);
    QCOMPARE(r.options->gapMs, gapMs);
}

void TestLineOptions::readsTheScanList_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<bool>("wanted");
    QTest::addColumn<QString>("units"); // expected units as a list text ("1-247"), in the order given
    QTest::addColumn<QString>("error"); // the expected error; empty: none

    QTest::newRow("absent") << QStringList{"/r", "/meters", "1"} << false << "" << "";
    QTest::newRow("RTU, every address") << QStringList{"/r", "/scan"} << true << "1-247" << "";
    QTest::newRow("TCP, every unit id") << QStringList{"/scan", "/a", "127.0.0.1"} << true << "1-247" << "";
    QTest::newRow("empty value") << QStringList{"//scan="} << true << "1-247" << "";
    QTest::newRow("a list, in its order") << QStringList{"/r", "/scan", "9,1-3"} << true << "9,1,2,3" << "";
    QTest::newRow("TCP, up to 255") << QStringList{"//scan=250-255"} << true << "250,251,252,253,254,255" << "";
    QTest::newRow("RTU, 248") << QStringList{"/r", "/scan", "247-248"} << true << ""
                              << "Option /scan: 248 is outside 1..247 (RTU device addresses).";
    QTest::newRow("with /meters") << QStringList{"/scan", "/meters", "1-2"} << true << ""
                                  << "Option /scan: not together with /meters (scan first, then log the meters found).";
}

void TestLineOptions::readsTheScanList()
{
    QFETCH(QStringList, params);
    QFETCH(bool, wanted);
    QFETCH(QString, units);
    QFETCH(QString, error);

    Settings settings;
    settings.RtuMode = params.contains(QStringLiteral("/r"));
    const ScanOptionsResult r = ReadScanOptions(params, settings);
    QCOMPARE(r.wanted, wanted);
    QCOMPARE(r.error, error);
    QStringList got;
    for (const quint8 u : r.units)
        got << QString::number(u);
    if (units == QLatin1String("1-247")) {
        QCOMPARE(r.units.size(), 247);
        QCOMPARE(r.units.first(), quint8(1));
        QCOMPARE(r.units.last(), quint8(247));
        QVERIFY(std::is_sorted(r.units.cbegin(), r.units.cend()));
    } else {
        QCOMPARE(got.join(QLatin1Char(',')), units);
    }
}

void TestLineOptions::namesMetersByOneRule_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("tcpPort");
    QTest::addColumn<int>("unit");
    QTest::addColumn<QString>("id");

    QTest::newRow("usb adapter") << true << "ttyUSB0" << "" << "" << 5 << "ttyUSB0-DEV_5";
    QTest::newRow("second adapter, same address") << true << "ttyUSB1" << "" << "" << 5 << "ttyUSB1-DEV_5";
    QTest::newRow("path") << true << "/dev/serial/by-id/usb-FTDI_x.y-port0" << "" << "" << 1
                          << "usb-FTDI_x_y-port0-DEV_1";
    QTest::newRow("gateway on 502") << false << "" << "10.0.0.5" << "502" << 3 << "10_0_0_5-DEV_3";
    QTest::newRow("gateway on another port") << false << "" << "10.0.0.5" << "1502" << 3 << "10_0_0_5_1502-DEV_3";
    QTest::newRow("hostile host") << false << "" << "../../etc" << "502" << 1 << "______etc-DEV_1";
}

void TestLineOptions::namesMetersByOneRule()
{
    QFETCH(bool, rtu);
    QFETCH(QString, port);
    QFETCH(QString, host);
    QFETCH(QString, tcpPort);
    QFETCH(int, unit);
    QFETCH(QString, id);

    Settings settings;
    settings.RtuMode = rtu;
    settings.SerialPort = port;
    settings.IpAddress = host;
    settings.TcpPort = tcpPort;
    QCOMPARE(MeterId(LineName(settings), quint8(unit)), id);
    QCOMPARE(MeterShortName(quint8(unit)), QStringLiteral("DEV_%1").arg(unit));
}

QTEST_GUILESS_MAIN(TestLineOptions)
#include "tst_lineoptions.moc"
