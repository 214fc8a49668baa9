#include "shell/signalwatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>

#ifndef _WIN32
#include <atomic>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kvtx {

namespace {

#ifndef _WIN32
int g_pipe[2] = {-1, -1};

// Monotonic nanoseconds of the first SIGINT/SIGTERM, 0 before it. Written and read by the
// handler alone, which may run on any thread and even on two at once (a process-directed
// signal goes to whichever thread does not block it): a lock-free atomic is safe there.
std::atomic<std::int64_t> g_firstSignalNs{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the signal handler needs a lock-free atomic");

std::int64_t monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts); // async-signal-safe
    const std::int64_t ns = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return ns > 0 ? ns : 1; // 0 means "no signal yet"
}

extern "C" void onTerminationSignal(int sig)
{
    const std::int64_t now = monotonicNs();
    std::int64_t first = 0;
    if (g_firstSignalNs.compare_exchange_strong(first, now)) {
        const unsigned char b = static_cast<unsigned char>(sig);
        [[maybe_unused]] const auto n = ::write(g_pipe[1], &b, 1);
        return;
    }
    // A stop sent twice within moments (Ctrl+C reaching a wrapper and the logger, a supervisor
    // signalling the process and its group) is the same request: the save goes on. The
    // difference is negative when this handler read the clock before the first one stored it.
    if (now - first <= SignalWatcher::SameRequestWindowMs * std::int64_t(1000000))
        return;
    _exit(1); // a later signal: stop at once
}
#endif

} // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent)
{
#ifndef _WIN32
    if (::pipe(g_pipe) != 0)
        return;
    for (int fd : g_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    g_firstSignalNs.store(0);
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &SignalWatcher::onReadable);
    struct sigaction sa = {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#else
    // On Windows the console's Ctrl+C ends the process; a window is closed by the user.
#endif
}

SignalWatcher::~SignalWatcher()
{
#ifndef _WIN32
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    m_notifier.reset();
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
}

void SignalWatcher::onReadable()
{
#ifndef _WIN32
    unsigned char b = 0;
    if (::read(g_pipe[0], &b, 1) == 1)
        emit terminationRequested(b);
#endif
}

} // namespace kvtx
