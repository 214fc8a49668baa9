// The window against the meter simulator on loopback: connect, the values in the grid, the
// page menus, relay switching, manual requests in the log, disconnect and close.

#include "guirig.h"

#include "control/gui/commpage.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>

using namespace kvtx;
using kvtx::test::GuiRig;

namespace {

constexpr int Wait = 10000;

// Lines of Logm without their time stamps.
QStringList logLines(const TVorlanKVTx& window)
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{6}_\\d{6} "));
    QStringList lines = window.commPage()->Logm->toPlainText().split(QLatin1Char('\n'));
    for (QString& line : lines)
        line.remove(stamp);
    return lines;
}

} // namespace

class TstEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void connectShowsTheDeviceAndItsModules();
    void relayCaptionFollowsAClick();
    void manualRequestsAreLogged();
    void disconnectReturnsToTheDisconnectedState();
    void closingWhileConnectedLeavesNoThread();

private:
    void connectToSimulator();
    [[nodiscard]] QAction* action(const char* name) const { return m_rig->action(name); }

    QTemporaryDir m_home;
    QProcess m_sim;
    QString m_port;
    std::unique_ptr<GuiRig> m_rig;
};

void TstEndToEnd::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The poll thread puts the device's data folder under the home folder.
    qputenv("HOME", m_home.path().toLocal8Bit());

    const QString sim = qEnvironmentVariable("KVTX_SIM");
    QVERIFY2(!sim.isEmpty() && QFile::exists(sim), "KVTX_SIM must name the kvtx-sim binary");
    m_sim.setProgram(sim);
    m_sim.setArguments({QStringLiteral("--tcp-port"), QStringLiteral("0"), QStringLiteral("--fixed")});
    m_sim.start();
    QVERIFY(m_sim.waitForStarted(5000));
    static const QRegularExpression portLine(QStringLiteral("TCP port (\\d+)"));
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (m_port.isEmpty() && timer.elapsed() < Wait) {
        m_sim.waitForReadyRead(200);
        out += m_sim.readAllStandardOutput();
        const QRegularExpressionMatch m = portLine.match(QString::fromLatin1(out));
        if (m.hasMatch())
            m_port = m.captured(1);
    }
    QVERIFY2(!m_port.isEmpty(), out.constData());
}

void TstEndToEnd::cleanupTestCase()
{
    if (m_sim.state() != QProcess::NotRunning) {
        m_sim.write("quit\n");
        if (!m_sim.waitForFinished(3000)) {
            m_sim.kill();
            m_sim.waitForFinished(3000);
        }
    }
}

void TstEndToEnd::init()
{
    m_rig = std::make_unique<GuiRig>();
}

void TstEndToEnd::cleanup()
{
    m_rig.reset();
}

void TstEndToEnd::connectToSimulator()
{
    CommPage* page = m_rig->window->commPage();
    page->adre->setText(QStringLiteral("127.0.0.1"));
    page->prte->setText(m_port);
    action("ConnectMN")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!action("ConnectMN")->isEnabled(), Wait);
    QVERIFY(action("DisconnectMN")->isEnabled());
    QVERIFY(page->sendcmdb->isEnabled());
    QCOMPARE(m_rig->window->windowCaption(), QStringLiteral("Vorlan KVTx Energy Logger"));
}

void TstEndToEnd::connectShowsTheDeviceAndItsModules()
{
    connectToSimulator();
    // The simulator's fixed values in the grid.
    auto text = [this](const char* name) { return m_rig->find<QLabel>(name)->text(); };
    QTRY_COMPARE_WITH_TIMEOUT(text("L_v01"), QStringLiteral(" 230.50 V"), Wait);
    QCOMPARE(text("L_v02"), QStringLiteral(" 231.25 V"));
    QCOMPARE(text("L_freq"), QStringLiteral("  50.00 Hz"));
    QCOMPARE(text("L_a01"), QStringLiteral("   5.25  A"));
    QCOMPARE(text("L_pf01"), QStringLiteral(" 0.900"));
    QCOMPARE(m_rig->window->activePage(), Page::Main); // shown when the run phase begins

    // The page menus carry the identified unit and modules; the empty slot cannot be shown.
    QCOMPARE(action("mu_mn")->text(), QStringLiteral("KVT3 A"));
    QCOMPARE(action("mod1_mn")->text(), QStringLiteral("QM4.0100"));
    QCOMPARE(action("mod2_mn")->text(), QStringLiteral("QM1.0200"));
    QCOMPARE(action("mod3_mn")->text(), QStringLiteral("QM12.0300"));
    QCOMPARE(action("mod4_mn")->text(), QString());
    action("mod4_mn")->trigger();
    QCOMPARE(m_rig->window->activePage(), Page::Main);
    action("mod1_mn")->trigger();
    QCOMPARE(m_rig->window->activePage(), Page::Module1);
    QTRY_COMPARE_WITH_TIMEOUT(text("M1Lab"), QStringLiteral("21 °C\n35 °C"), Wait);
    action("mod3_mn")->trigger();
    QCOMPARE(m_rig->window->activePage(), Page::Module3);
    QVERIFY2(text("M3Lab").startsWith(QStringLiteral("IP Address:  192.0.2.10:502")),
             qPrintable(text("M3Lab")));

    // The graph page draws the collected samples.
    action("graph_mn")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(text("L_p0T_max").endsWith(QStringLiteral("KW")), Wait);
    QVERIFY(m_rig->find<QLabel>("L_p0T_max")->text().trimmed().startsWith(QStringLiteral("3.")));
}

void TstEndToEnd::relayCaptionFollowsAClick()
{
    connectToSimulator();
    QAction* do1 = action("DO1mni");
    QTRY_COMPARE_WITH_TIMEOUT(do1->text(), QStringLiteral("do&1 off !"), Wait);
    QVERIFY(do1->isEnabled());
    do1->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(do1->text(), QStringLiteral("DO&1 ON !"), Wait);
    QCOMPARE(action("DO2mni")->text(), QStringLiteral("do&2 off !"));
    do1->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(do1->text(), QStringLiteral("do&1 off !"), Wait);
}

void TstEndToEnd::manualRequestsAreLogged()
{
    connectToSimulator();
    CommPage* page = m_rig->window->commPage();
    // The initial request: two input registers from register 6 of device 1.
    QTest::mouseClick(page->sendcmdb, Qt::LeftButton);
    QStringList lines;
    int received = -1;
    // The answer's three lines arrive one by one.
    QTRY_VERIFY_WITH_TIMEOUT((lines = logLines(*m_rig->window),
                              received = lines.indexOf(QStringLiteral("Received 13  ")),
                              received >= 1 && received + 2 < lines.size()),
                             Wait);
    static const QRegularExpression sent(
        QStringLiteral("^[0-9A-F]{2} [0-9A-F]{2} 00 00 00 06 01 04 00 06 00 02$"));
    QVERIFY2(sent.match(lines[received - 1]).hasMatch(), qPrintable(lines[received - 1]));
    static const QRegularExpression hex(
        QStringLiteral("^[0-9A-F]{2} [0-9A-F]{2} 00 00 00 07 01 04 04 43 66 80 00 $"));
    QVERIFY2(hex.match(lines[received + 1]).hasMatch(), qPrintable(lines[received + 1])); // 230.5
    QCOMPARE(lines[received + 2].size(), 13);
    QCOMPARE(lines[received + 2].mid(2), QStringLiteral("       Cf  "));

    // Function 0x2B is not served: the exception answer's text is logged.
    page->Edit4->setFocus();
    page->Edit4->selectAll();
    QTest::keyClicks(page->Edit4, QStringLiteral("2B"));
    QCOMPARE(page->funcSPE->value(), 0x2B);
    QTest::mouseClick(page->sendcmdb, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        logLines(*m_rig->window).contains(QStringLiteral("Received 9  Error: Illegal function")), Wait);
}

void TstEndToEnd::disconnectReturnsToTheDisconnectedState()
{
    connectToSimulator();
    action("DisconnectMN")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(action("ConnectMN")->isEnabled(), Wait);
    QVERIFY(!action("DisconnectMN")->isEnabled());
    QVERIFY(!m_rig->window->commPage()->sendcmdb->isEnabled());
    QCOMPARE(m_rig->window->windowCaption(), QStringLiteral("Disconnected..."));
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->core->pollThreadAlive(), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(logLines(*m_rig->window).contains(QStringLiteral("Ending ModbusTCP...")), Wait);

    // And connects again.
    connectToSimulator();
}

void TstEndToEnd::closingWhileConnectedLeavesNoThread()
{
    connectToSimulator();
    QTRY_COMPARE_WITH_TIMEOUT(m_rig->find<QLabel>("L_v01")->text(), QStringLiteral(" 230.50 V"), Wait);
    m_rig->answer = true;
    QVERIFY(m_rig->window->close());
    QCOMPARE(m_rig->questions.size(), 1);
    QCOMPARE(m_rig->questions[0].text, QStringLiteral("Do you want to close?"));
    QVERIFY(!m_rig->window->isVisible());
    QVERIFY(m_rig->window->statusText().startsWith(QStringLiteral(" Writing data to measurement file ")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_rig->core->pollThreadAlive(), Wait);
    QVERIFY(m_rig->core->waitForThreads(Wait));
}

QTEST_MAIN(TstEndToEnd)
#include "gtst_endtoend.moc"
