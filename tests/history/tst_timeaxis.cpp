// The time axis across the changes of the clock, in a zone that has them (Europe/Berlin, set
// before anything reads the zone): the repeated autumn hour after the first one, the skipped
// spring hour no gap, the days 25 and 23 hours long, and the texts in local time.

#include "dayfilerig.h"

#include "history/csvexport.h"
#include "history/dailyenergy.h"
#include "history/historyloader.h"
#include "history/historyset.h"

#include <QBuffer>
#include <QtTest>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::test;

class TestTimeAxis : public QObject
{
    Q_OBJECT

private slots:
    void autumnHourComesAfter();
    void springHourIsNoGap();
};

// 2026-10-25: at 03:00 summer time the clocks go back to 02:00. The logger writes the hour from
// 02:00 to 03:00 twice; the second one is placed after the first.
void TestTimeAxis::autumnHourComesAfter()
{
    DayFileRig rig{QLocale(QStringLiteral("de_DE"))};
    const QDate day(2026, 10, 25);
    std::vector<SampleRecord> rows;
    QStringList written;
    int n = 0;
    auto add = [&](int h, int m) {
        SampleRecord r = makeSample(QDateTime(day, QTime(h, m)), ++n);
        r.Values[IAE] = 1000.0 + n; // one Wh every ten minutes
        rows.push_back(r);
        written << QStringLiteral("2026-10-25T%1:%2:00").arg(h, 2, 10, QLatin1Char('0')).arg(m, 2, 10, QLatin1Char('0'));
    };
    for (int h = 0; h < 24; ++h) {
        for (int m = 0; m < 60; m += 10)
            add(h, m);
        if (h == 2) // the hour again, in winter time
            for (int m = 0; m < 60; m += 10)
                add(2, m);
    }
    rig.save(rows, QDateTime(day.addDays(1), QTime(0, 0, 30)));
    const LoadResult loaded = loadPaths({rig.folder});
    QVERIFY(loaded.issues.empty());
    QCOMPARE(loaded.rows.size(), rows.size());
    // In the file's order, each ten minutes after the one before, the hour included.
    for (std::size_t i = 1; i < loaded.rows.size(); ++i)
        QCOMPARE(loaded.rows.times[i] - loaded.rows.times[i - 1], WallMs(600000));
    QStringList read;
    for (WallMs t : loaded.rows.times)
        read << isoText(t);
    QCOMPARE(read, written); // shown as written, 02:00 to 02:50 twice
    const HistorySet set(SampleColumns(loaded.rows), loaded.meters);
    for (std::size_t i = 0; i + 1 < set.size(); ++i)
        QVERIFY(set.joined(i));

    // The day has 25 hours: 150 steps of one Wh, all of them this day's.
    const EnergyReport r = dailyEnergy(loaded.rows, loaded.meters);
    QCOMPARE(r.dayCount(), 1);
    QCOMPARE(r.at(0, 0).importActive(), 149.0);
    QVERIFY(!r.at(0, 0).partial); // 00:00 and 23:50 lie within the short gap of /s 600 of midnight

    // The CSV writes local times, as the files do.
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    QVERIFY(writeCsv(loaded.rows, loaded.meters, buf));
    const QList<QByteArray> lines = buf.data().split('\n');
    QVERIFY(lines[1 + 18].startsWith("2026-10-25T02:00:00,")); // the second 02:00
    QVERIFY(lines[1 + 24].startsWith("2026-10-25T03:00:00,"));
}

// 2026-03-29: at 02:00 the clocks go forward to 03:00. 01:50 and 03:00 are ten minutes apart.
void TestTimeAxis::springHourIsNoGap()
{
    DayFileRig rig{QLocale(QStringLiteral("de_DE"))};
    const QDate day(2026, 3, 29);
    std::vector<SampleRecord> rows;
    for (int m = 0; m < 120; m += 10)
        rows.push_back(makeSample(QDateTime(day, QTime(m / 60, m % 60)), m));
    for (int m = 180; m < 240; m += 10)
        rows.push_back(makeSample(QDateTime(day, QTime(m / 60, m % 60)), m));
    rig.save(rows, QDateTime(day, QTime(4, 0)));
    const LoadResult loaded = loadPaths({rig.folder});
    QVERIFY(loaded.issues.empty());
    const HistorySet set(SampleColumns(loaded.rows), loaded.meters);
    QCOMPARE(set.size(), rows.size());
    QCOMPARE(set.rows().times[12] - set.rows().times[11], WallMs(600000));
    for (std::size_t i = 0; i + 1 < set.size(); ++i)
        QVERIFY(set.joined(i));
    QCOMPARE(isoText(set.rows().times[12]), QStringLiteral("2026-03-29T03:00:00"));
    // Midnight to midnight is 23 hours.
    QCOMPARE(wallMsFromJulianDay(day.toJulianDay() + 1, 0) - wallMsFromJulianDay(day.toJulianDay(), 0),
             WallMs(23 * 3600000));
}

int main(int argc, char** argv)
{
    qputenv("TZ", "Europe/Berlin");
    QCoreApplication app(argc, argv);
    TestTimeAxis t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_timeaxis.moc"
