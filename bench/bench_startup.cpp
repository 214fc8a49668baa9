// Start-up figures of the window program: from the exec of a fresh process to the main window
// shown (its first expose handled, so painted and flushed), and from the Connect command to the
// first measurement on screen (PN_MEASURED handled and the window's next repaint done), against
// the meter simulator.
//
//   kvtx-bench-startup --port P [--runs N]   starts N fresh processes one after the other and
//                                            prints the medians
//   kvtx-bench-startup --child --port P --t0 NS
//                                            one run (NS: monotonic time of the exec)
//
// The child builds the program exactly as main() does (settings, data image, application,
// notification hub, core, window, command line) and adds only event filters that take times.
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise; give the children a
// HOME of their own, the window's close is not used (no day file is written).

#include "benchstats.h"

#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "shell/gui/zobrazko.h"
#include "shell/settings.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kvtx;
using namespace kvtx::bench;

namespace {

// Times the first handled expose of the window and, once armed, the handling of PN_MEASURED by
// the core and the window's next repaint after it.
class StartupProbe final : public QObject
{
public:
    QObject* core = nullptr;
    std::int64_t shownNs = 0;
    std::int64_t connectNs = 0;
    std::int64_t measuredNs = 0;
    std::int64_t paintedNs = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == core && e->type() == WM_POLL_NOTIFY && connectNs != 0 && measuredNs == 0 &&
            static_cast<NotifyEvent*>(e)->code() == PN_MEASURED) {
            const bool handled = watched->event(e);
            measuredNs = nowNs();
            return handled;
        }
        if (watched->isWindowType() && e->type() == QEvent::Expose && shownNs == 0 &&
            static_cast<QWindow*>(watched)->isExposed()) {
            const bool handled = watched->event(e);
            shownNs = nowNs();
            return handled;
        }
        // The repaint of the window's dirty widgets (posted to the top-level widget or its
        // platform window, depending on the platform).
        if (e->type() == QEvent::UpdateRequest && measuredNs != 0 && paintedNs == 0) {
            const bool handled = watched->event(e);
            paintedNs = nowNs();
            return handled;
        }
        return false;
    }
};

// Runs the event loop, asleep while nothing happens, until done() or the time-out.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick; // wakes the loop now and then to look at done()
    tick.start(20);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

int runChild(int argc, char** argv, const std::string& port, std::int64_t t0)
{
    const std::int64_t mainNs = nowNs();
    // As main(): settings with their defaults, the data image, the application.
    Settings settings;
    DeviceImage image;
    image.setDataFolder(DefaultDataFolder());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kvtx-logger"));
    QApplication::setOrganizationName(QStringLiteral("Kestrimo"));
    const std::int64_t appNs = nowNs();

    NotifyHub hub;
    AppCore core(settings, image, hub, SystemClock::instance());
    StartupProbe probe;
    probe.core = &core;
    core.installEventFilter(&probe);
    TVorlanKVTx window(core);
    (void)ApplyCommandLine({QStringLiteral("/a"), QStringLiteral("127.0.0.1"), QStringLiteral("/p"),
                            QString::fromStdString(port)},
                           settings);
    const std::int64_t builtNs = nowNs();

    window.installEventFilter(&probe);
    window.show();
    if (QWindow* handle = window.windowHandle())
        handle->installEventFilter(&probe);
    if (!waitUntil([&] { return probe.shownNs != 0; }, 20000)) {
        std::fprintf(stderr, "kvtx-bench-startup: the window was not shown\n");
        return 1;
    }
    // Let the start-up settle (FormShow's work, pending events) before the Connect command.
    waitUntil([] { return false; }, 200);

    probe.connectNs = nowNs();
    window.ConnectMNClick();
    const bool measured = waitUntil([&] { return probe.paintedNs != 0; }, 20000);
    core.DisconnectMNClick();
    (void)core.waitForThreads(10000);
    if (!measured) {
        std::fprintf(stderr, "kvtx-bench-startup: no measurement shown after Connect (%s)\n",
                     probe.measuredNs ? "handled, not painted" : "not handled");
        return 1;
    }
    auto ms = [](std::int64_t a, std::int64_t b) { return double(b - a) / 1e6; };
    result("startup.exec_to_main", ms(t0, mainNs), "ms");
    result("startup.main_to_application", ms(mainNs, appNs), "ms");
    result("startup.application_to_window_built", ms(appNs, builtNs), "ms");
    result("startup.exec_to_shown", ms(t0, probe.shownNs), "ms");
    result("startup.connect_to_measured", ms(probe.connectNs, probe.measuredNs), "ms");
    result("startup.connect_to_painted", ms(probe.connectNs, probe.paintedNs), "ms");
    return 0;
}

// Runs one child and collects its RESULT lines.
bool runOnce(const char* self, const std::string& port, std::map<std::string, std::vector<double>>& figures)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::int64_t t0 = nowNs();
    const std::string t0Text = std::to_string(t0);
    std::vector<const char*> args = {self, "--child", "1", "--port", port.c_str(), "--t0", t0Text.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, const_cast<char* const*>(args.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return false;
    }
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    size_t pos = 0;
    while ((pos = out.find("RESULT ", pos)) != std::string::npos) {
        char name[128] = {};
        double value = 0;
        if (std::sscanf(out.c_str() + pos, "RESULT %127s %lf", name, &value) == 2)
            figures[name].push_back(value);
        pos += 7;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string port;
    std::int64_t t0 = 0;
    bool child = false;
    int runs = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = argv[i + 1];
        else if (std::strcmp(argv[i], "--t0") == 0)
            t0 = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--child") == 0)
            child = true;
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    }
    if (port.empty()) {
        std::fprintf(stderr, "usage: kvtx-bench-startup --port P [--runs N]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (child)
        return runChild(argc, argv, port, t0);

    char path[PATH_MAX] = {};
    const ssize_t len = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string self = len > 0 ? std::string(path, size_t(len)) : std::string(argv[0]);
    std::map<std::string, std::vector<double>> figures;
    int failed = 0;
    for (int i = 0; i < runs + 1; ++i) {
        std::map<std::string, std::vector<double>> one;
        if (!runOnce(self.c_str(), port, one)) {
            ++failed;
            continue;
        }
        if (i == 0)
            continue; // the first run loads the libraries into the page cache
        for (auto& [name, values] : one)
            figures[name].insert(figures[name].end(), values.begin(), values.end());
    }
    for (const auto& [name, values] : figures) {
        result(name + ".median", median(values), "ms");
        result(name + ".max", *std::max_element(values.begin(), values.end()), "ms");
    }
    result("startup.runs", double(figures.empty() ? 0 : figures.begin()->second.size()), "runs");
    result("startup.failed", failed, "runs");
    return failed == 0 || !figures.empty() ? 0 : 1;
}
