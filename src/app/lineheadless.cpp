#include "app/lineheadless.h"

#include "display/terminalstatusline.h"
#include "http/httpsetup.h"
#include "line/linestation.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "shell/settings.h"
#include "shell/signalwatcher.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace kvtx {

int RunHeadlessLine(Settings& settings, const LineOptions& options)
{
    LineRuntime line(settings, options, SystemClock::instance());
    // On a terminal: how the line stands, on one line below the log.
    std::unique_ptr<TerminalStatusLine> liveLine;
    if (TerminalStatusLine::usableTerminal(stderr)) {
        liveLine = std::make_unique<TerminalStatusLine>(stderr, stdout, TerminalStatusLine::isTerminal(stdout));
        line.showLiveStatusOn(liveLine.get());
    }
    line.start();
    // The web server for every meter of the line, with /http only; it goes before the line.
    QStringList warnings;
    const std::unique_ptr<HttpSession> http = StartLineHttp(line, warnings);
    for (const QString& warning : std::as_const(warnings))
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    std::fflush(stderr);

    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &line, [&](int) {
        // Every meter's last cycle recorded, its writer done, its closing save made.
        const QStringList problems = line.stop();
        for (const QString& p : problems)
            std::fprintf(stderr, "%s\n", qPrintable(p));
        line.showLiveStatusOn(nullptr);
        liveLine.reset();
        std::fflush(stdout);
        std::fflush(stderr);
        if (!line.workerEnded())
            std::_Exit(1); // a thread that is still running must not meet its objects destroyed
        QCoreApplication::exit(problems.isEmpty() ? 0 : 1);
    });
    const int code = QCoreApplication::exec();
    line.showLiveStatusOn(nullptr);
    return code;
}

} // namespace kvtx
