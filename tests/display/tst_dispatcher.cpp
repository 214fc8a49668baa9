#include "appcorefixture.h"

#include "display/commlog.h"
#include "recording/recorder.h"

#include <QTest>

#include <atomic>
#include <thread>

using namespace kvtx;

namespace {

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

// Everything the dispatcher can change on the view, as "key=value" fields.
QStringList viewState(const FakeView& v)
{
    return {QStringLiteral("caption=") + v.caption,
            QStringLiteral("title=") + v.appTitle,
            QStringLiteral("activity=") + QString(v.activity),
            QStringLiteral("connect=") + flag(v.connectEnabled),
            QStringLiteral("disconnect=") + flag(v.disconnectEnabled),
            QStringLiteral("send=") + flag(v.sendEnabled),
            QStringLiteral("relay1=") + flag(v.relayEnabled[0]),
            QStringLiteral("relay2=") + flag(v.relayEnabled[1]),
            QStringLiteral("commDisabled=") + flag(v.commDisabled),
            QStringLiteral("minimized=") + flag(v.minimized),
            QStringLiteral("page=") + QString::number(static_cast<int>(v.page)),
            QStringLiteral("log=") + (v.logEntries.isEmpty() ? QString() : v.logEntries.last()),
            QStringLiteral("status=") + v.lastStatus()};
}

void countErrors(CoreFixture& f, int code, qint32 result, int times)
{
    for (int i = 0; i < times; ++i)
        f.core.dispatch(code, result);
}

} // namespace

class TestDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void codeTable_data();
    void codeTable();
    void lineMeterTexts_data();
    void lineMeterTexts();
    void stoppedTwiceEqualsOnce();
    void notificationsAndCallsArriveThroughTheHub();

    void uncountedResults_data();
    void uncountedResults();
    void errorMessagesAndTrip_data();
    void errorMessagesAndTrip();
    void countdownReconnects();
    void refreshWithDataCancelsCountdown();
    void disconnectWithoutThreadKeepsCountdown();
    void secondTripRestartsCountdown();

    void connectHandsTargetToThread_data();
    void connectHandsTargetToThread();
    void connectIgnoredWhileThreadAlive();
    void disconnectStopsAndSaves();
    void disconnectIgnoresThreadThatEndedByItself();
    void connectWaitsForEndingThread();
    void failedStartRetriedWhenAsked();

    void closeQuery_data();
    void closeQuery();
    void closeStopsEverything();
    void endOfSession();
};

void TestDispatcher::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestDispatcher::codeTable_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("param");
    QTest::addColumn<QStringList>("expected"); // fields after the call; empty: nothing changes

    QTest::newRow("activity *") << int(PN_ACTIVITY) << 42 << QStringList{"activity=*"};
    QTest::newRow("activity >") << int(PN_ACTIVITY) << 62 << QStringList{"activity=>"};
    QTest::newRow("activity low byte only") << int(PN_ACTIVITY) << 0x132 << QStringList{"activity=2"};
    QTest::newRow("relay 1 available") << int(PN_RELAY1_AVAIL) << 1 << QStringList{"relay1=1", "relay2=0"};
    QTest::newRow("relay 1 value 2") << int(PN_RELAY1_AVAIL) << 2 << QStringList{"relay1=0"};
    QTest::newRow("relay 1 value 255") << int(PN_RELAY1_AVAIL) << 255 << QStringList{"relay1=0"};
    QTest::newRow("relay 2 available") << int(PN_RELAY2_AVAIL) << 1 << QStringList{"relay2=1", "relay1=0"};
    QTest::newRow("relay 2 value 0") << int(PN_RELAY2_AVAIL) << 0 << QStringList{"relay2=0"};
    QTest::newRow("save started") << int(PN_SAVE_STARTED) << 57
                                  << QStringList{"log=240131_142503 Measurements saved to file: 57"};
    QTest::newRow("save conflict") << int(PN_SAVE_CONFLICT) << 1
                                   << QStringList{
                                          "log=240131_142503 Measurements to file Error: thread conflict..."};
    QTest::newRow("stopped") << int(PN_STOPPED) << 0
                             << QStringList{"connect=1", "send=0", "disconnect=0",
                                            "title=KVTx Logger - disconnected", "caption=Disconnected..."};
    QTest::newRow("running") << int(PN_RUNNING) << 0
                             << QStringList{"connect=0", "send=1", "disconnect=1",
                                            "caption=Meter in the cellar", "title="};
    QTest::newRow("starting") << int(PN_STARTING) << 0 << QStringList{"disconnect=1", "connect=1", "send=0"};
    QTest::newRow("show main") << int(PN_SHOW_MAIN) << 0 << QStringList{"page=0"};
    QTest::newRow("reconnect seconds")
        << int(PN_RECONNECT_SECONDS) << 37 << QStringList{"caption=Wait to restore communication ... 37"};
    QTest::newRow("minimize") << int(PN_MINIMIZE) << 0 << QStringList{"minimized=1"};
    QTest::newRow("no comm") << int(PN_NO_COMM) << 0 << QStringList{"commDisabled=1"};
    QTest::newRow("unknown code 5") << 5 << 0 << QStringList{};
    QTest::newRow("unknown code 0") << 0 << 1 << QStringList{};
    QTest::newRow("unknown code 1029") << 1029 << 1 << QStringList{};
}

void TestDispatcher::codeTable()
{
    QFETCH(int, code);
    QFETCH(int, param);
    QFETCH(QStringList, expected);
    CoreFixture f;
    f.settings.WindowTitle = QStringLiteral("Meter in the cellar");
    f.view.disconnectEnabled = false;
    f.view.relayEnabled = {false, false};
    const QStringList before = viewState(f.view);
    f.core.dispatch(code, param);
    const QStringList after = viewState(f.view);
    if (expected.isEmpty()) {
        QCOMPARE(after, before);
        QCOMPARE(f.core.commErrorCount(), 0);
    }
    for (const QString& field : expected)
        QVERIFY2(after.contains(field),
                 qPrintable(field + QStringLiteral(" not in ") + after.join(QLatin1Char('|'))));
}

void TestDispatcher::lineMeterTexts_data()
{
    QTest::addColumn<bool>("line");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("param");
    QTest::addColumn<QString>("expected"); // a field after the call

    // The window's texts stay; a meter of a line says what happened, stamped like the log.
    QTest::newRow("window: no answer") << false << int(PN_MEASURED) << int(MeasuredWithoutAnswer)
                                       << "status= Wednesday 14:25:03 Too many Zeros...";
    QTest::newRow("window: zeros") << false << int(PN_MEASURED) << 0 << "status= Wednesday 14:25:03 Too many Zeros...";
    QTest::newRow("line: no answer") << true << int(PN_MEASURED) << int(MeasuredWithoutAnswer)
                                     << "status= 240131_142503 No answer";
    QTest::newRow("line: answered zeros") << true << int(PN_MEASURED) << 0
                                          << "status= 240131_142503 Too many Zeros...";
    QTest::newRow("window: save") << false << int(PN_SAVE_STARTED) << 52
                                  << "log=240131_142503 Measurements saved to file: 52";
    QTest::newRow("line: save counts rows") << true << int(PN_SAVE_STARTED) << 52
                                            << "log=240131_142503 Measurements saved to file: 53 rows";
}

void TestDispatcher::lineMeterTexts()
{
    QFETCH(bool, line);
    QFETCH(int, code);
    QFETCH(int, param);
    QFETCH(QString, expected);
    CoreFixture f;
    f.core.setLineTexts(line);
    f.core.dispatch(code, param);
    const QStringList after = viewState(f.view);
    QVERIFY2(after.contains(expected), qPrintable(expected + QStringLiteral(" not in ") + after.join(QLatin1Char('|'))));
}

void TestDispatcher::stoppedTwiceEqualsOnce()
{
    CoreFixture f;
    f.core.dispatch(PN_RUNNING, 0);
    f.core.dispatch(PN_STOPPED, 0);
    const QStringList once = viewState(f.view);
    f.core.dispatch(PN_STOPPED, 0);
    QCOMPARE(viewState(f.view), once);
}

void TestDispatcher::notificationsAndCallsArriveThroughTheHub()
{
    CoreFixture f;
    QCOMPARE(f.hub.target(), &f.core);
    std::atomic<bool> logged = false;
    std::thread worker([&] {
        f.hub.postNotify(PN_ACTIVITY, 62);
        f.hub.postNotify(PN_RELAY2_AVAIL, 0);
        logged = f.hub.logSync(QStringLiteral("TCP Start...")); // waits until the GUI thread ran it
    });
    QTRY_VERIFY(logged.load());
    worker.join();
    QCOMPARE(f.view.activity, QLatin1Char('>')); // posted before the log call, so handled first
    QCOMPARE(f.view.relayEnabled[1], false);
    QCOMPARE(f.view.logEntries.last(), QStringLiteral("240131_142503 TCP Start..."));
}

void TestDispatcher::uncountedResults_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("result");
    QTest::newRow("receive ok") << int(PN_RECV_RESULT) << 0;
    QTest::newRow("receive time-out 10060") << int(PN_RECV_RESULT) << 10060;
    QTest::newRow("send ok") << int(PN_SEND_RESULT) << 0;
    QTest::newRow("send time-out 10060") << int(PN_SEND_RESULT) << 10060;
}

void TestDispatcher::uncountedResults()
{
    QFETCH(int, code);
    QFETCH(int, result);
    CoreFixture f;
    countErrors(f, code, result, 20);
    QCOMPARE(f.core.commErrorCount(), 0);
    QVERIFY(f.view.logEntries.isEmpty());
    QVERIFY(f.view.statusTexts.isEmpty());
}

void TestDispatcher::errorMessagesAndTrip_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("receive time-out of TCP") << int(PN_RECV_RESULT) << -2000005 << "Recv Err: ";
    QTest::newRow("receive nothing on RTU") << int(PN_RECV_RESULT) << 1 << "Recv Err: ";
    QTest::newRow("send refused") << int(PN_SEND_RESULT) << 10061 << "Send Err: ";
}

void TestDispatcher::errorMessagesAndTrip()
{
    QFETCH(int, code);
    QFETCH(int, result);
    QFETCH(QString, prefix);
    CoreFixture f;
    f.core.setReconnectStepMs(50); // the countdown must not get far during the test
    f.core.ConnectMNClick();
    f.core.dispatch(PN_RUNNING, 0);

    countErrors(f, code, result, 2);
    QCOMPARE(f.core.commErrorCount(), 2);
    QVERIFY(f.view.logEntries.isEmpty()); // the first two errors are silent
    QVERIFY(f.view.statusTexts.isEmpty());

    countErrors(f, code, result, 7);
    QCOMPARE(f.core.commErrorCount(), 9);
    QVERIFY(f.threadAlive(0));
    QCOMPARE(f.view.logEntries.size(), 7);
    for (int i = 0; i < 7; ++i) {
        QCOMPARE(f.view.logEntries.at(i), QStringLiteral("240131_142503 ") + prefix +
                                              QString::number(result) + QStringLiteral(" ... ") +
                                              QString::number(i + 2));
        QCOMPARE(f.view.statusTexts.at(i),
                 QStringLiteral(" Wednesday 14:25:03 Communication Error: ") + QString::number(result));
    }

    f.core.dispatch(code, result); // the tenth trips
    QCOMPARE(f.view.logEntries.at(7),
             QStringLiteral("240131_142503 ") + prefix + QString::number(result) + QStringLiteral(" ... 9"));
    QCOMPARE(f.core.commErrorCount(), 10);
    QCOMPARE(f.view.logEntries.last(), QStringLiteral("240131_142503 Try to restore communication..."));
    QCOMPARE(f.view.appTitle, QStringLiteral("Communication lost!"));
    QCOMPARE(f.view.caption, QStringLiteral("Communication lost!"));
    // The trip ran the Disconnect command: the thread is asked to stop, the stop is shown.
    QTRY_VERIFY(!f.threadAlive(0));
    QVERIFY(f.view.connectEnabled);
    QVERIFY(f.view.captions.contains(QStringLiteral("Disconnected...")));
    QVERIFY(f.view.statusTexts.contains(QStringLiteral(" Writing data to measurement file, result:-4")));
    QTRY_COMPARE(f.view.caption, QStringLiteral("Wait to restore communication ... 60"));
}

void TestDispatcher::countdownReconnects()
{
    CoreFixture f;
    f.core.ConnectMNClick();
    countErrors(f, PN_RECV_RESULT, -5, 10);
    const int lost = f.view.captions.lastIndexOf(QStringLiteral("Communication lost!"));
    QVERIFY(lost >= 0);

    QTRY_COMPARE_WITH_TIMEOUT(f.factoryCalls.size(), 2, 30000);
    QCOMPARE(f.core.commErrorCount(), 0);
    QCOMPARE(f.view.logEntries.last(), QStringLiteral("240131_142503 Re-Connecting."));
    f.pump(); // the last caption may still be queued
    QStringList expected;
    for (int s = 60; s >= 1; --s)
        expected << QStringLiteral("Wait to restore communication ... %1").arg(s);
    QCOMPARE(f.view.captions.mid(lost + 1), expected);
    QCOMPARE(f.maxAliveAtCreation, 0);
    QVERIFY(f.threadAlive(1));
}

void TestDispatcher::refreshWithDataCancelsCountdown()
{
    CoreFixture f;
    f.core.setReconnectStepMs(1);
    f.core.ConnectMNClick();
    countErrors(f, PN_RECV_RESULT, -5, 10);
    QTRY_VERIFY(f.view.captions.contains(QStringLiteral("Wait to restore communication ... 58")));

    MeasuredArray values{};
    values[FRQ] = 50.0;
    f.image.setMeasured(values);
    f.core.dispatch(PN_MEASURED, 0);
    QCOMPARE(f.core.commErrorCount(), 0);
    QCOMPARE(f.view.logEntries.last(), QStringLiteral("240131_142503 Communication restored"));
    f.pump();
    const int captions = f.view.captions.size();
    f.core.setReconnectStepMs(0); // a countdown that went on would now end within the wait
    QTest::qWait(1500);
    QCOMPARE(f.factoryCalls.size(), 1); // no reconnect
    QCOMPARE(f.view.captions.size(), captions);
}

void TestDispatcher::disconnectWithoutThreadKeepsCountdown()
{
    CoreFixture f;
    f.core.ConnectMNClick();
    countErrors(f, PN_RECV_RESULT, -5, 10);
    f.core.DisconnectMNClick(); // no thread is referenced any more: nothing happens
    QCOMPARE(f.core.commErrorCount(), 10);
    QTRY_COMPARE_WITH_TIMEOUT(f.factoryCalls.size(), 2, 30000);
}

void TestDispatcher::secondTripRestartsCountdown()
{
    CoreFixture f;
    f.core.setReconnectStepMs(1);
    f.core.ConnectMNClick();
    countErrors(f, PN_RECV_RESULT, -5, 10);
    QTRY_VERIFY(f.view.captions.contains(QStringLiteral("Wait to restore communication ... 58")));
    QCOMPARE(f.factoryCalls.size(), 1);

    // An error of the current connection (here one not posted by a poll thread) counts on top
    // of 10 and trips again; those of the stopped thread do not count (tst_connectionlifecycle).
    f.core.dispatch(PN_RECV_RESULT, -7);
    QCOMPARE(f.view.logEntries.at(f.view.logEntries.size() - 2),
             QStringLiteral("240131_142503 Recv Err: -7 ... 10"));
    const int secondLost = f.view.captions.lastIndexOf(QStringLiteral("Communication lost!"));
    f.core.setReconnectStepMs(0);

    QTRY_COMPARE_WITH_TIMEOUT(f.factoryCalls.size(), 2, 30000);
    QTest::qWait(500);
    QCOMPARE(f.factoryCalls.size(), 2); // the first countdown did not reconnect a second time
    QCOMPARE(f.view.logEntries.filter(QStringLiteral("Re-Connecting.")).size(), 1);
    f.pump();
    QStringList expected; // one countdown, from the start again
    for (int s = 60; s >= 1; --s)
        expected << QStringLiteral("Wait to restore communication ... %1").arg(s);
    QCOMPARE(f.view.captions.mid(secondLost + 1), expected);
    QCOMPARE(f.maxAliveAtCreation, 0);
}

void TestDispatcher::connectHandsTargetToThread_data()
{
    QTest::addColumn<bool>("rtu");
    QTest::addColumn<QString>("expected");
    QTest::newRow("TCP") << false << "tcp 10.0.0.5 1502";
    QTest::newRow("RTU") << true << "rtu 10.0.0.5 1502";
}

void TestDispatcher::connectHandsTargetToThread()
{
    QFETCH(bool, rtu);
    QFETCH(QString, expected);
    CoreFixture f;
    f.settings.RtuMode = rtu;
    f.view.address = QStringLiteral("10.0.0.5"); // what adre and prte hold now, not the settings
    f.view.port = QStringLiteral("1502");
    f.core.dispatch(PN_CONNECT, 0);
    QCOMPARE(f.factoryCalls, QStringList{expected});
    QVERIFY(f.core.pollThreadAlive());
}

void TestDispatcher::connectIgnoredWhileThreadAlive()
{
    CoreFixture f;
    f.core.ConnectMNClick();
    f.core.ConnectMNClick();
    f.core.dispatch(PN_CONNECT, 0);
    QCOMPARE(f.factoryCalls.size(), 1);
}

void TestDispatcher::disconnectStopsAndSaves()
{
    CoreFixture f;
    f.settings.SavePeriod = -1;
    f.core.ConnectMNClick();
    f.core.dispatch(PN_RUNNING, 0);
    countErrors(f, PN_SEND_RESULT, 5, 3);
    QCOMPARE(f.core.commErrorCount(), 3);

    f.core.dispatch(PN_DISCONNECT, 0);
    QCOMPARE(f.core.commErrorCount(), 0);
    QVERIFY(!f.core.pollThreadAlive()); // the reference is cleared at once
    QCOMPARE(f.view.lastStatus(), QStringLiteral(" Writing data to measurement file, result:-2"));
    QVERIFY(!f.view.connectEnabled); // PN_STOPPED is posted, not handled yet
    f.pump();
    QVERIFY(f.view.connectEnabled);
    QCOMPARE(f.view.caption, QStringLiteral("Disconnected..."));
    QTRY_VERIFY(!f.threadAlive(0));
}

void TestDispatcher::disconnectIgnoresThreadThatEndedByItself()
{
    CoreFixture f;
    f.settings.SavePeriod = -1;
    f.core.DisconnectMNClick(); // never connected: nothing at all
    QVERIFY(f.view.statusTexts.isEmpty());

    f.nextMode = FakePollThread::Mode::EndAtOnce;
    f.core.ConnectMNClick();
    QTRY_VERIFY(!f.threadAlive(0));
    f.core.DisconnectMNClick();
    f.pump();
    QVERIFY(f.view.statusTexts.isEmpty()); // nothing saved, nothing shown
    QCOMPARE(f.view.caption, QStringLiteral("Vorlan KVTx Energy Logger"));

    f.nextMode = FakePollThread::Mode::RunUntilStopped;
    f.core.ConnectMNClick(); // a new connection is possible
    QCOMPARE(f.factoryCalls.size(), 2);
}

void TestDispatcher::connectWaitsForEndingThread()
{
    CoreFixture f;
    f.nextMode = FakePollThread::Mode::LingerAfterStop;
    f.core.ConnectMNClick();
    f.core.DisconnectMNClick();
    f.core.ConnectMNClick(); // the old thread still holds the link
    QCOMPARE(f.factoryCalls.size(), 1);
    QTRY_COMPARE(f.factoryCalls.size(), 2);
    QCOMPARE(f.maxAliveAtCreation, 0);

    // A Disconnect cancels a Connect that is still waiting.
    f.core.DisconnectMNClick();
    f.core.ConnectMNClick();
    f.core.DisconnectMNClick();
    QTest::qWait(600);
    QCOMPARE(f.factoryCalls.size(), 2);
}

void TestDispatcher::failedStartRetriedWhenAsked()
{
    CoreFixture f;
    f.nextMode = FakePollThread::Mode::EndAtOnce;
    f.core.ConnectMNClick();
    QTRY_VERIFY(!f.threadAlive(0));
    QTest::qWait(100);
    QCOMPARE(f.factoryCalls.size(), 1); // a window leaves it to the operator

    f.core.setRetryFailedStart(true);
    f.core.ConnectMNClick();
    f.nextMode = FakePollThread::Mode::RunUntilStopped; // the retry finds the device
    QTRY_VERIFY(f.view.logEntries.contains(QStringLiteral("240131_142503 Try to restore communication...")));
    QTRY_COMPARE_WITH_TIMEOUT(f.factoryCalls.size(), 3, 30000);
    QVERIFY(f.threadAlive(2));

    f.core.beginShutdown();
    f.core.DisconnectMNClick();
    f.core.ConnectMNClick();
    QCOMPARE(f.factoryCalls.size(), 3);
}

void TestDispatcher::closeQuery_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("answerYes");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<int>("questions");
    QTest::addColumn<bool>("threadKeepsRunning");
    QTest::newRow("not connected") << false << false << true << 0 << false;
    QTest::newRow("connected, No") << true << false << false << 1 << true;
    QTest::newRow("connected, Yes") << true << true << true << 1 << false;
}

void TestDispatcher::closeQuery()
{
    QFETCH(bool, connected);
    QFETCH(bool, answerYes);
    QFETCH(bool, allowed);
    QFETCH(int, questions);
    QFETCH(bool, threadKeepsRunning);
    CoreFixture f;
    f.settings.SavePeriod = -1;
    f.view.answerYes = answerYes;
    if (connected) {
        f.core.ConnectMNClick();
        f.core.dispatch(PN_RUNNING, 0);
    }
    QCOMPARE(f.core.FormCloseQuery(), allowed);
    QCOMPARE(f.view.questions.size(), questions);
    if (questions > 0)
        QCOMPARE(f.view.questions.first(), QStringLiteral("KVTx Logger|Do you want to close?"));
    if (connected) {
        QCOMPARE(f.core.pollThreadAlive(), threadKeepsRunning);
        QCOMPARE(f.view.connectEnabled, !threadKeepsRunning); // Yes: disconnected during the wait
        QTRY_COMPARE(f.threadAlive(0), threadKeepsRunning);
    }
}

void TestDispatcher::closeStopsEverything()
{
    CoreFixture f;
    f.settings.SavePeriod = -1;
    f.core.ConnectMNClick();
    countErrors(f, PN_RECV_RESULT, -5, 10); // a countdown runs when the window closes
    f.core.FormClose();
    QCOMPARE(f.view.lastStatus(), QStringLiteral(" Writing data to measurement file -2"));
    QCOMPARE(f.hub.target(), nullptr);
    f.hub.postNotify(PN_ACTIVITY, 42); // dropped: nobody to receive it
    QTest::qWait(300);
    QCOMPARE(f.view.activity, QLatin1Char('>'));
    f.core.ConnectMNClick();
    QCOMPARE(f.factoryCalls.size(), 1); // neither the countdown nor a command connects again
    QVERIFY(f.core.waitForThreads(5000));
}

void TestDispatcher::endOfSession()
{
    CoreFixture f;
    f.settings.SavePeriod = -1;
    f.core.ConnectMNClick();
    f.core.dispatch(PN_RUNNING, 0);
    f.core.QueryEndSession();
    QCOMPARE(f.view.lastStatus(), QStringLiteral(" Writing data to measurement file, result:-2"));

    f.core.EndSession();
    QVERIFY(!f.core.pollThreadAlive()); // the Disconnect command had run when the send returned
    const int start = f.view.captions.indexOf(QStringLiteral("End Session..."));
    QVERIFY(start >= 0);
    QVERIFY(f.view.captions.indexOf(QStringLiteral("Disconnected..."), start) >
            start); // handled during the wait
    QCOMPARE(f.view.caption, QStringLiteral("End Session......."));
}

QTEST_GUILESS_MAIN(TestDispatcher)
#include "tst_dispatcher.moc"
