// Relay commands from outside the window (web server, MQTT broker) against the core's state:
// when they are let into the mailbox, that they never outlive the connection they were accepted
// on, while a request of the window still does, and that a request of the window replacing one
// still waiting says so.
#include "../display/appcorefixture.h"

#include "control/remoterelaygate.h"
#include "display/corelistener.h"

#include <QTest>

using namespace kvtx;

namespace {

constexpr quint8 MeterAddress = 7;

// Plays what the poll thread of `connection` (0: no thread, counts as current) and the
// operator did before the command, one step a word group:
//   "connect"             identified, both relays switchable, running
//   "connect no relays"   running without any relay report (a meter not identified)
//   "connect relay 2 off" relay 1 switchable, relay 2 not
//   "start"               a new connection starts (nothing is known of the meter yet)
//   "run"                 the running phase is reached
//   "stop"                the poll thread has stopped
//   "late stop", "late run"  those of an earlier connection (7) that is not current
//   "remote N on|off"     a remote command that must be accepted
//   "try N on|off"        one that must be refused
//   "click N"             a click on the relay menu
//   "send"                the Send button of the request tool
//   "taken"               the poll thread takes the request from the slot
//   "wait MS"             the monotonic clock moves on
void play(CoreFixture& f, const QStringList& steps)
{
    for (const QString& step : steps) {
        const QStringList w = step.split(QLatin1Char(' '));
        if (step == QLatin1String("connect") || step.startsWith(QLatin1String("connect "))) {
            f.core.dispatch(PN_STARTING, 0);
            if (step != QLatin1String("connect no relays")) {
                f.core.dispatch(PN_RELAY1_AVAIL, 1);
                f.core.dispatch(PN_RELAY2_AVAIL, step == QLatin1String("connect relay 2 off") ? 0 : 1);
            }
            f.core.dispatch(PN_RUNNING, 0);
        } else if (step == QLatin1String("start")) {
            f.core.dispatch(PN_STARTING, 0);
        } else if (step == QLatin1String("run")) {
            f.core.dispatch(PN_RUNNING, 0);
        } else if (step == QLatin1String("stop")) {
            f.core.dispatch(PN_STOPPED, 0);
        } else if (step == QLatin1String("late stop")) {
            f.core.dispatch(PN_STOPPED, 0, 7);
        } else if (step == QLatin1String("late run")) {
            f.core.dispatch(PN_RUNNING, 0, 7);
        } else if (w.first() == QLatin1String("remote")) {
            const RemoteVerdict v = f.core.remoteRelay(w.at(1).toInt(), w.at(2) == QLatin1String("on"));
            QVERIFY2(v.accepted, qPrintable(step + QStringLiteral(": ") + v.reason));
        } else if (w.first() == QLatin1String("try")) {
            QVERIFY(!f.core.remoteRelay(w.at(1).toInt(), w.at(2) == QLatin1String("on")).accepted);
        } else if (w.first() == QLatin1String("click")) {
            w.at(1) == QLatin1String("1") ? f.core.DO1mniClick() : f.core.DO2mniClick();
        } else if (step == QLatin1String("send")) {
            f.core.sendcmdbClick(0x11, 3, 100, 2);
        } else if (step == QLatin1String("taken")) {
            QVERIFY(f.core.mailbox().take().State != 0);
        } else if (w.first() == QLatin1String("wait")) {
            f.clock.advance(w.at(1).toLongLong());
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }
}

[[nodiscard]] QString slotText(const Mailbox& m)
{
    const PendingCommand& c = m.peek();
    if (c.State == 0)
        return QStringLiteral("empty");
    return QStringLiteral("%1 %2 %3 %4 %5 %6")
        .arg(m.origin() == RequestOrigin::Remote ? "remote" : "window")
        .arg(c.State)
        .arg(c.CmdUnit)
        .arg(c.CmdFunction)
        .arg(c.CmdRegister)
        .arg(c.CmdValue, 4, 16, QLatin1Char('0'));
}

// Counts what the core hands on to its listeners (the MQTT publisher, the web server's state).
struct CountingListener final : CoreListener
{
    void notified(int, qint32) override { ++notifications; }
    void sampleTaken(const SampleRecord&) override {}
    int notifications = 0;
};

} // namespace

class TestRemoteRelay : public QObject
{
    Q_OBJECT

private slots:
    void command_data();
    void command();
    void waitingAtTheStop_data();
    void waitingAtTheStop();
    void replacedByTheWindow_data();
    void replacedByTheWindow();
};

void TestRemoteRelay::command_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("relay");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("refusal"); // empty: accepted

    const auto steps = [](const char* text) { return QString::fromLatin1(text).split(QLatin1String(", ")); };
    const QStringList none;
    const QString accepted;

    // Connected: the running phase of the current connection, and only until it stops.
    QTest::newRow("never connected") << none << 1 << true << "not connected";
    QTest::newRow("identified, not running yet") << steps("start") << 1 << true << "not connected";
    QTest::newRow("stopped") << steps("connect, stop") << 1 << true << "not connected";
    QTest::newRow("running of an earlier connection") << steps("late run") << 1 << true << "not connected";
    QTest::newRow("stop of an earlier connection") << steps("connect, late stop") << 1 << true << accepted;

    // The relay must be reported switchable by this connection.
    QTest::newRow("relay unknown") << steps("connect no relays") << 1 << true
                                   << "the meter has no switchable relay 1";
    QTest::newRow("relay absent") << steps("connect relay 2 off") << 2 << false
                                  << "the meter has no switchable relay 2";
    QTest::newRow("relay known only from an earlier connection")
        << steps("connect, stop, start, run") << 1 << true << "the meter has no switchable relay 1";
    QTest::newRow("relay 1 on") << steps("connect") << 1 << true << accepted;
    QTest::newRow("relay 2 off") << steps("connect") << 2 << false << accepted;
    QTest::newRow("no relay 3") << steps("connect") << 3 << true << "no such relay";

    // Nothing waiting in the slot is replaced.
    QTest::newRow("request of the tool waiting")
        << steps("connect, send") << 2 << true << "a request of the window is still waiting to be sent";
    QTest::newRow("relay click waiting")
        << steps("connect, click 1") << 2 << true << "a request of the window is still waiting to be sent";
    QTest::newRow("remote command waiting")
        << steps("connect, remote 1 on") << 2 << true << "another command is still waiting to be sent";
    QTest::newRow("request of the tool already sent")
        << steps("connect, send, taken") << 2 << true << accepted;

    // At least RemoteRelayMinIntervalMs between two switchings of one relay.
    QTest::newRow("same relay too soon") << steps("connect, remote 1 on, taken, wait 4999") << 1 << false
                                         << "relay 1 was switched 4 s ago; wait 5 s between switchings";
    QTest::newRow("same relay, same value too soon")
        << steps("connect, remote 1 on, taken, wait 10") << 1 << true
        << "relay 1 was switched 0 s ago; wait 5 s between switchings";
    QTest::newRow("same relay after the interval")
        << steps("connect, remote 1 on, taken, wait 5000") << 1 << false << accepted;
    QTest::newRow("other relay at once") << steps("connect, remote 1 on, taken") << 2 << true << accepted;
    QTest::newRow("after a click on the menu") << steps("connect, click 1, taken, wait 2500") << 1 << true
                                               << "relay 1 was switched 2 s ago; wait 5 s between switchings";
    QTest::newRow("a click before the connection counts too")
        << steps("click 2, connect, taken, wait 1000") << 2 << true
        << "relay 2 was switched 1 s ago; wait 5 s between switchings";
    QTest::newRow("a refused command does not count")
        << steps("connect, send, try 1 on, taken") << 1 << true << accepted;
}

void TestRemoteRelay::command()
{
    QFETCH(QStringList, before);
    QFETCH(int, relay);
    QFETCH(bool, on);
    QFETCH(QString, refusal);
    CoreFixture f;
    f.settings.setDeviceId(MeterAddress);
    play(f, before);
    if (QTest::currentTestFailed())
        return;
    const QString slotBefore = slotText(f.core.mailbox());
    const quint64 putsBefore = f.core.mailbox().putCount();

    const RemoteVerdict v = f.core.remoteRelay(relay, on);

    QCOMPARE(v.reason, refusal);
    QCOMPARE(v.accepted, refusal.isEmpty());
    if (v.accepted) {
        // The relay menu's quiet coil write, but absolute, to the address in force.
        QCOMPARE(slotText(f.core.mailbox()), QStringLiteral("remote 2 7 5 %1 %2")
                                                 .arg(relay - 1)
                                                 .arg(on ? QStringLiteral("ff00") : QStringLiteral("0000")));
        QVERIFY(f.core.mailbox().requestWaiting());
    } else {
        QCOMPARE(slotText(f.core.mailbox()), slotBefore); // what waited is left as it was
        QCOMPARE(f.core.mailbox().putCount(), putsBefore);
    }
}

void TestRemoteRelay::waitingAtTheStop_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("remote"); // the request waiting came from outside the window

    for (const char* how :
         {"Disconnect", "supervision trip", "thread ended by itself", "end of the program"}) {
        QTest::addRow("remote, %s", how) << QString::fromLatin1(how) << true;
        QTest::addRow("window, %s", how) << QString::fromLatin1(how) << false;
    }
}

void TestRemoteRelay::waitingAtTheStop()
{
    QFETCH(QString, how);
    QFETCH(bool, remote);
    CoreFixture f;
    f.settings.setDeviceId(MeterAddress);
    f.core.setReconnectStepMs(50); // a trip's countdown must not reconnect during the test
    f.core.ConnectMNClick();
    QCOMPARE(f.connections.size(), 1);
    const ConnectionId connection = f.connections.first();
    f.core.dispatch(PN_STARTING, 0, connection);
    f.core.dispatch(PN_RELAY1_AVAIL, 1, connection);
    f.core.dispatch(PN_RELAY2_AVAIL, 1, connection);
    f.core.dispatch(PN_RUNNING, 0, connection);
    if (remote)
        QVERIFY(f.core.remoteRelay(2, true).accepted);
    else
        f.core.DO2mniClick();
    const QString waiting = slotText(f.core.mailbox());
    const qsizetype logBefore = f.view.logEntries.size();

    if (how == QLatin1String("Disconnect")) {
        f.core.DisconnectMNClick();
    } else if (how == QLatin1String("supervision trip")) {
        for (int i = 0; i < 10; ++i)
            f.core.dispatch(PN_RECV_RESULT, 1, connection);
        QVERIFY(f.view.logEntries.contains(QStringLiteral("240131_142503 Try to restore communication...")));
    } else if (how == QLatin1String("thread ended by itself")) {
        f.core.dispatch(PN_STOPPED, 0, connection);
    } else {
        QVERIFY(f.core.waitForThreads(5000));
    }
    CoreFixture::pump(); // the Disconnect's own PN_STOPPED

    const QStringList logged = f.view.logEntries.mid(logBefore);
    const QString dropLine = QStringLiteral(
        "240131_142503 Remote command for relay 2 (ON) dropped, not sent: the connection to the meter ended");
    if (remote) {
        QCOMPARE(slotText(f.core.mailbox()), QStringLiteral("empty"));
        QVERIFY(!f.core.mailbox().requestWaiting()); // no poll thread makes a round trip for it
        QCOMPARE(logged.count(dropLine), 1);
        QVERIFY2(!f.core.remoteRelay(1, true).accepted, "connected no more");
    } else {
        // A request from the window's relay menu is not tied to a connection: it stays in the
        // slot through the stop, unlogged, and the poll thread of the next Connect sends it.
        QCOMPARE(slotText(f.core.mailbox()), waiting);
        QVERIFY(f.core.mailbox().requestWaiting());
        QVERIFY(!logged.join(QLatin1Char('\n')).contains(QLatin1String("dropped")));
    }

    // The next connection finds the slot as the stop left it.
    if (how != QLatin1String("end of the program")) {
        QTRY_VERIFY(!f.threadAlive(0) || how == QLatin1String("thread ended by itself"));
        if (how == QLatin1String("thread ended by itself"))
            f.core.DisconnectMNClick(); // the fake thread does not end by itself: make it so
        QTRY_VERIFY(!f.threadAlive(0));
        f.core.ConnectMNClick();
        QTRY_COMPARE(f.connections.size(), 2);
        QCOMPARE(slotText(f.core.mailbox()), remote ? QStringLiteral("empty") : waiting);
    }
}

void TestRemoteRelay::replacedByTheWindow_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("local");    // the window's step that puts a request
    QTest::addColumn<QString>("logged");   // the line about a replaced remote command; empty: none
    QTest::addColumn<QString>("slotAfter");
    QTest::addColumn<int>("relayAfter");   // a remote command for this relay once the slot is taken
    QTest::addColumn<QString>("refusal");  // its refusal; empty: accepted

    const auto steps = [](const char* text) { return QString::fromLatin1(text).split(QLatin1String(", ")); };
    const QString none;
    const QString hold = QStringLiteral("relay %1 was switched 0 s ago; wait 5 s between switchings");

    // Still waiting: replaced, and it never switched its relay.
    QTest::newRow("click on the same relay")
        << steps("connect, remote 1 on") << "click 1"
        << "Remote command for relay 1 (ON) replaced by a local request, not sent"
        << "window 2 7 5 0 ff00" << 1 << hold.arg(1);
    QTest::newRow("click on the other relay")
        << steps("connect, remote 2 off") << "click 1"
        << "Remote command for relay 2 (OFF) replaced by a local request, not sent"
        << "window 2 7 5 0 ff00" << 2 << none;
    QTest::newRow("Send button")
        << steps("connect, remote 2 on") << "send"
        << "Remote command for relay 2 (ON) replaced by a local request, not sent"
        << "window 1 17 3 100 0002" << 2 << none;
    // Nothing remote waiting: nothing to say.
    QTest::newRow("remote command already taken")
        << steps("connect, remote 1 on, taken") << "click 2" << none << "window 2 7 5 1 ff00" << 1 << hold.arg(1);
    QTest::newRow("request of the window waiting") << steps("connect, send") << "click 1" << none
                                                   << "window 2 7 5 0 ff00" << 2 << none;
    QTest::newRow("remote command dropped at a stop") << steps("connect, remote 1 on, stop, connect") << "send"
                                                      << none << "window 1 17 3 100 0002" << 2 << none;
}

void TestRemoteRelay::replacedByTheWindow()
{
    QFETCH(QStringList, before);
    QFETCH(QString, local);
    QFETCH(QString, logged);
    QFETCH(QString, slotAfter);
    QFETCH(int, relayAfter);
    QFETCH(QString, refusal);
    CoreFixture f;
    f.settings.setDeviceId(MeterAddress);
    play(f, before);
    if (QTest::currentTestFailed())
        return;
    f.core.dispatch(PN_MODULE_INFO, 0); // the meter reports both relays off
    CountingListener listener;
    f.core.addListener(&listener);
    const qsizetype logBefore = f.view.logEntries.size();

    play(f, {local});

    const QStringList lines = f.view.logEntries.mid(logBefore);
    QCOMPARE(lines, logged.isEmpty() ? QStringList() : QStringList{QStringLiteral("240131_142503 ") + logged});
    QCOMPARE(slotText(f.core.mailbox()), slotAfter);
    // What is shown and published of the relays stays what the meter reported.
    QCOMPARE(listener.notifications, 0);
    QCOMPARE(f.view.relayCaption[0], QStringLiteral("do&1 off !"));
    QCOMPARE(f.view.relayCaption[1], QStringLiteral("do&2 off !"));
    f.core.removeListener(&listener);

    // A replaced command switched nothing, so it does not hold back the next one of its relay.
    play(f, {QStringLiteral("taken")});
    const RemoteVerdict v = f.core.remoteRelay(relayAfter, true);
    QCOMPARE(v.reason, refusal);
    QCOMPARE(v.accepted, refusal.isEmpty());
}

QTEST_GUILESS_MAIN(TestRemoteRelay)
#include "tst_remoterelay.moc"
