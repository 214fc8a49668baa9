// The month and year reports and the load profile: every figure adds up to the counters, the
// demand of a known load, the peak in the right interval, the layouts utilities read, and the
// command line's answers to wrong input.

#include "reportrig.h"

#include "history/dailyenergy.h"
#include "history/historycli.h"
#include "history/loadprofile.h"
#include "history/report.h"
#include "history/tariffs.h"

#include <QBuffer>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <map>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::test;

namespace {

const char* const kHtNt = "# HT on working days 06:00-22:00\n"
                          "default = NT\n"
                          "reactive-limit = 0.3\n"
                          "holidays = 2026-10-26\n"
                          "window = Mon-Fri Jan-Dec 06:00-22:00 HT\n";

TariffTable htNt()
{
    QString error;
    const std::optional<TariffTable> t = parseTariffs(kHtNt, QStringLiteral("ht-nt.ini"), &error);
    if (!t)
        qFatal("%s", qPrintable(error));
    return *t;
}

// October 2026 with the autumn change, a weekend off, a gap, a reset, a meter that starts late.
SampleColumns octoberMeters()
{
    SampleColumns s;
    RigMeter a;
    a.firstDay = QDate(2026, 9, 28);
    a.lastDay = QDate(2026, 11, 2);
    a.stepSeconds = 30;
    a.gaps = {{at(2026, 10, 9, 17, 30), at(2026, 10, 12, 6, 15)}, {at(2026, 10, 20, 11, 2), at(2026, 10, 20, 11, 40)}};
    a.resets = {at(2026, 10, 14, 13, 0, 10)};
    appendMeter(s, a, 0);
    RigMeter b;
    b.firstDay = QDate(2026, 10, 22);
    b.lastDay = QDate(2026, 10, 31);
    b.stepSeconds = 60;
    appendMeter(s, b, 1);
    return s;
}

// A month at 15 kW with one step and one burst: the demand of every interval is known.
SampleColumns stepAndBurst()
{
    SampleColumns s;
    RigMeter m;
    m.firstDay = QDate(2026, 11, 1);
    m.lastDay = QDate(2026, 12, 1); // a reading after the month's last boundary
    m.stepSeconds = 10;
    // The power of a row is what the meter drew since the row before.
    m.power = [](const QDateTime& t) {
        if (t > at(2026, 11, 12, 10, 15) && t <= at(2026, 11, 12, 10, 30))
            return 50000.0; // the burst: one whole quarter hour
        if (t.date() == QDate(2026, 11, 3))
            return t > at(2026, 11, 3, 10, 7, 30) ? 12000.0 : 6000.0; // the step
        return 15000.0 - 3.0 * t.date().day();
    };
    appendMeter(s, m, 0);
    return s;
}

QByteArray runCli(const QStringList& args, int* code, QByteArray* errText = nullptr)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    *code = runWithoutWindow(parseHistoryArguments(args), out, err);
    auto read = [](std::FILE* f) {
        std::fflush(f);
        std::rewind(f);
        QByteArray b;
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            b.append(buf, qsizetype(n));
        std::fclose(f);
        return b;
    };
    const QByteArray o = read(out);
    const QByteArray e = read(err);
    if (errText)
        *errText = e;
    return o;
}

} // namespace

class TestReport : public QObject
{
    Q_OBJECT
private slots:
    // Zones plus unallocated equal the period's energy, which is the sum of its days from the
    // daily rule; the days are the daily rule's days.
    //
    // The reactive figures, by hand from octoberMeters() (rig: 2 kW, 18 kW on working days
    // 07:00-17:00; IRE rises 0.4 varh for every Wh of IAE; limit 0.3 from kHtNt):
    //  - power factor: IRE = 0.4 * IAE, so cos phi = 1 / sqrt(1 + 0.4^2) = 1 / sqrt(1.16)
    //    = 0.928476691 for every meter and period;
    //  - reactive excess: IRE - 0.3 * IAE = (0.4 - 0.3) * IAE = IAE / 10, IAE being:
    //    a, October: 22 working days * 208 kWh (10 h * 18 + 14 h * 2) + 9 other days * 48 kWh
    //      + 2 kWh (25 October has 25 hours) = 5010 kWh, less the weekend gap 9 Oct 17:29:30 to
    //      12 Oct 06:15:00 (60 h 45 min 30 s at 2 kW, assigned to no day: 121.516667 kWh) and the
    //      30 s at 18 kW lost to the reset (0.15 kWh) = 4888.333333 kWh = 488833333 hundredths,
    //      so 48883333;
    //    a, the year: October plus 28-30 September (3 * 208) plus 1 November (48) plus
    //      2 November to 23:59:30 (208 - 2 kW * 30 s) = 5768.316667 kWh, so 57683167;
    //    b (rows 22-31 October only): 7 working days * 208 + 24 October 48 + 25 October 50
    //      + 31 October to 23:59 (48 - 2 kW * 1 min) = 1601.966667 kWh, so 16019667.
    //  Every reading has two decimals: a hundredth or two either way.
    void figuresAddUp_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("period");
        QTest::addColumn<qint64>("excessA"); // hundredths of varh
        QTest::addColumn<qint64>("excessB");
        QTest::newRow("October, 15 min") << 15 << QStringLiteral("2026-10") << qint64(48883333) << qint64(16019667);
        QTest::newRow("October, 60 min") << 60 << QStringLiteral("2026-10") << qint64(48883333) << qint64(16019667);
        QTest::newRow("the year, 30 min") << 30 << QStringLiteral("2026") << qint64(57683167) << qint64(16019667);
    }
    void figuresAddUp()
    {
        QFETCH(int, minutes);
        QFETCH(QString, period);
        QFETCH(qint64, excessA);
        QFETCH(qint64, excessB);
        const SampleColumns rows = octoberMeters();
        const std::vector<MeterKey> meters{{QStringLiteral("KVT3/a"), 1}, {QStringLiteral("KVT3/b"), 2}};
        ReportOptions options;
        options.intervalMinutes = minutes;
        options.tariffs = htNt();
        const std::vector<MeterReport> reports = buildReports(rows, meters, *parseReportPeriod(period), options);
        QCOMPARE(reports.size(), std::size_t(2));
        const EnergyReport daily = dailyEnergy(rows, meters);
        for (const MeterReport& r : reports) {
            const int m = r.meter == meters[0] ? 0 : 1;
            QCOMPARE(r.zones, (QStringList{QStringLiteral("NT"), QStringLiteral("HT")}));
            for (std::size_t k = 0; k < 4; ++k) {
                qint64 zones = r.unallocated[k], days = 0;
                for (const auto& z : r.zoneEnergy)
                    zones += z[k];
                for (const DayEnergy& d : r.days) {
                    const int di = int(daily.firstDay.daysTo(d.day));
                    const qint64 expected = di >= 0 && di < daily.dayCount() ? daily.at(di, m).hundredths[k] : 0;
                    QCOMPARE(d.hundredths[k], expected);
                    days += d.hundredths[k];
                }
                QCOMPARE(zones, r.energy[k]);
                QCOMPARE(days, r.energy[k]);
            }
            QVERIFY(r.zoneEnergy[1][0] > 0 && r.zoneEnergy[0][0] > 0);
            QVERIFY(r.completeness() > 0.0 && r.completeness() < 1.0);
            QVERIFY(r.first[0].known && r.last[0].known && r.first[0].time < r.last[0].time);
            QVERIFY2(qAbs(r.powerFactor - 0.928476691) < 1e-8,
                     qPrintable(QString::number(r.powerFactor, 'f', 10)));
            const qint64 excess = m == 0 ? excessA : excessB;
            QVERIFY2(qAbs(r.reactiveExcess - excess) <= 2, qPrintable(QString::number(r.reactiveExcess)));
        }
    }

    // A counter the meter never gave is missing in every figure made from it, not zero.
    void counterNotGiven()
    {
        SampleColumns rows;
        RigMeter m;
        m.firstDay = QDate(2026, 11, 2);
        m.lastDay = QDate(2026, 11, 4);
        m.stepSeconds = 60;
        m.reactiveMissing = {{at(2026, 11, 1, 0), at(2026, 11, 6, 0)}};
        appendMeter(rows, m, 0);
        const std::vector<MeterReport> r = buildReports(rows, {}, *parseReportPeriod(QStringLiteral("2026-11")), {});
        QCOMPARE(r.size(), std::size_t(1));
        QVERIFY(r[0].energyKnown[0] && !r[0].energyKnown[2]);
        QVERIFY(!r[0].first[2].known);
        QVERIFY(std::isnan(r[0].powerFactor));
        QVERIFY(!r[0].reactiveKnown());
        const QByteArray text = reportText(r[0]);
        QVERIFY2(text.contains("IRE: energy -\n") && text.contains("power factor -") && text.contains("reactive excess -"),
                 text.constData());
    }

    // The demand of intervals around a known load step, and the peak found where the burst was.
    void demandAndPeak_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<double>("watts");
        QTest::addColumn<QDateTime>("peakStart");
        QTest::addColumn<double>("peakWatts");
        QTest::newRow("before the step") << 15 << at(2026, 11, 3, 9, 45) << 6000.0 << at(2026, 11, 12, 10, 15) << 50000.0;
        QTest::newRow("across the step") << 15 << at(2026, 11, 3, 10, 0) << 9000.0 << at(2026, 11, 12, 10, 15) << 50000.0;
        QTest::newRow("after the step") << 15 << at(2026, 11, 3, 10, 15) << 12000.0 << at(2026, 11, 12, 10, 15) << 50000.0;
        QTest::newRow("half-hour across") << 30 << at(2026, 11, 3, 10, 0) << 10500.0 << at(2026, 11, 12, 10, 0)
                                          << (14964.0 + 50000.0) / 2;
        QTest::newRow("hour") << 60 << at(2026, 11, 3, 10, 0) << 11250.0 << at(2026, 11, 12, 10, 0)
                              << (3 * 14964.0 + 50000.0) / 4;
    }
    void demandAndPeak()
    {
        QFETCH(int, minutes);
        QFETCH(QDateTime, start);
        QFETCH(double, watts);
        QFETCH(QDateTime, peakStart);
        QFETCH(double, peakWatts);
        const SampleColumns rows = stepAndBurst();
        const IntervalReport iv = intervalEnergy(rows, {}, minutes);
        const IntervalSeries& s = iv.series.at(0);
        const auto it = std::find(s.bounds.begin(), s.bounds.end(), rigMs(start));
        QVERIFY(it != s.bounds.end());
        QVERIFY(qAbs(s.demand(0, int(it - s.bounds.begin())) - watts) < 0.1);

        ReportOptions options;
        options.intervalMinutes = minutes;
        const std::vector<MeterReport> r = buildReports(rows, {}, *parseReportPeriod(QStringLiteral("2026-11")), options);
        QVERIFY(r.at(0).maximumDemand.has_value());
        QCOMPARE(r[0].maximumDemand->start, rigMs(peakStart));
        QCOMPARE(r[0].maximumDemand->end, rigMs(peakStart.addSecs(60 * minutes)));
        QVERIFY(qAbs(r[0].maximumDemand->watts - peakWatts) < 0.1);
        QCOMPARE(r[0].topDemand.size(), std::size_t(10));
        for (std::size_t i = 1; i < r[0].topDemand.size(); ++i)
            QVERIFY(r[0].topDemand[i - 1].watts >= r[0].topDemand[i].watts);
        QCOMPARE(r[0].missingIntervals, 0);
        QCOMPARE(r[0].intervals, 30 * 24 * 60 / minutes + 0);
    }

    // The long layout's Wh and run_Wh add up to the day; de and uk as utilities read them.
    void loadProfileLayouts()
    {
        const SampleColumns rows = octoberMeters();
        const std::vector<MeterKey> meters{{QStringLiteral("KVT3/a"), 1}, {QStringLiteral("KVT3/b"), 2}};
        const EnergyReport daily = dailyEnergy(rows, meters);
        QBuffer buf;
        buf.open(QIODevice::WriteOnly);
        LoadProfileOptions o;
        QString error;
        QVERIFY2(writeLoadProfile(rows, meters, o, buf, &error), qPrintable(error));
        const QList<QByteArray> lines = buf.data().split('\n');
        QCOMPARE(lines[0], QByteArray("start,end,meter,channel,Wh,W,status,run_Wh"));
        std::map<std::tuple<QByteArray, QByteArray, QByteArray>, qint64> sums; // day, meter, channel
        int m = 0, a = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (lines[i].isEmpty())
                continue;
            const QList<QByteArray> f = lines[i].split(',');
            QCOMPARE(f.size(), 8);
            QVERIFY(f[0].size() == 25 && (f[0].endsWith("+01:00") || f[0].endsWith("+02:00")));
            const QByteArray amount = f[6] == "A" ? f[4] : f[7];
            if (f[6] == "A")
                ++a;
            else {
                ++m;
                QVERIFY(f[4].isEmpty() && f[5].isEmpty());
            }
            if (!amount.isEmpty())
                sums[{f[0].left(10), f[2], f[3]}] += qint64(std::llround(amount.toDouble() * 100));
        }
        QVERIFY(a > 0 && m > 0);
        for (int d = 0; d < daily.dayCount(); ++d)
            for (int mi = 0; mi < 2; ++mi)
                for (std::size_t k = 0; k < 4; ++k) {
                    const DayEnergy& e = daily.at(d, mi);
                    const auto key = std::make_tuple(e.day.toString(Qt::ISODate).toLatin1(), meterLabel(meters[std::size_t(mi)]).toUtf8(),
                                                     columnName(EnergyCounters[k]).toLatin1());
                    QCOMPARE(sums.count(key) ? sums[key] : 0, e.hundredths[k]);
                }

        // One meter for the layouts of one meter.
        SampleColumns one;
        RigMeter r;
        r.firstDay = QDate(2026, 3, 28);
        r.lastDay = QDate(2026, 3, 30);
        r.stepSeconds = 60;
        appendMeter(one, r, 0);
        QBuffer de;
        de.open(QIODevice::WriteOnly);
        o.layout = ProfileLayout::De;
        QVERIFY(writeLoadProfile(one, {}, o, de, &error));
        const QList<QByteArray> deLines = de.data().split('\n');
        QCOMPARE(deLines[0], QByteArray("Datum;Uhrzeit;Wert"));
        QCOMPARE(deLines.size() - 2, 96 + 92 + 96);
        QVERIFY(deLines.contains("29.03.2026;03:00;0,50000")); // 2 kW for a quarter hour, after the skipped hour
        QVERIFY(!de.data().contains("29.03.2026;02:"));

        QBuffer uk;
        uk.open(QIODevice::WriteOnly);
        o.layout = ProfileLayout::Uk;
        QVERIFY(writeLoadProfile(one, {}, o, uk, &error));
        const QList<QByteArray> ukLines = uk.data().split('\n');
        QVERIFY(ukLines[0].startsWith("date,hh01,") && ukLines[0].endsWith(",hh50"));
        QCOMPARE(ukLines.size(), 1 + 3 + 1); // the header, three days, the end of the last line
        // Every row as wide as the header; the day the clocks go forward has 46 half-hours and
        // ends in four empty fields, the others in two (the last day's last half-hour is M too:
        // no reading at its end).
        for (int d = 1; d <= 3; ++d) {
            const QList<QByteArray> f = ukLines[d].split(',');
            QCOMPARE(f.size(), 1 + 50);
            const int halfHours = d == 2 ? 46 : 48;
            for (int i = 1; i <= 50; ++i)
                if (d < 3 || i != 48)
                    QVERIFY2(f[i].isEmpty() == (i > halfHours),
                             qPrintable(QStringLiteral("day %1 field %2").arg(d).arg(i)));
        }
        QVERIFY(ukLines[2].startsWith("2026-03-29,"));

        // Several meters do not fit a one-meter layout.
        QBuffer refused;
        refused.open(QIODevice::WriteOnly);
        QVERIFY(!writeLoadProfile(rows, meters, o, refused, &error));
        QVERIFY2(error.contains(QLatin1String("one meter")), qPrintable(error));
    }

    // Completeness is rounded down to a tenth of a per cent, the same for the text and the
    // page: one interval missing of a month never reads 100 %.
    void completenessRoundsDown_data()
    {
        QTest::addColumn<int>("intervals");
        QTest::addColumn<int>("missing");
        QTest::addColumn<QString>("text");
        QTest::newRow("one missing of 2880") << 2880 << 1 << "99.9 %";
        QTest::newRow("none missing") << 2880 << 0 << "100.0 %";
        QTest::newRow("a third") << 3 << 1 << "66.6 %";
        QTest::newRow("2776 of 2880") << 2880 << 104 << "96.3 %";
        QTest::newRow("all missing") << 96 << 96 << "0.0 %";
        QTest::newRow("no intervals") << 0 << 0 << "";
    }
    void completenessRoundsDown()
    {
        QFETCH(int, intervals);
        QFETCH(int, missing);
        QFETCH(QString, text);
        QCOMPARE(completenessText(intervals, missing), text);
    }

    // Where nothing fell and nothing is unassigned, the first and the last reading as printed
    // subtract to the printed energy, to the last digit: the readings are the counter at the
    // period's midnights (interpolated where no reading lies on one) and all figures have the
    // counters' 0.01 Wh.
    void readingsSubtractToEnergy_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<QDate>("firstDay");
        QTest::addColumn<QDateTime>(
            "startsAt"); // the meter's first reading; invalid: the first day's midnight
        QTest::addColumn<bool>("interpolatedStart");
        QTest::addColumn<bool>("interpolatedEnd");
        QTest::newRow("37 s: no reading on a midnight")
            << 37 << QDate(2026, 10, 31) << QDateTime() << true << true;
        QTest::newRow("60 s: readings on the midnights")
            << 60 << QDate(2026, 10, 31) << QDateTime() << false << false;
        QTest::newRow("meter starts on the 3rd")
            << 37 << QDate(2026, 11, 2) << at(2026, 11, 3, 10, 0) << false << true;
    }
    void readingsSubtractToEnergy()
    {
        QFETCH(int, step);
        QFETCH(QDate, firstDay);
        QFETCH(QDateTime, startsAt);
        QFETCH(bool, interpolatedStart);
        QFETCH(bool, interpolatedEnd);
        SampleColumns rows;
        RigMeter m;
        m.firstDay = firstDay;
        m.lastDay = QDate(2026, 12, 1);
        m.stepSeconds = step;
        if (startsAt.isValid())
            m.gaps = {{QDateTime(firstDay, QTime(0, 0)), startsAt}};
        appendMeter(rows, m, 0);
        const std::vector<MeterReport> reports =
            buildReports(rows, {}, *parseReportPeriod(QStringLiteral("2026-11")), {});
        QCOMPARE(reports.size(), std::size_t(1));
        const MeterReport& r = reports[0];
        for (std::size_t k = 0; k < 4; ++k) {
            QCOMPARE(r.unassigned[k], qint64(0));
            QVERIFY(r.first[k].known && r.last[k].known);
            QCOMPARE(r.last[k].hundredths - r.first[k].hundredths, r.energy[k]);
        }
        QCOMPARE(r.first[0].interpolated, interpolatedStart);
        QCOMPARE(r.last[0].interpolated, interpolatedEnd);
        QCOMPARE(r.last[0].time, rigMs(at(2026, 12, 1, 0)));
        QCOMPARE(r.days[2].partial, startsAt.isValid()); // the 3rd

        // The same in the printed text: "IAE: energy E kWh; readings A kWh at ... to B kWh at ...".
        const QString text = QString::fromUtf8(reportText(r));
        const QRegularExpression line(
            QStringLiteral("IAE: energy (\\d+\\.\\d{5}) kWh; readings (\\d+\\.\\d{5}) kWh at \\S+"
                           "(?: \\(interpolated\\))? to (\\d+\\.\\d{5}) kWh"));
        const QRegularExpressionMatch match = line.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        auto units = [](const QString& kwh) { return QString(kwh).remove(QLatin1Char('.')).toLongLong(); };
        QCOMPARE(units(match.captured(3)) - units(match.captured(2)), units(match.captured(1)));
        QVERIFY(text.contains(QLatin1String("energy in kWh (active) and kvarh (reactive)")));
    }

    // The report's days are partial where the daily energy (--energy) says so, and only there:
    // a gap inside a day makes missing intervals, not a partial day.
    void partialDaysAsDailyEnergy()
    {
        const SampleColumns rows = octoberMeters();
        const std::vector<MeterKey> meters{{QStringLiteral("KVT3/a"), 1}, {QStringLiteral("KVT3/b"), 2}};
        const EnergyReport daily = dailyEnergy(rows, meters);
        const std::vector<MeterReport> reports =
            buildReports(rows, meters, *parseReportPeriod(QStringLiteral("2026-10")), {});
        QCOMPARE(reports.size(), std::size_t(2));
        int partial = 0;
        for (const MeterReport& r : reports) {
            const int m = r.meter == meters[0] ? 0 : 1;
            for (const DayEnergy& d : r.days) {
                const int di = int(daily.firstDay.daysTo(d.day));
                const bool expected = di >= 0 && di < daily.dayCount() && daily.at(di, m).partial;
                QVERIFY2(d.partial == expected, qPrintable(d.day.toString(Qt::ISODate)));
                partial += d.partial ? 1 : 0;
            }
        }
        QVERIFY(partial >= 2); // the weekend off: the 9th and the 12th
        const MeterReport& a = reports[0];
        const DayEnergy& gapDay = a.days[19]; // 20 October: 38 minutes without rows
        QCOMPARE(gapDay.day, QDate(2026, 10, 20));
        QVERIFY(!gapDay.partial);
        QVERIFY(a.missingIntervals > 0);
    }

    // A voltage week with fewer than 80 % of its windows counted says so, with the count, and
    // has no verdict; from 80 % on it is judged.
    void incompleteVoltageWeek_data()
    {
        QTest::addColumn<int>("counted");
        QTest::addColumn<bool>("judged");
        QTest::newRow("432 of 1008") << 432 << false;
        QTest::newRow("806 of 1008, just below 80 %") << 806 << false;
        QTest::newRow("807 of 1008") << 807 << true;
    }
    void incompleteVoltageWeek()
    {
        QFETCH(int, counted);
        QFETCH(bool, judged);
        MeterReport r;
        r.firstDay = QDate(2026, 11, 1);
        r.lastDay = QDate(2026, 11, 30);
        VoltageWeek w;
        w.monday = QDate(2026, 11, 2);
        w.windows = 1008;
        w.counted = counted;
        w.within10 = {counted, counted, counted};
        w.within10_15 = {true, true, true};
        w.frequencySamples = w.frequencyWithin = 60480;
        w.unbalanceWindows = w.unbalanceWithin = counted;
        r.voltage = {w};
        QCOMPARE(w.complete(), judged);
        const QByteArray text = reportText(r);
        const QByteArray line = text.mid(text.indexOf("voltage, week from 2026-11-02"));
        QVERIFY2(line.startsWith("voltage, week from 2026-11-02: " + QByteArray::number(counted) +
                                 " of 1008 windows counted"),
                 text.constData());
        QCOMPARE(line.contains("incomplete"), !judged);
        QCOMPARE(line.contains("(passes)"), judged);
        QVERIFY(!line.contains("(fails)"));
    }

    // Wrong input on the command line: a clear message naming what is wrong, exit code 1.
    void wrongInput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QString dir = QStringLiteral("somewhere");
        QTest::newRow("period") << QStringList{"--report", "2026-13", dir} << "--report wants a month";
        QTest::newRow("period text") << QStringList{"--report", "November", dir} << "--report wants a month";
        QTest::newRow("interval") << QStringList{"--load-profile", "x.csv", "--interval", "20", dir} << "--interval wants 15, 30 or 60";
        QTest::newRow("layout") << QStringList{"--load-profile", "x.csv", "--layout", "fr", dir} << "--layout wants long, de or uk";
        QTest::newRow("uk interval") << QStringList{"--load-profile", "x.csv", "--layout", "uk", "--interval", "15", dir}
                                     << "--layout uk has half-hours";
        QTest::newRow("voltage") << QStringList{"--report", "2026-11", "--nominal-voltage", "abc", dir} << "--nominal-voltage wants volts";
        QTest::newRow("pdf alone") << QStringList{"--pdf", "x.pdf", dir} << "--pdf goes with --report";
        QTest::newRow("tariffs alone") << QStringList{"--tariffs", "t.ini", "--csv", "x.csv", dir} << "go with --report";
        QTest::newRow("label alone") << QStringList{"--label", "KVT3/a=Hall", "--energy", dir}
                                     << "go with --report";
        QTest::newRow("label without =")
            << QStringList{"--report", "2026-11", "--label", "Hall", dir} << "--label wants METER=NAME";
        QTest::newRow("label without name")
            << QStringList{"--report", "2026-11", "--label", "KVT3/a=", dir} << "--label wants METER=NAME";
        QTest::newRow("label twice") << QStringList{"--report", "2026-11",     "--label", "KVT3/a=Hall",
                                                    "--label",  "KVT3/a=Yard", dir}
                                     << "names the meter \"KVT3/a\" twice";
    }
    void wrongInput()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const HistoryOptions o = parseHistoryArguments(args);
        QVERIFY2(o.error.contains(message), qPrintable(o.error));
    }

    // A wrong tariff file stops the report before anything is read, naming its line.
    void tariffErrorNamesTheLine()
    {
        QTemporaryDir dir;
        const QString tariffs = dir.filePath(QStringLiteral("ht-nt.ini"));
        QFile f(tariffs);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("default = NT\n\nwindow = Mon-Fri Jan-Dec 06:00-25:00 HT\n");
        f.close();
        int code = 0;
        QByteArray err;
        runCli({QStringLiteral("--report"), QStringLiteral("2026-11"), QStringLiteral("--tariffs"), tariffs, dir.path()}, &code, &err);
        QCOMPARE(code, 1);
        QVERIFY2(err.contains("ht-nt.ini line 3") && err.contains("25:00"), err.constData());
    }
};

int main(int argc, char** argv)
{
    qputenv("TZ", "Europe/Berlin");
    QCoreApplication app(argc, argv);
    TestReport t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_report.moc"
