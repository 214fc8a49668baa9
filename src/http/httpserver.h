#pragma once

#include "control/remotecommand.h"
#include "http/httpconfig.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace kvtx {

class LiveFeed;

// The web server: the live page, its event stream, /api/state, /api/days, /metrics and, with
// control, the relays. It runs on threads of its own (cpp-httplib's listener and worker pool)
// and reads only the LiveFeed's immutable snapshots and the day files, so it never waits for
// the GUI thread, the poll thread or the file writer, and they never wait for a client.
class HttpServer
{
public:
    // Called on a server thread: must only hand over (post) and return at once.
    struct Sinks
    {
        std::function<void(const QString&)> log;          // a communication-log line
        // Relay 1 or 2, absolute. May wait (bounded) for the verdict of the GUI thread.
        std::function<RemoteVerdict(int relay, bool on)> setRelay;
    };

    // Most event streams open at once; one more gets 503.
    static constexpr int MaxStreams = 120;

    HttpServer(HttpConfig config, const LiveFeed& feed, QByteArray page, Sinks sinks);
    ~HttpServer(); // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; false with the reason in *error when the address cannot be used.
    bool start(QString* error);
    // Stops listening, ends the event streams and waits for the threads (bounded by the
    // library's read and write time-outs).
    void stop();
    [[nodiscard]] quint16 port() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace kvtx
