// The Find Meters dialog against the simulator behind a loopback gateway: the meters found are
// listed as they come, a shared address is named, "Log these meters" hands over the line and
// the addresses found; a polling line, a wrong range and Cancel stop or prevent a scan. In the
// window: File > Find Meters... refuses while the window's meter or line polls, and its "Log
// these meters" starts the line on the meters found.

#include "guirig.h"

#include "../integration/headlessrig.h"

#include "display/gui/meterspage.h"
#include "line/busscan.h"
#include "line/lineoverview.h"
#include "line/linestation.h"
#include "shell/gui/findmetersdialog.h"
#include "shell/gui/linewindow.h"
#include "shell/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace kvtx;
using kvtx::headless::Simulator;

namespace {

struct Dialog
{
    explicit Dialog(quint16 port)
    {
        settings.RtuMode = false;
        settings.IpAddress = QStringLiteral("127.0.0.1");
        settings.TcpPort = QString::number(port);
        dialog = std::make_unique<FindMetersDialog>(settings);
        dialog->show();
    }
    template <typename T>
    T* child(const char* name)
    {
        return dialog->findChild<T*>(QString::fromLatin1(name));
    }
    QStringList rows()
    {
        QStringList out;
        auto* list = child<QListWidget>("foundList");
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text();
        return out;
    }
    Settings settings;
    std::unique_ptr<FindMetersDialog> dialog;
};

} // namespace

class TstFindMeters : public QObject
{
    Q_OBJECT
private slots:
    void listsTheMetersAndLogsThem();
    void refusesToScan_data();
    void refusesToScan();
    void cancelEndsTheScanAtOnce();
    void theWindowFindsTheMetersAndLogsThem();
};

void TstFindMeters::listsTheMetersAndLogsThem()
{
    Simulator sim;
    QVERIFY(sim.start({"--units", "1-3,5", "--duplicate", "3", "--gateway", "--fixed"}));
    Dialog d(sim.port());
    QVERIFY(!d.child<QCheckBox>("commonBox")->isEnabled()); // a gateway's serial settings are its own
    d.child<QLineEdit>("rangeEdit")->setText(QStringLiteral("1-6"));
    QSignalSpy log(d.dialog.get(), &FindMetersDialog::logMetersRequested);
    QVERIFY(!d.child<QPushButton>("logButton")->isEnabled());

    QTest::mouseClick(d.child<QPushButton>("scanButton"), Qt::LeftButton);
    QVERIFY(d.dialog->scanning());
    QVERIFY(!d.child<QPushButton>("scanButton")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!d.dialog->scanning(), 10000);

    const QStringList rows = d.rows();
    QCOMPARE(rows.size(), 4);
    QVERIFY2(rows[0].startsWith(QStringLiteral("unit 1: KVT3 \"KVT3 A\", modules QM4.0100, QM1.0200, QM12.0300, answer in ")),
             qPrintable(rows[0]));
    QVERIFY(rows[1].startsWith(QStringLiteral("unit 2: KVT3 ")));
    QCOMPARE(rows[2], QStringLiteral("unit 3: damaged answers: two meters with the same address?"));
    QVERIFY(rows[3].startsWith(QStringLiteral("unit 5: KVT3 ")));
    auto* bar = d.child<QProgressBar>("progressBar");
    QCOMPARE(bar->maximum(), 6);
    QCOMPARE(bar->value(), 6);
    QVERIFY2(d.child<QLabel>("statusLabel")->text().contains(QStringLiteral("3 found")),
             qPrintable(d.child<QLabel>("statusLabel")->text()));

    QVERIFY(d.child<QPushButton>("logButton")->isEnabled());
    QTest::mouseClick(d.child<QPushButton>("logButton"), Qt::LeftButton);
    QCOMPARE(log.size(), 1);
    const auto line = log.at(0).at(0).value<BusScanRequest>();
    QVERIFY(!line.rtu);
    QCOMPARE(line.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(line.port, QString::number(sim.port()));
    QCOMPARE(line.units, (QList<quint8>{1, 2, 5})); // the shared address is not a meter to log
    QCOMPARE(d.dialog->result(), int(QDialog::Accepted));
}

void TstFindMeters::refusesToScan_data()
{
    QTest::addColumn<bool>("polling");
    QTest::addColumn<QString>("range");
    QTest::addColumn<QString>("said");
    QTest::newRow("line polling") << true << "1-3" << "The line is polling: disconnect it to scan.";
    QTest::newRow("broadcast address") << false << "0-3" << "0 is the broadcast address";
    QTest::newRow("range backwards") << false << "5-2" << "the range \"5-2\" runs backwards.";
    QTest::newRow("text") << false << "all" << "\"all\" is not an address or a range like 1-4.";
}

void TstFindMeters::refusesToScan()
{
    QFETCH(bool, polling);
    QFETCH(QString, range);
    QFETCH(QString, said);
    Simulator sim;
    QVERIFY(sim.start({"--units", "1-3", "--gateway", "--verbose"}));
    Dialog d(sim.port());
    d.child<QLineEdit>("rangeEdit")->setText(range);
    d.dialog->setLinePolling(polling);
    QCOMPARE(d.child<QPushButton>("scanButton")->isEnabled(), !polling);
    d.dialog->startScan();
    QVERIFY(!d.dialog->scanning());
    QVERIFY2(d.child<QLabel>("statusLabel")->text().contains(said), qPrintable(d.child<QLabel>("statusLabel")->text()));
    // Nothing reached the line.
    sim.proc().pump(300);
    for (const QString& l : sim.proc().out())
        QVERIFY2(!l.startsWith(QLatin1String("CONNECT")) && !l.startsWith(QLatin1String("REQ")), qPrintable(l));
}

void TstFindMeters::cancelEndsTheScanAtOnce()
{
    // Without --gateway nobody answers for an address not served: each costs a whole probe.
    Simulator sim;
    QVERIFY(sim.start({"--units", "1", "--fixed"}));
    Dialog d(sim.port());
    QTest::mouseClick(d.child<QPushButton>("scanButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(d.rows().size(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(d.child<QProgressBar>("progressBar")->value() >= 2, 5000);
    QElapsedTimer took;
    took.start();
    QTest::mouseClick(d.child<QPushButton>("cancelButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!d.dialog->scanning(), 3000);
    // At most the probe under way (300 ms) and the end of the queue.
    QVERIFY2(took.elapsed() < 1500, qPrintable(QString::number(took.elapsed())));
    QVERIFY(d.dialog->isVisible()); // the first Cancel ends the scan, not the dialog
    QVERIFY2(d.child<QLabel>("statusLabel")->text().startsWith(QStringLiteral("Scan cancelled")),
             qPrintable(d.child<QLabel>("statusLabel")->text()));
    QVERIFY(d.child<QProgressBar>("progressBar")->value() < 247);
    QVERIFY(d.child<QPushButton>("logButton")->isEnabled());
    QTest::mouseClick(d.child<QPushButton>("cancelButton"), Qt::LeftButton);
    QVERIFY(!d.dialog->isVisible());
}

void TstFindMeters::theWindowFindsTheMetersAndLogsThem()
{
    QTemporaryDir home; // the meters' data folders go under it
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    Simulator sim;
    QVERIFY(sim.start({"--units", "1-3", "--gateway", "--fixed"})); // the window's own meter is unit 1
    kvtx::test::GuiRig rig(false);
    rig.settings.IpAddress = QStringLiteral("127.0.0.1");
    rig.settings.TcpPort = QString::number(sim.port());
    rig.window->show();
    LineWindow lineWindow(*rig.window, SystemClock::instance()); // goes before the window
    rig.window->setLineStarter([&lineWindow](const Settings& lineSettings, const QList<quint8>& units) {
        lineWindow.startLine(lineSettings, units);
    });

    // In the File menu after the online address change, before the separator and Exit.
    QAction* findMN = rig.action("findMetersMN");
    const QList<QAction*> file = rig.action("file_mn")->menu()->actions();
    QCOMPARE(file.indexOf(findMN), file.indexOf(rig.action("changeDevAddrMN")) + 1);
    QCOMPARE(file.indexOf(findMN) + 2, file.indexOf(rig.action("MenuItem1")));

    // The window's own meter polls: the dialog opens with the window's line, and refuses.
    rig.action("ConnectMN")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.action("ConnectMN")->isEnabled(), 10000);
    findMN->trigger();
    QPointer<FindMetersDialog> dialog = rig.window->findMetersDialog();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    auto child = [&dialog](const char* name) { return dialog->findChild<QWidget*>(QString::fromLatin1(name)); };
    QCOMPARE(qobject_cast<QLineEdit*>(child("hostEdit"))->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(qobject_cast<QLineEdit*>(child("tcpPortEdit"))->text(), QString::number(sim.port()));
    qobject_cast<QLineEdit*>(child("rangeEdit"))->setText(QStringLiteral("1-6"));
    QVERIFY(dialog->linePolling());
    QVERIFY(!child("scanButton")->isEnabled());
    dialog->startScan();
    QVERIFY(!dialog->scanning());
    QCOMPARE(qobject_cast<QLabel*>(child("statusLabel"))->text(),
             QStringLiteral("The line is polling: disconnect it to scan."));
    findMN->trigger(); // one dialog at a time
    QCOMPARE(rig.window->findMetersDialog(), dialog.data());

    // Disconnected while it is open: it scans.
    rig.action("DisconnectMN")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->linePolling(), 5000);
    QVERIFY(child("scanButton")->isEnabled());
    QVERIFY(qobject_cast<QLabel*>(child("statusLabel"))->text().isEmpty());
    QTest::mouseClick(qobject_cast<QPushButton*>(child("scanButton")), Qt::LeftButton);
    QVERIFY(dialog->scanning());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->scanning(), 10000);
    QCOMPARE(qobject_cast<QListWidget*>(child("foundList"))->count(), 3);

    // "Log these meters": the line runs on the meters found, the Meters page lists them.
    QTest::mouseClick(qobject_cast<QPushButton*>(child("logButton")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog, 5000); // closed and gone
    QVERIFY(lineWindow.line());
    QVERIFY(lineWindow.line()->running());
    QVERIFY(rig.window->metersPageShown());
    QTableWidget* table = lineWindow.page()->table();
    QCOMPARE(table->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        QVERIFY2(table->item(row, LineOverview::Id)->text().endsWith(QStringLiteral("-DEV_%1").arg(row + 1)),
                 qPrintable(table->item(row, LineOverview::Id)->text()));
        QTRY_VERIFY2_WITH_TIMEOUT(table->item(row, LineOverview::State)->text().startsWith(QLatin1String("online since ")),
                                  qPrintable(table->item(row, LineOverview::State)->text()), 10000);
    }
    QCOMPARE(lineWindow.line()->lineSettings().IpAddress, QStringLiteral("127.0.0.1"));

    // The line polls: a new dialog refuses, and opens up once the line is disconnected.
    findMN->trigger();
    dialog = rig.window->findMetersDialog();
    QVERIFY(dialog);
    QVERIFY(dialog->linePolling());
    QVERIFY(!child("scanButton")->isEnabled());
    rig.action("DisconnectMN")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->linePolling(), 10000);
    QVERIFY(child("scanButton")->isEnabled());
    dialog->close();
    lineWindow.closeLine();
    QVERIFY(lineWindow.closeProblems().isEmpty());
    qputenv("HOME", oldHome);
}

QTEST_MAIN(TstFindMeters)
#include "gtst_findmeters.moc"
