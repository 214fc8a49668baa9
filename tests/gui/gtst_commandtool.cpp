// The manual command tool on the communication page: key filter, hex and decimal fields kept
// in step, the Send button, and the relay and device-address commands of the menu.

#include "guirig.h"

#include "control/gui/commpage.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

using namespace kvtx;
using kvtx::test::GuiRig;

namespace {

struct Pair
{
    QLineEdit* hex;
    QSpinBox* spin;
};

Pair pairOf(CommPage* page, const QString& name)
{
    if (name == QLatin1String("DevHED"))
        return {page->DevHED, page->devSPE};
    if (name == QLatin1String("Edit4"))
        return {page->Edit4, page->funcSPE};
    if (name == QLatin1String("Edit5"))
        return {page->Edit5, page->regSPE};
    return {page->Edit6, page->dataSPE};
}

} // namespace

class TstCommandTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keyFilterPassesOnlyHexDigitsAndBackspace_data();
    void keyFilterPassesOnlyHexDigitsAndBackspace();
    void pasteByKeyIsSwallowed();
    void typedHexSetsDecimalAndKeepsText_data();
    void typedHexSetsDecimalAndKeepsText();
    void decimalRewritesHexUnlessItHasFocus_data();
    void decimalRewritesHexUnlessItHasFocus();
    void invalidHexLeavesDecimalAndShowsMessage_data();
    void invalidHexLeavesDecimalAndShowsMessage();
    void sendPutsTheDecimalValuesIntoTheMailbox();
    void relayCommandsQueueQuietWritesAndTakeTheFocus();
    void deviceAddressCommandFollowsTheSpinField();

private:
    std::unique_ptr<GuiRig> m_rig;
    CommPage* m_page = nullptr;
};

void TstCommandTool::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TstCommandTool::init()
{
    m_rig = std::make_unique<GuiRig>();
    m_page = m_rig->window->commPage();
    m_rig->window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_rig->window.get()));
}

void TstCommandTool::cleanup()
{
    m_rig.reset();
}

void TstCommandTool::keyFilterPassesOnlyHexDigitsAndBackspace_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");

    // Each row starts from the field's initial text with the cursor at its end.
    QTest::newRow("g swallowed") << "DevHED"
                                 << "g"
                                 << "01";
    QTest::newRow("dollar swallowed") << "Edit4"
                                      << "$"
                                      << "04";
    QTest::newRow("blank swallowed") << "Edit5"
                                     << " "
                                     << "0006";
    QTest::newRow("minus and x swallowed") << "Edit6"
                                           << "-x"
                                           << "0002";
    QTest::newRow("digits pass") << "Edit5"
                                 << "19"
                                 << "000619";
    QTest::newRow("upper letters pass") << "Edit6"
                                        << "AF"
                                        << "0002AF";
    QTest::newRow("lower letters pass") << "Edit6"
                                        << "bc"
                                        << "0002bc";
    QTest::newRow("mixed") << "Edit5"
                           << "1zG-f"
                           << "00061f";
    QTest::newRow("backspace passes") << "Edit5"
                                      << "\b\b"
                                      << "00";
    QTest::newRow("length limit") << "DevHED"
                                  << "12345"
                                  << "011234";
}

void TstCommandTool::keyFilterPassesOnlyHexDigitsAndBackspace()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    const Pair pair = pairOf(m_page, field);
    pair.hex->setFocus();
    pair.hex->end(false);
    for (const QChar c : typed) {
        if (c == QLatin1Char('\b'))
            QTest::keyClick(pair.hex, Qt::Key_Backspace);
        else
            QTest::keyClicks(pair.hex, QString(c));
    }
    QCOMPARE(pair.hex->text(), expected);
}

void TstCommandTool::pasteByKeyIsSwallowed()
{
    QGuiApplication::clipboard()->setText(QStringLiteral("ZZ"));
    m_page->Edit4->setFocus();
    m_page->Edit4->selectAll();
    QTest::keyClick(m_page->Edit4, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(m_page->Edit4->text(), QStringLiteral("04"));
    QCOMPARE(m_page->funcSPE->value(), 4);
}

void TstCommandTool::typedHexSetsDecimalAndKeepsText_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("value");

    QTest::newRow("ff stays lower case") << "Edit4"
                                         << "ff" << 255;
    QTest::newRow("1FF clamped to 255") << "DevHED"
                                        << "1FF" << 255;
    QTest::newRow("device 0A") << "DevHED"
                               << "0a" << 10;
    QTest::newRow("register 1234") << "Edit5"
                                   << "1234" << 4660;
    QTest::newRow("register 12345 clamped") << "Edit5"
                                            << "12345" << 65535;
    QTest::newRow("data ffff") << "Edit6"
                               << "ffff" << 65535;
    QTest::newRow("leading zeros") << "Edit6"
                                   << "0000000000000A" << 10;
}

void TstCommandTool::typedHexSetsDecimalAndKeepsText()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(int, value);
    const Pair pair = pairOf(m_page, field);
    pair.hex->setFocus();
    pair.hex->selectAll();
    QTest::keyClicks(pair.hex, typed);
    QCOMPARE(pair.spin->value(), value);
    QCOMPARE(pair.hex->text(), typed); // not rewritten under the cursor
    QCOMPARE(m_rig->window->statusText(), QStringLiteral(" KVTx Modbus TCP communication logger "));

    // A later change of the decimal field (its arrows) rewrites the hex text in upper case.
    pair.spin->setFocus();
    pair.spin->stepDown();
    QCOMPARE(pair.hex->text(),
             QStringLiteral("%1")
                 .arg(value - 1, field == QLatin1String("DevHED") || field == QLatin1String("Edit4") ? 2 : 4,
                      16, QLatin1Char('0'))
                 .toUpper());
}

void TstCommandTool::decimalRewritesHexUnlessItHasFocus_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("hex");

    QTest::newRow("register 4660") << "Edit5" << 4660 << "1234";
    QTest::newRow("data 10") << "Edit6" << 10 << "000A";
    QTest::newRow("function 3") << "Edit4" << 3 << "03";
    QTest::newRow("device 255") << "DevHED" << 255 << "FF";
    QTest::newRow("data 0") << "Edit6" << 0 << "0000";
    QTest::newRow("register 65535") << "Edit5" << 65535 << "FFFF";
}

void TstCommandTool::decimalRewritesHexUnlessItHasFocus()
{
    QFETCH(QString, field);
    QFETCH(int, value);
    QFETCH(QString, hex);
    const Pair pair = pairOf(m_page, field);
    const QString before = pair.hex->text();

    // While the hex field is the active control its text is left alone.
    pair.hex->setFocus();
    pair.spin->setValue(value);
    QCOMPARE(pair.hex->text(), before);

    pair.spin->setFocus();
    pair.spin->setValue(value == 0 ? 1 : 0);
    pair.spin->setValue(value);
    QCOMPARE(pair.hex->text(), hex);
}

void TstCommandTool::invalidHexLeavesDecimalAndShowsMessage_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");

    QTest::newRow("empty after backspace") << "Edit6"
                                           << "";
    QTest::newRow("nine digits") << "Edit5"
                                 << "123456789";
    QTest::newRow("above 7FFFFFFF") << "Edit6"
                                    << "80000000";
    QTest::newRow("pasted letters") << "Edit4"
                                    << "xyz";
}

void TstCommandTool::invalidHexLeavesDecimalAndShowsMessage()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    const Pair pair = pairOf(m_page, field);
    pair.hex->setFocus();
    pair.hex->setText(QStringLiteral("5"));
    QCOMPARE(pair.spin->value(), 5);
    if (text.isEmpty()) {
        pair.hex->end(false);
        QTest::keyClick(pair.hex, Qt::Key_Backspace);
    } else {
        pair.hex->setText(text); // as a paste through the context menu would
    }
    QCOMPARE(pair.hex->text(), text);
    QCOMPARE(pair.spin->value(), 5);
    const QString message = QStringLiteral(" \"%1\" is not a valid hexadecimal number").arg(text);
    QCOMPARE(m_rig->window->statusText(), message);
    QVERIFY(m_rig->messages.isEmpty()); // not a modal box

    // The same message where the user types, without taking the keyboard from the field; it
    // outlives the next status text and goes with the next key.
    QLabel* tip = pair.hex->findChild<QLabel*>(pair.hex->objectName() + QStringLiteral("InvalidTip"));
    QVERIFY(tip);
    QVERIFY(tip->isVisible());
    QCOMPARE(tip->text(), message.trimmed());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(pair.hex));
    QVERIFY(tip->geometry().top() >= pair.hex->mapToGlobal(QPoint(0, pair.hex->height())).y());
    m_rig->window->setStatusText(QStringLiteral(" Sample time: 850"));
    QTest::qWait(50);
    QVERIFY(tip->isVisible());
    QTest::keyClick(pair.hex, Qt::Key_Left); // a key that changes nothing
    QVERIFY(!tip->isVisible());
    QCOMPARE(pair.hex->text(), text);
    QCOMPARE(m_rig->window->statusText(), QStringLiteral(" Sample time: 850"));
    // Typing on: a still invalid text brings the tip back, a valid one takes it away.
    pair.hex->end(false);
    QTest::keyClick(pair.hex, Qt::Key_G); // swallowed: the text does not change
    QVERIFY(!tip->isVisible());
    pair.hex->setText(QStringLiteral("12345G"));
    QVERIFY(tip->isVisible());
    pair.hex->setText(QStringLiteral("1F"));
    QVERIFY(!tip->isVisible());
    QCOMPARE(pair.spin->value(), 0x1F);
}

void TstCommandTool::sendPutsTheDecimalValuesIntoTheMailbox()
{
    QVERIFY(!m_page->sendcmdb->isEnabled());
    m_rig->core->dispatch(PN_RUNNING, 0);
    QVERIFY(m_page->sendcmdb->isEnabled());
    // The poll thread's activity character beside the button.
    QCOMPARE(m_page->cmdLB->text(), QStringLiteral(">"));
    m_rig->core->dispatch(PN_ACTIVITY, '*');
    QCOMPARE(m_page->cmdLB->text(), QStringLiteral("*"));
    m_rig->core->dispatch(PN_ACTIVITY, '<');
    QCOMPARE(m_page->cmdLB->text(), QStringLiteral("<"));

    m_page->devSPE->setValue(7); // differs from DeviceId: the request uses the field
    m_page->Edit4->setFocus();
    m_page->Edit4->selectAll();
    QTest::keyClicks(m_page->Edit4, QStringLiteral("2b"));
    m_page->regSPE->setValue(0x1234);
    m_page->dataSPE->setValue(0xFFFF);
    QTest::mouseClick(m_page->sendcmdb, Qt::LeftButton);
    const PendingCommand& cmd = m_rig->core->mailbox().peek();
    QCOMPARE(cmd.State, 1);
    QCOMPARE(int(cmd.CmdUnit), 7);
    QCOMPARE(int(cmd.CmdFunction), 0x2B);
    QCOMPARE(int(cmd.CmdRegister), 0x1234);
    QCOMPARE(int(cmd.CmdValue), 0xFFFF);
    QCOMPARE(int(m_rig->settings.deviceId()), 1);

    m_rig->core->dispatch(PN_STOPPED, 0);
    QVERIFY(!m_page->sendcmdb->isEnabled());
}

void TstCommandTool::relayCommandsQueueQuietWritesAndTakeTheFocus()
{
    QAction* do1 = m_rig->action("DO1mni");
    QAction* do2 = m_rig->action("DO2mni");
    m_rig->core->ShowRelayStates(1); // relay 1 on, relay 2 off
    QCOMPARE(do1->text(), QStringLiteral("DO&1 ON !"));
    QCOMPARE(do2->text(), QStringLiteral("do&2 off !"));

    m_page->Edit5->setFocus();
    do1->trigger();
    PendingCommand cmd = m_rig->core->mailbox().peek();
    QCOMPARE(cmd.State, 2);
    QCOMPARE(int(cmd.CmdFunction), 5);
    QCOMPARE(int(cmd.CmdRegister), 0);
    QCOMPARE(int(cmd.CmdValue), 0x0000);
    QCOMPARE(m_rig->window->focusWidget(), static_cast<QWidget*>(m_rig->window->pages()));
    do2->trigger();
    cmd = m_rig->core->mailbox().peek();
    QCOMPARE(int(cmd.CmdRegister), 1);
    QCOMPARE(int(cmd.CmdValue), 0xFF00);

    m_rig->core->dispatch(PN_RELAY2_AVAIL, 2);
    QVERIFY(!do2->isEnabled());
    m_rig->core->dispatch(PN_RELAY2_AVAIL, 1);
    QVERIFY(do2->isEnabled());
}

void TstCommandTool::deviceAddressCommandFollowsTheSpinField()
{
    QAction* change = m_rig->action("changeDevAddrMN");
    m_page->devSPE->setValue(7);
    QCOMPARE(int(m_rig->settings.deviceId()), 1); // unchecked: only the tool's requests
    change->trigger();
    QVERIFY(change->isChecked());
    QCOMPARE(int(m_rig->settings.deviceId()), 7);
    QCOMPARE(m_rig->window->statusText(), QStringLiteral(" RTU device address Changed: 7"));
    m_page->devSPE->setValue(8);
    QCOMPARE(int(m_rig->settings.deviceId()), 8);
    QCOMPARE(m_rig->window->statusText(), QStringLiteral(" RTU device address: 8"));
    QCOMPARE(m_page->DevHED->text(), QStringLiteral("08"));
    change->trigger();
    QVERIFY(!change->isChecked());
    QCOMPARE(int(m_rig->settings.deviceId()), 1);
    QCOMPARE(m_rig->window->statusText(), QStringLiteral(" RTU device address Restored: 1"));
}

QTEST_MAIN(TstCommandTool)
#include "gtst_commandtool.moc"
