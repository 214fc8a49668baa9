// Energy per interval of the local clock: it must add up, day by day, to the daily energy of
// the same counters, through gaps, a weekend off, resets, missing readings and both clock
// changes.

#include "reportrig.h"

#include "history/dailyenergy.h"
#include "history/intervals.h"

#include <QtTest>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::test;

namespace {

// Two meters over both clock changes of 2026 (Europe/Berlin: 29 March and 25 October), with
// every fault the rule must carry.
SampleColumns faultyYear(int stepSeconds, qint32 filePeriodMs)
{
    SampleColumns s;
    RigMeter a;
    a.firstDay = QDate(2026, 3, 18);
    a.lastDay = QDate(2026, 4, 2);
    a.stepSeconds = stepSeconds;
    a.filePeriodMs = filePeriodMs;
    a.gaps = {{at(2026, 3, 19, 10, 7), at(2026, 3, 19, 13, 52)},   // within a day
              {at(2026, 3, 20, 18), at(2026, 3, 23, 7, 3)},         // a weekend off
              {at(2026, 3, 25, 23, 58), at(2026, 3, 26, 0, 1, 30)}, // short, over midnight
              {at(2026, 3, 29, 1, 50), at(2026, 3, 29, 3, 5)}};     // around the skipped hour
    a.resets = {at(2026, 3, 24, 9, 14, 5), at(2026, 3, 31, 23, 59, 55)};
    a.reactiveMissing = {{at(2026, 3, 27, 8), at(2026, 3, 27, 9, 30)}};
    appendMeter(s, a, 0);
    RigMeter b;
    b.firstDay = QDate(2026, 10, 21);
    b.lastDay = QDate(2026, 10, 28);
    b.stepSeconds = stepSeconds;
    b.filePeriodMs = filePeriodMs;
    b.power = [](const QDateTime& t) { return 1000.0 + 37.0 * t.time().minute() + 900.0 * (t.time().hour() % 5); };
    b.gaps = {{at(2026, 10, 25, 2, 20), at(2026, 10, 25, 2, 40)}, // in the first pass of the repeated hour
              {at(2026, 10, 23, 22, 12, 10), at(2026, 10, 24, 0, 0, 5)}};
    b.resets = {at(2026, 10, 26, 0, 0)};
    appendMeter(s, b, 1);
    return s;
}

} // namespace

class TestIntervals : public QObject
{
    Q_OBJECT
private slots:
    void addsUpToDailyEnergy_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("filePeriod");
        QTest::addColumn<int>("minutes");
        QTest::newRow("10 s, 15 min") << 10 << -1 << 15;
        QTest::newRow("60 s, 30 min") << 60 << -1 << 30;
        QTest::newRow("7 s, 60 min") << 7 << -1 << 60;
        QTest::newRow("period unknown, 15 min") << 20 << 0 << 15;
        QTest::newRow("5 min rows, 15 min") << 300 << -1 << 15;
    }
    // For every day, meter and counter: the intervals plus the runs of M intervals equal the
    // day's energy from the daily rule, and the amounts assigned to no day are the same.
    void addsUpToDailyEnergy()
    {
        QFETCH(int, step);
        QFETCH(int, filePeriod);
        QFETCH(int, minutes);
        const SampleColumns rows = faultyYear(step, filePeriod);
        const EnergyReport daily = dailyEnergy(rows);
        const IntervalReport iv = intervalEnergy(rows, {}, minutes);
        QCOMPARE(iv.series.size(), std::size_t(2));
        int missing = 0, days = 0;
        for (const IntervalSeries& s : iv.series) {
            for (int d = 0; d < s.dayCount(); ++d) {
                const QDate day = s.firstDay.addDays(d);
                const DayEnergy& e = daily.at(int(daily.firstDay.daysTo(day)), s.meter);
                QCOMPARE(e.day, day);
                for (int k = 0; k < 4; ++k) {
                    if (s.dayHundredths(k, d) != e.hundredths[std::size_t(k)] ||
                        bool(s.dayKnown[std::size_t(k)][std::size_t(d)]) != e.known[std::size_t(k)])
                        QFAIL(qPrintable(QStringLiteral("meter %1, %2, counter %3: intervals %4 (known %5), day %6 (known %7)")
                                             .arg(s.meter)
                                             .arg(day.toString(Qt::ISODate))
                                             .arg(k)
                                             .arg(s.dayHundredths(k, d))
                                             .arg(s.dayKnown[std::size_t(k)][std::size_t(d)])
                                             .arg(e.hundredths[std::size_t(k)])
                                             .arg(e.known[std::size_t(k)])));
                }
                QCOMPARE(s.daySamples[std::size_t(d)], e.samples);
                QCOMPARE(bool(s.dayReset[std::size_t(d)]), e.reset);
                ++days;
            }
            for (int i = 0; i < s.count(); ++i)
                missing += s.missing[0][std::size_t(i)];
        }
        QVERIFY(days > 20);
        QVERIFY(missing > 0); // the faults made M intervals, so the runs were exercised
        QCOMPARE(iv.unassigned.size(), daily.unassigned.size());
        for (std::size_t i = 0; i < iv.unassigned.size(); ++i) {
            QCOMPARE(iv.unassigned[i].from, daily.unassigned[i].from);
            QCOMPARE(iv.unassigned[i].hundredths, daily.unassigned[i].hundredths);
        }
    }

    // Two meters logged by one PC share their gaps: each keeps its own amount across the night.
    void sameGapOnTwoMeters()
    {
        SampleColumns rows;
        RigMeter m;
        m.firstDay = QDate(2026, 11, 2);
        m.lastDay = QDate(2026, 11, 4);
        m.stepSeconds = 60;
        m.gaps = {{at(2026, 11, 2, 18), at(2026, 11, 3, 7)}};
        appendMeter(rows, m, 0);
        m.power = [](const QDateTime&) { return 500.0; };
        appendMeter(rows, m, 1);
        const EnergyReport daily = dailyEnergy(rows);
        const IntervalReport iv = intervalEnergy(rows, {}, 15);
        QCOMPARE(iv.unassigned.size(), std::size_t(2));
        for (std::size_t i = 0; i < 2; ++i) {
            QCOMPARE(iv.unassigned[i].meter, int(i));
            QCOMPARE(iv.unassigned[i].hundredths, daily.unassigned[i].hundredths);
        }
    }

    void intervalsOfTheLocalClock_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QDate>("day");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("secondStart"); // an interval start right after the change
        QTest::newRow("15, spring") << 15 << QDate(2026, 3, 29) << 92 << QStringLiteral("2026-03-29T03:00:00+02:00");
        QTest::newRow("15, autumn") << 15 << QDate(2026, 10, 25) << 100 << QStringLiteral("2026-10-25T02:00:00+01:00");
        QTest::newRow("15, ordinary") << 15 << QDate(2026, 3, 18) << 96 << QStringLiteral("2026-03-18T02:00:00+01:00");
        QTest::newRow("30, spring") << 30 << QDate(2026, 3, 29) << 46 << QStringLiteral("2026-03-29T03:00:00+02:00");
        QTest::newRow("30, autumn") << 30 << QDate(2026, 10, 25) << 50 << QStringLiteral("2026-10-25T02:00:00+01:00");
        QTest::newRow("60, spring") << 60 << QDate(2026, 3, 29) << 23 << QStringLiteral("2026-03-29T03:00:00+02:00");
        QTest::newRow("60, autumn") << 60 << QDate(2026, 10, 25) << 25 << QStringLiteral("2026-10-25T02:00:00+01:00");
    }
    // 92 and 100 intervals on the days the clocks change, each with its own UTC offset.
    void intervalsOfTheLocalClock()
    {
        QFETCH(int, minutes);
        QFETCH(QDate, day);
        QFETCH(int, count);
        QFETCH(QString, secondStart);
        const IntervalReport iv = intervalEnergy(faultyYear(60, -1), {}, minutes);
        const IntervalSeries& s = iv.series[day.month() == 3 ? 0 : 1];
        const int d = int(s.firstDay.daysTo(day));
        QCOMPARE(s.dayStart[std::size_t(d) + 1] - s.dayStart[std::size_t(d)], count);
        QCOMPARE(isoWithOffset(s.start(s.dayStart[std::size_t(d)])).left(19), day.toString(Qt::ISODate) + QStringLiteral("T00:00:00"));
        // Every interval is as long as asked, the clock change falls between two of them.
        for (int i = s.dayStart[std::size_t(d)]; i < s.dayStart[std::size_t(d) + 1]; ++i)
            QCOMPARE(s.end(i) - s.start(i), WallMs(minutes) * 60000);
        const auto second = std::find_if(s.bounds.begin(), s.bounds.end(), [&](WallMs t) { return isoWithOffset(t) == secondStart; });
        QVERIFY2(second != s.bounds.end(), qPrintable(secondStart));
    }
};

int main(int argc, char** argv)
{
    qputenv("TZ", "Europe/Berlin");
    QCoreApplication app(argc, argv);
    TestIntervals t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_intervals.moc"
