// The window on its start and stop paths: the connection state with option /n, the start-up
// order with the /? box, and a termination signal while the close question is open.

#include "guirig.h"

#include "comm/notifyhub.h"
#include "control/gui/commpage.h"
#include "display/commlog.h"
#include "recording/recorder.h"
#include "shell/commandline.h"
#include "shell/gui/windowstart.h"
#include "shell/signalwatcher.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <csignal>

using namespace kvtx;
using kvtx::test::GuiRig;

namespace {

// Stands in for a poll thread: runs until asked to stop and frees itself, as the real ones do.
class IdlePollThread final : public QThread
{
public:
    IdlePollThread() { connect(this, &QThread::finished, this, &QObject::deleteLater); }

protected:
    void run() override
    {
        while (!isInterruptionRequested())
            msleep(2);
    }
};

struct ConnectCall
{
    QString host;
    QString port;
    bool windowVisible = false;
    QString firstLogLine;
};

void recordConnects(GuiRig& rig, QList<ConnectCall>& calls)
{
    rig.core->setPollThreadFactory([&rig, &calls](bool, const QString& host, const QString& port, ConnectionId) -> QThread* {
        const QStringList& lines = rig.core->log().lines();
        calls.append({host, port, rig.window->isVisible(), lines.isEmpty() ? QString() : lines.first()});
        auto* thread = new IdlePollThread;
        thread->start();
        return thread;
    });
}

} // namespace

class TstWindowLifecycle : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void closeAsksOnlyWhileConnected_data();
    void closeAsksOnlyWhileConnected();
    void titleShowsDisconnectedWithNoComm();
    void helpBoxComesBeforeTheWindowAndTheStartOptions();
    void stopSignalDuringCloseQuestionEndsTheProgram();
};

void TstWindowLifecycle::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TstWindowLifecycle::closeAsksOnlyWhileConnected_data()
{
    QTest::addColumn<bool>("noComm");
    QTest::addColumn<bool>("running");
    QTest::newRow("not connected") << false << false;
    QTest::newRow("connected") << false << true;
    // With /n the Connect item is hidden, which must not read as "connected".
    QTest::newRow("/n, not connected") << true << false;
    QTest::newRow("/n, connected by /c") << true << true;
}

void TstWindowLifecycle::closeAsksOnlyWhileConnected()
{
    QFETCH(bool, noComm);
    QFETCH(bool, running);
    GuiRig rig;
    if (noComm)
        rig.core->dispatch(PN_NO_COMM, 0);
    if (running)
        rig.core->dispatch(PN_RUNNING, 0);
    QCOMPARE(rig.window->isConnectEnabled(), !running);

    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig.window->close());
    QCOMPARE(rig.questions.size(), running ? 1 : 0);
    QVERIFY(!rig.window->isVisible());
    if (!running)
        QVERIFY2(timer.elapsed() < 700, "closing while not connected must not wait for a disconnect");
}

void TstWindowLifecycle::titleShowsDisconnectedWithNoComm()
{
    GuiRig rig;
    rig.core->dispatch(PN_NO_COMM, 0);
    rig.core->dispatch(PN_RUNNING, 0);
    rig.core->ShowMeasurements();
    QVERIFY(rig.window->applicationTitle() != QStringLiteral("KVTx Logger - disconnected"));
    rig.core->dispatch(PN_STOPPED, 0);
    QCOMPARE(rig.window->applicationTitle(), QStringLiteral("KVTx Logger - disconnected"));
    rig.core->ShowMeasurements(); // a last refresh after the stop keeps the text
    QCOMPARE(rig.window->applicationTitle(), QStringLiteral("KVTx Logger - disconnected"));
}

void TstWindowLifecycle::helpBoxComesBeforeTheWindowAndTheStartOptions()
{
    GuiRig rig(false);
    QList<ConnectCall> connects;
    recordConnects(rig, connects);
    (void)ApplyCommandLine({"/?", "/a", "127.0.0.1", "/p", "1502", "/c", "/m"}, rig.settings);

    // The box runs an event loop of its own while it is open; whatever is posted by then is
    // delivered there.
    bool windowVisibleDuringBox = true;
    rig.window->setMessageHook([&](const QString& caption, const QString& text) {
        rig.messages.append({caption, text});
        windowVisibleDuringBox = rig.window->isVisible();
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
    });

    ShowWindowAtStart(*rig.window, rig.settings, rig.hub);
    QCOMPARE(rig.messages.size(), 1);
    // The fourteen lines of the one-letter options, nothing of the options added for headless
    // mode, MQTT and the web server (those go to standard output with /headless).
    QCOMPARE(rig.messages[0].text, CommandLineHelp());
    QCOMPARE(rig.messages[0].text.split(QLatin1Char('\n')).size(), 14);
    QVERIFY(!rig.messages[0].text.contains(QStringLiteral("/headless")));
    QVERIFY(!windowVisibleDuringBox);
    QVERIFY(connects.isEmpty()); // nothing was handled while the box was open

    QTRY_COMPARE(connects.size(), 1);
    QCOMPARE(connects[0].host, QStringLiteral("127.0.0.1"));
    QCOMPARE(connects[0].port, QStringLiteral("1502"));
    QVERIFY(connects[0].windowVisible);
    QCOMPARE(connects[0].firstLogLine, QStringLiteral("Save period: 0m 10s"));
    QTRY_VERIFY(rig.window->isMinimized()); // /m after /c, on the shown window
    QCOMPARE(rig.window->commPage()->adre->text(), QStringLiteral("127.0.0.1"));
}

void TstWindowLifecycle::stopSignalDuringCloseQuestionEndsTheProgram()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.settings.SavePeriod = 0;                                         // a row per refresh
    rig.settings.StartTime = QDateTime::currentDateTime().addDays(-1); // saves are not too early
    QList<ConnectCall> connects;
    recordConnects(rig, connects);
    rig.window->ConnectMNClick();
    QCOMPARE(connects.size(), 1);
    rig.core->dispatch(PN_RUNNING, 0);
    MeasuredArray values{};
    values[V01] = 230.5;
    values[FRQ] = 50.0;
    values[IAV] = 1.5;
    rig.image.setMeasured(values);
    for (int i = 0; i < 4; ++i) {
        rig.core->dispatch(PN_MEASURED, 0);
        QThread::msleep(2);
    }
    QCOMPARE(rig.core->recorder().LastSampleIndex(), 3);

    // Wired as the program wires it; the real question box, which the signal must close.
    SignalWatcher watcher;
    connect(&watcher, &SignalWatcher::terminationRequested, rig.window.get(),
            [&rig](int) { rig.window->closeWithoutQuestion(); });
    rig.window->setQuestionHook(nullptr);
    bool questionSeen = false;
    QTimer poke;
    connect(&poke, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && !questionSeen) {
            questionSeen = box->text() == QStringLiteral("Do you want to close?");
            if (questionSeen)
                std::raise(SIGTERM);
        }
    });
    poke.start(20);

    QTimer deadline; // the test must not hang if the question stays open
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->done(QMessageBox::No);
    });
    deadline.start(15000);

    const bool closed = rig.window->close();
    poke.stop();
    QVERIFY(questionSeen);
    QVERIFY(closed);
    QVERIFY(!rig.window->isVisible());
    QCOMPARE(rig.hub.target(), nullptr);
    // The disconnect handed the rows to the writer; the closing save found none left.
    QCOMPARE(rig.window->statusText(), QStringLiteral(" Writing data to measurement file -4"));
    QVERIFY(rig.core->waitForThreads(10000));

    const QStringList files = QDir(rig.dataDir.path()).entryList({"*.txt"}, QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile file(rig.dataDir.filePath(files[0]));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 2 + 4 + 1); // two header lines, four rows, nothing after the last CR LF
    QVERIFY(lines[2].contains("\t230.50\t"));

    // Nothing connects any more.
    rig.window->ConnectMNClick();
    QCOMPARE(connects.size(), 1);
}

QTEST_MAIN(TstWindowLifecycle)
#include "gtst_windowlifecycle.moc"
