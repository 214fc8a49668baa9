// The program's entry: settings, the device data image, the window and its message loop.
#include "app/ridealong.h"
#include "app/scanheadless.h"
#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "shell/gui/windowstart.h"
#include "shell/gui/zobrazko.h"
#include "shell/headless.h"
#include "shell/settings.h"
#include "shell/signalwatcher.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace kvtx;
    {
        QStringList params;
        for (int i = 1; i < argc; ++i)
            params << QString::fromLocal8Bit(argv[i]);
        // A certificate or key that was asked for and lost its file (a path in the "/n value"
        // form) stops the start, with or without a window: running on would publish or serve in
        // the clear.
        const QStringList unprotected = ProtectionOptionsWithoutFile(params);
        if (!unprotected.isEmpty()) {
            for (const QString& message : unprotected)
                std::fprintf(stderr, "%s\n", qPrintable(message));
            return 2;
        }
        // Finding the meters on a line needs no window, with or without /headless.
        if (FindLongOption(params, QStringLiteral("scan")).found)
            return RunScan(argc, argv);

        if (WantsHeadless(argc, argv))
            return RunHeadless(argc, argv);
        if (FindLongOption(params, QStringLiteral("meters")).found) {
            // The window shows one meter; several on a line are logged without it.
            std::fprintf(stderr, "Option /meters: several meters on one line are logged only with /headless; "
                                 "the window shows one meter.\n");
            return 2;
        }
    }

    // Every setting gets its default and StartTime is taken before anything else runs.
    Settings settings;
    DeviceImage image;
    image.setDataFolder(DefaultDataFolder());

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kvtx-logger"));
    QApplication::setOrganizationName(QStringLiteral("Kestrimo"));

    NotifyHub hub;
    AppCore core(settings, image, hub, SystemClock::instance());
    TVorlanKVTx window(core); // FormCreate: notifications can be posted from here on

    const QStringList warnings = ApplyCommandLine(QCoreApplication::arguments().mid(1), settings);
    for (const QString& warning : warnings)
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    std::fflush(stderr);

    // The /? box, the window shown, then /c, /m and /n handled by the message loop in that order.
    ShowWindowAtStart(window, settings, hub);
    // Publishing starts once the window is shown, so that the communication log begins with
    // its first line and the publisher sees the connection from its start.
    const RideAlong rideAlong = StartRideAlong(core); // MQTT and the web server, as asked

    // A termination signal (for example when the desktop session ends) closes the window the
    // way a user would, without the question: disconnect, save, close.
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &window,
                     [&window](int) { window.closeWithoutQuestion(); });

    (void)QApplication::exec();

    // Closing the window ended the program's work (FormClose: the poll thread ended, its last
    // measurements recorded, the closing save written); it runs here if the loop ended otherwise.
    if (!core.closeStarted())
        core.FormClose();
    const QString problem = core.closeProblem(); // shown in the window already
    if (!problem.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(problem));
    std::fflush(stderr);
    if (!core.waitForThreads(100)) {
        // A thread that is still running must not meet the objects it uses being destroyed.
        std::fflush(stdout);
        std::_Exit(1);
    }
    return problem.isEmpty() ? 0 : 1;
}
