// The view of one meter of a line in the window: what it keeps while hidden, what it hands over
// when shown, and what never reaches the window from a meter.
#include "fakeview.h"

#include "display/meterview.h"
#include "shell/settings.h"

#include <QtTest>

using namespace kvtx;

class TestMeterView : public QObject
{
    Q_OBJECT
private slots:
    void aHiddenMeterReachesNothingAndItsTextsComeWhenShown();
    void whatTheMeterNeverGaveStaysAsTheWindowHasIt();
    void pagesAndTheConnectionBelongToTheWindow();
    void aShownMeterIsForwardedAtOnce();
};

void TestMeterView::aHiddenMeterReachesNothingAndItsTextsComeWhenShown()
{
    Settings settings;
    MeterView view(settings);
    view.setTitleSuffix(QStringLiteral(" - ttyUSB0-DEV_3"));
    view.setValueLabel("L_v01", QStringLiteral(" 230.50 V"));
    view.setValueLabel("L_a01", QStringLiteral("  15.75  A"));
    view.setValueLabel("L_v01", QStringLiteral(" 230.60 V")); // the last text counts
    view.setWindowCaption(QStringLiteral("Hall 2"));
    view.setApplicationTitle(QStringLiteral("15.75A  9.66kW   0.90"));
    view.setStatusText(QStringLiteral(" Running..."));
    view.setRelayCaption(1, QStringLiteral("DO&1 ON !"));
    view.setRelayEnabled(2, false);
    view.setPageMenuCaption(1, QStringLiteral("QM4.0100"));
    view.setModulePageListed(4, false);
    view.setModuleText(2, QStringLiteral("clock"));
    view.setSendEnabled(true);
    QCOMPARE(view.activePage(), Page::Comm); // a hidden meter never draws its graph
    QVERIFY(view.askYesNo(QStringLiteral("q"), QStringLiteral("t")));

    FakeView window;
    view.setShown(&window);
    QCOMPARE(window.labels.value(QStringLiteral("L_v01")), QStringLiteral(" 230.60 V"));
    QCOMPARE(window.labels.value(QStringLiteral("L_a01")), QStringLiteral("  15.75  A"));
    QCOMPARE(window.caption, QStringLiteral("Hall 2 - ttyUSB0-DEV_3"));
    QCOMPARE(window.appTitle, QStringLiteral("15.75A  9.66kW   0.90 - ttyUSB0-DEV_3"));
    QCOMPARE(window.lastStatus(), QStringLiteral(" Running..."));
    QCOMPARE(window.relayCaption[0], QStringLiteral("DO&1 ON !"));
    QCOMPARE(window.relayEnabled[1], false);
    QCOMPARE(window.menuCaption[1], QStringLiteral("QM4.0100"));
    QCOMPARE(window.pageListed[3], false);
    QCOMPARE(window.moduleText[1], QStringLiteral("clock"));
    QVERIFY(window.sendEnabled);
    QCOMPARE(view.windowCaption(), QStringLiteral("Hall 2")); // the core reads its own caption
}

void TestMeterView::whatTheMeterNeverGaveStaysAsTheWindowHasIt()
{
    Settings settings;
    MeterView view(settings);
    FakeView window;
    window.relayCaption[0] = QStringLiteral("&DO1");
    window.menuCaption[2] = QStringLiteral("QM0&2");
    window.appTitle = QStringLiteral("design");
    view.setShown(&window);
    QCOMPARE(window.relayCaption[0], QStringLiteral("&DO1"));
    QCOMPARE(window.menuCaption[2], QStringLiteral("QM0&2"));
    QCOMPARE(window.appTitle, QStringLiteral("design"));
    QVERIFY(window.labels.isEmpty());
    QVERIFY(window.statusTexts.isEmpty());
}

void TestMeterView::pagesAndTheConnectionBelongToTheWindow()
{
    Settings settings;
    MeterView view(settings);
    FakeView window;
    window.page = Page::Graph;
    view.setShown(&window);
    view.showPage(Page::Main); // a meter starting its run
    view.setConnectEnabled(false);
    view.setDisconnectEnabled(false);
    view.disableCommunication();
    view.minimize();
    QCOMPARE(window.showPageCalls, 0);
    QCOMPARE(window.page, Page::Graph);
    QVERIFY(window.connectEnabled);
    QVERIFY(window.disconnectEnabled);
    QVERIFY(!window.commDisabled);
    QVERIFY(!window.minimized);
    QVERIFY(!view.isConnectEnabled()); // the core still knows its connection state
    QCOMPARE(view.activePage(), Page::Graph); // shown: the window's page, so its graph is drawn
}

void TestMeterView::aShownMeterIsForwardedAtOnce()
{
    Settings settings;
    MeterView view(settings);
    FakeView window;
    view.setShown(&window);
    view.setValueLabel("L_freq", QStringLiteral("  50.00 Hz"));
    view.logAppended(QStringLiteral("261218_010203 Running..."), 0);
    view.redrawGraph();
    view.setActivityChar(QLatin1Char('<'));
    QCOMPARE(window.labels.value(QStringLiteral("L_freq")), QStringLiteral("  50.00 Hz"));
    QCOMPARE(window.logEntries, QStringList{QStringLiteral("261218_010203 Running...")});
    QCOMPARE(window.redraws, 1);
    QCOMPARE(window.activity, QLatin1Char('<'));
    view.setShown(nullptr);
    view.setValueLabel("L_freq", QStringLiteral("  49.90 Hz"));
    view.logAppended(QStringLiteral("261218_010204 x"), 0);
    view.redrawGraph();
    QCOMPARE(window.labels.value(QStringLiteral("L_freq")), QStringLiteral("  50.00 Hz"));
    QCOMPARE(window.logEntries.size(), 1);
    QCOMPARE(window.redraws, 1);
}

QTEST_GUILESS_MAIN(TestMeterView)
#include "tst_meterview.moc"
