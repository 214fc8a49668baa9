// The history core beyond reading: energy per day from the counters, the CSV export and its
// round trip, the extremes per pixel column, and the forms without a window.

#include "dayfilerig.h"
#include "daygen.h"

#include "history/csvexport.h"
#include "history/dailyenergy.h"
#include "history/dayfile.h"
#include "history/historycli.h"
#include "history/historyloader.h"
#include "history/historyset.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <limits>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::test;

namespace {

// What was written to a FILE*, read back.
QByteArray contentsOf(std::FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    QByteArray out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, qsizetype(n));
    return out;
}

struct TempFile
{
    std::FILE* f = std::tmpfile();
    ~TempFile()
    {
        if (f)
            std::fclose(f);
    }
};

// Rows for the energy tests: one every ten minutes from `from`, with the counters given.
struct CounterRow
{
    QDateTime t;
    double iae, eae, ire, ere;
};

SampleColumns columnsOf(const std::vector<CounterRow>& rows)
{
    SampleColumns s;
    for (const CounterRow& r : rows) {
        s.times.push_back(wallMsOf(r.t));
        s.devices.push_back(1);
        for (int c = 0; c < ColumnCount; ++c)
            s.values[std::size_t(c)].push_back(0.0);
        s.values[std::size_t(Column::IAE)].back() = r.iae;
        s.values[std::size_t(Column::EAE)].back() = r.eae;
        s.values[std::size_t(Column::IRE)].back() = r.ire;
        s.values[std::size_t(Column::ERE)].back() = r.ere;
    }
    return s;
}

} // namespace

class TestHistoryCore : public QObject
{
    Q_OBJECT

private slots:
    void energyPerDay();
    void csvRoundTrip();
    void extremesOfEveryPixelColumn_data();
    void extremesOfEveryPixelColumn();
    void gapsAndNearest();
    void commandLine_data();
    void commandLine();
    void formsWithoutWindow();
    void generatedWeekReadBack();
};

void TestHistoryCore::energyPerDay()
{
    const QDate d1(2026, 2, 27);
    std::vector<CounterRow> rows;
    // Day 1 from 22:00: the counters rise, across midnight into day 2 until 02:00.
    for (int i = 0; i <= 24; ++i) {
        const QDateTime t = QDateTime(d1, QTime(22, 0)).addSecs(600 * i);
        rows.push_back({t, 1000.0 + 50 * i, 20.0 + i, 300.0 + 2 * i, 5.0});
    }
    // Day 3: a counter that stays flat all day, one that falls (a meter was replaced).
    for (int i = 0; i < 6; ++i)
        rows.push_back({QDateTime(d1.addDays(2), QTime(i, 0)), 5000.0, 30.0 + i, 400.0, 6.0 - i});
    // Day 4: a single sample.
    rows.push_back({QDateTime(d1.addDays(3), QTime(12, 0)), 5000.0, 40.0, 400.0, 1.0});

    const std::vector<DayEnergy> days = dailyEnergy(columnsOf(rows));
    QCOMPARE(days.size(), std::size_t(4));
    // Day 1: 22:00 to 23:50 (samples 0..11), day 2: 00:00 to 02:00 (samples 12..24).
    QCOMPARE(days[0].day, d1);
    QCOMPARE(days[0].samples, 12);
    QCOMPARE(days[0].importActive, 50.0 * 11);
    QCOMPARE(days[0].exportActive, 11.0);
    QCOMPARE(days[0].importReactive, 22.0);
    QCOMPARE(days[0].exportReactive, 0.0);
    QCOMPARE(days[1].day, d1.addDays(1));
    QCOMPARE(days[1].importActive, 50.0 * 12);
    QCOMPARE(days[2].importActive, 0.0);
    QCOMPARE(days[2].exportActive, 5.0);
    QCOMPARE(days[2].exportReactive, -5.0);
    QCOMPARE(days[3].samples, 1);
    QCOMPARE(days[3].exportActive, 0.0);

    QCOMPARE(energyText({days[0], days[2]}), QByteArray("2026-02-27\t550.00\t11.00\t22.00\t0.00\n"
                                                        "2026-03-01\t0.00\t5.00\t0.00\t-5.00\n"));

    // A counter missing on part of the day counts from its own first and last readings.
    SampleColumns s = columnsOf(rows);
    s.values[std::size_t(Column::IAE)][0] = std::numeric_limits<double>::quiet_NaN();
    QCOMPARE(dailyEnergy(s)[0].importActive, 50.0 * 10);
}

void TestHistoryCore::csvRoundTrip()
{
    DayFileRig rig{QLocale(QStringLiteral("de_DE"))};
    std::vector<SampleRecord> rows;
    const QDateTime t0(QDate(2026, 7, 31), QTime(23, 59, 58));
    for (int i = 0; i < 5; ++i)
        rows.push_back(makeSample(t0.addSecs(i), i));
    rows[2].Values[P0T] = -0.001; // written as 0,00: no sign on a zero
    const QString path = rig.save(rows, t0.addSecs(10));
    const LoadResult loaded = loadPaths({path});
    QCOMPARE(loaded.rows.size(), std::size_t(5));

    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    QVERIFY(writeCsv(loaded.rows, buf));
    const QList<QByteArray> lines = buf.data().split('\n');
    QCOMPARE(lines.size(), 7); // header, 5 rows, nothing after the last line end
    QCOMPARE(lines[0], QByteArray("time,device,V01,V02,V03,V12,V23,V31,VAN,VAL,I01,I02,I03,I0N,IAV,PFT,FRQ,"
                                  "P0T,Q0T,S0T,IAE,EAE,IRE,ERE,AEN,DI1,DI2"));
    QCOMPARE(lines[1], QByteArray("2026-07-31T23:59:58,7,1000.00,-2000.00,3000.00,-4000.00,5000.00,-6000.00,"
                                  "-28000.00,29000.00,7000.00,-8000.00,9000.00,-10000.00,-30000.00,-26000.00,"
                                  "27000.00,-14000.00,-18000.00,-22000.00,31000.00,-32000.00,33000.00,"
                                  "-34000.00,35000.00,0,0"));
    QVERIFY(lines[3].startsWith("2026-08-01T00:00:00,7,"));
    QCOMPARE(lines[3].split(',')[2 + int(Column::P0T)], QByteArray("0.00"));
    QCOMPARE(lines[5].split(',').size(), 27);

    // Read back, the export gives the same samples.
    const ParsedFile back = parseDayFile(QStringLiteral("export.csv"), buf.data());
    QVERIFY(back.issues.empty());
    QCOMPARE(back.rows.times, loaded.rows.times);
    QCOMPARE(back.rows.devices, loaded.rows.devices);
    for (int c = 0; c < ColumnCount; ++c)
        QCOMPARE(back.rows.column(c), loaded.rows.column(c));
}

void TestHistoryCore::extremesOfEveryPixelColumn_data()
{
    QTest::addColumn<int>("samples");
    QTest::addColumn<int>("width");
    QTest::newRow("month-like, narrow") << 200000 << 97;
    QTest::newRow("more pixels than samples") << 300 << 1000;
    QTest::newRow("block edges") << 32 * 32 * 3 + 5 << 64;
}

void TestHistoryCore::extremesOfEveryPixelColumn()
{
    QFETCH(int, samples);
    QFETCH(int, width);
    QRandomGenerator rng(samples + width);
    SampleColumns s;
    WallMs t = 1000000;
    for (int i = 0; i < samples; ++i) {
        t += 1000 + (rng.bounded(50) == 0 ? rng.bounded(600000) : 0); // now and then a gap
        s.times.push_back(t);
        s.devices.push_back(1);
        for (int c = 0; c < ColumnCount; ++c)
            s.values[std::size_t(c)].push_back(rng.bounded(2000.0) - 1000.0);
        // Spikes of one sample must survive any zoom.
        if (rng.bounded(1000) == 0)
            s.values[std::size_t(Column::P0T)].back() = 1e6;
        if (rng.bounded(100) == 0)
            s.values[std::size_t(Column::P0T)].back() = std::numeric_limits<double>::quiet_NaN();
    }
    const std::vector<double> p = s.column(Column::P0T);
    const std::vector<WallMs> times = s.times;
    const HistorySet set(std::move(s));

    // A few views: all, a middle part, one at the end with nothing after it.
    const WallMs first = times.front(), last = times.back();
    const std::pair<WallMs, WallMs> views[] = {
        {first, last + 1}, {first + (last - first) / 3, first + (last - first) / 2}, {last - 5000, last + 100000}};
    for (const auto& [t0, t1] : views) {
        const std::vector<PixelColumn> pcs = set.pixelColumns(int(Column::P0T), t0, t1, width);
        QCOMPARE(int(pcs.size()), width);
        std::size_t covered = 0;
        for (int x = 0; x < width; ++x) {
            const WallMs a = t0 + WallMs(std::ceil(double(t1 - t0) * x / width));
            const WallMs b = t0 + WallMs(std::ceil(double(t1 - t0) * (x + 1) / width));
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            std::size_t count = 0;
            for (std::size_t i = 0; i < times.size(); ++i)
                if (times[i] >= a && times[i] < b) {
                    ++count;
                    if (!std::isnan(p[i])) {
                        lo = std::min(lo, p[i]);
                        hi = std::max(hi, p[i]);
                    }
                }
            const PixelColumn& pc = pcs[std::size_t(x)];
            QCOMPARE(pc.any, lo <= hi);
            if (pc.any) {
                QCOMPARE(pc.lo, lo);
                QCOMPARE(pc.hi, hi);
                QCOMPARE(pc.last - pc.first + 1, count);
            }
            covered += count;
        }
        std::size_t inView = 0;
        for (WallMs tt : times)
            inView += (tt >= t0 && tt < t1) ? 1 : 0;
        QCOMPARE(covered, inView); // every sample in exactly one column
    }
}

void TestHistoryCore::gapsAndNearest()
{
    SampleColumns s;
    for (WallMs t : {0, 1000, 2000, 3000, 600000, 601000}) {
        s.times.push_back(t);
        s.devices.push_back(1);
        for (auto& v : s.values)
            v.push_back(double(t));
    }
    const HistorySet set(std::move(s));
    QVERIFY(set.joined(0));
    QVERIFY(set.joined(2));
    QVERIFY(!set.joined(3)); // ten minutes without samples
    QVERIFY(set.joined(4));
    QVERIFY(!set.joined(5)); // the last one
    QCOMPARE(set.nearest(1400), std::size_t(1));
    QCOMPARE(set.nearest(400000), std::size_t(4));
    QCOMPARE(set.nearest(-5), std::size_t(0));
    double lo = 0, hi = 0;
    QVERIFY(set.extremes(int(Column::P0T), 1000, 600001, lo, hi));
    QCOMPARE(lo, 1000.0);
    QCOMPARE(hi, 600000.0);
    QVERIFY(!set.extremes(int(Column::P0T), 4000, 500000, lo, hi));
}

void TestHistoryCore::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("error"); // start of the error text; empty: accepted
    using M = HistoryOptions::Mode;
    QTest::newRow("window") << QStringList{"b", "a"} << int(M::Window) << "";
    QTest::newRow("csv") << QStringList{"--csv", "out.csv", "a"} << int(M::Csv) << "";
    QTest::newRow("energy") << QStringList{"--energy", "a"} << int(M::Energy) << "";
    QTest::newRow("png") << QStringList{"--png", "o.png", "--columns", "v01,P0T", "--size", "800x300", "a"}
                         << int(M::Png) << "";
    QTest::newRow("two forms") << QStringList{"--csv", "o", "--energy", "a"} << int(M::Csv) << "--csv, --energy";
    QTest::newRow("no inputs") << QStringList{"--energy"} << int(M::Energy) << "no input";
    QTest::newRow("bad column") << QStringList{"--png", "o", "--columns", "P0T,XYZ", "a"} << int(M::Png)
                                << "unknown column \"XYZ\"";
    QTest::newRow("bad size") << QStringList{"--png", "o", "--size", "80x", "a"} << int(M::Png) << "--size wants";
    QTest::newRow("unknown option") << QStringList{"--bogus", "a"} << int(M::Window) << "Unknown option";
    QTest::newRow("size without png") << QStringList{"--csv", "o", "--size", "800x300", "a"} << int(M::Csv)
                                      << "--columns and --size go with --png";
}

void TestHistoryCore::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    QFETCH(QString, error);
    const HistoryOptions o = parseHistoryArguments(args);
    QVERIFY2(error.isEmpty() ? o.error.isEmpty() : o.error.startsWith(error),
             qPrintable(QStringLiteral("error \"%1\"").arg(o.error)));
    if (!error.isEmpty())
        return;
    QCOMPARE(int(o.mode), mode);
    QCOMPARE(o.inputs.last(), QStringLiteral("a"));
    if (o.mode == HistoryOptions::Mode::Png) {
        QCOMPARE(o.columns, (std::vector<int>{int(Column::V01), int(Column::P0T)}));
        QCOMPARE(o.size, QSize(800, 300));
        QCOMPARE(o.output, QStringLiteral("o.png"));
    } else {
        QCOMPARE(o.columns, defaultColumns());
    }
}

void TestHistoryCore::formsWithoutWindow()
{
    DayFileRig rig{QLocale(QStringLiteral("fi_FI"))};
    std::vector<SampleRecord> rows;
    const QDateTime t0(QDate(2026, 4, 1), QTime(23, 50));
    for (int i = 0; i < 4; ++i) {
        SampleRecord r = makeSample(t0.addSecs(300 * i), i);
        r.Values[IAE] = 1000.25 + 10 * i;
        r.Values[EAE] = r.Values[IRE] = r.Values[ERE] = 5.0;
        rows.push_back(r);
    }
    const QString good = rig.save(rows, t0.addSecs(1200));
    const QString bad = rig.tmp.path() + QStringLiteral("/2026-04-03_00-00-00.txt");
    QVERIFY(writeBytes(bad, "# Unit and modules\tKVT3\r\n"
                            "# date time\tDevice\tV01\r\n"
                            "3.4.2026 10.00.00\t7\t1,00\r\n"
                            "3.4.2026 10.00.01\t7\r\n"));

    TempFile out, err;
    HistoryOptions energy = parseHistoryArguments({QStringLiteral("--energy"), good, bad});
    QCOMPARE(runWithoutWindow(energy, out.f, err.f), 0);
    QCOMPARE(contentsOf(out.f), QByteArray("2026-04-01\t10.00\t0.00\t0.00\t0.00\n"
                                           "2026-04-02\t10.00\t0.00\t0.00\t0.00\n"
                                           "2026-04-03\t0.00\t0.00\t0.00\t0.00\n"));
    const QByteArray messages = contentsOf(err.f);
    QVERIFY2(messages.contains((bad + QStringLiteral(":4: 2 fields, 3 expected")).toUtf8()), messages.constData());
    QVERIFY2(messages.contains("1 lines could not be read"), messages.constData());

    const QString csvPath = rig.tmp.path() + QStringLiteral("/out.csv");
    TempFile out2, err2;
    QCOMPARE(runWithoutWindow(parseHistoryArguments({QStringLiteral("--csv"), csvPath, good}), out2.f, err2.f), 0);
    const QList<QByteArray> csv = readBytes(csvPath).split('\n');
    QCOMPARE(csv.size(), 6);
    QVERIFY(csv[1].startsWith("2026-04-01T23:50:00,7,"));
    QVERIFY(csv[4].startsWith("2026-04-02T00:05:00,7,"));

    // Nothing readable: exit code 1 and no output file.
    TempFile out3, err3;
    const QString none = rig.tmp.path() + QStringLiteral("/none.csv");
    QCOMPARE(runWithoutWindow(parseHistoryArguments({QStringLiteral("--csv"), none, rig.tmp.path() + "/nope"}),
                              out3.f, err3.f),
             1);
    QVERIFY(!QFile::exists(none));
    QVERIFY(contentsOf(err3.f).contains("no such file or folder"));
}

QTEST_GUILESS_MAIN(TestHistoryCore)
// The day files kvtx-daygen writes (used for the README's screenshot and the benchmark) are
// what the logger writes: they load without a complaint in a decimal-comma locale, with a gap,
// and each day's energy from the counters is the power added up over the day.
void TestHistoryCore::generatedWeekReadBack()
{
    QTemporaryDir tmp;
    daygen::Workshop workshop;
    const QDate monday(2026, 12, 7);
    std::vector<double> powerWh;
    for (int d = 0; d < 7; ++d) {
        std::vector<SampleRecord> rows = workshop.day(monday.addDays(d), 60);
        if (d == 2) // an afternoon not recorded
            rows.erase(rows.begin() + 13 * 60, rows.begin() + 15 * 60);
        double wh = 0;
        for (std::size_t i = 1; i < rows.size(); ++i)
            wh += rows[i].Values[P0T] * 60 / 3600.0;
        powerWh.push_back(wh);
        QString error;
        QVERIFY2(!daygen::writeDayFile(tmp.path(), rows, QLocale(QStringLiteral("fi_FI")), &error).isEmpty(),
                 qPrintable(error));
    }
    const LoadResult loaded = loadPaths({tmp.path()});
    QVERIFY(loaded.issues.empty());
    QCOMPARE(loaded.unreadableRows, 0);
    QCOMPARE(loaded.rows.size(), std::size_t(7 * 1440 - 120));
    const std::vector<DayEnergy> days = dailyEnergy(loaded.rows);
    QCOMPARE(days.size(), std::size_t(7));
    for (int d = 0; d < 7; ++d) {
        QCOMPARE(days[std::size_t(d)].day, monday.addDays(d));
        // The gap: the counters still count what the hours without samples used.
        if (d != 2)
            QVERIFY2(std::fabs(days[std::size_t(d)].importActive - powerWh[std::size_t(d)]) < 0.02,
                     qPrintable(QStringLiteral("%1: %2 against %3")
                                    .arg(d)
                                    .arg(days[std::size_t(d)].importActive)
                                    .arg(powerWh[std::size_t(d)])));
    }
    // A working day uses more than Saturday, Saturday more than Sunday.
    QVERIFY(days[0].importActive > days[5].importActive);
    QVERIFY(days[5].importActive > days[6].importActive);
}

#include "tst_historycore.moc"
