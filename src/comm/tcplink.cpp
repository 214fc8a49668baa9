#include "comm/tcplink.h"

#include "comm/deadlinecall.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kvtx {

namespace {

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int lastPlatformError() { return WSAGetLastError(); }
int platformPoll(PollFd* fds, int timeoutMs) { return WSAPoll(fds, 1, timeoutMs); }
void closeSocket(std::uintptr_t s) { ::closesocket(SOCKET(s)); }
constexpr int InterruptedError = WSAEINTR;
constexpr int InProgressError = WSAEWOULDBLOCK;
constexpr int ResetError = WSAECONNRESET;
constexpr int TimedOutError = WSAETIMEDOUT;
constexpr int SendFlags = 0;
void ensureWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
using PollFd = pollfd;
int lastPlatformError() { return errno; }
int platformPoll(PollFd* fds, int timeoutMs) { return ::poll(fds, 1, timeoutMs); }
void closeSocket(int s) { ::close(s); }
constexpr int InterruptedError = EINTR;
constexpr int InProgressError = EINPROGRESS;
constexpr int ResetError = ECONNRESET;
constexpr int TimedOutError = ETIMEDOUT;
constexpr int SendFlags = MSG_NOSIGNAL;
void ensureWinsock() {}
#endif

// Polls one socket until it is ready for `events` or in error, or until deadline (ms of nowMs).
// Returns the revents, 0 on time-out.
template <typename Handle>
short pollUntil(Handle s, short events, qint64 deadline)
{
    for (;;) {
        const qint64 remaining = std::max<qint64>(0, deadline - nowMs());
        PollFd fd{};
        fd.fd = s;
        fd.events = events;
        const int rc = platformPoll(&fd, int(remaining));
        if (rc > 0)
            return fd.revents != 0 ? fd.revents : events;
        if (rc == 0)
            return 0;
        if (lastPlatformError() != InterruptedError)
            return POLLERR; // let the following call report the error
        if (remaining == 0)
            return 0;
    }
}

} // namespace

TcpLink::TcpLink(QString host, QString port) : m_host(std::move(host)), m_port(std::move(port)) {}

TcpLink::~TcpLink()
{
    close();
}

const LinkTraits& TcpLink::Traits()
{
    static const LinkTraits traits = [] {
        LinkTraits t;
        t.kind = LinkKind::Tcp;
        t.measurementPeriodMs = 850;
        t.startText = QStringLiteral("TCP Start...");
        t.endingText = QStringLiteral("Ending ModbusTCP...");
        t.announceBeforeOpen = true;
        t.clearModuleIdentsAtStart = true;
        t.clearLineBeforeIdentification = false;
        t.readKvt1NetworkAddress = true;
        t.measuredBeforeUnitInfo = false;
        t.runPhaseAfterConnectionError = true;
        t.noAnswerGivesCounterCode = true;
        return t;
    }();
    return traits;
}

QString TcpLink::connectedText() const
{
    return QStringLiteral("Connected... ") + m_host + QLatin1Char(':') + m_port;
}

void TcpLink::open()
{
    close();
    ensureWinsock();
    m_lastError = 0;

    const QByteArray host = m_host.toUtf8();
    const QByteArray port = m_port.toUtf8();
    // The resolver cuts a numeric port above 65535 down to 16 bits without complaint, which would
    // connect somewhere else; such a port is refused like an unknown service name.
    bool numeric = false;
    const qulonglong portNumber = m_port.toULongLong(&numeric);
    if (numeric && portNumber > 65535) {
        m_lastError = UnknownServiceErrorNumber;
        return;
    }
    // One time limit for the whole connect, the host-name lookup included.
    const qint64 deadline = nowMs() + ConnectTimeoutMs;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // An address in numbers needs no resolver: taken at once, on this thread.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    errno = 0;
    int rc = ::getaddrinfo(host.constData(), port.constData(), &hints, &found);
    int savedErrno = errno;
    if (rc == EAI_NONAME) {
        // A name: the resolver may take much longer than the connect may (a DNS server that does
        // not answer), so the lookup is given up when the time is up.
        hints.ai_flags = 0;
        struct Lookup
        {
            int rc = 0;
            int savedErrno = 0;
            addrinfo* list = nullptr;
        };
        const auto lookup = callWithDeadline<Lookup>(
            [host, port, hints] {
                Lookup l;
                errno = 0;
                l.rc = ::getaddrinfo(host.constData(), port.constData(), &hints, &l.list);
                l.savedErrno = errno;
                return l;
            },
            [](Lookup& l) {
                if (l.rc == 0 && l.list)
                    ::freeaddrinfo(l.list);
            },
            std::chrono::milliseconds(std::max<qint64>(0, deadline - nowMs())));
        if (!lookup) {
            m_lastError = socketErrorNumber(TimedOutError);
            return;
        }
        rc = lookup->rc;
        savedErrno = lookup->savedErrno;
        found = lookup->list;
    }
    if (rc != 0) {
        m_lastError = resolverErrorNumber(rc, savedErrno);
        return;
    }

    int err = HostNotFoundErrorNumber;
    for (addrinfo* a = found; a; a = a->ai_next) {
        err = connectOne(a->ai_addr, unsigned(a->ai_addrlen), a->ai_family, deadline);
        if (err == 0 || nowMs() >= deadline)
            break;
    }
    ::freeaddrinfo(found);
    m_lastError = err;
}

int TcpLink::connectOne(const void* addr, unsigned addrLen, int family, qint64 deadline)
{
#ifdef _WIN32
    const SOCKET raw = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (raw == INVALID_SOCKET)
        return socketErrorNumber(lastPlatformError());
    const Handle s = Handle(raw);
    u_long nonBlocking = 1;
    ::ioctlsocket(raw, FIONBIO, &nonBlocking);
#else
    const Handle s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0)
        return socketErrorNumber(lastPlatformError());
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
    // Linger on with a time of 0: a close resets the connection at once instead of waiting for
    // unsent data to leave (a peer that stopped reading could hold a close for the whole time).
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = LingerSeconds;
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
    // Requests are small and strictly alternate with responses; never hold one back.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);

    if (::connect(s, static_cast<const sockaddr*>(addr), addrLen) != 0) {
        const int e = lastPlatformError();
        if (e != InProgressError) {
            closeSocket(s);
            return socketErrorNumber(e);
        }
        if (pollUntil(s, POLLOUT, deadline) == 0) {
            closeSocket(s);
            return socketErrorNumber(TimedOutError);
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
        if (soError != 0) {
            closeSocket(s);
            return socketErrorNumber(soError);
        }
    }
    m_socket = s;
    return 0;
}

bool TcpLink::waitFor(short events, int timeoutMs)
{
    return pollUntil(m_socket, events, nowMs() + timeoutMs) != 0;
}

SendOutcome TcpLink::send(std::span<const std::uint8_t> frame)
{
    if (m_socket == NoSocket || !waitFor(POLLOUT, WriteWaitMs))
        return {false, 0};
    const auto n = ::send(m_socket, reinterpret_cast<const char*>(frame.data()), int(frame.size()), SendFlags);
    m_lastError = n < 0 ? socketErrorNumber(lastPlatformError()) : 0;
    return {true, m_lastError};
}

namespace {

// Bytes a Modbus TCP answer whose first `have` bytes are in `buf` will have in all: 6 + the MBAP
// length field. Unknown (0) before the header is complete; `have` itself when the header cannot
// be an answer's (protocol identifier not 0, length outside 2..254), so nothing more is awaited.
int announcedLength(const std::uint8_t* buf, int have)
{
    if (have < 6)
        return 0;
    const int protocol = buf[2] << 8 | buf[3];
    const int length = buf[4] << 8 | buf[5];
    if (protocol != 0 || length < 2 || length > 254)
        return have;
    return 6 + length;
}

// The length of the whole answer at the start of `bytes`, 0 while it is not all there.
int wholeAnswerLength(std::span<const std::uint8_t> bytes)
{
    const int have = int(bytes.size());
    const int wanted = announcedLength(bytes.data(), have);
    return wanted > 0 && have >= wanted ? wanted : 0;
}

} // namespace

ReceiveOutcome TcpLink::receive(std::span<std::uint8_t> into)
{
    return receiveWithin(into, ResponseWaitMs);
}

ReceiveOutcome TcpLink::receiveWithin(std::span<std::uint8_t> into, int waitMs)
{
    // One wait for the whole answer: a gateway may hand it over in pieces, so reading goes on
    // until the length its header announces has come, the buffer is full or the time is up;
    // what came by then is the answer. Bytes given back come first.
    const qint64 deadline = nowMs() + std::max(0, waitMs);
    const int room = int(std::min<std::size_t>(into.size(), RxFillLimit));
    const GivenBackBytes::Taken given = m_givenBack.take(into, room, wholeAnswerLength);
    int total = given.count;
    if (given.whole || total >= room) {
        m_lastError = 0;
        return {ReceiveStatus::Data, total, 0};
    }
    if (m_socket == NoSocket || pollUntil(m_socket, POLLIN, deadline) == 0) {
        if (total > 0)
            return {ReceiveStatus::Data, total, 0};
        return {ReceiveStatus::NothingReadable, 0, 0};
    }
    for (;;) {
        const auto n = ::recv(m_socket, reinterpret_cast<char*>(into.data()) + total, room - total, 0);
        if (n <= 0) {
            if (total > 0)
                break; // the peer went away after part of an answer: the part is what came
            // Readable with nothing to read is the peer's orderly close: a broken link, not a success.
            m_lastError = socketErrorNumber(n == 0 ? ResetError : lastPlatformError());
            return {ReceiveStatus::Data, 0, m_lastError};
        }
        total += int(n);
        const int wanted = announcedLength(into.data(), total);
        if (total >= room || (wanted > 0 && total >= wanted))
            break;
        if (pollUntil(m_socket, POLLIN, deadline) == 0)
            break;
    }
    m_lastError = 0;
    return {ReceiveStatus::Data, total, 0};
}

void TcpLink::drainUntilQuiet(int quietMs)
{
    m_givenBack.clear();
    if (m_socket == NoSocket)
        return;
    // A peer that never stops sending is left after the quiet time and one response wait.
    const qint64 limit = nowMs() + std::max(0, quietMs) + ResponseWaitMs;
    std::array<char, 512> sink{};
    for (;;) {
        const qint64 until = std::min(limit, nowMs() + std::max(0, quietMs));
        if (pollUntil(m_socket, POLLIN, until) == 0)
            return;
        const auto n = ::recv(m_socket, sink.data(), int(sink.size()), 0);
        if (n <= 0 || nowMs() >= limit)
            return; // closed or failed: nothing more will come, and the next exchange says so
    }
}

void TcpLink::discardInput()
{
    m_givenBack.clear();
    if (m_socket == NoSocket)
        return;
    // On a line of meters the worker asks only after an exchange without an answer, which has
    // waited long enough: what is there is dropped, nothing more is waited for.
    const qint64 deadline = nowMs() + (m_sharedLine ? 0 : DiscardWaitMs);
    std::array<char, 512> sink{};
    while (pollUntil(m_socket, POLLIN, deadline) != 0) {
        const auto n = ::recv(m_socket, sink.data(), int(sink.size()), 0);
        if (n <= 0)
            break; // closed or failed: nothing more will come, and the next exchange says so
    }
}

void TcpLink::close()
{
    m_givenBack.clear();
    if (m_socket != NoSocket) {
        closeSocket(m_socket);
        m_socket = NoSocket;
    }
}

} // namespace kvtx
