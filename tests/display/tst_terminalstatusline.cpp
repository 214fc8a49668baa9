// The line that stays at the bottom of a terminal: drawn in place, cleared before every line
// printed above it and drawn again after it, cut to the terminal's width, and gone at the end.
// The headless view writes through it unchanged until the first line is shown.

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "display/headlessview.h"
#include "display/livestatus.h"
#include "display/terminalstatusline.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QTest>

#include <cstdio>
#include <memory>

using namespace kvtx;

namespace {

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Everything written to f so far.
QByteArray bytesOf(std::FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    QByteArray all;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        all.append(buf, static_cast<qsizetype>(n));
    std::fseek(f, 0, SEEK_END);
    return all;
}

const QByteArray E = "\r\x1b[K"; // back to the start of the line, erase to its end

} // namespace

class TestTerminalStatusLine : public QObject
{
    Q_OBJECT

private slots:
    void linesGoAboveTheStatusLine_data();
    void linesGoAboveTheStatusLine();
    void cutToTheTerminalWidth();
    void viewWritesThroughIt();
    void liveStatusFollowsMeasurementCycles();
    void notATerminal();
};

void TestTerminalStatusLine::linesGoAboveTheStatusLine_data()
{
    QTest::addColumn<bool>("otherIsTerminal");
    QTest::addColumn<QByteArray>("term");
    QTest::addColumn<QByteArray>("other");

    // On the status line's stream: the plain line before the first draw, then erase, line, redraw.
    const QByteArray termStart = "plain\n" + E + "one" + E + "two" + E + "status text\n" + E + "two";
    QTest::newRow("standard output elsewhere (a pipe)")
        << false << termStart + E << QByteArray("log line\n");
    QTest::newRow("standard output on the same screen")
        << true << termStart + E + E + "two" + E << QByteArray("log line\n");
}

// The sequence of a run: a line before anything is shown, two refreshes, a status text and a
// log line above the live line, and the end.
void TestTerminalStatusLine::linesGoAboveTheStatusLine()
{
    QFETCH(bool, otherIsTerminal);
    QFETCH(QByteArray, term);
    QFETCH(QByteArray, other);
    File t(std::tmpfile());
    File o(std::tmpfile());
    QVERIFY(t && o);
    {
        TerminalStatusLine line(t.get(), o.get(), otherIsTerminal);
        line.setColumns(200);
        line.writeLine(t.get(), "plain");
        line.show(QStringLiteral("one"));
        line.show(QStringLiteral("two"));
        line.writeLine(t.get(), "status text");
        line.writeLine(o.get(), "log line");
    } // the end clears the line
    QCOMPARE(bytesOf(t.get()), term);
    QCOMPARE(bytesOf(o.get()), other);
}

void TestTerminalStatusLine::cutToTheTerminalWidth()
{
    File t(std::tmpfile());
    File o(std::tmpfile());
    TerminalStatusLine line(t.get(), o.get(), false);
    line.setColumns(10);
    line.show(QStringLiteral("18:14:07  P 4.09 KW"));
    // One column stays free so that the cursor never waits to wrap.
    QCOMPARE(bytesOf(t.get()), E + "18:14:07 ");
    line.clear();
    line.writeLine(t.get(), "after clear: plain");
    QCOMPARE(bytesOf(t.get()), E + "18:14:07 " + E + "after clear: plain\n");
}

// The headless view sends its log lines and status texts through the live line when it has one.
void TestTerminalStatusLine::viewWritesThroughIt()
{
    File out(std::tmpfile());
    File err(std::tmpfile());
    Settings settings;
    HeadlessView view(settings, out.get(), err.get());
    TerminalStatusLine line(err.get(), out.get(), true);
    line.setColumns(80);
    view.setStatusLine(&line);
    line.show(QStringLiteral("live"));
    view.setStatusText(QStringLiteral(" Writing data to measurement file, result:-3"));
    view.logAppended(QStringLiteral("240131_142503 Received 7\n01 04"), 0);
    view.setStatusLine(nullptr);
    line.clear();
    view.setStatusText(QStringLiteral("afterwards"));
    QCOMPARE(bytesOf(err.get()), E + "live" + E + " Writing data to measurement file, result:-3\n" + E + "live" +
                                     E + E + "live" + E + E + "live" + E + "afterwards\n");
    QCOMPARE(bytesOf(out.get()), QByteArray("240131_142503 Received 7\n01 04\n"));
}

// Each measurement cycle the core shows redraws the line with that cycle's sample, the rows
// collected so far and the time of the next periodic save; the save's refusal goes above it.
void TestTerminalStatusLine::liveStatusFollowsMeasurementCycles()
{
    File out(std::tmpfile());
    File err(std::tmpfile());
    Settings settings;
    settings.SavePeriod = 0; // a row every cycle
    DeviceImage image;
    MeasuredArray v{};
    v[V01] = 230.5;
    v[V02] = 231.25;
    v[V03] = 229.75;
    v[P0T] = 3219.1;
    v[S0T] = 3572.1;
    v[FRQ] = 50.0;
    v[VAL] = 399.2;
    v[IAV] = 5.17;
    image.setMeasured(v);
    NotifyHub hub;
    ManualClock clock; // 2024-01-31 14:25:03
    settings.StartTime = clock.now().addSecs(-3600);
    HeadlessView view(settings, out.get(), err.get());
    AppCore core(settings, image, hub, clock);
    core.attachView(&view);
    {
        LiveStatus live(core, view, err.get(), out.get(), false);
        live.line().setColumns(200);
        core.dispatch(PN_MEASURED, 0);
        clock.advance(1000);
        core.dispatch(PN_MEASURED, 0);
    }
    view.setStatusText(QStringLiteral("after the end"));
    const QByteArray values = "  P 3.22 kW  S 3.57 kVA  U 230.50 231.25 229.75 V  f 50.00 Hz  ";
    // The first row's save is refused (a single row) before the line is drawn for the first time.
    QCOMPARE(bytesOf(err.get()), " Writing data to measurement file, result:-4\n" + E + "14:25:03" + values +
                                     "rows 1, next save 14:35:03" + E + "14:25:04" + values +
                                     "rows 2, next save 14:35:03" + E + "after the end\n");
    QCOMPARE(bytesOf(out.get()), QByteArray());
}

void TestTerminalStatusLine::notATerminal()
{
    File f(std::tmpfile());
    QVERIFY(!TerminalStatusLine::isTerminal(f.get()));
    QVERIFY(!TerminalStatusLine::usableTerminal(f.get()));
}

QTEST_GUILESS_MAIN(TestTerminalStatusLine)
#include "tst_terminalstatusline.moc"
