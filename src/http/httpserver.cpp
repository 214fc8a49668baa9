#include "http/httpserver.h"

#include "http/livefeed.h"
#include "http/livestate.h"

#include <httplib.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace kvtx {

namespace {

constexpr int WorkerThreads = HttpServer::MaxStreams + 8; // every stream holds one
constexpr int KeepAliveEveryMs = 15000;                   // a comment line on a quiet stream
constexpr size_t MaxBody = 1024;                          // only relay commands have a body

[[nodiscard]] std::string text(const QByteArray& bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

void plain(httplib::Response& res, int status, const char* message)
{
    res.status = status;
    res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// The day file `name` in `folder`, when it is a plain file there: no other name, no link, and
// nothing whose real place is outside the folder.
[[nodiscard]] QString dayFilePath(const QString& folder, const QString& name)
{
    if (folder.isEmpty() || !IsDayFileName(name))
        return {};
    const QFileInfo file(folder + name);
    if (file.isSymLink() || !file.isFile() || !file.isReadable())
        return {};
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    if (realFolder.isEmpty() || QFileInfo(file.canonicalFilePath()).absolutePath() != realFolder)
        return {};
    return file.absoluteFilePath();
}

} // namespace

struct HttpServer::Private
{
    HttpConfig config;
    const LiveFeed& feed;
    std::string page;
    Sinks sinks;
    httplib::Server server;
    std::thread listener;
    std::atomic<bool> listenerDone{true}; // set by the listener thread as its last action
    std::atomic<int> streams{0}; // open live pages; counted by the worker threads
    int port = 0;

    Private(HttpConfig c, const LiveFeed& f, QByteArray p, Sinks s)
        : config(std::move(c)), feed(f), page(text(p)), sinks(std::move(s))
    {
    }

    void log(const QString& line) const
    {
        if (sinks.log)
            sinks.log(line);
    }

    void routes();
    void relay(const httplib::Request& req, httplib::Response& res);
};

void HttpServer::Private::routes()
{
    server.new_task_queue = [] { return new httplib::ThreadPool(WorkerThreads); };
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(MaxBody);
    server.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        plain(res, 500, "internal error");
    });

    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        const LiveFeed::Ptr s = feed.latest();
        if (!s)
            return plain(res, 503, "not ready");
        res.set_content(text(s->document()), "application/json");
    });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        const LiveFeed::Ptr s = feed.latest();
        if (!s)
            return plain(res, 503, "not ready");
        res.set_content(text(MetricsText(*s, streams.load())), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        if (streams.fetch_add(1) >= MaxStreams) {
            streams.fetch_sub(1);
            return plain(res, 503, "too many live pages open");
        }
        // Each stream waits for the next snapshot on its own worker thread and writes it with
        // the library's write time-out: a client that reads nothing is dropped once the socket's
        // buffers are full and the time-out passes, and nothing is kept for it meanwhile.
        auto sequence = std::make_shared<quint64>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, sequence](size_t, httplib::DataSink& sink) {
                LiveFeed::Ptr s = *sequence == 0 ? feed.latest() : nullptr;
                if (!s)
                    s = feed.waitNewer(*sequence, KeepAliveEveryMs);
                if (feed.closed())
                    return false;
                std::string chunk;
                if (s) {
                    *sequence = s->sequence;
                    chunk = "event: state\ndata: " + text(s->document()) + "\n\n";
                } else {
                    chunk = ": keep-alive\n\n";
                }
                return sink.is_writable() && sink.write(chunk.data(), chunk.size());
            },
            [this](bool) { streams.fetch_sub(1); });
    });
    server.Get("/api/days", [this](const httplib::Request&, httplib::Response& res) {
        const LiveFeed::Ptr s = feed.latest();
        QJsonArray days;
        if (s && !s->dataFolder.isEmpty()) {
            const QFileInfoList files = QDir(s->dataFolder).entryInfoList(QDir::Files, QDir::Name);
            for (const QFileInfo& f : files) {
                if (!IsDayFileName(f.fileName()) || dayFilePath(s->dataFolder, f.fileName()).isEmpty())
                    continue;
                days.append(QJsonObject{
                    {QStringLiteral("name"), f.fileName()},
                    {QStringLiteral("size"), double(f.size())},
                    {QStringLiteral("date"), f.fileName().left(10)},
                    {QStringLiteral("modified"), f.lastModified().toUTC().toString(Qt::ISODate)}});
            }
        }
        res.set_content(text(QJsonDocument(days).toJson(QJsonDocument::Compact)), "application/json");
    });
    server.Get(R"(/api/days/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const LiveFeed::Ptr s = feed.latest();
        const QString name = QString::fromStdString(req.matches[1].str());
        const QString path = s ? dayFilePath(s->dataFolder, name) : QString();
        if (path.isEmpty())
            return plain(res, 404, "no such day file");
        auto file = std::make_shared<std::ifstream>(QFile::encodeName(path).toStdString(), std::ios::binary);
        if (!*file)
            return plain(res, 404, "no such day file");
        res.set_header("Content-Disposition", "attachment; filename=\"" + name.toStdString() + "\"");
        res.set_chunked_content_provider("text/tab-separated-values; charset=utf-8",
                                         [file](size_t, httplib::DataSink& sink) {
                                             char buf[16384];
                                             file->read(buf, sizeof buf);
                                             const std::streamsize n = file->gcount();
                                             if (n > 0 && !sink.write(buf, size_t(n)))
                                                 return false;
                                             if (n < std::streamsize(sizeof buf))
                                                 sink.done();
                                             return true;
                                         });
    });
    server.Post(R"(/api/relays/([0-9]+))",
                [this](const httplib::Request& req, httplib::Response& res) { relay(req, res); });
}

void HttpServer::Private::relay(const httplib::Request& req, httplib::Response& res)
{
    if (!config.control)
        return plain(res, 403, "relays are read-only (start with /httpcontrol and KVTX_HTTP_TOKEN)");
    const std::string auth = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    const QByteArray given = auth.compare(0, bearer.size(), bearer) == 0
                                 ? QByteArray::fromStdString(auth.substr(bearer.size()))
                                 : QByteArray();
    if (!ConstantTimeEquals(given, config.token)) {
        log(QStringLiteral("HTTP relay command refused from %1: wrong or missing token")
                .arg(QString::fromStdString(req.remote_addr)));
        return plain(res, 403, "wrong or missing token");
    }
    const int relayNo = std::atoi(req.matches[1].str().c_str());
    if (relayNo < 1 || relayNo > 2)
        return plain(res, 404, "no such relay");
    std::optional<bool> on;
    if (req.body == "ON")
        on = true;
    else if (req.body == "OFF")
        on = false;
    if (!on)
        return plain(res, 400, "the body must be ON or OFF");
    const LiveFeed::Ptr s = feed.latest();
    if (!s || !s->relayAvailable[static_cast<size_t>(relayNo - 1)])
        return plain(res, 409, "the meter has no switchable relay of that number");
    log(QStringLiteral("HTTP relay/%1: %2")
            .arg(relayNo)
            .arg(*on ? QStringLiteral("ON") : QStringLiteral("OFF")));
    const RemoteVerdict verdict = sinks.setRelay ? sinks.setRelay(relayNo, *on) : RemoteVerdict{};
    if (!verdict.accepted)
        return plain(res, 409, verdict.reason.toUtf8().constData());
    res.status = 202;
    res.set_content("accepted\n", "text/plain; charset=utf-8");
}

HttpServer::HttpServer(HttpConfig config, const LiveFeed& feed, QByteArray page, Sinks sinks)
    : d(std::make_unique<Private>(std::move(config), feed, std::move(page), std::move(sinks)))
{
    d->routes();
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(QString* error)
{
    const std::string host = d->config.listen.host.toStdString();
    if (!d->server.bind_to_port(host, d->config.listen.port)) {
        if (error)
            *error = QStringLiteral("cannot listen on %1 port %2")
                         .arg(d->config.listen.host)
                         .arg(d->config.listen.port);
        return false;
    }
    d->port = d->config.listen.port;
    d->listenerDone = false;
    d->listener = std::thread([this] {
        d->server.listen_after_bind();
        d->listenerDone = true;
    });
    return true;
}

void HttpServer::stop()
{
    if (!d->listener.joinable())
        return;
    // A stop that comes before the listener runs finds nothing to stop, and the listener would
    // then wait for connections for ever: ask again until it has ended.
    while (!d->listenerDone) {
        d->server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    d->listener.join();
}

quint16 HttpServer::port() const
{
    return quint16(d->port);
}

} // namespace kvtx
