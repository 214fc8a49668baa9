#include "shell/headless.h"

#include "app/lineheadless.h"
#include "app/ridealong.h"
#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "display/headlessview.h"
#include "display/livestatus.h"
#include "line/lineoptions.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "shell/settings.h"
#include "shell/signalwatcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kvtx {

bool WantsHeadless(int argc, char** argv)
{
    QStringList params;
    for (int i = 1; i < argc; ++i)
        params << QString::fromLocal8Bit(argv[i]);
    Settings probe;
    (void)ApplyCommandLine(params, probe);
    return probe.Headless;
}

int RunHeadless(int argc, char** argv)
{
    // Settings get their defaults and StartTime before anything else.
    Settings settings;
#ifndef _WIN32
    // Whoever reads standard output may go away (a pipe closed, a log collector restarted); the
    // logger must go on recording and still save on exit, so a failed write is not fatal.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    DeviceImage image;
    image.setDataFolder(DefaultDataFolder());

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvtx-logger"));

    // Without a window nobody sees that an option went unused: a typo, or a value read as the
    // next option, stops the start with a message instead of logging something else.
    const QStringList params = QCoreApplication::arguments().mid(1);
    if (SayCommandLineMistakes(params, "starting"))
        return 2;

    // Several meters on one line (/meters): a wrong list stops the start; a good one runs the
    // line instead of the single meter.
    Settings probe;
    (void)ApplyCommandLine(params, probe);
    const LineOptionsResult lineOptions = ReadLineOptions(params, probe);
    if (!lineOptions.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(lineOptions.error));
        return 2;
    }
    if (probe.ShowHelp) {
        // Without a window the help is all that was asked for: nothing connects, nothing is
        // written. What the command line warns about is said all the same.
        for (const QString& w : ApplyCommandLine(params, settings))
            std::fprintf(stderr, "%s\n", qPrintable(w));
        std::fflush(stderr);
        std::fprintf(stdout, "%s\n", qPrintable(CommandLineHelpWithExtras()));
        std::fflush(stdout);
        return 0;
    }
    if (lineOptions.options) {
        for (const QString& w : ApplyCommandLine(params, settings))
            std::fprintf(stderr, "%s\n", qPrintable(w));
        return RunHeadlessLine(settings, *lineOptions.options);
    }
    NotifyHub hub;
    AppCore core(settings, image, hub, SystemClock::instance());
    HeadlessView view(settings);
    core.attachView(&view);
    // On a terminal the latest values stay on one line below the log.
    const auto liveStatus = LiveStatus::startOnTerminal(core, view);

    const QStringList warnings = ApplyCommandLine(QCoreApplication::arguments().mid(1), settings);
    for (const QString& w : warnings)
        std::fprintf(stderr, "%s\n", qPrintable(w));

    core.setStartupDeviceId(settings.deviceId());
    core.writeFirstLogLine();
    // Where the files go: the meter's family is known once it is identified.
    const QString link = settings.RtuMode ? QStringLiteral("DEV_") + QString::number(settings.deviceId())
                                          : settings.IpAddress;
    view.setStatusText(DataFilesNotice(QDir::toNativeSeparators(DeviceDataFolder(QStringLiteral("KVT3"), link)) +
                                           QStringLiteral(" (KVT1 in place of KVT3 for a KVT1)"),
                                       settings.SavePeriod));
    const RideAlong rideAlong = StartRideAlong(core); // MQTT and the web server, as asked
    // Without a window nobody can click Connect: a connection that fails to start is retried
    // through the same countdown as a supervision trip.
    core.setRetryFailedStart(true);
    hub.postNotify(PN_CONNECT, 0); // connects at start, as /c; /m and /n mean nothing here

    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &core, [&](int) {
        // Like closing the window while connected: disconnect (which saves), then the end of
        // the program: the poll thread ends and what it still measured is recorded, the
        // writers close their files, and the closing save takes the last rows.
        core.beginShutdown();
        core.DisconnectMNClick();
        core.FormClose(); // a problem is on standard error already (the view's message)
        const int exitCode = core.closeProblem().isEmpty() ? 0 : 1;
        if (!core.waitForThreads(100)) {
            // A thread that is still running must not meet the objects it uses being destroyed.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(1);
        }
        QCoreApplication::exit(exitCode);
    });

    return QCoreApplication::exec();
}

} // namespace kvtx
