// The program's entry: settings, the device data image, the window and its message loop.
#include "app/ridealong.h"
#include "app/scanheadless.h"
#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "http/httpsetup.h"
#include "mqtt/mqttsetup.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "line/lineoptions.h"
#include "shell/gui/linewindow.h"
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

    const QStringList params = QCoreApplication::arguments().mid(1);
    const QStringList warnings = ApplyCommandLine(params, settings);
    // Several meters on one line (/meters): a wrong list stops the start before the window shows.
    const LineOptionsResult lineOptions = ReadLineOptions(params, settings);
    if (!lineOptions.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(lineOptions.error));
        return 2;
    }
    for (const QString& warning : warnings)
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    std::fflush(stderr);

    RideAlong rideAlong; // the window's own meter's; a line has its own
    // Declared after the window: it goes first and hands the window back to its own core.
    LineWindow lineWindow(window, SystemClock::instance());
    // A line started later (from a list of found meters) takes the place of what rides along.
    lineWindow.setBeforeLineStarts([&rideAlong] {
        rideAlong.http.reset(); // first: it reads the publisher's queue length
        rideAlong.mqtt.reset();
    });
    // File > Find Meters...: "Log these meters" starts the line on the meters found.
    window.setLineStarter([&lineWindow](const Settings& lineSettings, const QList<quint8>& units) {
        lineWindow.startLine(lineSettings, units);
    });
    if (lineOptions.options) {
        // The line starts at once, as it does headless (no /c needed); the window's own meter
        // stays idle, and MQTT and the web server serve the line's meters.
        if (settings.ShowHelp)
            window.showMessage(CommandLineHelp());
        window.show();
        if (settings.MinimizeAtStart)
            window.showMinimized();
        lineWindow.startLine(settings, *lineOptions.options);
    } else {
        // The /? box, the window shown, then /c, /m and /n handled by the message loop in that order.
        ShowWindowAtStart(window, settings, hub);
        // Publishing starts once the window is shown, so that the communication log begins with
        // its first line and the publisher sees the connection from its start.
        RideAlong started = StartRideAlong(core); // MQTT and the web server, as asked
        rideAlong.mqtt = std::move(started.mqtt);
        rideAlong.http = std::move(started.http);
    }

    // A termination signal (for example when the desktop session ends) closes the window the
    // way a user would, without the question: disconnect, save, close.
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &window,
                     [&window](int) { window.closeWithoutQuestion(); });

    (void)QApplication::exec();

    // A line's meters are stopped and saved by the close; here if the loop ended otherwise.
    lineWindow.closeLine();
    const QStringList lineProblems = lineWindow.closeProblems(); // written to standard error already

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
    return problem.isEmpty() && lineProblems.isEmpty() ? 0 : 1;
}
