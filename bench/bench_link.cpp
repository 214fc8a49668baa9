// Link benchmarks: one Modbus TCP exchange of 70 input registers through our TcpLink (frame
// built, sent and received the way the poll engine does it), through libmodbus and through a
// bare socket, against the same server; the KVT3 measurement cycle at link level and as the
// poll thread runs it.
//
//   kvtx-bench-link serve [--port N]            tiny blocking Modbus TCP server; prints
//                                               "PORT <n>", ends when stdin closes
//   kvtx-bench-link compare --port P [--rounds R] [--batch B] [--label L]
//                                               interleaved timing of the three clients
//   kvtx-bench-link count --impl tcplink|libmodbus|raw --port P --n N
//                                               N exchanges without timing (for callgrind)
//   kvtx-bench-link cycle --port P [--rounds R] the KVT3 cycle on a TcpLink (simulator)
//   kvtx-bench-link engine --port P [--cycles N] the cycle as the TCP poll thread runs it
//
// Only loopback addresses are used.

#include "benchstats.h"

#include "comm/deviceimage.h"
#include "comm/modbuscodec.h"
#include "comm/notifyhub.h"
#include "comm/pendingcommand.h"
#include "comm/pollengine.h"
#include "comm/pollthreads.h"
#include "comm/tcplink.h"
#include "shell/settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QThread>

#ifdef KVTX_BENCH_HAVE_LIBMODBUS
#include <modbus.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kvtx;
using namespace kvtx::bench;

namespace {

constexpr std::uint16_t MeasuredRegister = 6;
constexpr std::uint16_t MeasuredCount = 70;
constexpr int RequestBytes = 12;
constexpr int AnswerBytes = 9 + 2 * MeasuredCount; // 149

// --- options ---------------------------------------------------------------------------------

struct Options
{
    std::map<std::string, std::string> values;

    [[nodiscard]] std::string text(const std::string& name, const std::string& fallback = {}) const
    {
        const auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    [[nodiscard]] long number(const std::string& name, long fallback) const
    {
        const auto it = values.find(name);
        return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
    }
};

Options parseOptions(int argc, char** argv, int first)
{
    Options o;
    for (int i = first; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name.rfind("--", 0) == 0)
            name = name.substr(2);
        o.values[name] = argv[i + 1];
    }
    return o;
}

// Runs the event loop, asleep while nothing happens, until done() or the time-out; a timer
// wakes it every tickMs to look at done().
bool waitUntil(const std::function<bool()>& done, int timeoutMs, int tickMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(tickMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// --- tiny server -----------------------------------------------------------------------------

bool readExactly(int fd, std::uint8_t* p, int n)
{
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, size_t(n), 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += got;
        n -= int(got);
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* p, int n)
{
    while (n > 0) {
        const ssize_t put = ::send(fd, p, size_t(n), MSG_NOSIGNAL);
        if (put <= 0) {
            if (put < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += put;
        n -= int(put);
    }
    return true;
}

// Answers function 4 requests with register number as register value, one blocking thread per
// connection: the least a server can add to a round trip.
void serveConnection(int fd)
{
    std::array<std::uint8_t, RequestBytes> req{};
    std::array<std::uint8_t, 9 + 250> ans{};
    while (readExactly(fd, req.data(), RequestBytes)) {
        const int count = std::clamp((req[10] << 8) | req[11], 0, 125);
        const int reg = (req[8] << 8) | req[9];
        ans[0] = req[0];
        ans[1] = req[1];
        ans[2] = 0;
        ans[3] = 0;
        const int length = 3 + 2 * count;
        ans[4] = std::uint8_t(length >> 8);
        ans[5] = std::uint8_t(length);
        ans[6] = req[6];
        ans[7] = req[7];
        ans[8] = std::uint8_t(2 * count);
        for (int i = 0; i < count; ++i) {
            ans[size_t(9 + 2 * i)] = std::uint8_t((reg + i) >> 8);
            ans[size_t(10 + 2 * i)] = std::uint8_t(reg + i);
        }
        if (!writeAll(fd, ans.data(), 6 + length))
            break;
    }
    ::close(fd);
}

int runServe(const Options& o)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(o.number("port", 0)));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "kvtx-bench-link: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("PORT %u\n", unsigned(ntohs(addr.sin_port)));
    std::fflush(stdout);

    std::thread([listener] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread(serveConnection, fd).detach();
        }
    }).detach();

    // Serves until standard input ends (the script that started it closed it or went away).
    char sink[64];
    while (::read(0, sink, sizeof sink) > 0) {
    }
    std::fflush(stdout);
    std::_Exit(0);
}

// --- clients ---------------------------------------------------------------------------------

// One client that can do one exchange of 70 registers from register 6; false on a wrong answer.
class Client
{
public:
    virtual ~Client() = default;
    [[nodiscard]] virtual const char* name() const = 0;
    [[nodiscard]] virtual bool connect(int port) = 0;
    [[nodiscard]] virtual bool exchange() = 0;
};

// As the poll engine: the frame with the running counter, the link's send (wait until writable,
// send), the counter advanced, the link's receive (wait until readable, receive until the length
// the MBAP header announces has come, at most 512 bytes into the 516-byte buffer).
class TcpLinkClient final : public Client
{
public:
    const char* name() const override { return "tcplink"; }
    bool connect(int port) override
    {
        m_link = std::make_unique<TcpLink>(QStringLiteral("127.0.0.1"), QString::number(port));
        m_link->open();
        return m_link->lastError() == 0;
    }
    bool exchange() override
    {
        const std::uint16_t sentCounter = m_counter;
        const auto frame = BuildTcpRequest(m_counter, ModbusRequest{1, 4, MeasuredRegister, MeasuredCount});
        const SendOutcome sent = m_link->send(frame);
        m_counter = NextTransCounter(m_counter);
        const ReceiveOutcome got = m_link->receive(std::span<std::uint8_t>(m_rx.data(), RxFillLimit));
        return sent.written && sent.error == 0 && got.status == ReceiveStatus::Data && got.count == AnswerBytes &&
               m_rx[0] == (sentCounter >> 8) && m_rx[1] == (sentCounter & 0xFF) && m_rx[7] == 4;
    }

private:
    std::unique_ptr<TcpLink> m_link;
    RxBuffer m_rx{};
    std::uint16_t m_counter = 0;
};

#ifdef KVTX_BENCH_HAVE_LIBMODBUS
class LibmodbusClient final : public Client
{
public:
    ~LibmodbusClient() override
    {
        if (m_ctx) {
            modbus_close(m_ctx);
            modbus_free(m_ctx);
        }
    }
    const char* name() const override { return "libmodbus"; }
    bool connect(int port) override
    {
        m_ctx = modbus_new_tcp("127.0.0.1", port);
        if (!m_ctx)
            return false;
        modbus_set_slave(m_ctx, 1);
        return modbus_connect(m_ctx) == 0;
    }
    bool exchange() override { return modbus_read_input_registers(m_ctx, MeasuredRegister, MeasuredCount, m_regs.data()) == MeasuredCount; }

private:
    modbus_t* m_ctx = nullptr;
    std::array<std::uint16_t, 125> m_regs{};
};
#endif

// The floor: one blocking send of the request and blocking receives until the whole answer is
// in; no waits, no checks beyond the length.
class RawClient final : public Client
{
public:
    ~RawClient() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    const char* name() const override { return "raw"; }
    bool connect(int port) override
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(std::uint16_t(port));
        m_frame = BuildTcpRequest(0, ModbusRequest{1, 4, MeasuredRegister, MeasuredCount});
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool exchange() override
    {
        return ::send(m_fd, m_frame.data(), RequestBytes, MSG_NOSIGNAL) == RequestBytes &&
               readExactly(m_fd, m_rx.data(), AnswerBytes);
    }

private:
    int m_fd = -1;
    std::array<std::uint8_t, 12> m_frame{};
    std::array<std::uint8_t, 512> m_rx{};
};

std::unique_ptr<Client> makeClient(const std::string& name)
{
    if (name == "tcplink")
        return std::make_unique<TcpLinkClient>();
    if (name == "raw")
        return std::make_unique<RawClient>();
#ifdef KVTX_BENCH_HAVE_LIBMODBUS
    if (name == "libmodbus")
        return std::make_unique<LibmodbusClient>();
#endif
    return nullptr;
}

std::vector<std::string> clientNames()
{
#ifdef KVTX_BENCH_HAVE_LIBMODBUS
    return {"tcplink", "libmodbus", "raw"};
#else
    return {"tcplink", "raw"};
#endif
}

// Batches of each client in turn, the order rotated every round, every exchange timed alone.
int runCompare(const Options& o)
{
    const int port = int(o.number("port", 0));
    const int rounds = int(o.number("rounds", 1000));
    const int batch = int(o.number("batch", 20));
    const std::string label = o.text("label", "tiny");

    std::vector<std::unique_ptr<Client>> clients;
    for (const std::string& n : clientNames()) {
        auto c = makeClient(n);
        if (!c->connect(port)) {
            std::fprintf(stderr, "kvtx-bench-link: %s cannot connect to port %d\n", n.c_str(), port);
            return 1;
        }
        clients.push_back(std::move(c));
    }
    const std::size_t k = clients.size();
    std::vector<std::vector<double>> us(k);
    std::vector<int> failures(k, 0);
    for (auto& c : clients)
        for (int i = 0; i < 200; ++i)
            (void)c->exchange(); // warm-up: connections, caches, the server's threads

    for (int r = 0; r < rounds; ++r) {
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t c = (std::size_t(r) + j) % k;
            for (int b = 0; b < batch; ++b) {
                const std::int64_t t0 = nowNs();
                const bool ok = clients[c]->exchange();
                const std::int64_t t1 = nowNs();
                if (ok)
                    us[c].push_back(double(t1 - t0) / 1000.0);
                else
                    ++failures[c];
            }
        }
    }

    double rawMedian = 0, linkMedian = 0, modbusMedian = 0;
    for (std::size_t c = 0; c < k; ++c) {
        const std::string n = clients[c]->name();
        const double med = median(us[c]);
        result(label + "." + n + ".median", med, "us");
        result(label + "." + n + ".p99", p99(us[c]), "us");
        result(label + "." + n + ".failed", failures[c], "exchanges");
        result(label + "." + n + ".samples", double(us[c].size()), "exchanges");
        if (n == "raw")
            rawMedian = med;
        else if (n == "tcplink")
            linkMedian = med;
        else
            modbusMedian = med;
    }
    result(label + ".tcplink_over_raw", linkMedian / rawMedian, "x");
    if (modbusMedian > 0)
        result(label + ".tcplink_over_libmodbus", linkMedian / modbusMedian, "x");
    return 0;
}

int runCount(const Options& o)
{
    auto client = makeClient(o.text("impl"));
    if (!client || !client->connect(int(o.number("port", 0)))) {
        std::fprintf(stderr, "kvtx-bench-link: cannot connect\n");
        return 1;
    }
    const long n = o.number("n", 1000);
    long failed = 0;
    for (long i = 0; i < n; ++i)
        failed += client->exchange() ? 0 : 1;
    if (failed)
        std::fprintf(stderr, "kvtx-bench-link: %ld failed exchanges\n", failed);
    return failed == 0 ? 0 : 1;
}

// --- the measurement cycle -------------------------------------------------------------------

// The KVT3 cycle with the same link calls as the poll engine: drop stale input (a 50 ms wait
// when nothing is pending), 70 registers from 6 decoded into 35 values, 70 registers of module
// information from 1286, 16 registers of the clock-module block from 496.
int runCycle(const Options& o)
{
    const int port = int(o.number("port", 0));
    const int rounds = int(o.number("rounds", 40));
    TcpLink link(QStringLiteral("127.0.0.1"), QString::number(port));
    link.open();
    if (link.lastError() != 0) {
        std::fprintf(stderr, "kvtx-bench-link: connect failed: %d\n", link.lastError());
        return 1;
    }
    RxBuffer rx{};
    std::uint16_t counter = 0;
    int bad = 0;
    auto read = [&](std::uint16_t reg, std::uint16_t count) {
        const auto frame = BuildTcpRequest(counter, ModbusRequest{1, 4, reg, count});
        (void)link.send(frame);
        counter = NextTransCounter(counter);
        const ReceiveOutcome r = link.receive(std::span<std::uint8_t>(rx.data(), RxFillLimit));
        if (r.count != 9 + 2 * count)
            ++bad;
    };
    std::vector<double> total, exchanges, discard;
    volatile double sink = 0;
    for (int i = 0; i < rounds + 2; ++i) {
        const std::int64_t t0 = nowNs();
        link.discardInput();
        const std::int64_t t1 = nowNs();
        rx.fill(0);
        read(6, 70);
        MeasuredArray values{};
        for (int v = 0; v < kvtx::MeasuredCount; ++v)
            values[size_t(v)] = DecodeFloat(rx, dataStart(LinkKind::Tcp) + 4 * v);
        sink = sink + values[0];
        read(1286, 70);
        read(496, 16);
        const std::int64_t t2 = nowNs();
        if (i < 2)
            continue; // warm-up
        total.push_back(double(t2 - t0) / 1e3);
        exchanges.push_back(double(t2 - t1) / 1e3);
        discard.push_back(double(t1 - t0) / 1e3);
    }
    result("cycle.link.total.median", median(total), "us");
    result("cycle.link.discard.median", median(discard), "us");
    result("cycle.link.exchanges.median", median(exchanges), "us");
    result("cycle.link.exchanges.p99", p99(exchanges), "us");
    result("cycle.link.bad_answers", bad, "exchanges");
    return 0;
}

// The poll thread's link with a stopwatch: the engine runs over a real TcpLink, and every
// measurement cycle is timed from the start of its discard step (only a cycle drops input) to
// the end of its third receive, on the poll thread itself.
class TimedLink final : public Link
{
public:
    struct Cycle
    {
        std::int64_t discardStart = 0, discardEnd = 0, lastReceive = 0;
        int receives = 0;
    };
    std::vector<Cycle> cycles; // poll thread while it runs; read after it has ended

    explicit TimedLink(int port) : m_link(QStringLiteral("127.0.0.1"), QString::number(port)) {}

    const LinkTraits& traits() const override { return m_link.traits(); }
    void open() override { m_link.open(); }
    void configure() override { m_link.configure(); }
    int lastError() const override { return m_link.lastError(); }
    QString connectedText() const override { return m_link.connectedText(); }
    QString linkName() const override { return m_link.linkName(); }
    std::uint8_t pollUnit() const override { return m_link.pollUnit(); }
    SendOutcome send(std::span<const std::uint8_t> frame) override { return m_link.send(frame); }
    ReceiveOutcome receive(std::span<std::uint8_t> into) override
    {
        const ReceiveOutcome out = m_link.receive(into);
        if (!cycles.empty()) {
            cycles.back().lastReceive = nowNs();
            ++cycles.back().receives;
        }
        return out;
    }
    void discardInput() override
    {
        Cycle c;
        c.discardStart = nowNs();
        m_link.discardInput();
        c.discardEnd = nowNs();
        cycles.push_back(c);
    }
    void close() override { m_link.close(); }

private:
    TcpLink m_link;
};

// Stands in for the window: runs the poll thread's synchronous calls (log lines, mailbox) and
// asks the thread to stop after the wanted number of measurements.
class WindowStandIn final : public QObject
{
public:
    int measured = 0;
    int wanted = 20;
    QThread* thread = nullptr;
    Mailbox* mailbox = nullptr;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == SYNC_CALL_EVENT) {
            static_cast<SyncCallEvent*>(e)->run();
            return true;
        }
        if (e->type() != WM_POLL_NOTIFY)
            return QObject::event(e);
        if (static_cast<NotifyEvent*>(e)->code() == PN_MEASURED && ++measured >= wanted + 1 && thread)
            RequestPollStop(*thread, *mailbox);
        return true;
    }
};

int runEngine(int argc, char** argv, const Options& o)
{
    QCoreApplication app(argc, argv);
    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    Mailbox mailbox;
    WindowStandIn window;
    window.wanted = int(o.number("cycles", 20));
    hub.setTarget(&window);
    hub.setLogSink([](const QString&) {});

    TimedLink link(int(o.number("port", 0)));
    const PollContext context{settings, image, hub, mailbox};
    std::unique_ptr<QThread> thread;
    thread.reset(QThread::create([&] {
        ThreadPollEnv env(*thread, mailbox);
        PollEngine engine(context, link, env);
        engine.Execute();
    }));
    window.thread = thread.get();
    window.mailbox = &mailbox;
    thread->start();
    if (!waitUntil([&] { return thread->isFinished(); }, (10 + window.wanted * 2) * 1000, 50)) {
        RequestPollStop(*thread, mailbox);
        std::fprintf(stderr, "kvtx-bench-link: the poll thread did not finish in time\n");
    }
    while (!thread->wait(10)) // it may still be waiting for a log line to be taken
        QCoreApplication::processEvents();
    hub.setTarget(nullptr);

    std::vector<double> total, exchanges, discard;
    for (std::size_t i = 1; i < link.cycles.size(); ++i) { // the first follows the identification
        const TimedLink::Cycle& c = link.cycles[i];
        if (c.receives != 3)
            continue; // the cycle the stop request cut short
        total.push_back(double(c.lastReceive - c.discardStart) / 1e3);
        exchanges.push_back(double(c.lastReceive - c.discardEnd) / 1e3);
        discard.push_back(double(c.discardEnd - c.discardStart) / 1e3);
    }
    if (total.empty()) {
        std::fprintf(stderr, "kvtx-bench-link: no measurement cycle seen\n");
        return 1;
    }
    result("cycle.engine.total.median", median(total), "us");
    result("cycle.engine.total.p99", p99(total), "us");
    result("cycle.engine.discard.median", median(discard), "us");
    result("cycle.engine.exchanges.median", median(exchanges), "us");
    result("cycle.engine.exchanges.p99", p99(exchanges), "us");
    result("cycle.engine.cycles", double(total.size()), "cycles");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: kvtx-bench-link serve|compare|count|cycle|engine [--name value ...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const Options o = parseOptions(argc, argv, 2);
    if (mode == "serve")
        return runServe(o);
    if (mode == "compare")
        return runCompare(o);
    if (mode == "count")
        return runCount(o);
    if (mode == "cycle")
        return runCycle(o);
    if (mode == "engine")
        return runEngine(argc, argv, o);
    std::fprintf(stderr, "kvtx-bench-link: unknown mode %s\n", mode.c_str());
    return 2;
}
