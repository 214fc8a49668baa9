#pragma once

#include "control/remotecommand.h"
#include "http/httpconfig.h"
#include "http/httpserver.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace kvtx {

class AppCore;
class LineRuntime;
class LiveCollector;
class LiveFeed;

// A meter the web server shows: its core and the name its pages and series carry.
struct ServedMeter
{
    AppCore* core = nullptr;
    QString name;
};

// A running web server attached to the cores it shows (one collector per core, all feeding one
// server); detaches and stops it when it goes. GUI thread.
class HttpSession
{
public:
    // One meter, at /api/state and beside it.
    HttpSession(AppCore& core, HttpConfig config);
    // The meters of a line, in line.ids' order, below /api/meters/<id>/; serverLog takes the
    // server's own lines (not about one meter), on the GUI thread.
    HttpSession(std::vector<ServedMeter> meters, HttpConfig config, HttpServer::Line line,
                std::function<void(const QString&)> serverLog);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Binds and serves; false with the reason in *error.
    bool start(QString* error);
    [[nodiscard]] HttpServer& server() { return *m_server; }
    // The MQTT publisher's queue length for /metrics; the publisher must outlive this session.
    void setMqttQueue(std::function<int()> queued);

private:
    void attach(HttpConfig config, std::optional<HttpServer::Line> line);

    const std::vector<ServedMeter> m_meters;
    std::function<void(const QString&)> m_serverLog; // empty: the first meter's log
    std::unique_ptr<LiveFeed> m_feed;
    std::vector<std::unique_ptr<LiveCollector>> m_collectors; // one per meter, in its order
    std::unique_ptr<HttpServer> m_server;
};

// How long a server thread waits for the GUI thread's verdict on a relay command.
inline constexpr int RemoteVerdictWaitMs = HttpServer::RelayVerdictWaitMs;

// Any thread: runs `decide` on the thread of `context` (the GUI thread) and gives its verdict to
// `done` there, without waiting for it. The function returned gives the wait up: it returns
// true when `decide` has not run and now never runs (a client told "busy" must not have its
// relay switched later), and then `done` is never called; false when the verdict was given or
// is being given. Once `context` is destroyed, what was posted to it never runs and `done` gets
// {false, "the logger is shutting down"} (on the thread that drops the posted call). Called on
// the thread of `context`, `decide` and `done` run directly.
//
// Sharing rule: `decide` and `done` run under the hand-over's own lock, which the give-up takes
// too, so that either the verdict is given or the wait is given up, never both; `done` must
// therefore not take a lock that is held while the give-up is called.
[[nodiscard]] std::function<bool()> HandOverToThreadOf(QObject* context,
                                                       std::function<RemoteVerdict()> decide,
                                                       std::function<void(const RemoteVerdict&)> done);

// Any thread: runs `decide` on the thread of `context` (the GUI thread) and returns its verdict,
// waiting at most timeoutMs. A thread that does not answer in time (busy, or itself waiting for
// the server to stop) gives {false, "the logger is busy; try again"}, and then `decide` never
// runs: a client told "busy" must not have its relay switched later. Once `context` is
// destroyed, what was posted to it never runs and the answer is {false, "the logger is shutting
// down"} at once. Called on the thread of `context`, `decide` runs directly.
[[nodiscard]] RemoteVerdict VerdictOnThreadOf(QObject* context, std::function<RemoteVerdict()> decide,
                                              int timeoutMs = RemoteVerdictWaitMs);

// The live page shipped inside the program.
[[nodiscard]] QByteArray LivePage();

// Starts serving as the core's settings ask (nothing without /http). Warnings for the user are
// appended to warnings (an address that cannot be used among them: the logger runs on without).
// Takes the relay token out of the environment, with /http or without.
[[nodiscard]] std::unique_ptr<HttpSession> StartHttp(AppCore& core, QStringList& warnings);
// The same for every meter of a line: one server for them all, as the line's settings ask.
[[nodiscard]] std::unique_ptr<HttpSession> StartLineHttp(LineRuntime& line, QStringList& warnings);

} // namespace kvtx
