// The connection lifecycle: which connection drives supervision, the reconnect after a trip
// whatever an ending thread still reports, and the end of the program, which takes in what the
// poll thread measured up to its end and writes every row.
#include "appcorefixture.h"

#include "recording/measurementwriter.h"
#include "recording/recorder.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace kvtx;

namespace {

const QString kCountdown60 = QStringLiteral("Wait to restore communication ... 60");

MeasuredArray goodValues()
{
    MeasuredArray v{};
    v[FRQ] = 50.0;
    v[V01] = 230.0;
    return v;
}

// Data rows of every measurement file below `folder`.
int rowsBelow(const QString& folder)
{
    int rows = 0;
    QDirIterator it(folder, {QStringLiteral("*.txt")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n'))
            rows += (!line.trimmed().isEmpty() && !line.startsWith('#')) ? 1 : 0;
    }
    return rows;
}

} // namespace

class TestConnectionLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void onlyTheCurrentConnectionIsSupervised();
    void lateResultsAfterTripStillReconnect_data();
    void lateResultsAfterTripStillReconnect();
    void closeTakesInTheLastMeasurement_data();
    void closeTakesInTheLastMeasurement();
    void closeRunsOnce();
    void rowsNotWrittenAtCloseAreReported();
};

void TestConnectionLifecycle::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Every connection has its own number; results carrying the number of a connection that was
// asked to stop neither count nor clear the error count, but their measurements are shown and
// recorded.
void TestConnectionLifecycle::onlyTheCurrentConnectionIsSupervised()
{
    CoreFixture f;
    f.core.setReconnectStepMs(50);
    f.core.ConnectMNClick();
    const ConnectionId first = f.connections.value(0);
    QVERIFY(first != 0);
    QCOMPARE(f.core.lifecycle().currentConnection(), first);
    for (int i = 0; i < 3; ++i)
        f.core.dispatch(PN_RECV_RESULT, -5, first);
    QCOMPARE(f.core.commErrorCount(), 3);

    f.core.DisconnectMNClick();
    QCOMPARE(f.core.lifecycle().currentConnection(), ConnectionId(0));
    QCOMPARE(f.core.commErrorCount(), 0);
    const qsizetype logLines = f.view.logEntries.size();
    for (int i = 0; i < 12; ++i)
        f.core.dispatch(PN_SEND_RESULT, 10061, first); // would have tripped twice
    QCOMPARE(f.core.commErrorCount(), 0);
    QCOMPARE(f.view.logEntries.size(), logLines);

    // Its measurement is still a measurement.
    f.image.setMeasured(goodValues());
    f.core.dispatch(PN_MEASURED, 0, first);
    QCOMPARE(f.view.labels.value(QStringLiteral("L_freq")), QStringLiteral("  50.00 Hz"));
    QCOMPARE(f.core.recorder().LastSampleIndex(), 0);

    // The next connection gets a new number, and its results count again.
    QTRY_VERIFY(!f.threadAlive(0));
    f.core.ConnectMNClick();
    const ConnectionId second = f.connections.value(1);
    QVERIFY(second != 0 && second != first);
    f.core.dispatch(PN_RECV_RESULT, -5, first);
    QCOMPARE(f.core.commErrorCount(), 0);
    f.core.dispatch(PN_RECV_RESULT, -5, second);
    QCOMPARE(f.core.commErrorCount(), 1);
    f.core.dispatch(PN_MEASURED, 0, first); // a refresh of the old one does not clear it
    QCOMPARE(f.core.commErrorCount(), 1);
    f.core.dispatch(PN_MEASURED, 0, second);
    QCOMPARE(f.core.commErrorCount(), 0);
}

void TestConnectionLifecycle::lateResultsAfterTripStillReconnect_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QList<int>>("params");
    QTest::newRow("a good measurement") << QList<int>{PN_MEASURED} << QList<int>{0};
    QTest::newRow("errors") << QList<int>{PN_RECV_RESULT, PN_SEND_RESULT, PN_RECV_RESULT}
                            << QList<int>{-5, 104, -2000007};
    QTest::newRow("an error, then a good measurement")
        << QList<int>{PN_RECV_RESULT, PN_MEASURED, PN_STOPPED} << QList<int>{-5, 0, 0};
}

// The tripped thread finishes its pass after the trip and posts what it got: whatever it is, the
// countdown runs to its end and the logger connects again.
void TestConnectionLifecycle::lateResultsAfterTripStillReconnect()
{
    QFETCH(QList<int>, codes);
    QFETCH(QList<int>, params);
    CoreFixture f;
    f.core.setReconnectStepMs(1);
    for (qsizetype i = 0; i < codes.size(); ++i)
        f.lateNotifications << FakePollThread::Late{codes[i], params[i]};
    f.lateMs = 100; // the trip's countdown has begun when they arrive
    f.image.setMeasured(goodValues());
    f.core.ConnectMNClick();
    f.core.dispatch(PN_RUNNING, 0);
    const ConnectionId first = f.connections.value(0);
    for (int i = 0; i < 10; ++i)
        f.core.dispatch(PN_RECV_RESULT, -5, first); // the tenth trips
    QCOMPARE(f.core.commErrorCount(), 10);
    const qsizetype afterTrip = f.view.logEntries.size();
    const int rowsBefore = f.core.recorder().LastSampleIndex();

    QTRY_VERIFY(!f.threadAlive(0)); // it has posted everything by now
    f.pump();
    QCOMPARE(f.core.commErrorCount(), 10); // the countdown still runs
    if (codes.contains(PN_MEASURED))
        QCOMPARE(f.core.recorder().LastSampleIndex(), rowsBefore + 1); // shown and recorded
    f.core.setReconnectStepMs(0);
    QTRY_COMPARE_WITH_TIMEOUT(f.factoryCalls.size(), 2, 30000);
    QVERIFY(f.threadAlive(1)); // polling resumes
    QCOMPARE(f.core.commErrorCount(), 0);
    const QStringList lines = f.view.logEntries.mid(afterTrip);
    QCOMPARE(lines, QStringList{QStringLiteral("240131_142503 Re-Connecting.")});
    f.pump();
    QCOMPARE(f.view.captions.count(kCountdown60), 1); // one countdown, not restarted
}

void TestConnectionLifecycle::closeTakesInTheLastMeasurement_data()
{
    QTest::addColumn<bool>("disconnectFirst");
    QTest::addColumn<int>("lateMs");
    QTest::newRow("close (window)") << false << 0;
    QTest::newRow("close, the pass ends 400 ms later") << false << 400;
    QTest::newRow("disconnect, then close (signal, close question)") << true << 400;
}

// The poll thread ends its pass after the stop and posts one more measurement: the close waits
// for it, records it and hands it over, one row alone included.
void TestConnectionLifecycle::closeTakesInTheLastMeasurement()
{
    QFETCH(bool, disconnectFirst);
    QFETCH(int, lateMs);
    QTemporaryDir dir;
    CoreFixture f;
    f.settings.SavePeriod = 0;
    f.image.setDataFolder(dir.path() + QStringLiteral("/KVT3_1/"));
    f.image.setMeasured(goodValues());
    f.lateNotifications << FakePollThread::Late{PN_MEASURED, 0} << FakePollThread::Late{PN_STOPPED, 0};
    f.lateMs = lateMs;
    f.core.ConnectMNClick();
    f.core.dispatch(PN_RUNNING, 0);

    if (disconnectFirst) {
        f.core.beginShutdown();
        f.core.DisconnectMNClick();
        QCOMPARE(f.view.lastStatus(), QStringLiteral(" Writing data to measurement file, result:-4"));
    }
    f.core.FormClose();
    QVERIFY(!f.threadAlive(0));
    QCOMPARE(f.view.lastStatus(), QStringLiteral(" Writing data to measurement file 1"));
    QCOMPARE(f.core.recorder().LastSampleIndex(), -1);
    QVERIFY(!f.core.recorder().IsWriterBusy()); // the close waited for its writer
    QCOMPARE(rowsBelow(dir.path()), 1);
    QCOMPARE(f.core.closeProblem(), QString());
    QVERIFY(f.view.messages.isEmpty());
    QCOMPARE(f.hub.target(), nullptr);
}

// Whatever arrives while the close waits (another close, a Disconnect, the end of the session)
// does not run it a second time.
void TestConnectionLifecycle::closeRunsOnce()
{
    QTemporaryDir dir;
    CoreFixture f;
    f.settings.SavePeriod = 0;
    f.image.setDataFolder(dir.path() + QStringLiteral("/KVT3_1/"));
    f.image.setMeasured(goodValues());
    f.lateNotifications << FakePollThread::Late{PN_MEASURED, 0};
    f.lateMs = 300;
    f.core.ConnectMNClick();
    f.core.dispatch(PN_RUNNING, 0);
    int nested = 0;
    QTimer::singleShot(50, &f.core, [&] {
        ++nested;
        f.core.FormClose();
        f.core.dispatch(PN_DISCONNECT, 0);
        f.core.EndSession();
    });
    f.core.FormClose();
    QCOMPARE(nested, 1);
    QCOMPARE(f.view.statusTexts.filter(QStringLiteral(" Writing data to measurement file ")).size(), 1);
    QCOMPARE(rowsBelow(dir.path()), 1);
    f.core.FormClose();
    QCOMPARE(f.view.statusTexts.filter(QStringLiteral(" Writing data to measurement file ")).size(), 1);
}

// Rows that cannot be written at the end (the folder is gone) are not passed over in silence.
void TestConnectionLifecycle::rowsNotWrittenAtCloseAreReported()
{
    QTemporaryDir dir;
    CoreFixture f;
    f.settings.SavePeriod = 0;
    f.image.setDataFolder(dir.path() + QStringLiteral("/KVT3_1/"));
    const QString gone = dir.path() + QStringLiteral("/gone/file.txt");
    f.core.recorder().writer().setOpenHook([gone](const QString&) { return gone; });
    f.image.setMeasured(goodValues());
    f.core.ConnectMNClick();
    f.core.dispatch(PN_RUNNING, 0);
    f.core.dispatch(PN_MEASURED, 0);
    f.core.FormClose();

    QCOMPARE(f.view.lastStatus(), QStringLiteral(" Writing data to measurement file 1"));
    QCOMPARE(f.view.messages.size(), 2);
    QVERIFY2(f.view.messages.at(0).startsWith(QStringLiteral("Error in file operation ReWrite: 2\n")),
             qPrintable(f.view.messages.at(0)));
    const QString expected =
        QStringLiteral("Measurements to file Error: 1 rows could not be written at exit\n") +
        f.core.recorder().writer().measurementFilePath();
    QCOMPARE(f.core.closeProblem(), expected);
    QCOMPARE(f.view.messages.at(1), expected);
}

QTEST_GUILESS_MAIN(TestConnectionLifecycle)
#include "tst_connectionlifecycle.moc"
