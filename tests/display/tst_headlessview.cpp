/*
 * Checks that HeadlessView sends text to two stdio streams instead of widgets: log lines go to the
 * output stream, and the status text and messages go to the error stream. Each stream is a
 * temporary file that contents() reads back in full. AppCore writes through the view once
 * attachView has been called, and dispatch() turns notifications into log lines, connection state
 * and a window caption. Settings feed both the view's answers and the first log line.
 */
#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "display/headlessview.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QTest>

#include <cstdio>
#include <memory>

using namespace kvtx;

namespace {

// Used as the unique_ptr deleter, so the temporary files are closed even when a QCOMPARE returns
// early.
struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

QString contents(std::FILE* f)
{
    // Flushing first makes the view's buffered writes visible to the read that follows.
    std::fflush(f);
    std::rewind(f);
    QByteArray all;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, static_cast<qsizetype>(n));
    // Seeking to the end keeps later writes after the existing text; it is also the positioning
    // call C requires between a read and a following write on an update stream.
    std::fseek(f, 0, SEEK_END);
    return QString::fromLocal8Bit(all);
}

} // namespace

class TestHeadlessView : public QObject
{
    Q_OBJECT

private slots:
    void logGoesToStandardOutput();
    void statusAndMessagesGoToStandardError();
    void answersAndTargetFromSettings();
};

void TestHeadlessView::logGoesToStandardOutput()
{
    File out(std::tmpfile());
    File err(std::tmpfile());
    QVERIFY(out && err);
    Settings settings;
    // 75 seconds appear in the first log line as "1m 15s".
    settings.SavePeriod = 75;
    DeviceImage image;
    NotifyHub hub;
    // A ManualClock gives every log line the same timestamp prefix.
    ManualClock clock;
    HeadlessView view(settings, out.get(), err.get());
    AppCore core(settings, image, hub, clock);
    core.attachView(&view);

    core.writeFirstLogLine();
    core.AddLogLine(QStringLiteral("TCP Start..."));
    // Only the first line of the entry gets the timestamp, and the embedded line breaks are
    // written unchanged.
    core.AddLogLine(QStringLiteral("Received 7\n01 04\n..")); // one entry, three lines
    // PN_SAVE_STARTED with argument 2 logs the saved-to-file line, ending in 2.
    core.dispatch(PN_SAVE_STARTED, 2);
    QCOMPARE(contents(out.get()), QStringLiteral("Save period: 1m 15s\n"
                                                 "240131_142503 TCP Start...\n"
                                                 "240131_142503 Received 7\n01 04\n..\n"
                                                 "240131_142503 Measurements saved to file: 2\n"));
    QCOMPARE(contents(err.get()), QString());
}

void TestHeadlessView::statusAndMessagesGoToStandardError()
{
    File out(std::tmpfile());
    File err(std::tmpfile());
    Settings settings;
    HeadlessView view(settings, out.get(), err.get());
    view.setStatusText(QStringLiteral(" Writing data to measurement file, result:-4"));
    // The CR LF inside the message becomes a single blank, so each message takes one line.
    view.showMessage(QStringLiteral("Cannot open file\r\nDisk full"));
    view.setValueLabel("L_v01", QStringLiteral(" 230.50 V")); // widget-only: nothing
    // A relay caption also writes nothing to either stream.
    view.setRelayCaption(1, QStringLiteral("DO&1 ON !"));
    QCOMPARE(contents(err.get()), QStringLiteral(" Writing data to measurement file, result:-4\n"
                                                 "Cannot open file Disk full\n"));
    QCOMPARE(contents(out.get()), QString());
}

void TestHeadlessView::answersAndTargetFromSettings()
{
    File out(std::tmpfile());
    File err(std::tmpfile());
    Settings settings;
    settings.IpAddress = QStringLiteral("127.0.0.1");
    settings.TcpPort = QStringLiteral("1502");
    HeadlessView view(settings, out.get(), err.get());
    QCOMPARE(view.addressText(), QStringLiteral("127.0.0.1"));
    QCOMPARE(view.portText(), QStringLiteral("1502"));
    // askYesNo answers yes without asking, so a close query goes ahead headless.
    QVERIFY(view.askYesNo(QStringLiteral("KVTx Logger"), QStringLiteral("Do you want to close?")));

    // The connection state follows what the core sets, so the close query asks while connected.
    QVERIFY(view.isConnectEnabled());
    DeviceImage image;
    NotifyHub hub;
    ManualClock clock;
    AppCore core(settings, image, hub, clock);
    core.attachView(&view);
    // PN_RUNNING disables connecting and sets the caption from the settings; PN_STOPPED below
    // turns both back.
    core.dispatch(PN_RUNNING, 0);
    QVERIFY(!view.isConnectEnabled());
    QCOMPARE(view.windowCaption(), settings.WindowTitle);
    core.dispatch(PN_STOPPED, 0);
    QVERIFY(view.isConnectEnabled());
    QCOMPARE(view.windowCaption(), QStringLiteral("Disconnected..."));
}

QTEST_GUILESS_MAIN(TestHeadlessView)
#include "tst_headlessview.moc"
