/*
 * Exercises the core's relay control, device-address handling and manual Modbus requests through
 * CoreFixture, which bundles settings, the core and a recording view. Each test builds a fresh
 * fixture, feeds device reports through dispatch or calls click handlers, then checks view
 * captions, status texts, the settings' device id and the one command the mailbox holds. A report
 * has to be dispatched before a click for the written coil value to reflect device state.
 */
#include "../display/appcorefixture.h"

#include <QTest>

using namespace kvtx;

class TestDeviceControl : public QObject
{
    Q_OBJECT

private slots:
    void relayStates_data();
    void relayStates();
    void relayClickBeforeAnyReport();
    void relayRequestReplacesPendingOne();
    void deviceAddressChange();
    void manualRequest();
};

// Bit 0 of a report is relay 1 and bit 1 is relay 2. A click writes the opposite of the reported
// state: bits 1 means relay 1 is on, so its click writes 0x0000, while relay 2 is off and gets
// 0xFF00. The value 0x04 shows that higher bits leave both relays off.
void TestDeviceControl::relayStates_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("caption1");
    QTest::addColumn<QString>("caption2");
    QTest::addColumn<int>("coil1"); // the value a click writes
    QTest::addColumn<int>("coil2");
    QTest::newRow("KVT3, relay 1 on") << int(PN_MODULE_INFO) << 1 << "DO&1 ON !"
                                      << "do&2 off !" << 0x0000 << 0xFF00;
    QTest::newRow("KVT1, relay 2 on") << int(PN_UNIT_INFO) << 2 << "do&1 off !"
                                      << "DO&2 ON !" << 0xFF00 << 0x0000;
    QTest::newRow("both on, other bits ignored") << int(PN_UNIT_INFO) << 0xFF << "DO&1 ON !"
                                                 << "DO&2 ON !" << 0x0000 << 0x0000;
    QTest::newRow("both off") << int(PN_MODULE_INFO) << 0x04 << "do&1 off !"
                              << "do&2 off !" << 0xFF00 << 0xFF00;
}

void TestDeviceControl::relayStates()
{
    QFETCH(int, code);
    QFETCH(int, bits);
    QFETCH(QString, caption1);
    QFETCH(QString, caption2);
    QFETCH(int, coil1);
    QFETCH(int, coil2);
    CoreFixture f;
    f.settings.setDeviceId(9);
    // Both PN_MODULE_INFO and PN_UNIT_INFO reports drive the same relay state and captions.
    f.core.dispatch(code, bits);
    QCOMPARE(f.view.relayCaption[0], caption1);
    QCOMPARE(f.view.relayCaption[1], caption2);
    QCOMPARE(f.core.nextCoilValue(1), quint16(coil1));
    QCOMPARE(f.core.nextCoilValue(2), quint16(coil2));

    f.core.DO1mniClick();
    PendingCommand c = f.core.mailbox().take();
    // A relay click queues function 5, a single-coil write, to the current device id, with
    // register 0 for relay 1 and register 1 for relay 2.
    QCOMPARE(c.State, 2); // quiet
    QCOMPARE(c.CmdUnit, quint8(9));
    QCOMPARE(c.CmdFunction, quint8(5));
    QCOMPARE(c.CmdRegister, quint16(0));
    QCOMPARE(c.CmdValue, quint16(coil1));
    QCOMPARE(f.view.focusPagesCalls, 1);

    f.core.DO2mniClick();
    c = f.core.mailbox().take();
    QCOMPARE(c.State, 2);
    QCOMPARE(c.CmdRegister, quint16(1));
    QCOMPARE(c.CmdValue, quint16(coil2));
    QCOMPARE(f.view.focusPagesCalls, 2);
    // The caption changes with the next report, not with the click.
    QCOMPARE(f.view.relayCaption[0], caption1);
}

void TestDeviceControl::relayClickBeforeAnyReport()
{
    CoreFixture f;
    // With no report yet, the next coil value is 0x0000, and the caption keeps its default text
    // with no state.
    QCOMPARE(f.core.nextCoilValue(1), quint16(0x0000));
    f.core.DO2mniClick();
    QCOMPARE(f.core.mailbox().peek().CmdValue, quint16(0x0000)); // switch off
    QCOMPARE(f.view.relayCaption[1], QStringLiteral("D&O2"));
}

void TestDeviceControl::relayRequestReplacesPendingOne()
{
    CoreFixture f;
    // The manual request fills the mailbox first. Each relay click then overwrites it, because the
    // mailbox holds only one command.
    f.core.sendcmdbClick(3, 4, 6, 2);
    f.core.dispatch(PN_MODULE_INFO, 0);
    f.core.DO1mniClick();
    f.core.DO1mniClick(); // the same value twice before the next report
    const PendingCommand c = f.core.mailbox().take();
    QCOMPARE(c.State, 2);
    QCOMPARE(c.CmdValue, quint16(0xFF00));
    QCOMPARE(f.core.mailbox().take().State, 0); // one slot, now empty
}

void TestDeviceControl::deviceAddressChange()
{
    CoreFixture f;
    f.settings.setDeviceId(3); // from the command line
    // FormShow keeps the command-line id as the startup id and opens the Comm page.
    f.core.FormShow();
    QCOMPARE(f.core.startupDeviceId(), quint8(3));
    QCOMPARE(f.view.page, Page::Comm);

    f.core.devSPEChanged(5, false); // switched off: only the manual tool follows the field
    QCOMPARE(f.settings.deviceId(), quint8(3));
    QVERIFY(f.view.statusTexts.isEmpty());

    f.core.changeDevAddrMNClick(true, 7);
    QCOMPARE(f.settings.deviceId(), quint8(7));
    QCOMPARE(f.view.lastStatus(), QStringLiteral(" RTU device address Changed: 7"));

    f.core.devSPEChanged(8, true);
    QCOMPARE(f.settings.deviceId(), quint8(8));
    QCOMPARE(f.view.lastStatus(), QStringLiteral(" RTU device address: 8"));

    f.core.DO1mniClick(); // relay requests go to the address in force
    QCOMPARE(f.core.mailbox().take().CmdUnit, quint8(8));

    f.core.changeDevAddrMNClick(false, 8);
    QCOMPARE(f.settings.deviceId(), quint8(3));
    QCOMPARE(f.view.lastStatus(), QStringLiteral(" RTU device address Restored: 3"));
}

void TestDeviceControl::manualRequest()
{
    CoreFixture f;
    f.settings.setDeviceId(1);
    f.core.changeDevAddrMNClick(true, 1);
    // A manual request goes to its own unit byte, not to DeviceId, and is queued with State 1.
    f.core.sendcmdbClick(0x11, 0x2B, 0x1234, 0x000A);
    const PendingCommand c = f.core.mailbox().take();
    QCOMPARE(c.State, 1); // logged in full
    QCOMPARE(c.CmdUnit, quint8(0x11));
    QCOMPARE(c.CmdFunction, quint8(0x2B));
    QCOMPARE(c.CmdRegister, quint16(0x1234));
    QCOMPARE(c.CmdValue, quint16(0x000A));
    QCOMPARE(f.settings.deviceId(), quint8(1)); // a manual request never changes DeviceId
}

QTEST_GUILESS_MAIN(TestDeviceControl)
#include "tst_devicecontrol.moc"
