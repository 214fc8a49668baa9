// The window program with one page kept in front, for the idle-cost figures of scripts/bench.sh:
//
//   kvtx-bench-window --page main|graph|comm [logger options, for example /c /a 127.0.0.1 /p P]
//
// It builds the program exactly as main() does (settings, data image, application, notification
// hub, core, window, command line, termination signal) and adds one thing: once the first
// measurement has been handled (the start of the run phase shows the main page), the given page
// is made the active one, as the page menu would. It runs until SIGTERM or SIGINT, which closes
// the window the way the program does (disconnect, save, close). Runs on whatever platform
// QT_QPA_PLATFORM names (offscreen, or xcb under Xvfb).

#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "display/view.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "shell/gui/zobrazko.h"
#include "shell/settings.h"
#include "shell/signalwatcher.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kvtx;

namespace {

// Shows the wanted page after the first PN_MEASURED has been handled.
class PageKeeper final : public QObject
{
public:
    PageKeeper(TVorlanKVTx& window, Page page) : m_window(window), m_page(page) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (!m_done && e->type() == WM_POLL_NOTIFY && static_cast<NotifyEvent*>(e)->code() == PN_MEASURED) {
            const bool handled = watched->event(e);
            m_done = true;
            m_window.showPage(m_page);
            std::fprintf(stderr, "kvtx-bench-window: page %d shown\n", int(m_window.activePage()));
            return handled;
        }
        return false;
    }

private:
    TVorlanKVTx& m_window;
    Page m_page;
    bool m_done = false;
};

} // namespace

int main(int argc, char** argv)
{
    Page page = Page::Main;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--page") == 0) {
        const char* name = argv[2];
        if (std::strcmp(name, "graph") == 0)
            page = Page::Graph;
        else if (std::strcmp(name, "comm") == 0)
            page = Page::Comm;
        else if (std::strcmp(name, "main") != 0) {
            std::fprintf(stderr, "usage: kvtx-bench-window --page main|graph|comm [logger options]\n");
            return 2;
        }
        first = 3;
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
    PageKeeper keeper(window, page);
    core.installEventFilter(&keeper);

    QStringList args;
    for (int i = first; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    for (const QString& warning : ApplyCommandLine(args, settings))
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    if (settings.ConnectAtStart)
        hub.postNotify(PN_CONNECT, 0);

    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &window,
                     [&window](int) { window.closeWithoutQuestion(); });

    window.show();
    (void)QApplication::exec();
    if (!core.waitForThreads(10000)) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
