// The window on a line of meters (/meters), for the figures of bench/line_window_bench.py:
//
//   kvtx-bench-linewindow --page meters|main|graph [--switch N --after S [--fill]] [logger options]
//
// It builds the program as main() does for /meters (settings, application, hub, own core,
// window, LineWindow::startLine) and keeps one page in front: the Meters page (the first page of
// a line) or, from the first second on, the main or the graph page of the chosen meter. It runs
// until SIGTERM or SIGINT, which closes the window as the program does (every meter saved).
//
// With --switch N it measures switching instead: S seconds after the start it makes every meter
// the chosen one in turn, N times, each switch followed by a synchronous repaint of the window
// (choose, the queued graph redraw, paint), prints "switch <page>: median X ms, ..." (with the
// 99th percentile, the worst and the first switch) on standard output and closes. --fill first
// fills every meter's graph history to its full 3603 samples (a graph that has run for an hour),
// so that each switch draws a full graph.

#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "display/graphhistory.h"
#include "line/lineoptions.h"
#include "line/linestation.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "shell/gui/linewindow.h"
#include "shell/gui/zobrazko.h"
#include "shell/settings.h"
#include "shell/signalwatcher.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kvtx;

int main(int argc, char** argv)
{
    QString page = QStringLiteral("meters");
    int switches = 0;
    int afterS = 20;
    bool fill = false;
    int first = 1;
    while (first < argc && std::strncmp(argv[first], "--", 2) == 0) {
        const char* opt = argv[first];
        if (std::strcmp(opt, "--page") == 0 && first + 1 < argc) {
            page = QString::fromLatin1(argv[first + 1]);
            first += 2;
        } else if (std::strcmp(opt, "--switch") == 0 && first + 1 < argc) {
            switches = std::atoi(argv[first + 1]);
            first += 2;
        } else if (std::strcmp(opt, "--after") == 0 && first + 1 < argc) {
            afterS = std::atoi(argv[first + 1]);
            first += 2;
        } else if (std::strcmp(opt, "--fill") == 0) {
            fill = true;
            first += 1;
        } else {
            break;
        }
    }
    if (page != QLatin1String("meters") && page != QLatin1String("main") && page != QLatin1String("graph")) {
        std::fprintf(stderr, "usage: kvtx-bench-linewindow --page meters|main|graph [--switch N --after S "
                             "[--fill]] [logger options with /meters]\n");
        return 2;
    }

    Settings settings;
    DeviceImage image;
    image.setDataFolder(DefaultDataFolder());

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kvtx-logger"));
    QApplication::setOrganizationName(QStringLiteral("Kestrimo"));

    NotifyHub hub;
    AppCore core(settings, image, hub, SystemClock::instance());
    TVorlanKVTx window(core);

    QStringList args;
    for (int i = first; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    for (const QString& warning : ApplyCommandLine(args, settings))
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    const LineOptionsResult options = ReadLineOptions(args, settings);
    if (!options.options) {
        std::fprintf(stderr, "kvtx-bench-linewindow: %s\n",
                     options.error.isEmpty() ? "/meters is needed" : qPrintable(options.error));
        return 2;
    }

    LineWindow lineWindow(window, SystemClock::instance());
    window.show();
    lineWindow.startLine(settings, *options.options);
    const Page shown = page == QLatin1String("graph") ? Page::Graph : Page::Main;
    if (page != QLatin1String("meters"))
        QTimer::singleShot(1000, &window, [&window, shown] { window.showPage(shown); });

    if (switches > 0) {
        QTimer::singleShot(afterS * 1000, &window, [&] {
            LineRuntime& line = *lineWindow.line();
            const int n = int(line.stations().size());
            if (fill) {
                for (const auto& s : line.stations()) {
                    SampleRecord sample = s->core().currentSample();
                    for (int i = 0; i < GraphHistory::Slots; ++i) {
                        sample.SampleTime += 1.0 / 86400.0;
                        s->core().graph().append(sample);
                    }
                }
            }
            std::vector<double> ms;
            QElapsedTimer t;
            for (int k = 0; k < switches; ++k) {
                t.start();
                lineWindow.choose((lineWindow.chosen() + 1) % n);
                QCoreApplication::processEvents(); // the queued graph redraw
                window.repaint();
                ms.push_back(double(t.nsecsElapsed()) / 1e6);
            }
            const double firstMs = ms.front(); // fonts and glyphs met for the first time
            std::sort(ms.begin(), ms.end());
            std::printf("switch %s: median %.2f ms, 99th percentile %.2f ms, worst %.2f ms, first %.2f ms "
                        "(%d switches, %d meters%s)\n",
                        qPrintable(page), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), firstMs, switches, n,
                        fill ? ", full graphs" : "");
            std::fflush(stdout);
            window.closeWithoutQuestion();
        });
    }

    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &window,
                     [&window](int) { window.closeWithoutQuestion(); });

    (void)QApplication::exec();
    lineWindow.closeLine();
    if (!core.waitForThreads(10000)) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
