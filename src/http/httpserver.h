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
// events, days, relays/<n>), the list of meters at /api/meters and one /metrics for them all. It runs on threads of its own (libmicrohttpd's and a watchdog)
// and reads only the LiveFeed's immutable snapshots and the day files, so it never waits for
// the GUI thread, the poll thread or the file writer, and they never wait for a client. One
// thread serves every connection (epoll): each answer is made at once (a file is sent from the
// kernel, a stream writes only what is new), so the limits below hold exactly (a pool of
// threads would split them, and a connection could be refused with room left elsewhere). The
// one wait is a relay command's verdict, at most a few seconds.
//
// Whatever clients do, what the server holds is bounded: connections in all and per address,
// memory per connection (the request head must fit in it), live streams in all and per
// address, the header lines of a request, and the whole time a request may take to arrive and
// an answer to leave. A body is read only for a relay command with a Content-Length of at most
// 1 KiB; everything else is refused on its head. Streams waiting for the next measurement hold
// no worker.
class HttpServer
{
public:
    // Called on a server thread: log must only hand over (post) and return at once; setRelay
    // may wait for the verdict, bounded by a few seconds.
    // `meter` is the index of a meter in the feed (0 with one meter).
    struct Sinks
    {
        // A communication-log line of a meter, or of the server itself when meter is -1.
        std::function<void(int meter, const QString&)> log;
        // Relay 1 or 2, absolute. May wait (bounded) for the verdict of the GUI thread.
        std::function<RemoteVerdict(int meter, int relay, bool on)> setRelay;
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

    // Bounds (see the class comment); the README lists them.
    static constexpr int MaxConnections = 256;
    static constexpr int MaxConnectionsPerAddress = 160;
    static constexpr int MaxStreams = 120; // live pages open at once; one more gets 503
    static constexpr int MaxStreamsPerAddress = 100;
    static constexpr int ConnectionMemory = 32 * 1024; // bytes per connection, the request head included
    // From the connection (or the previous answer) until the request is whole.
    static constexpr int RequestTimeLimitMs = 10000;
    static constexpr int AnswerTimeLimitMs = 120000; // for an answer other than a live stream
    static constexpr int IdleTimeoutSeconds = 10;    // no byte moved either way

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
