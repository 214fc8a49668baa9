// The program's entry: settings, the device data image, the window and its message loop.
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
    if (WantsHeadless(argc, argv))
        return RunHeadless(argc, argv);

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

    // A termination signal (for example when the desktop session ends) closes the window the
    // way a user would, without the question: disconnect, save, close.
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &window,
                     [&window](int) { window.closeWithoutQuestion(); });

    (void)QApplication::exec();

    // A poll thread that is still finishing its pass, and a measurement-file write started by
    // the close, get a bounded time to end before the objects they use go away.
    if (!core.waitForThreads(10000)) {
        std::fprintf(stderr, "A background thread did not end in time; exiting anyway.\n");
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    return 0;
}
