// The indicative voltage report: which 10-minute windows count, the +-10 % and +10/-15 %
// criteria with their 95 % boundary, the frequency share, the unbalance formula and its share,
// the weeks of a span of days and the weeks of the clock changes (in Europe/Berlin, set before
// anything reads the zone).

#include "history/voltagereport.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace kvtx;
using namespace kvtx::history;

namespace {

constexpr double Un = 230.0;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr WallMs WindowMs = 600000;

WallMs midnight(const QDate& day)
{
    return wallMsFromJulianDay(day.toJulianDay(), 0);
}

std::vector<double>& col(SampleColumns& s, Column c)
{
    return s.values[std::size_t(c)];
}

// One meter's rows every `stepMs` through the week of `monday` with a sound supply: phases at
// the nominal voltage, line voltages 400 V, 50 Hz, every other column missing. `filePeriodMs`
// is the period the rows' files claim.
SampleColumns weekOf(const QDate& monday, WallMs stepMs = 10000, qint32 filePeriodMs = 10000)
{
    SampleColumns s;
    const WallMs stop = midnight(monday.addDays(7));
    for (WallMs t = midnight(monday); t < stop; t += stepMs) {
        s.times.push_back(t);
        s.devices.push_back(1);
        s.meters.push_back(0);
        s.periodMs.push_back(filePeriodMs);
        for (auto& v : s.values)
            v.push_back(NaN);
        for (Column c : {Column::V01, Column::V02, Column::V03})
            col(s, c).back() = Un;
        for (Column c : {Column::V12, Column::V23, Column::V31})
            col(s, c).back() = 400.0;
        col(s, Column::FRQ).back() = 50.0;
    }
    return s;
}

// The rows [first, last) of window `w` of the week that starts at `start`.
std::pair<std::size_t, std::size_t> windowRows(const SampleColumns& s, WallMs start, int w)
{
    const auto b = std::lower_bound(s.times.begin(), s.times.end(), start + w * WindowMs);
    const auto e = std::lower_bound(s.times.begin(), s.times.end(), start + (w + 1) * WindowMs);
    return {std::size_t(b - s.times.begin()), std::size_t(e - s.times.begin())};
}

// Sets column `c` to `v` in the first `count` rows (all: -1) of window `w`.
void setInWindow(SampleColumns& s, WallMs start, int w, Column c, double v, int count = -1)
{
    auto [b, e] = windowRows(s, start, w);
    if (count >= 0)
        e = std::min(e, b + std::size_t(count));
    std::fill(col(s, c).begin() + std::ptrdiff_t(b), col(s, c).begin() + std::ptrdiff_t(e), v);
}

VoltageWeek reportOne(const SampleColumns& s, const QDate& monday)
{
    const std::vector<VoltageWeek> weeks = voltageReport(s, 0, s.size(), monday, monday, Un);
    if (weeks.size() != 1)
        qFatal("expected one week, got %d", int(weeks.size()));
    return weeks.front();
}

const QDate Monday(2026, 11, 2); // an ordinary week

} // namespace

class TestVoltageReport : public QObject
{
    Q_OBJECT

private slots:
    void tenPercentShare_data();
    void tenPercentShare();
    void windowCounts_data();
    void windowCounts();
    void tenFifteen_data();
    void tenFifteen();
    void frequencyShare_data();
    void frequencyShare();
    void unbalanceFormula_data();
    void unbalanceFormula();
    void unbalanceShare_data();
    void unbalanceShare();
    void clockChangeWeeks_data();
    void clockChangeWeeks();
    void weeksOfDays();
    void emptyWeek();
};

// Windows off by more than 10 % on one phase: 50 of 1008 leave 95.04 % (passes), 51 leave
// 94.94 % (fails).
void TestVoltageReport::tenPercentShare_data()
{
    QTest::addColumn<int>("bad");
    QTest::addColumn<int>("phase");
    QTest::addColumn<double>("voltage");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<bool>("tenFifteen");

    QTest::newRow("none") << 0 << 0 << Un << true << true;
    QTest::newRow("50 high on V01") << 50 << 0 << 253.5 << true << false;
    QTest::newRow("51 high on V01") << 51 << 0 << 253.5 << false << false;
    QTest::newRow("51 high on V02") << 51 << 1 << 253.5 << false << false;
    QTest::newRow("50 low on V03") << 50 << 2 << 206.5 << true << true;
    QTest::newRow("51 low on V03") << 51 << 2 << 206.5 << false << true;
    QTest::newRow("1008 at +10 % exactly") << 1008 << 1 << 253.0 << true << true;
}

void TestVoltageReport::tenPercentShare()
{
    QFETCH(int, bad);
    QFETCH(int, phase);
    QFETCH(double, voltage);
    QFETCH(bool, passes);
    QFETCH(bool, tenFifteen);

    SampleColumns s = weekOf(Monday);
    const Column c = std::array{Column::V01, Column::V02, Column::V03}[std::size_t(phase)];
    for (int w = 0; w < bad; ++w)
        setInWindow(s, midnight(Monday), w * 19 % 1008, c, voltage); // spread over the week
    const VoltageWeek r = reportOne(s, Monday);

    QCOMPARE(r.windows, 1008);
    QCOMPARE(r.counted, 1008);
    QCOMPARE(r.periodMs, qint64(10000));
    for (int p = 0; p < 3; ++p) {
        const bool off = p == phase && std::abs(voltage - Un) > 0.1 * Un;
        QCOMPARE(r.within10[std::size_t(p)], off ? 1008 - bad : 1008);
        QCOMPARE(r.share10(p), off ? double(1008 - bad) / 1008 : 1.0);
        QCOMPARE(r.within10_15[std::size_t(p)], p == phase ? tenFifteen : true);
        const double lowest = p == phase && bad > 0 ? std::min(voltage, bad == 1008 ? voltage : Un) : Un;
        const double highest = p == phase && bad > 0 ? std::max(voltage, bad == 1008 ? voltage : Un) : Un;
        QCOMPARE(r.minimum[std::size_t(p)], lowest);
        QCOMPARE(r.maximum[std::size_t(p)], highest);
    }
    QCOMPARE(r.passes10(), passes);
}

// One window (the 100th) changed: 80 % of the promised samples with all three phases still
// counts, fewer do not; a phase sample below 5 % of nominal is an interruption. The period is
// the files' when they give one, the median step otherwise.
void TestVoltageReport::windowCounts_data()
{
    QTest::addColumn<qint32>("filePeriod"); // of the rows
    QTest::addColumn<qint32>("fewPeriod");  // of the first 5000 rows instead (0: the same)
    QTest::addColumn<int>("missing");       // samples of the window with V02 missing
    QTest::addColumn<double>("dip");        // one V03 sample of the window (NaN: unchanged)
    QTest::addColumn<int>("counted");

    QTest::newRow("whole week") << 10000 << 0 << 0 << NaN << 1008;
    QTest::newRow("48 of 60") << 10000 << 0 << 12 << NaN << 1008;
    QTest::newRow("47 of 60") << 10000 << 0 << 13 << NaN << 1007;
    QTest::newRow("none of 60") << 10000 << 0 << 60 << NaN << 1007;
    QTest::newRow("a sample below 5 %") << 10000 << 0 << 0 << 11.0 << 1007;
    QTest::newRow("a sample at 5 %") << 10000 << 0 << 0 << 11.5 << 1008;
    QTest::newRow("a sample at 0 V") << 10000 << 0 << 0 << 0.0 << 1007;
    QTest::newRow("period unknown: the step, 47 of 60") << 0 << 0 << 13 << NaN << 1007;
    QTest::newRow("period unknown: the step, 48 of 60") << 0 << 0 << 12 << NaN << 1008;
    QTest::newRow("files promise 5 s, rows every 10 s") << 5000 << 0 << 0 << NaN << 0;
    QTest::newRow("files promise 12.5 s: 48 is all") << 12500 << 0 << 0 << NaN << 1008;
    QTest::newRow("most files 10 s, some 5 s") << 10000 << 5000 << 13 << NaN << 1007;
    QTest::newRow("most files 5 s, some 10 s") << 5000 << 10000 << 0 << NaN << 0;
}

void TestVoltageReport::windowCounts()
{
    QFETCH(qint32, filePeriod);
    QFETCH(qint32, fewPeriod);
    QFETCH(int, missing);
    QFETCH(double, dip);
    QFETCH(int, counted);

    SampleColumns s = weekOf(Monday, 10000, filePeriod);
    if (fewPeriod > 0)
        std::fill(s.periodMs.begin(), s.periodMs.begin() + 5000, fewPeriod);
    const WallMs start = midnight(Monday);
    setInWindow(s, start, 100, Column::V02, NaN, missing);
    if (!std::isnan(dip)) {
        const std::size_t row = windowRows(s, start, 100).first + 30;
        col(s, Column::V03)[row] = dip;
    }
    const VoltageWeek r = reportOne(s, Monday);
    QCOMPARE(r.windows, 1008);
    QCOMPARE(r.periodMs, qint64(filePeriod > 0 ? filePeriod : 10000));
    QCOMPARE(r.counted, counted);
    // Uncounted windows count for nothing: the shares are of the counted windows, and the dip
    // shows in the lowest window value only where its window counts.
    if (counted > 0) {
        QCOMPARE(r.share10(0), 1.0);
        QCOMPARE(r.unbalanceWindows, counted);
        QCOMPARE(r.maximum[0], Un);
        QVERIFY(r.minimum[2] >= (counted == 1008 && !std::isnan(dip) ? 200.0 : Un));
    } else {
        QVERIFY(std::isnan(r.share10(0)));
        QVERIFY(!r.passes10());
        QVERIFY(std::isnan(r.minimum[0]));
    }
    QCOMPARE(r.frequencySamples, qint64(s.size())); // frequency does not depend on the windows
}

// +10/-15 %: one counted window outside is enough to fail, a window that does not count is
// not judged.
void TestVoltageReport::tenFifteen_data()
{
    QTest::addColumn<double>("voltage");
    QTest::addColumn<bool>("windowCounts");
    QTest::addColumn<bool>("within");

    QTest::newRow("0.86 Un") << 0.86 * Un << true << true;
    QTest::newRow("0.84 Un") << 0.84 * Un << true << false;
    QTest::newRow("1.09 Un") << 1.09 * Un << true << true;
    QTest::newRow("1.11 Un") << 1.11 * Un << true << false;
    QTest::newRow("0.84 Un, window short of samples") << 0.84 * Un << false << true;
}

void TestVoltageReport::tenFifteen()
{
    QFETCH(double, voltage);
    QFETCH(bool, windowCounts);
    QFETCH(bool, within);

    SampleColumns s = weekOf(Monday);
    const WallMs start = midnight(Monday);
    setInWindow(s, start, 500, Column::V01, voltage);
    if (!windowCounts)
        setInWindow(s, start, 500, Column::V02, NaN, 20);
    const VoltageWeek r = reportOne(s, Monday);
    QCOMPARE(r.counted, windowCounts ? 1008 : 1007);
    QCOMPARE(r.within10_15[0], within);
    QVERIFY(r.within10_15[1]);
    QVERIFY(r.within10_15[2]);
    QCOMPARE(r.minimum[0], windowCounts ? std::min(voltage, Un) : Un);
}

// Frequency: every finite sample of the week, 49.5 and 50.5 Hz included; passes at 99.5 %.
void TestVoltageReport::frequencyShare_data()
{
    QTest::addColumn<int>("samples"); // rows with a frequency, the others missing
    QTest::addColumn<int>("outside");
    QTest::addColumn<double>("value"); // of the samples outside
    QTest::addColumn<bool>("passes");

    QTest::newRow("5 of 1000 low") << 1000 << 5 << 49.49 << true;
    QTest::newRow("6 of 1000 high") << 1000 << 6 << 50.51 << false;
    QTest::newRow("at the limits") << 1000 << 1000 << 49.5 << true;
    QTest::newRow("at the upper limit") << 1000 << 1000 << 50.5 << true;
    QTest::newRow("302 of the week") << -1 << 302 << 48.0 << true; // 60178 / 60480 = 99.5007 %
    QTest::newRow("303 of the week") << -1 << 303 << 48.0 << false;
}

void TestVoltageReport::frequencyShare()
{
    QFETCH(int, samples);
    QFETCH(int, outside);
    QFETCH(double, value);
    QFETCH(bool, passes);

    SampleColumns s = weekOf(Monday);
    std::vector<double>& f = col(s, Column::FRQ);
    if (samples >= 0)
        std::fill(f.begin() + samples, f.end(), NaN);
    for (int k = 0; k < outside; ++k)
        f[std::size_t(k) * 7 % std::size_t(samples >= 0 ? samples : int(f.size()))] = value;
    const qint64 expected = samples >= 0 ? samples : qint64(s.size());
    const VoltageWeek r = reportOne(s, Monday);
    QCOMPARE(r.frequencySamples, expected);
    const bool inside = value >= 49.5 && value <= 50.5;
    QCOMPARE(r.frequencyWithin, inside ? expected : expected - outside);
    QCOMPARE(r.frequencyPasses(), passes);
}

// The unbalance of three line-to-line magnitudes. The expected values come from the symmetrical
// components of the triangle the three sides span (|negative| / |positive| sequence), worked out
// apart from the formula the code uses.
void TestVoltageReport::unbalanceFormula_data()
{
    QTest::addColumn<double>("u12");
    QTest::addColumn<double>("u23");
    QTest::addColumn<double>("u31");
    QTest::addColumn<double>("expected"); // %, NaN: none

    QTest::newRow("balanced") << 400.0 << 400.0 << 400.0 << 0.0;
    QTest::newRow("balanced 230 V") << 230.0 << 230.0 << 230.0 << 0.0;
    QTest::newRow("one side 380") << 400.0 << 400.0 << 380.0 << 3.362972;
    QTest::newRow("same, other order") << 380.0 << 400.0 << 400.0 << 3.362972;
    QTest::newRow("420/400/380") << 420.0 << 400.0 << 380.0 << 5.783780;
    QTest::newRow("slight") << 400.0 << 390.0 << 410.0 << 2.888031;
    QTest::newRow("flat triangle") << 400.0 << 200.0 << 200.0 << 100.0;
    QTest::newRow("no triangle") << 400.0 << 100.0 << 100.0 << NaN;
    QTest::newRow("barely no triangle") << 400.0 << 200.0 << 199.999999 << NaN;
    QTest::newRow("zero") << 0.0 << 400.0 << 400.0 << NaN;
    QTest::newRow("negative") << -400.0 << 400.0 << 400.0 << NaN;
    QTest::newRow("missing") << 400.0 << NaN << 400.0 << NaN;
    QTest::newRow("infinite") << 400.0 << 400.0 << qInf() << NaN;
}

void TestVoltageReport::unbalanceFormula()
{
    QFETCH(double, u12);
    QFETCH(double, u23);
    QFETCH(double, u31);
    QFETCH(double, expected);

    const double u = voltageUnbalance(u12, u23, u31);
    if (std::isnan(expected))
        QVERIFY2(std::isnan(u), qPrintable(QString::number(u)));
    else
        QVERIFY2(std::abs(u - expected) < 1e-5, qPrintable(QString::number(u, 'g', 10)));
}

// The share of counted windows at or below 2 % unbalance, from each window's line voltages;
// a window without one of them has no unbalance and is not judged.
void TestVoltageReport::unbalanceShare_data()
{
    QTest::addColumn<int>("unbalanced"); // windows with V31 at 380 V (3.36 %)
    QTest::addColumn<int>("lineMissing"); // windows with V23 missing
    QTest::addColumn<bool>("passes");

    QTest::newRow("balanced") << 0 << 0 << true;
    QTest::newRow("50 of 1008") << 50 << 0 << true;
    QTest::newRow("51 of 1008") << 51 << 0 << false;
    QTest::newRow("47 of 958") << 47 << 50 << true; // 911 / 958 = 95.09 %
    QTest::newRow("48 of 958") << 48 << 50 << false; // 910 / 958 = 94.99 %
}

void TestVoltageReport::unbalanceShare()
{
    QFETCH(int, unbalanced);
    QFETCH(int, lineMissing);
    QFETCH(bool, passes);

    SampleColumns s = weekOf(Monday);
    const WallMs start = midnight(Monday);
    for (int w = 0; w < unbalanced; ++w)
        setInWindow(s, start, w * 2, Column::V31, 380.0);
    for (int w = 0; w < lineMissing; ++w)
        setInWindow(s, start, w * 2 + 1, Column::V23, NaN);
    const VoltageWeek r = reportOne(s, Monday);
    QCOMPARE(r.counted, 1008);
    QCOMPARE(r.unbalanceWindows, 1008 - lineMissing);
    QCOMPARE(r.unbalanceWithin, 1008 - lineMissing - unbalanced);
    QCOMPARE(r.unbalancePasses(), passes);
    if (unbalanced > 0)
        QVERIFY(std::abs(r.unbalanceMax - 3.362972) < 1e-5);
    else
        QCOMPARE(r.unbalanceMax, 0.0);
}

// Windows follow the local clock: a week with the spring change has 167 hours, one with the
// autumn change 169; with samples throughout every window counts, and a window at 03:00 local
// on the day of the change is one window.
void TestVoltageReport::clockChangeWeeks_data()
{
    QTest::addColumn<QDate>("monday");
    QTest::addColumn<int>("windows");

    QTest::newRow("ordinary") << QDate(2026, 3, 16) << 1008;
    QTest::newRow("spring") << QDate(2026, 3, 23) << 1002;
    QTest::newRow("autumn") << QDate(2026, 10, 19) << 1014;
}

void TestVoltageReport::clockChangeWeeks()
{
    QFETCH(QDate, monday);
    QFETCH(int, windows);

    SampleColumns s = weekOf(monday);
    QCOMPARE(qint64(s.size()), qint64(windows) * 60);
    // 03:00 to 03:10 local on the Sunday, high on V01.
    const qint64 sunday = monday.toJulianDay() + 6;
    const WallMs from = wallMsFromJulianDay(sunday, 3 * 3600000), to = wallMsFromJulianDay(sunday, 3 * 3600000 + 600000);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s.times[i] >= from && s.times[i] < to)
            col(s, Column::V01)[i] = 260.0;
    const VoltageWeek r = reportOne(s, monday);
    QCOMPARE(r.monday, monday);
    QCOMPARE(r.windows, windows);
    QCOMPARE(r.counted, windows);
    QCOMPARE(r.within10[0], windows - 1);
    QCOMPARE(r.within10[1], windows);
    QCOMPARE(r.frequencySamples, qint64(s.size()));
}

// The weeks of a span of days: every week that overlaps it, each computed whole, from the
// meter's rows only.
void TestVoltageReport::weeksOfDays()
{
    // Two meters: the first at 235 V, the second at 225 V with the week of 26 October (of which
    // only Sunday 1 November lies in the month) and the week of 30 November.
    SampleColumns a = weekOf(QDate(2026, 10, 26));
    std::fill(col(a, Column::V01).begin(), col(a, Column::V01).end(), 235.0);
    SampleColumns b = weekOf(QDate(2026, 10, 26));
    SampleColumns late = weekOf(QDate(2026, 11, 30));
    auto append = [](SampleColumns& to, const SampleColumns& from) {
        to.times.insert(to.times.end(), from.times.begin(), from.times.end());
        to.devices.insert(to.devices.end(), from.devices.begin(), from.devices.end());
        to.meters.insert(to.meters.end(), from.meters.begin(), from.meters.end());
        to.periodMs.insert(to.periodMs.end(), from.periodMs.begin(), from.periodMs.end());
        for (std::size_t c = 0; c < to.values.size(); ++c)
            to.values[c].insert(to.values[c].end(), from.values[c].begin(), from.values[c].end());
    };
    append(b, late);
    std::fill(col(b, Column::V01).begin(), col(b, Column::V01).end(), 225.0);
    SampleColumns rows = a;
    append(rows, b);

    const std::vector<VoltageWeek> weeks = voltageReport(rows, a.size(), rows.size(), QDate(2026, 11, 1), QDate(2026, 11, 30));
    QCOMPARE(weeks.size(), std::size_t(6));
    const std::array<int, 6> counted{1008, 0, 0, 0, 0, 1008};
    for (std::size_t k = 0; k < weeks.size(); ++k) {
        QCOMPARE(weeks[k].monday, QDate(2026, 10, 26).addDays(7 * qint64(k)));
        QCOMPARE(weeks[k].windows, 1008);
        QCOMPARE(weeks[k].counted, counted[k]);
    }
    QCOMPARE(weeks[0].maximum[0], 225.0); // the second meter's rows only
    QCOMPARE(weeks[5].minimum[0], 225.0);

    QVERIFY(voltageReport(rows, a.size(), rows.size(), QDate(2026, 11, 2), QDate(2026, 11, 1)).empty());
    QCOMPARE(voltageReport(rows, a.size(), rows.size(), QDate(2026, 11, 2), QDate(2026, 11, 2)).size(), std::size_t(1));
    QCOMPARE(voltageReport(rows, a.size(), rows.size(), QDate(2026, 11, 1), QDate(2026, 11, 2)).size(), std::size_t(2));
}

// A week without rows: nothing counted, every figure missing rather than a number, no pass.
void TestVoltageReport::emptyWeek()
{
    const SampleColumns s = weekOf(Monday.addDays(7));
    const VoltageWeek r = reportOne(s, Monday);
    QCOMPARE(r.windows, 1008);
    QCOMPARE(r.counted, 0);
    QCOMPARE(r.periodMs, qint64(0));
    for (std::size_t p = 0; p < 3; ++p) {
        QVERIFY(std::isnan(r.minimum[p]) && std::isnan(r.maximum[p]));
        QVERIFY(!r.within10_15[p]);
        QVERIFY(std::isnan(r.share10(int(p))));
    }
    QVERIFY(!r.passes10());
    QVERIFY(std::isnan(r.frequencyShare()) && !r.frequencyPasses());
    QVERIFY(std::isnan(r.unbalanceShare()) && !r.unbalancePasses());
    QVERIFY(std::isnan(r.unbalanceMax));

    // A nominal voltage that is no voltage counts nothing either.
    const SampleColumns full = weekOf(Monday);
    for (double nominal : {0.0, -230.0, NaN}) {
        const std::vector<VoltageWeek> w = voltageReport(full, 0, full.size(), Monday, Monday, nominal);
        QCOMPARE(w.size(), std::size_t(1));
        QCOMPARE(w[0].counted, 0);
        QVERIFY(!w[0].passes10());
    }
}

int main(int argc, char** argv)
{
    qputenv("TZ", "Europe/Berlin");
    QCoreApplication app(argc, argv);
    TestVoltageReport t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_voltagereport.moc"
