// Resident memory after a simulated day of logging, for scripts/bench.sh:
//
//   kvtx-bench-day --dir D [--saves fail|ok] [--hours H] [--period-ms P]
//
// The headless core (AppCore with the headless view, the recorder and its writer thread, the
// graph history, the communication log) is fed one measurement cycle every P ms of an injected
// clock for H hours (24) with SavePeriod 0, so every cycle adds a row. P is 851 by default: the
// TCP period and the first whole millisecond past it, without the discard step's 50 ms, so the
// day holds a few more cycles than a real one (about 96,000 at 901 ms). No poll thread: each cycle is the notifications the TCP engine posts for a basic
// unit, handled by the real dispatcher. With --saves fail the data folder lies below a plain
// file, so every save fails and the rows are kept, up to their bound; with --saves ok they go to
// day files in D. Prints the resident memory (VmRSS, VmHWM) at the end.

#include "benchstats.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "display/headlessview.h"
#include "recording/measurementwriter.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace kvtx;
using namespace kvtx::bench;

namespace {

double statusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0)
            return std::atof(line.c_str() + n);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QString dir;
    bool savesFail = true;
    double hours = 24;
    int periodMs = 851;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0)
            dir = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--saves") == 0)
            savesFail = std::strcmp(argv[i + 1], "ok") != 0;
        else if (std::strcmp(argv[i], "--hours") == 0)
            hours = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--period-ms") == 0)
            periodMs = std::atoi(argv[i + 1]);
    }
    if (dir.isEmpty() || periodMs <= 0) {
        std::fprintf(stderr, "usage: kvtx-bench-day --dir D [--saves fail|ok] [--hours H] [--period-ms P]\n");
        return 2;
    }

    Settings settings;
    settings.SavePeriod = 0;
    DeviceImage image;
    QString folder = QDir(dir).filePath(QStringLiteral("day-files/"));
    if (savesFail) {
        // A plain file where the folder should be: creating the folder fails (ENOTDIR).
        QFile blocker(QDir(dir).filePath(QStringLiteral("not-a-folder")));
        if (!blocker.open(QIODevice::WriteOnly))
            return 1;
        folder = blocker.fileName() + QStringLiteral("/KVT1/127.0.0.1/");
    }
    image.setDataFolder(folder);

    QCoreApplication app(argc, argv);
    NotifyHub hub;
    ManualClock clock(1000000, settings.StartTime); // the day starts when the program does
    AppCore core(settings, image, hub, clock);
    std::FILE* sink = std::fopen("/dev/null", "w");
    HeadlessView view(settings, sink, sink);
    core.attachView(&view);
    core.writeFirstLogLine();
    // As after a connection: the running state, so the application title shows values.
    core.dispatch(PN_RUNNING, 0);

    const qint64 cycles = qint64(hours * 3600.0 * 1000.0 / periodMs);
    MeasuredArray v{};
    const double rss0 = statusKb("VmRSS:");
    for (qint64 c = 0; c < cycles; ++c) {
        const double t = double(c) / 100.0;
        for (int i = 0; i < MeasuredCount; ++i)
            v[std::size_t(i)] = 100.0 + i + 10.0 * std::sin(t + i);
        v[FRQ] = 50.0 + 0.01 * std::sin(t);
        v[IAE] = 1.0e6 + double(c);
        image.setMeasured(v);
        for (int code : {int('*'), int('>')})
            core.dispatch(PN_ACTIVITY, code);
        core.dispatch(PN_SEND_RESULT, 0);
        core.dispatch(PN_RECV_RESULT, 0);
        core.dispatch(PN_ACTIVITY, '<');
        core.dispatch(PN_SEND_RESULT, 0);
        core.dispatch(PN_RECV_RESULT, 0);
        core.dispatch(PN_UNIT_INFO, 0);
        core.dispatch(PN_MEASURED, 0);
        clock.advance(periodMs);
        // The writer thread hands its results (and errors) over through the event queue.
        QCoreApplication::processEvents();
        while (core.recorder().IsWriterBusy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    QCoreApplication::processEvents();

    result("day.cycles", double(cycles), "cycles");
    result(savesFail ? "day.fail.kept_rows" : "day.ok.kept_rows", double(core.recorder().writer().keptRowCount()),
           "rows");
    result(savesFail ? "day.fail.rows_in_table" : "day.ok.rows_in_table", double(core.recorder().LastSampleIndex()),
           "rows");
    result(savesFail ? "day.fail.rss_start" : "day.ok.rss_start", rss0 / 1024.0, "MB");
    result(savesFail ? "day.fail.rss" : "day.ok.rss", statusKb("VmRSS:") / 1024.0, "MB");
    result(savesFail ? "day.fail.hwm" : "day.ok.hwm", statusKb("VmHWM:") / 1024.0, "MB");
    core.beginShutdown();
    (void)core.waitForThreads(10000);
    std::fclose(sink);
    return 0;
}
