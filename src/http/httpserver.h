#pragma once

#include "control/remotecommand.h"
#include "http/httpconfig.h"
#include "line/linehealth.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kvtx {

class LiveFeed;

// The web server: the live page, its event stream, /api/state, /api/days, /metrics and, with
// control, the relays. For a line of meters the same per meter below /api/meters/<id>/ (state,
// events, days, relays/<n>), the list of meters at /api/meters and one /metrics for them all.
// It runs on threads of its own (libmicrohttpd's and a watchdog) and reads only the LiveFeed's
// immutable snapshots and the day files, so it never waits for the GUI thread, the poll thread
// or the file writer, and they never wait for a client. One thread serves every connection
// (epoll): each answer is made at once (a file is sent from the kernel, a stream writes only
// what is new), so the limits below hold exactly (a pool of threads would split them, and a
// connection could be refused with room left elsewhere). A connection waiting for a relay
// command's verdict is suspended meanwhile and holds no worker, so nothing any client does
// makes the others wait.
//
// Whatever clients do, what the server holds is bounded: connections in all and per client,
// memory per connection (the request head must fit in it), live streams in all and per
// client, the header lines of a request, and the whole time a request may take to arrive and
// an answer to leave. A body is read only for a relay command with a Content-Length of at most
// 1 KiB; everything else is refused on its head. Streams waiting for the next measurement hold
// no worker.
class HttpServer
{
public:
    // Called on a server thread: both must only hand over (post) and return at once.
    // `meter` is the index of a meter in the feed (0 with one meter).
    struct Sinks
    {
        // A communication-log line of a meter, or of the server itself when meter is -1.
        std::function<void(int meter, const QString&)> log;
        // Gets the verdict on a relay command once, on any thread (or on the calling one before
        // setRelay returns).
        using VerdictDone = std::function<void(const RemoteVerdict&)>;
        // Relay 1 or 2, absolute: hands the command over to be decided (by the GUI thread) and
        // returns without waiting for the verdict, which goes to `done`. The function returned
        // gives the wait up: true when the command was not decided and now never will be (done
        // is then never called), false when its verdict is given or on its way. Empty: nothing
        // to give up.
        std::function<std::function<bool()>(int meter, int relay, bool on, VerdictDone done)> setRelay;
    };

    // Several meters on one line: the feed carries one snapshot per meter, in the order of ids.
    // Given at construction and only read afterwards, by any server thread; health() takes the
    // line's lock itself.
    struct Line
    {
        QStringList ids;        // "127_0_0_1_1502-DEV_3"
        QStringList shortNames; // "DEV_3": a meter's path may also use this
        // Any thread: the line's health now (LineHealth::snapshot()).
        std::function<LineHealthSnapshot()> health;
    };

    // Bounds (see the class comment); the README lists them. A client is an IPv4 address or an
    // IPv6 /64 (ClientGroup); it holds at most a quarter of the connections and of the streams,
    // and the last few of either are taken only by loopback clients (the local operator, a
    // local Prometheus), so that clients of the network can never take them all.
    static constexpr int MaxConnections = 256;
    static constexpr int MaxConnectionsPerClient = MaxConnections / 4;
    static constexpr int LoopbackReserveConnections = 16;
    static constexpr int MaxStreams = 120; // live pages open at once; one more gets 503
    static constexpr int MaxStreamsPerClient = MaxStreams / 4;
    static constexpr int LoopbackReserveStreams = 8;
    static constexpr int ConnectionMemory = 32 * 1024; // bytes per connection, the request head included
    // From the connection (or the previous answer) until the request is whole.
    static constexpr int RequestTimeLimitMs = 10000;
    static constexpr int AnswerTimeLimitMs = 120000; // for an answer other than a live stream
    static constexpr int IdleTimeoutSeconds = 10;    // no byte moved either way
    // How long a relay command waits for its verdict before it is answered "busy" (and then
    // never carried out). The connection waits suspended, holding no worker; a command handed
    // over is exempt from RequestTimeLimitMs: it is always answered with what became of it.
    static constexpr int RelayVerdictWaitMs = 2000;

    // Without `line` one meter (the feed's first) is served at /api/state and beside it.
    HttpServer(HttpConfig config, const LiveFeed& feed, QByteArray page, Sinks sinks,
               std::optional<Line> line = std::nullopt);
    ~HttpServer(); // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; false with the reason in *error when the address cannot be used.
    bool start(QString* error);
    // Stops listening, ends the event streams and every connection at once (no client is
    // waited for) and joins the threads.
    void stop();
    [[nodiscard]] quint16 port() const;
    // Open live streams (for /metrics).
    [[nodiscard]] int streams() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace kvtx
