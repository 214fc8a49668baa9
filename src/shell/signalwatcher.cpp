#include "shell/signalwatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kvtx {

namespace {

#ifndef _WIN32
int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_signalCount = 0;

extern "C" void onTerminationSignal(int sig)
{
    g_signalCount = g_signalCount + 1;
    if (g_signalCount > 1)
        _exit(1); // a second signal: stop at once
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &b, 1);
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
