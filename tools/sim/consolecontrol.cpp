/*
 * Turns standard input and termination signals into Qt signals on the event loop. ConsoleInput
 * watches stdin with a socket notifier and splits what it reads into lines. It switches the
 * notifier off on end of input or on a hard read error; after EIO a one-second single-shot timer
 * switches it back on. TerminationWatcher uses a socket pair as a self-pipe: the handler writes
 * the signal number as one byte, and the notifier on the read end emits terminationRequested. The
 * pair is a file-level global because the handler can reach no object.
 */
#include "consolecontrol.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvtx::sim {

ConsoleInput::ConsoleInput(QObject* parent) : QObject(parent)
{
    // A background job that reads its terminal gets EIO instead of being stopped; it tries
    // again now and then, so commands work again once it is in the foreground.
    m_retry.setInterval(1000);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
}

bool ConsoleInput::start()
{
    struct stat st
    {
    };
    if (::fstat(STDIN_FILENO, &st) != 0)
        return false;
    m_endMeansQuit = ::isatty(STDIN_FILENO) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    std::signal(SIGTTIN, SIG_IGN);
    m_notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &ConsoleInput::readAvailable);
    return true;
}

void ConsoleInput::readAvailable()
{
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
        // EINTR and EAGAIN leave the notifier on, so the next activation reads again. Any other
        // error stops reading for good, except EIO, which the retry timer re-enables after a
        // second.
        if (errno == EINTR || errno == EAGAIN)
            return;
        m_notifier->setEnabled(false);
        if (errno == EIO)
            m_retry.start();
        return;
    }
    if (n == 0) {
        m_notifier->setEnabled(false);
        if (!m_pending.isEmpty())
            emit lineReceived(QString::fromLocal8Bit(m_pending).trimmed());
        m_pending.clear();
        if (m_endMeansQuit)
            emit controllerGone();
        return;
    }
    m_pending.append(chunk, n);
    qsizetype end = 0;
    // A partial line waits in m_pending for the next read. trimmed removes a trailing carriage
    // return, so CRLF input gives the same commands.
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        emit lineReceived(QString::fromLocal8Bit(line).trimmed());
    }
}

namespace {
int g_signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signalNumber)
{
    // errno is saved and restored because the write may change it under the interrupted code.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &b, 1);
    errno = saved;
}
} // namespace

TerminationWatcher::TerminationWatcher(QObject* parent) : QObject(parent) {}

TerminationWatcher::~TerminationWatcher()
{
    if (g_signalPipe[0] < 0)
        return;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, SIG_DFL);
    m_notifier.reset();
    ::close(g_signalPipe[0]);
    ::close(g_signalPipe[1]);
    g_signalPipe[0] = g_signalPipe[1] = -1;
}

bool TerminationWatcher::install()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return false;
    for (int fd : g_signalPipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    m_notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char b = 0;
        if (::read(g_signalPipe[0], &b, 1) == 1)
            emit terminationRequested(b);
    });
    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    return true;
}

} // namespace kvtx::sim
