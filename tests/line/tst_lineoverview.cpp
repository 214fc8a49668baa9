// The Meters page's texts of a line: a meter's state, the age of its last answer, the line's
// own figures, and values that are missing until a meter has answered.
#include "line/linehealth.h"
#include "line/lineoptions.h"
#include "line/lineoverview.h"
#include "line/linestation.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace kvtx;

class TestLineOverview : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void stateNames_data();
    void stateNames();
    void answerAges_data();
    void answerAges();
    void lineSummary();
    void aMeterWithoutAnAnswerHasNoValues();

private:
    QTemporaryDir m_home;
};

void TestLineOverview::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    qputenv("HOME", m_home.path().toLocal8Bit());
}

void TestLineOverview::stateNames_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<qint64>("probeIntervalMs");
    QTest::addColumn<QString>("name");
    QTest::newRow("identifying") << int(MeterLineState::Identifying) << qint64(0) << "identifying";
    QTest::newRow("online") << int(MeterLineState::Online) << qint64(0) << "online";
    QTest::newRow("offline, first probe still to come") << int(MeterLineState::Offline) << qint64(2000) << "offline";
    QTest::newRow("offline, probes unanswered") << int(MeterLineState::Offline) << qint64(4000) << "probing";
}

void TestLineOverview::stateNames()
{
    QFETCH(int, state);
    QFETCH(qint64, probeIntervalMs);
    QFETCH(QString, name);
    MeterHealth m;
    m.state = MeterLineState(state);
    m.probeIntervalMs = probeIntervalMs;
    QCOMPARE(MeterStateName(m), name);
}

void TestLineOverview::answerAges_data()
{
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(-1) << "";
    QTest::newRow("just now") << qint64(0) << "0.0 s";
    QTest::newRow("a tenth below 10 s") << qint64(9949) << "9.9 s";
    QTest::newRow("seconds") << qint64(75000) << "75 s";
    QTest::newRow("minutes") << qint64(3 * 60000 + 5000) << "3 min";
    QTest::newRow("hours") << qint64(5 * 3600000) << "5 h";
}

void TestLineOverview::answerAges()
{
    QFETCH(qint64, ageMs);
    QFETCH(QString, text);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QCOMPARE(AnswerAgeText(ageMs < 0 ? QDateTime() : now.addMSecs(-ageMs), now), text);
}

void TestLineOverview::lineSummary()
{
    LineHealthSnapshot h;
    h.lineName = QStringLiteral("ttyUSB0");
    h.meters.resize(3);
    h.meters[0].state = MeterLineState::Online;
    h.meters[2].state = MeterLineState::Online;
    QCOMPARE(LineSummaryText(h), QStringLiteral("ttyUSB0: 2/3 online   round -   overruns 0   reopens 0"));
    h.lastCycleMs = 1850;
    h.maxCycleMs = 2130;
    h.overruns = 4;
    h.reopens = 1;
    QCOMPARE(LineSummaryText(h),
             QStringLiteral("ttyUSB0: 2/3 online   round 1850 ms (max 2130 ms)   overruns 4   reopens 1"));
}

void TestLineOverview::aMeterWithoutAnAnswerHasNoValues()
{
    Settings settings;
    settings.IpAddress = QStringLiteral("127.0.0.1"); // never started: nothing is sent
    LineOptions options;
    options.units = {3, 1};
    LineRuntime line(settings, options, SystemClock::instance());
    const LineOverview o = MakeLineOverview(line, QDateTime::currentDateTimeUtc());
    QCOMPARE(o.rows.size(), 2);
    QCOMPARE(o.rows[0][LineOverview::Id], QStringLiteral("127_0_0_1-DEV_3"));
    QCOMPARE(o.rows[1][LineOverview::Id], QStringLiteral("127_0_0_1-DEV_1"));
    for (const QStringList& row : o.rows) {
        QCOMPARE(row.size(), int(LineOverview::ColumnCount));
        QVERIFY2(row[LineOverview::State].startsWith(QLatin1String("identifying")), qPrintable(row[2]));
        QCOMPARE(row[LineOverview::Family], QString());
        QCOMPARE(row[LineOverview::Power], QString()); // missing, not 0 W
        QCOMPARE(row[LineOverview::Energy], QString());
        QCOMPARE(row[LineOverview::Age], QString());
        QCOMPARE(row[LineOverview::Rows], QStringLiteral("0"));
        QCOMPARE(row[LineOverview::Errors], QStringLiteral("0"));
    }
    QVERIFY(o.lineText.startsWith(QLatin1String("127_0_0_1: 0/2 online")));
}

QTEST_GUILESS_MAIN(TestLineOverview)
#include "tst_lineoverview.moc"
