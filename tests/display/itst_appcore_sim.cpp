// The core against the meter simulator over loopback Modbus TCP, with the real poll thread:
// what a window shows for a KVT3, the relay command, and the trip and reconnect of the
// supervision when the meter falls silent.
#include "fakeview.h"

#include "../comm/pollharness.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "comm/pollthreads.h"
#include "display/appcore.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QTest>

using namespace kvtx;

namespace {

struct SimFixture
{
    SimFixture()
    {
        settings.StartTime = QDateTime::currentDateTime().addDays(-1);
        settings.SavePeriod = -1; // nothing is written to the user's folders
        core.attachView(&view);
        core.setPollThreadFactory([this](bool, const QString& host, const QString& port,
                                         ConnectionId connection) -> QThread* {
            int alive = 0;
            for (const auto& t : std::as_const(threads))
                alive += (t && !t->isFinished()) ? 1 : 0;
            maxAliveAtCreation = std::max(maxAliveAtCreation, alive);
            auto* t = new TClntTcpTh(PollContext{settings, image, hub, core.mailbox(), connection}, host, port);
            threads << t;
            return t;
        });
    }
    ~SimFixture() { core.waitForThreads(10000); }

    bool start(const QStringList& extra = {})
    {
        if (!sim.start(QStringList{QStringLiteral("--tcp-port"), QStringLiteral("0"),
                                   QStringLiteral("--fixed"), QStringLiteral("--clock"),
                                   QStringLiteral("2024-01-31T14:05:09")} +
                       extra))
            return false;
        const quint16 port = sim.tcpPort();
        view.address = QStringLiteral("127.0.0.1");
        view.port = QString::number(port);
        return port != 0;
    }

    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    FakeView view;
    AppCore core{settings, image, hub, SystemClock::instance()};
    testing::SimProcess sim;
    QList<QPointer<QThread>> threads;
    int maxAliveAtCreation = 0;
};

} // namespace

class TestAppCoreSim : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void kvt3IsShownAndRelaySwitched();
    void silentMeterTripsAndReconnects();
};

void TestAppCoreSim::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (testing::SimProcess::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
}

void TestAppCoreSim::kvt3IsShownAndRelaySwitched()
{
    SimFixture f;
    QVERIFY(f.start());
    f.core.dispatch(PN_CONNECT, 0);

    QTRY_VERIFY_WITH_TIMEOUT(!f.view.connectEnabled, 10000); // running
    QVERIFY(f.view.sendEnabled);
    QTRY_COMPARE_WITH_TIMEOUT(f.view.labels.value(QStringLiteral("L_v01")), QStringLiteral(" 230.50 V"),
                              10000);
    QCOMPARE(f.view.page, Page::Main);
    QCOMPARE(f.view.labels.value(QStringLiteral("L_p0T")), QStringLiteral("   3.22 KW"));
    QCOMPARE(f.view.labels.value(QStringLiteral("L_IAE")), QStringLiteral("   1.23 MWh"));
    QCOMPARE(f.view.labels.value(QStringLiteral("L_pf0T")), QStringLiteral(" 0.901"));
    QCOMPARE(f.view.appTitle, QStringLiteral("5.17 A  3.22KW   0.90"));
    QCOMPARE(f.core.commErrorCount(), 0);

    QCOMPARE(f.view.menuCaption, (std::array<QString, 5>{"KVT3 A", "QM4.0100", "QM1.0200", "QM12.0300", ""}));
    QCOMPARE(f.view.pageListed, (std::array<bool, 4>{true, true, true, true}));
    QCOMPARE(f.view.pageAvailable, (std::array<bool, 4>{true, true, true, false}));
    QCOMPARE(f.view.moduleText[0], QStringLiteral("21 \u00B0C\n35 \u00B0C"));
    // The clock module's block is read after the cycle's module notification, so the page shows
    // it from the second cycle on.
    QTRY_COMPARE_WITH_TIMEOUT(f.view.moduleText[1], QStringLiteral("14:05:09\nWednesday 31. January 2024 \n\n"
                                                                   "00000001 00000000 01011010 10000000"),
                              5000);
    QVERIFY(f.view.moduleText[2].startsWith(
        QStringLiteral("IP Address:  192.0.2.10:502\nRemote IP:   192.0.2.1\n")));
    QCOMPARE(f.view.relayEnabled, (std::array<bool, 2>{true, true}));
    QCOMPARE(f.view.relayCaption[0], QStringLiteral("do&1 off !"));

    QStringList log = f.view.logEntries;
    QVERIFY(log.at(0).endsWith(QStringLiteral(" TCP Start...")));
    QVERIFY(log.at(1).endsWith(QStringLiteral(" Connected... 127.0.0.1:") + f.view.port));
    QVERIFY(log.at(2).endsWith(QStringLiteral(" Running...")));

    f.core.DO1mniClick();
    QTRY_COMPARE_WITH_TIMEOUT(f.view.relayCaption[0], QStringLiteral("DO&1 ON !"), 10000);
    QCOMPARE(f.sim.ask(QStringLiteral("state"), QStringLiteral("RELAYS")), QStringLiteral("RELAYS 1"));
    QCOMPARE(f.core.nextCoilValue(1), quint16(0x0000));

    f.core.dispatch(PN_DISCONNECT, 0);
    QTRY_VERIFY(f.view.connectEnabled);
    QCOMPARE(f.view.caption, QStringLiteral("Disconnected..."));
    QTRY_VERIFY_WITH_TIMEOUT(f.view.logEntries.last().endsWith(QStringLiteral(" Ending ModbusTCP...")),
                             10000);
    QVERIFY(f.core.waitForThreads(10000));
}

void TestAppCoreSim::silentMeterTripsAndReconnects()
{
    SimFixture f;
    QVERIFY(f.start());
    f.core.setReconnectStepMs(0); // the countdown in a blink instead of a minute
    f.core.ConnectMNClick();
    QTRY_COMPARE_WITH_TIMEOUT(f.view.labels.value(QStringLiteral("L_v01")), QStringLiteral(" 230.50 V"),
                              10000);

    QCOMPARE(f.sim.ask(QStringLiteral("fault silence"), QStringLiteral("FAULT")),
             QStringLiteral("FAULT silence"));
    QTRY_VERIFY_WITH_TIMEOUT(f.view.captions.contains(QStringLiteral("Communication lost!")), 60000);
    QVERIFY(!f.view.logEntries.filter(QStringLiteral("Recv Err: -2")).isEmpty());
    QVERIFY(!f.view.statusTexts.filter(QStringLiteral(" Communication Error: -2")).isEmpty());
    QCOMPARE(f.sim.ask(QStringLiteral("fault none"), QStringLiteral("FAULT")), QStringLiteral("FAULT none"));

    QTRY_VERIFY_WITH_TIMEOUT(f.view.logEntries.filter(QStringLiteral("Re-Connecting.")).size() == 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!f.view.connectEnabled, 20000); // running again
    f.view.labels.clear();
    QTRY_COMPARE_WITH_TIMEOUT(f.view.labels.value(QStringLiteral("L_v01")), QStringLiteral(" 230.50 V"),
                              10000);
    QCOMPARE(f.core.commErrorCount(), 0);
    QCOMPARE(f.view.caption, f.settings.WindowTitle);
    QCOMPARE(f.threads.size(), 2);
    QCOMPARE(f.maxAliveAtCreation, 0); // the stopped thread had ended before the new one started
}

QTEST_GUILESS_MAIN(TestAppCoreSim)
#include "itst_appcore_sim.moc"
