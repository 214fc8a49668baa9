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

#include <algorithm>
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
    void energyAddsUp_data();
    void energyAddsUp();
    void twoMetersAndAReset();
    void csvRoundTrip();
    void extremesOfEveryPixelColumn_data();
    void extremesOfEveryPixelColumn();
    void gapsAndNearest();
    void commandLine_data();
    void commandLine();
    void formsWithoutWindow();
    void noDayFilesYet_data();
    void noDayFilesYet();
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

    const EnergyReport r = dailyEnergy(columnsOf(rows));
    QCOMPARE(r.dayCount(), 4);
    QCOMPARE(r.meters.size(), std::size_t(1));
    const DayEnergy& day1 = r.at(0, 0);
    const DayEnergy& day2 = r.at(1, 0);
    const DayEnergy& day3 = r.at(2, 0);
    const DayEnergy& day4 = r.at(3, 0);
    // Day 1: 22:00 to 23:50 and the step to 00:00, whose reading is the counter at midnight.
    QCOMPARE(day1.day, d1);
    QCOMPARE(day1.samples, 12);
    QCOMPARE(day1.importActive(), 50.0 * 12);
    QCOMPARE(day1.exportActive(), 12.0);
    QCOMPARE(day1.importReactive(), 24.0);
    QCOMPARE(day1.exportReactive(), 0.0);
    QVERIFY(day1.partial); // begins at 22:00
    QCOMPARE(day2.importActive(), 50.0 * 12);
    // From 02:00 on day 2 to midnight of day 3 nothing was recorded: not assigned.
    QVERIFY(day2.partial);
    QVERIFY(day3.partial);
    QCOMPARE(day3.importActive(), 0.0); // flat
    QCOMPARE(day3.exportActive(), 5.0);
    QCOMPARE(day3.exportReactive(), 0.0); // only falls: no energy, a reset
    QVERIFY(day3.reset);
    QCOMPARE(day4.samples, 1);
    QVERIFY(day4.partial);
    QCOMPARE(day4.importActive(), 0.0);
    QCOMPARE(r.unassigned.size(), std::size_t(2));
    QCOMPARE(r.unassigned[0].hundredths[0], 280000); // 2200 Wh on day 2 to 5000 Wh on day 3
    QCOMPARE(r.unassigned[0].known[1], false);        // EAE fell over the gap: a new run
    QCOMPARE(r.unassigned[0].hundredths[3], 100);     // ERE 5 to 6
    QCOMPARE(r.unassigned[1].hundredths[1], 500);     // EAE 35 to 40 between day 3 and day 4

    QCOMPARE(energyText(r).split('\n')[0], QByteArray("2026-02-27\t600.00\t12.00\t24.00\t0.00\tmeter 1 #0\tpartial"));
    QCOMPARE(energyText(r).split('\n')[2],
             QByteArray("2026-02-28T02:00:00/2026-03-01T00:00:00\t2800.00\t\t52.00\t1.00\tmeter 1 #0\t"
                        "not assigned to a day"));

    // A counter missing on part of the day counts from its own readings.
    SampleColumns s = columnsOf(rows);
    s.values[std::size_t(Column::IAE)][0] = std::numeric_limits<double>::quiet_NaN();
    QCOMPARE(dailyEnergy(s).at(0, 0).importActive(), 50.0 * 11);
}

// Segments of readings for the sum test: `count` rows `period` seconds apart from `from`, the
// counters rising by their steps (written with two decimals as in the files).
struct Segment
{
    quint16 meter;
    QDateTime from;
    int period;
    int count;
    double iae, iaeStep; // IAE from iae by iaeStep
    bool ereMissing = false;
};
using Segments = std::vector<Segment>;
Q_DECLARE_METATYPE(Segments)

void TestHistoryCore::energyAddsUp_data()
{
    QTest::addColumn<Segments>("segments");
    // Days of the report (index:meter) with their notes, and the number of amounts not assigned.
    QTest::addColumn<QString>("notes");
    QTest::addColumn<int>("unassigned");

    const QDate fri(2026, 3, 6);
    const QDateTime friMorning(fri, QTime(7, 0));
    // 10 s rows all day and night: nothing partial between the first and the last day.
    QTest::newRow("continuous over two midnights")
        << Segments{{0, QDateTime(fri, QTime(0, 0)), 10, 3 * 8640 - 100, 1.0e6, 0.37}} << QString("2:0:partial") << 0;
    // /s 60, readings at 23:58:30 and 00:01:00: 150 s, under three periods: split at midnight.
    QTest::newRow("midnight inside a short gap")
        << Segments{{0, QDateTime(fri, QTime(0, 0, 30)), 60, 1439, 5000.0, 1.25},
                    {0, QDateTime(fri.addDays(1), QTime(0, 1)), 60, 1439, 5000.0 + 1439 * 1.25 + 2.5, 1.25}}
        << QString() << 0;
    QTest::newRow("a night off")
        << Segments{{0, friMorning, 10, 3600, 100.0, 0.5}, {0, friMorning.addDays(1), 10, 3600, 2500.0, 0.5}}
        << QString("0:0:partial 1:0:partial") << 1;
    QTest::newRow("a weekend off")
        << Segments{{0, friMorning, 10, 3600, 100.0, 0.5}, {0, friMorning.addDays(3), 10, 3600, 9000.0, 0.5}}
        << QString("0:0:partial 1:0:no data 2:0:no data 3:0:partial") << 1;
    // /s 600: three periods would be 30 minutes, at most 15 count as short.
    QTest::newRow("twenty minutes at /s 600 over midnight")
        << Segments{{0, QDateTime(fri, QTime(0, 0)), 600, 144, 10.0, 3.0},
                    {0, QDateTime(fri.addDays(1), QTime(0, 10)), 600, 100, 500.0, 3.0}}
        << QString("0:0:partial 1:0:partial") << 1;
    QTest::newRow("a reset within a day")
        << Segments{{0, QDateTime(fri, QTime(0, 0)), 10, 4000, 77777.77, 0.11},
                    {0, QDateTime(fri, QTime(12, 0)), 10, 4000, 0.0, 0.11}}
        << QString("0:0:partial,reset") << 0;
    QTest::newRow("a reset over a night off")
        << Segments{{0, friMorning, 10, 3600, 5000.0, 0.5}, {0, friMorning.addDays(1), 10, 3600, 10.0, 0.5}}
        << QString("0:0:partial 1:0:partial,reset") << 1; // EAE stayed at 0 over the night
    QTest::newRow("missing readings")
        << Segments{{0, QDateTime(fri, QTime(0, 0)), 10, 2 * 8640 - 100, 300.0, 0.03, true}} << QString("1:0:partial")
        << 0;
    QTest::newRow("two meters, one a night off")
        << Segments{{0, QDateTime(fri, QTime(0, 0)), 10, 2 * 8640, 1.0e4, 0.2},
                    {1, friMorning, 10, 3600, 42.0, 0.9},
                    {1, friMorning.addDays(1), 10, 3600, 9999.0, 0.9}}
        << QString("0:1:partial 1:1:partial") << 1;
}

// For each meter and counter, the day amounts plus the amounts not assigned to a day equal the
// rises between the readings, exactly; the days' notes are as the rules say.
void TestHistoryCore::energyAddsUp()
{
    QFETCH(Segments, segments);
    QFETCH(QString, notes);
    QFETCH(int, unassigned);

    SampleColumns s;
    std::vector<std::array<qint64, 4>> rises(2, std::array<qint64, 4>{});
    std::vector<std::array<qint64, 4>> last(2, std::array<qint64, 4>{-1, -1, -1, -1});
    int ereSteps[2] = {0, 0}; // ERE rises slowly over all segments of a meter
    for (const Segment& g : segments) {
        for (int i = 0; i < g.count; ++i) {
            s.times.push_back(wallMsOf(g.from.addSecs(qint64(g.period) * i)));
            s.devices.push_back(7);
            s.meters.push_back(g.meter);
            s.periodMs.push_back(g.period * 1000);
            for (auto& v : s.values)
                v.push_back(1.0);
            const std::array<double, 4> counters = {
                std::round((g.iae + g.iaeStep * i) * 100) / 100, 0.0, std::round((g.iae / 3 + 0.07 * i) * 100) / 100,
                g.ereMissing && i % 7 == 3 ? std::numeric_limits<double>::quiet_NaN()
                                            : 12.34 + 0.01 * (ereSteps[g.meter]++ / 100)};
            for (std::size_t k = 0; k < 4; ++k) {
                s.values[std::size_t(EnergyCounters[k])].back() = counters[k];
                if (std::isnan(counters[k]))
                    continue;
                const auto h = qint64(std::llround(counters[k] * 100));
                if (last[g.meter][k] >= 0 && h > last[g.meter][k])
                    rises[g.meter][k] += h - last[g.meter][k];
                last[g.meter][k] = h;
            }
        }
    }
    const EnergyReport r = dailyEnergy(s, {{QStringLiteral("KVT3/a"), 7}, {QStringLiteral("KVT3/b"), 7}});
    for (int m = 0; m < 2; ++m)
        for (std::size_t k = 0; k < 4; ++k) {
            qint64 sum = 0;
            for (int d = 0; d < r.dayCount(); ++d)
                sum += r.at(d, m).hundredths[k];
            for (const UnassignedEnergy& u : r.unassigned)
                if (u.meter == m)
                    sum += u.hundredths[k];
            QCOMPARE(sum, rises[std::size_t(m)][k]);
            QCOMPARE(r.rises[std::size_t(m)][k], rises[std::size_t(m)][k]);
        }
    QStringList got;
    for (int d = 0; d < r.dayCount(); ++d)
        for (int m = 0; m < 2; ++m) {
            const DayEnergy& e = r.at(d, m);
            QStringList n;
            if (e.samples == 0 && !(m == 1 && std::none_of(segments.begin(), segments.end(),
                                                              [](const Segment& g) { return g.meter == 1; })))
                n << QStringLiteral("no data");
            if (e.partial)
                n << QStringLiteral("partial");
            if (e.reset)
                n << QStringLiteral("reset");
            if (!n.isEmpty())
                got << QStringLiteral("%1:%2:%3").arg(d).arg(m).arg(n.join(QLatin1Char(',')));
        }
    QCOMPARE(got.join(QLatin1Char(' ')), notes);
    QCOMPARE(int(r.unassigned.size()), unassigned);

    // The midnight inside a short gap: 23:58:30 to 00:01:00 rose 3.75 Wh, 90 of the 150 s before
    // midnight, so 2.25 Wh go to the first day.
    if (QByteArrayView(QTest::currentDataTag()) == "midnight inside a short gap") {
        const qint64 stepsOfDay1 = qint64(std::llround((5000.0 + 1438 * 1.25) * 100)) - 500000;
        QCOMPARE(r.at(0, 0).hundredths[0], stepsOfDay1 + 225);
        QCOMPARE(r.at(1, 0).hundredths[0], 150 + 1438 * 125);
    }
    // Days nobody recorded have a slot, with missing values, not zeros.
    if (QByteArrayView(QTest::currentDataTag()) == "a weekend off") {
        QCOMPARE(r.at(1, 0).known[0], false);
        QVERIFY(std::isnan(r.at(2, 0).importActive()));
    }
}

// A folder of two meters (two link folders of one family), one of them swapped during a day:
// one series per meter, the energy of each meter from its own counters, the reset marked, and
// the meter named in the energy lines and in every CSV row.
void TestHistoryCore::twoMetersAndAReset()
{
    QTemporaryDir tmp;
    const QString folderA = tmp.path() + QStringLiteral("/KVT3/10.0.0.1");
    const QString folderB = tmp.path() + QStringLiteral("/KVT3/10.0.0.2");
    QVERIFY(QDir().mkpath(folderA) && QDir().mkpath(folderB));
    daygen::Workshop a, b(4.0e5, 1.0e5);
    const QDate first(2026, 11, 2);
    for (int d = 0; d < 3; ++d) {
        const std::vector<SampleRecord> rowsA = a.day(first.addDays(d), 60);
        std::vector<SampleRecord> rowsB = b.day(first.addDays(d), 60);
        if (d >= 1) // the meter was swapped at 11:40 on the second day: its counter starts again
            for (std::size_t i = d == 1 ? 700 : 0; i < rowsB.size(); ++i)
                rowsB[i].Values[IAE] -= 3.9e5;
        QVERIFY(!daygen::writeDayFile(folderA, rowsA, QLocale::c()).isEmpty());
        QVERIFY(!daygen::writeDayFile(folderB, rowsB, QLocale::c()).isEmpty());
    }
    const LoadResult loaded = loadPaths({tmp.path()});
    QVERIFY(loaded.issues.empty());
    QCOMPARE(loaded.meters.size(), std::size_t(2));
    QCOMPARE(meterLabel(loaded.meters[0]), QStringLiteral("KVT3/10.0.0.1 #7"));
    QCOMPARE(meterLabel(loaded.meters[1]), QStringLiteral("KVT3/10.0.0.2 #7"));

    const HistorySet set(SampleColumns(loaded.rows), loaded.meters);
    QCOMPARE(set.meterCount(), 2);
    for (int m = 0; m < 2; ++m) {
        QCOMPARE(set.meterEnd(m) - set.meterBegin(m), std::size_t(3 * 1440));
        QVERIFY(std::is_sorted(set.rows().times.begin() + std::ptrdiff_t(set.meterBegin(m)),
                               set.rows().times.begin() + std::ptrdiff_t(set.meterEnd(m))));
        QVERIFY(!set.joined(set.meterEnd(m) - 1)); // no line from one meter to the other
    }

    // Each day of a meter: its counter at the next midnight minus at this one (the rows at
    // 00:00:00 are the readings at midnight).
    const EnergyReport r = dailyEnergy(loaded.rows, loaded.meters);
    QCOMPARE(r.dayCount(), 3);
    const std::vector<double>& iae = loaded.rows.column(Column::IAE);
    auto h = [&](std::size_t i) { return qint64(std::llround(iae[i] * 100)); };
    const std::size_t a0 = set.meterBegin(0);
    for (int d = 0; d < 3; ++d) {
        const std::size_t next = d < 2 ? a0 + std::size_t(d + 1) * 1440 : a0 + 3 * 1440 - 1;
        QCOMPARE(r.at(d, 0).hundredths[0], h(next) - h(a0 + std::size_t(d) * 1440));
        QVERIFY(!r.at(d, 0).partial && !r.at(d, 0).reset);
    }
    const std::size_t b0 = set.meterBegin(1);
    QVERIFY(r.at(1, 1).reset);
    QVERIFY(!r.at(0, 1).reset && !r.at(2, 1).reset);
    // The swap day: the rises before and after the swap, nothing for the fall.
    const qint64 swapDay = (h(b0 + 1440 + 699) - h(b0 + 1440)) + (h(b0 + 2880) - h(b0 + 1440 + 700));
    QCOMPARE(r.at(1, 1).hundredths[0], swapDay);
    QVERIFY(r.at(1, 1).hundredths[0] > 0 && r.at(1, 1).hundredths[0] < 100000000);
    QVERIFY(r.unassigned.empty());

    TempFile out, err;
    QCOMPARE(runWithoutWindow(parseHistoryArguments({QStringLiteral("--energy"), tmp.path()}), out.f, err.f), 0);
    const QList<QByteArray> lines = contentsOf(out.f).split('\n');
    QCOMPARE(lines.size(), 7);
    QVERIFY(lines[0].startsWith("2026-11-02\t") && lines[0].endsWith("\tKVT3/10.0.0.1 #7\t"));
    QVERIFY(lines[3].startsWith("2026-11-03\t") && lines[3].endsWith("\tKVT3/10.0.0.2 #7\treset"));

    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    QVERIFY(writeCsv(loaded.rows, loaded.meters, buf));
    QVERIFY(buf.data().contains("\n2026-11-02T00:00:00,KVT3/10.0.0.2,7,"));
    const ParsedFile back = parseDayFile(QStringLiteral("export.csv"), buf.data());
    QCOMPARE(back.meters.size(), std::size_t(2));
    QCOMPARE(back.meters[1].folder, QStringLiteral("KVT3/10.0.0.2"));
    QCOMPARE(back.rows.meters, loaded.rows.meters);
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
    QVERIFY(writeCsv(loaded.rows, loaded.meters, buf));
    const QList<QByteArray> lines = buf.data().split('\n');
    QCOMPARE(lines.size(), 7); // header, 5 rows, nothing after the last line end
    QCOMPARE(lines[0], QByteArray("time,meter,device,V01,V02,V03,V12,V23,V31,VAN,VAL,I01,I02,I03,I0N,IAV,PFT,FRQ,"
                                  "P0T,Q0T,S0T,IAE,EAE,IRE,ERE,AEN,DI1,DI2"));
    QCOMPARE(lines[1], QByteArray("2026-07-31T23:59:58,KVT3/192.168.7.1,7,1000.00,-2000.00,3000.00,-4000.00,5000.00,-6000.00,"
                                  "-28000.00,29000.00,7000.00,-8000.00,9000.00,-10000.00,-30000.00,-26000.00,"
                                  "27000.00,-14000.00,-18000.00,-22000.00,31000.00,-32000.00,33000.00,"
                                  "-34000.00,35000.00,0,0"));
    QVERIFY(lines[3].startsWith("2026-08-01T00:00:00,KVT3/192.168.7.1,7,"));
    QCOMPARE(lines[3].split(',')[3 + int(Column::P0T)], QByteArray("0.00"));
    QCOMPARE(lines[5].split(',').size(), 28);

    // Read back, the export gives the same samples.
    const ParsedFile back = parseDayFile(QStringLiteral("export.csv"), buf.data());
    QVERIFY(back.issues.empty());
    QCOMPARE(back.rows.times, loaded.rows.times);
    QCOMPARE(back.rows.devices, loaded.rows.devices);
    QCOMPARE(back.meters, loaded.meters);
    for (int c = 0; c < ColumnCount; ++c)
        QCOMPARE(back.rows.column(c), loaded.rows.column(c));

    // A value the meter did not give is an empty cell, and reads back as missing.
    SampleColumns gaps = loaded.rows;
    gaps.values[std::size_t(Column::P0T)][0] = std::numeric_limits<double>::quiet_NaN();
    gaps.values[std::size_t(Column::S0T)][0] = std::numeric_limits<double>::infinity();
    QBuffer buf2;
    buf2.open(QIODevice::WriteOnly);
    QVERIFY(writeCsv(gaps, loaded.meters, buf2));
    const QList<QByteArray> cells = buf2.data().split('\n')[1].split(',');
    QCOMPARE(cells[3 + int(Column::P0T)], QByteArray());
    QCOMPARE(cells[3 + int(Column::S0T)], QByteArray());
    const ParsedFile back2 = parseDayFile(QStringLiteral("export.csv"), buf2.data());
    QVERIFY2(back2.issues.empty(), back2.issues.empty() ? "" : qPrintable(back2.issues[0].toString()));
    QVERIFY(std::isnan(back2.rows.column(Column::P0T)[0]));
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

    // The threshold is each file's: 300 rows at /s 1, then 100 at /s 60 from another file, an
    // hour later. The minute steps are joined; the hour between the files is not.
    SampleColumns mixed;
    auto add = [&mixed](WallMs t, qint32 period) {
        mixed.times.push_back(t);
        mixed.devices.push_back(1);
        mixed.meters.push_back(0);
        mixed.periodMs.push_back(period);
        for (auto& v : mixed.values)
            v.push_back(1.0);
    };
    for (int i = 0; i < 300; ++i)
        add(WallMs(i) * 1000, 1000);
    for (int i = 0; i < 100; ++i)
        add(3600000 + WallMs(i) * 60000, 60000);
    const HistorySet both(std::move(mixed));
    for (std::size_t i = 0; i + 1 < both.size(); ++i)
        QCOMPARE(both.joined(i), i != 299);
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
    QTest::newRow("date order") << QStringList{"--energy", "--date-order", "MDY", "a"} << int(M::Energy) << "";
    QTest::newRow("bad date order") << QStringList{"--date-order", "dm", "a"} << int(M::Window)
                                    << "--date-order wants dmy, mdy or ymd, not \"dm\"";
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
    QCOMPARE(o.dateOrder.has_value(), args.contains(QStringLiteral("--date-order")));
    if (o.dateOrder)
        QCOMPARE(*o.dateOrder, DateOrder::MDY);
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
    // The two files lie in different folders: two meters. The step over midnight (five
    // minutes, the files' period) ends at 00:00:00, so it is the first day's.
    const QByteArray a = meterLabel({meterFolderOf(good), 7}).toUtf8();
    const QByteArray b = meterLabel({meterFolderOf(bad), 7}).toUtf8();
    QCOMPARE(contentsOf(out.f), QByteArray("2026-04-01\t20.00\t0.00\t0.00\t0.00\t" + a + "\tpartial\n"
                                           "2026-04-01\t\t\t\t\t" + b + "\tno data\n"
                                           "2026-04-02\t10.00\t0.00\t0.00\t0.00\t" + a + "\tpartial\n"
                                           "2026-04-02\t\t\t\t\t" + b + "\tno data\n"
                                           "2026-04-03\t\t\t\t\t" + a + "\tno data\n"
                                           "2026-04-03\t\t\t\t\t" + b + "\tpartial\n"));
    const QByteArray messages = contentsOf(err.f);
    QVERIFY2(messages.contains((bad + QStringLiteral(":4: 2 fields, 3 expected")).toUtf8()), messages.constData());
    QVERIFY2(messages.contains("1 lines could not be read"), messages.constData());

    const QString csvPath = rig.tmp.path() + QStringLiteral("/out.csv");
    TempFile out2, err2;
    QCOMPARE(runWithoutWindow(parseHistoryArguments({QStringLiteral("--csv"), csvPath, good}), out2.f, err2.f), 0);
    const QList<QByteArray> csv = readBytes(csvPath).split('\n');
    QCOMPARE(csv.size(), 6);
    QVERIFY(csv[1].startsWith("2026-04-01T23:50:00,KVT3/192.168.7.1,7,"));
    QVERIFY(csv[4].startsWith("2026-04-02T00:05:00,KVT3/192.168.7.1,7,"));

    // Nothing readable: exit code 1 and no output file.
    TempFile out3, err3;
    const QString none = rig.tmp.path() + QStringLiteral("/none.csv");
    QCOMPARE(runWithoutWindow(parseHistoryArguments({QStringLiteral("--csv"), none, rig.tmp.path() + "/nope"}),
                              out3.f, err3.f),
             1);
    QVERIFY(!QFile::exists(none));
    QVERIFY(contentsOf(err3.f).contains("no such file or folder"));
}

// Folders without day files (empty, or the logger's folders before its first save) are named
// in one message and end the run as other wrong inputs do; a day file without a sample is
// another matter and says so.
void TestHistoryCore::noDayFilesYet_data()
{
    QTest::addColumn<QStringList>("form");   // OUT: a file in the temporary folder
    QTest::addColumn<QStringList>("files");  // made in the temporary folder; "x/" a folder
    QTest::addColumn<QStringList>("inputs"); // in the temporary folder
    QTest::addColumn<QString>("message");    // the last line on standard error; {tmp}: the folder
    QTest::newRow("empty folder, --energy")
        << QStringList{"--energy"} << QStringList{"a/"} << QStringList{"a"} << "No day files yet in {tmp}/a";
    QTest::newRow("folders before the first save, --csv")
        << QStringList{"--csv", "OUT"} << QStringList{"a/KVT3/192.168.7.1/", "a/kvtx.log"} << QStringList{"a"}
        << "No day files yet in {tmp}/a";
    QTest::newRow("two empty folders, --png")
        << QStringList{"--png", "OUT"} << QStringList{"a/", "b/"} << QStringList{"a", "b"}
        << "No day files yet in {tmp}/a, {tmp}/b";
    QTest::newRow("a day file without samples")
        << QStringList{"--energy"} << QStringList{"a/2026-05-06_08-00-00.txt"} << QStringList{"a"}
        << "no samples read from 1 file(s)";
}

void TestHistoryCore::noDayFilesYet()
{
    QFETCH(QStringList, form);
    QFETCH(QStringList, files);
    QFETCH(QStringList, inputs);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    for (const QString& f : files) {
        const QString path = tmp.path() + QLatin1Char('/') + f;
        if (f.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(path));
            continue;
        }
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(writeBytes(path, f.endsWith(QLatin1String(".txt")) ? "# Unit and modules\tKVT3\r\n"
                                                                     "# date time\tDevice\tV01\r\n"
                                                                   : "started\n"));
    }
    const QString output = tmp.path() + QStringLiteral("/out");
    QStringList arguments = form;
    arguments.replaceInStrings(QStringLiteral("OUT"), output);
    for (const QString& i : inputs)
        arguments << tmp.path() + QLatin1Char('/') + i;

    TempFile out, err;
    QCOMPARE(runWithoutWindow(parseHistoryArguments(arguments), out.f, err.f), 1);
    QVERIFY(contentsOf(out.f).isEmpty());
    QVERIFY(!QFile::exists(output));
    const QStringList lines =
        QString::fromLocal8Bit(contentsOf(err.f)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.constLast(), QString(message).replace(QStringLiteral("{tmp}"), tmp.path()));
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
    std::vector<std::vector<SampleRecord>> week;
    for (int d = 0; d < 7; ++d)
        week.push_back(workshop.day(monday.addDays(d), 60));
    std::vector<double> powerWh;
    for (int d = 0; d < 7; ++d) {
        std::vector<SampleRecord>& rows = week[std::size_t(d)];
        if (d == 2) // an afternoon not recorded
            rows.erase(rows.begin() + 13 * 60, rows.begin() + 15 * 60);
        // The counters count each step at its end: a day holds its own steps after its first
        // row and the step to the next day's row at midnight.
        double wh = 0;
        for (std::size_t i = 1; i < rows.size(); ++i)
            wh += rows[i].Values[P0T] * 60 / 3600.0;
        if (d < 6)
            wh += week[std::size_t(d + 1)][0].Values[P0T] * 60 / 3600.0;
        powerWh.push_back(wh);
        QString error;
        QVERIFY2(!daygen::writeDayFile(tmp.path(), rows, QLocale(QStringLiteral("fi_FI")), &error).isEmpty(),
                 qPrintable(error));
    }
    const LoadResult loaded = loadPaths({tmp.path()});
    QVERIFY(loaded.issues.empty());
    QCOMPARE(loaded.unreadableRows, 0);
    QCOMPARE(loaded.rows.size(), std::size_t(7 * 1440 - 120));
    const EnergyReport r = dailyEnergy(loaded.rows, loaded.meters);
    QCOMPARE(r.dayCount(), 7);
    QVERIFY(r.unassigned.empty());
    for (int d = 0; d < 7; ++d) {
        const DayEnergy& day = r.at(d, 0);
        QCOMPARE(day.day, monday.addDays(d));
        QVERIFY(!day.partial); // the afternoon without samples lies inside one day
        // The gap: the counters still count what the hours without samples used.
        if (d != 2)
            QVERIFY2(std::fabs(day.importActive() - powerWh[std::size_t(d)]) < 0.02,
                     qPrintable(QStringLiteral("%1: %2 against %3")
                                    .arg(d)
                                    .arg(day.importActive())
                                    .arg(powerWh[std::size_t(d)])));
    }
    // A working day uses more than Saturday, Saturday more than Sunday.
    QVERIFY(r.at(0, 0).importActive() > r.at(5, 0).importActive());
    QVERIFY(r.at(5, 0).importActive() > r.at(6, 0).importActive());
}

#include "tst_historycore.moc"
