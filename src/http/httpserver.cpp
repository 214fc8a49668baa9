#include "http/httpserver.h"

#include "http/httpguard.h"
#include "http/livefeed.h"
#include "http/livestate.h"

#include <microhttpd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kvtx {

namespace {

constexpr qint64 KeepAliveEveryMs = 15000; // a comment line on a quiet stream

// GnuTLS priorities of HTTPS: TLS 1.3 and 1.2 only, ECDHE key exchange (forward secrecy) and
// AEAD ciphers (AES-GCM, ChaCha20-Poly1305) only, no SHA-1 signatures; the server's order wins.
// The README gives the same string.
constexpr char TlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-CIPHER-ALL:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-GCM:-MAC-ALL:+AEAD:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:%SERVER_PRECEDENCE";
constexpr int WatchdogEveryMs = 250;

[[nodiscard]] qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

[[nodiscard]] QByteArray header(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v ? QByteArray(v) : QByteArray();
}

[[nodiscard]] QHostAddress clientHost(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return {};
    return QHostAddress(info->client_addr);
}

[[nodiscard]] QString clientAddress(MHD_Connection* c)
{
    const QHostAddress host = clientHost(c);
    return host.isNull() ? QStringLiteral("?") : host.toString();
}

void closeSocket(MHD_socket s)
{
#ifdef _WIN32
    closesocket(s);
#else
    ::close(s);
#endif
}

// A relay command handed over for its verdict. Guarded by HttpServer::Private::mutex (every
// member); the deciding thread reaches it only through Private::deliver().
struct PendingRelay
{
    MHD_Connection* connection = nullptr; // null once its request has ended
    qint64 handedAt = 0;
    bool on = false;
    bool suspended = false; // its connection waits for the verdict
    bool givingUp = false;  // the watchdog is giving the wait up
    std::optional<RemoteVerdict> verdict;
    std::function<bool()> abandon; // from Sinks::setRelay
};

// One request on a connection: what its handler keeps between the calls for one request. Only
// the worker serving the connection touches it.
struct Request
{
    QByteArray body;
    int meter = 0;
    int relay = 0;
    std::shared_ptr<PendingRelay> pending; // once the command is handed over
};

// What the watchdog knows of one connection.
struct Watched
{
    MHD_socket socket = MHD_INVALID_SOCKET;
    qint64 requestStart = 0; // connect, or the end of the previous request
    qint64 answeredAt = 0;   // 0: no answer queued yet
    bool stream = false;     // a live stream, bounded by its reader, not by time
    bool handedOver = false; // a relay command handed over: answered whatever the request took
    bool cut = false;        // shut down by the watchdog
    QString group;           // its client (ClientGroup), holding one of connectionShares
};

} // namespace

struct HttpServer::Private
{
    // A live stream: the snapshots as Server-Sent Events, written by the worker that serves the
    // connection (only that worker touches it). It suspends its connection while nothing is
    // new; the watchdog resumes it when a snapshot comes or a keep-alive may be due. Freed with
    // its response.
    struct Stream
    {
        Private* d = nullptr;
        MHD_Connection* connection = nullptr;
        int meter = 0; // its index in the feed
        QString group; // its client, holding one of streamShares
        quint64 sequence = 0;
        std::string pending; // the event being written
        size_t offset = 0;
        qint64 lastWrite = 0;
    };

    HttpConfig config;
    const LiveFeed& feed;
    QByteArray page;
    QByteArray pagePolicy;
    Sinks sinks;
    const std::optional<Line> line; // a line of meters; fixed while serving
    MHD_Daemon* daemon = nullptr;
    int port = 0;

    // The way in for verdicts that come from other threads (Sinks::setRelay's done): `server`
    // is guarded by `mutex` and set to null by stop(), after which a verdict is dropped. Its
    // lock is taken before Private::mutex, never inside it.
    struct Link
    {
        std::mutex mutex;
        Private* server = nullptr;
    };

    // Guards connections, suspended, the shares, pendingRelays (and every PendingRelay) and
    // stopping. Held by the workers for a moment in the callbacks below, by the watchdog while
    // it looks at the connections, by a thread delivering a verdict, and by stop(); MHD's own
    // locks may be taken inside it (suspend, resume), never the other way.
    std::mutex mutex;
    std::unordered_map<MHD_Connection*, Watched> connections;
    std::set<Stream*> suspended; // streams waiting for the next snapshot
    FairShares connectionShares{MaxConnections, MaxConnectionsPerClient, LoopbackReserveConnections};
    FairShares streamShares{MaxStreams, MaxStreamsPerClient, LoopbackReserveStreams};
    std::set<std::shared_ptr<PendingRelay>> pendingRelays; // handed over, no verdict yet
    bool stopping = false;
    const std::shared_ptr<Link> link = std::make_shared<Link>();
    std::condition_variable stopped; // wakes the watchdog at the stop

    std::atomic<int> streams{0}; // open live streams
    FailureLimiter limiter;
    std::thread watchdog;

    Private(HttpConfig c, const LiveFeed& f, QByteArray p, Sinks s, std::optional<Line> l)
        : config(std::move(c)), feed(f), page(std::move(p)), pagePolicy(PageSecurityPolicy(page)),
          sinks(std::move(s)), line(std::move(l))
    {
        link->server = this;
    }

    void log(int meter, const QString& text) const
    {
        if (sinks.log)
            sinks.log(meter, text);
    }

    // The index of a line's meter by its id or short name; -1 for none.
    [[nodiscard]] int meterIndex(const QByteArray& name) const
    {
        const QString text = QString::fromLatin1(name);
        for (qsizetype i = 0; i < line->ids.size() && i < feed.meters(); ++i) {
            if (line->ids[i] == text || (i < line->shortNames.size() && line->shortNames[i] == text))
                return int(i);
        }
        return -1;
    }
    [[nodiscard]] std::vector<LiveFeed::Ptr> allLatest() const
    {
        std::vector<LiveFeed::Ptr> out;
        for (int i = 0; i < feed.meters(); ++i)
            out.push_back(feed.latest(i));
        return out;
    }

    MHD_Result handle(MHD_Connection* c, const char* url, const char* method, const char* upload,
                      size_t* uploadSize, void** requestContext);
    MHD_Result answer(MHD_Connection* c, int status, MHD_Response* r, bool stream = false);
    // A short text answer, with one more header when `header` is given.
    MHD_Result text(MHD_Connection* c, int status, const QByteArray& body, const char* header = nullptr,
                    const char* value = nullptr);
    MHD_Result json(MHD_Connection* c, const QByteArray& body);
    MHD_Result events(MHD_Connection* c, int meter);
    MHD_Result days(MHD_Connection* c, int meter);
    MHD_Result dayFile(MHD_Connection* c, int meter, const QByteArray& name);
    MHD_Result relayHead(MHD_Connection* c, Request& request, int meter, int relay);
    MHD_Result relay(MHD_Connection* c, Request& request);
    MHD_Result relayAnswer(MHD_Connection* c, const Request& request);
    // Any thread: the verdict on a pending command; resumes its connection.
    void deliver(const std::shared_ptr<PendingRelay>& pending, const RemoteVerdict& verdict);
    static void deliverThrough(const std::shared_ptr<Link>& link,
                               const std::shared_ptr<PendingRelay>& pending, const RemoteVerdict& verdict);
    void runWatchdog();
    void resumeAll(); // with mutex held
};

MHD_Result HttpServer::Private::answer(MHD_Connection* c, int status, MHD_Response* r, bool stream)
{
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    if (!MHD_get_response_header(r, "Content-Security-Policy"))
        MHD_add_response_header(r, "Content-Security-Policy", DataSecurityPolicy);
    {
        std::lock_guard lock(mutex);
        const auto it = connections.find(c);
        if (it != connections.end()) {
            it->second.answeredAt = nowMs();
            it->second.stream = stream;
        }
    }
    const MHD_Result queued = MHD_queue_response(c, unsigned(status), r);
    MHD_destroy_response(r);
    return queued;
}

MHD_Result HttpServer::Private::text(MHD_Connection* c, int status, const QByteArray& body,
                                     const char* header, const char* value)
{
    const QByteArray content = body + '\n';
    MHD_Response* r = MHD_create_response_from_buffer(
        size_t(content.size()), const_cast<char*>(content.constData()), MHD_RESPMEM_MUST_COPY);
    if (r) {
        MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
        if (header)
            MHD_add_response_header(r, header, value);
    }
    return answer(c, status, r);
}

MHD_Result HttpServer::Private::json(MHD_Connection* c, const QByteArray& body)
{
    MHD_Response* r = MHD_create_response_from_buffer(
        size_t(body.size()), const_cast<char*>(body.constData()), MHD_RESPMEM_MUST_COPY);
    if (r)
        MHD_add_response_header(r, "Content-Type", "application/json");
    return answer(c, 200, r);
}

MHD_Result HttpServer::Private::handle(MHD_Connection* c, const char* url, const char* method,
                                       const char* upload, size_t* uploadSize, void** requestContext)
{
    auto* request = static_cast<Request*>(*requestContext);
    if (request && request->pending)
        return relayAnswer(c, *request); // resumed: the verdict has come
    if (request) {
        // A relay command's body, at most MaxPostBody bytes (its Content-Length was checked).
        if (*uploadSize != 0) {
            if (request->body.size() + qint64(*uploadSize) > MaxPostBody)
                return MHD_NO;
            request->body.append(upload, qsizetype(*uploadSize));
            *uploadSize = 0;
            return MHD_YES;
        }
        return relay(c, *request);
    }
    request = new Request;
    *requestContext = request; // freed when the request ends (MHD_OPTION_NOTIFY_COMPLETED)

    RequestHead head;
    head.method = method;
    head.path = url;
    head.host = header(c, MHD_HTTP_HEADER_HOST);
    head.origin = header(c, "Origin");
    head.fetchSite = header(c, "Sec-Fetch-Site");
    head.contentLength = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    head.transferEncoding = header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    head.range = header(c, MHD_HTTP_HEADER_RANGE);
    head.headerCount = MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr);
    head.tls = config.tls();
    if (const Refusal refused = CheckRequestHead(head, config.hostNames))
        return text(c, refused.status, refused.text);

    // Which meter, and its path as one meter's: a line's meters are served below
    // /api/meters/<id>/ with the paths one meter has, one meter at those paths themselves.
    QByteArray path = head.path;
    int meter = 0;
    if (const std::optional<MeterPath> below = MeterPathOf(head.path)) {
        if (!line)
            return text(c, 404, "not found");
        if (!IsMeterIdShape(below->meter))
            return text(c, 400, "a meter id is letters, digits, _ and - only");
        meter = meterIndex(below->meter);
        if (meter < 0)
            return text(c, 404, "no such meter (the list is at /api/meters)");
        path = below->local;
    } else if (line) {
        if (path == "/api/meters") {
            const LineHealthSnapshot health = line->health ? line->health() : LineHealthSnapshot{};
            return json(c, MetersDocument(health, allLatest(), QDateTime::currentDateTimeUtc()));
        }
        if (path == "/api/state" || path == "/api/events" || path == "/api/days" || path.startsWith("/api/days/") ||
            RelayOfPath(path))
            return text(c, 404,
                        "several meters are served here: the list is at /api/meters, a meter's state at "
                        "/api/meters/<id>/state");
    }

    if (head.method == "POST")
        return relayHead(c, *request, meter, *RelayOfPath(path));

    if (path == "/") {
        // The page comes with the state as it is now, so that it shows the values at once and
        // not only after the first push: one meter's state, or on a line the list of meters and
        // the first meter's state (the page asks for another one it opens with).
        QByteArray start;
        if (line) {
            const std::vector<LiveFeed::Ptr> latest = allLatest();
            const LineHealthSnapshot health = line->health ? line->health() : LineHealthSnapshot{};
            start = "{\"meters\":" + MetersDocument(health, latest, QDateTime::currentDateTimeUtc());
            if (!latest.empty() && latest.front() && !health.meters.isEmpty())
                start += ",\"for\":\"" + health.meters.front().id.toUtf8() + "\",\"state\":" +
                         latest.front()->document();
            start += '}';
        } else if (const LiveFeed::Ptr s = feed.latest(0)) {
            start = "{\"state\":" + s->document() + '}';
        }
        const QByteArray body = PageWithStartState(page, start);
        MHD_Response* r = MHD_create_response_from_buffer(size_t(body.size()), const_cast<char*>(body.constData()),
                                                          MHD_RESPMEM_MUST_COPY);
        if (r) {
            MHD_add_response_header(r, "Content-Type", "text/html; charset=utf-8");
            MHD_add_response_header(r, "Content-Security-Policy", pagePolicy.constData());
        }
        return answer(c, 200, r);
    }
    if (path == "/metrics" && line) {
        const LineHealthSnapshot health = line->health ? line->health() : LineHealthSnapshot{};
        const QByteArray metrics =
            LineMetricsText(health, allLatest(), QDateTime::currentDateTimeUtc(), streams.load());
        MHD_Response* r = MHD_create_response_from_buffer(
            size_t(metrics.size()), const_cast<char*>(metrics.constData()), MHD_RESPMEM_MUST_COPY);
        if (r)
            MHD_add_response_header(r, "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        return answer(c, 200, r);
    }
    if (path == "/api/state" || path == "/metrics") {
        const LiveFeed::Ptr s = feed.latest(meter);
        if (!s)
            return text(c, 503, "not ready");
        if (path == "/api/state")
            return json(c, s->document());
        const QByteArray metrics = MetricsText(*s, streams.load());
        MHD_Response* r = MHD_create_response_from_buffer(
            size_t(metrics.size()), const_cast<char*>(metrics.constData()), MHD_RESPMEM_MUST_COPY);
        if (r)
            MHD_add_response_header(r, "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        return answer(c, 200, r);
    }
    if (path == "/api/events")
        return events(c, meter);
    if (path == "/api/days")
        return days(c, meter);
    if (path.startsWith("/api/days/"))
        return dayFile(c, meter, path.mid(int(strlen("/api/days/"))));
    if (RelayOfPath(path))
        return text(c, 405, "a relay command is a POST");
    return text(c, 404, "not found");
}

MHD_Result HttpServer::Private::events(MHD_Connection* c, int meter)
{
    const QHostAddress host = clientHost(c);
    const QString group = ClientGroup(host);
    auto stream = std::make_unique<Stream>();
    FairShares::Verdict verdict = FairShares::Verdict::Taken;
    {
        std::lock_guard lock(mutex);
        verdict = streamShares.take(group, IsLoopbackClient(host));
        if (verdict == FairShares::Verdict::Taken)
            ++streams;
    }
    switch (verdict) { // answer() takes the lock itself
    case FairShares::Verdict::Taken:
        break;
    case FairShares::Verdict::Full:
    case FairShares::Verdict::Reserved:
        return text(c, 503, "too many live pages open", "Retry-After", "30");
    case FairShares::Verdict::ClientShare:
        return text(c, 503, "too many live pages open from this address", "Retry-After", "30");
    }
    stream->d = this;
    stream->connection = c;
    stream->meter = meter;
    stream->group = group;
    stream->lastWrite = nowMs();

    const auto reader = [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
        auto* s = static_cast<Stream*>(cls);
        Private* d = s->d;
        if (s->offset >= s->pending.size()) {
            s->pending.clear();
            s->offset = 0;
            // The latest snapshot is read under the lock: the watchdog resumes the suspended
            // streams under it too, after a publication, so a snapshot published before this
            // look is seen here, and one published after it finds this stream suspended and
            // resumes it. None is missed.
            std::lock_guard lock(d->mutex);
            const LiveFeed::Ptr latest = d->feed.latest(s->meter);
            if (d->stopping || d->feed.closed())
                return MHD_CONTENT_READER_END_OF_STREAM;
            if (latest && latest->sequence != s->sequence) {
                s->sequence = latest->sequence;
                const QByteArray doc = latest->document();
                s->pending =
                    "event: state\ndata: " + std::string(doc.constData(), size_t(doc.size())) + "\n\n";
            } else if (nowMs() - s->lastWrite >= KeepAliveEveryMs) {
                s->pending = ": keep-alive\n\n";
            } else {
                // Nothing to write: the connection waits off the workers until the watchdog
                // resumes it (a new snapshot, a keep-alive due, or the stop).
                d->suspended.insert(s);
                MHD_suspend_connection(s->connection);
                return 0;
            }
        }
        const size_t n = std::min(max, s->pending.size() - s->offset);
        std::memcpy(buf, s->pending.data() + s->offset, n);
        s->offset += n;
        s->lastWrite = nowMs();
        return ssize_t(n);
    };
    const auto release = [](void* cls) {
        auto* s = static_cast<Stream*>(cls);
        Private* d = s->d;
        {
            std::lock_guard lock(d->mutex);
            d->suspended.erase(s);
            d->streamShares.release(s->group);
            --d->streams;
        }
        delete s;
    };
    Stream* owned = stream.release();
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, reader, owned, release);
    if (!r) {
        release(owned);
        return MHD_NO;
    }
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    return answer(c, 200, r, true);
}

MHD_Result HttpServer::Private::days(MHD_Connection* c, int meter)
{
    const LiveFeed::Ptr s = feed.latest(meter);
    QJsonArray list;
    if (s && !s->dataFolder.isEmpty()) {
        const QFileInfoList files = QDir(s->dataFolder).entryInfoList(QDir::Files, QDir::Name);
        for (const QFileInfo& f : files) {
            if (!IsDayFileName(f.fileName()) || dayFilePath(s->dataFolder, f.fileName()).isEmpty())
                continue;
            list.append(
                QJsonObject{{QStringLiteral("name"), f.fileName()},
                            {QStringLiteral("size"), double(f.size())},
                            {QStringLiteral("date"), f.fileName().left(10)},
                            {QStringLiteral("modified"), f.lastModified().toUTC().toString(Qt::ISODate)}});
        }
    }
    return json(c, QJsonDocument(list).toJson(QJsonDocument::Compact));
}

MHD_Result HttpServer::Private::dayFile(MHD_Connection* c, int meter, const QByteArray& name)
{
    const LiveFeed::Ptr s = feed.latest(meter);
    const QString path = s ? dayFilePath(s->dataFolder, QString::fromUtf8(name)) : QString();
    if (path.isEmpty())
        return text(c, 404, "no such day file");
    const QByteArray native = QFile::encodeName(QDir::toNativeSeparators(path));
#ifdef _WIN32
    const int fd = ::_open(native.constData(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
#endif
    if (fd < 0)
        return text(c, 404, "no such day file");
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
#ifdef _WIN32
        ::_close(fd);
#else
        ::close(fd);
#endif
        return text(c, 404, "no such day file");
    }
    // The size at this moment: a file the logger appends to meanwhile is served as it was.
    MHD_Response* r = MHD_create_response_from_fd64(uint64_t(st.st_size), fd); // closes fd
    if (!r)
        return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "text/tab-separated-values; charset=utf-8");
    MHD_add_response_header(r, "Content-Disposition",
                            QByteArray("attachment; filename=\"" + name + "\"").constData());
    return answer(c, 200, r);
}

MHD_Result HttpServer::Private::relayHead(MHD_Connection* c, Request& request, int meter, int relay)
{
    if (!config.control)
        return text(c, 403, "relays are read-only (start with /httpcontrol and KVTX_HTTP_TOKEN)");
    const QString address = clientAddress(c);
    if (limiter.blocked(nowMs(), address))
        return text(c, 429, "too many failed attempts; wait a minute", "Retry-After", "60");
    const QByteArray auth = header(c, MHD_HTTP_HEADER_AUTHORIZATION);
    const QByteArray bearer = "Bearer ";
    const QByteArray given = auth.startsWith(bearer) ? auth.mid(bearer.size()) : QByteArray();
    if (!ConstantTimeEquals(given, config.token)) {
        for (const QString& entry : limiter.failed(nowMs(), address))
            log(-1, entry);
        return text(c, 401, "wrong or missing token", MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    }
    if (relay < 1 || relay > RelayCount)
        return text(c, 404, "no such relay");
    request.meter = meter;
    request.relay = relay;
    return MHD_YES; // the body comes next
}

MHD_Result HttpServer::Private::relay(MHD_Connection* c, Request& request)
{
    std::optional<bool> on;
    if (request.body == "ON")
        on = true;
    else if (request.body == "OFF")
        on = false;
    if (!on)
        return text(c, 400, "the body must be ON or OFF");
    auto pending = std::make_shared<PendingRelay>();
    pending->connection = c;
    pending->on = *on;
    {
        std::lock_guard lock(mutex);
        if (stopping)
            pending.reset();
        else {
            pending->handedAt = nowMs();
            pendingRelays.insert(pending);
            // From here on the command may be carried out: its answer must not be cut.
            if (const auto it = connections.find(c); it != connections.end())
                it->second.handedOver = true;
        }
    }
    if (!pending)
        return text(c, 503, "the server is stopping");
    request.pending = pending;
    std::function<bool()> abandon;
    if (sinks.setRelay) {
        abandon = sinks.setRelay(
            request.meter, request.relay, *on,
            [link = link, pending](const RemoteVerdict& verdict) { deliverThrough(link, pending, verdict); });
    } else {
        deliver(pending, RemoteVerdict{});
    }
    {
        std::lock_guard lock(mutex);
        if (!pending->verdict) {
            // The connection waits off the worker; deliver() resumes it, and the handler is
            // then called again and answers (relayAnswer).
            pending->abandon = std::move(abandon);
            pending->suspended = true;
            MHD_suspend_connection(c);
            return MHD_YES;
        }
    }
    return relayAnswer(c, request);
}

MHD_Result HttpServer::Private::relayAnswer(MHD_Connection* c, const Request& request)
{
    RemoteVerdict verdict;
    {
        std::lock_guard lock(mutex);
        if (!request.pending->verdict) {
            // Not for this request yet: wait on.
            request.pending->suspended = true;
            MHD_suspend_connection(c);
            return MHD_YES;
        }
        verdict = *request.pending->verdict;
    }
    const QString onOff = request.pending->on ? QStringLiteral("ON") : QStringLiteral("OFF");
    if (!verdict.accepted) {
        log(request.meter,
            QStringLiteral("HTTP relay/%1: %2 refused, %3").arg(request.relay).arg(onOff, verdict.reason));
        return text(c, 409, verdict.reason.toUtf8());
    }
    log(request.meter, QStringLiteral("HTTP relay/%1: %2").arg(request.relay).arg(onOff));
    return text(c, 202, "accepted");
}

void HttpServer::Private::deliver(const std::shared_ptr<PendingRelay>& pending, const RemoteVerdict& verdict)
{
    std::lock_guard lock(mutex);
    if (pending->verdict)
        return; // given up already
    pending->verdict = verdict;
    pendingRelays.erase(pending);
    if (pending->suspended && pending->connection) {
        pending->suspended = false;
        MHD_resume_connection(pending->connection);
    }
}

void HttpServer::Private::deliverThrough(const std::shared_ptr<Link>& link,
                                         const std::shared_ptr<PendingRelay>& pending,
                                         const RemoteVerdict& verdict)
{
    std::lock_guard lock(link->mutex);
    if (link->server)
        link->server->deliver(pending, verdict);
}

void HttpServer::Private::resumeAll()
{
    for (Stream* s : suspended)
        MHD_resume_connection(s->connection);
    suspended.clear();
}

void HttpServer::Private::runWatchdog()
{
    quint64 seen = 0; // the feed's publications
    qint64 lastKeepAlive = nowMs();
    std::unique_lock lock(mutex);
    while (!stopping) {
        lock.unlock();
        // Wait for the next snapshot of any meter (streams are resumed at once) or the next look
        // round.
        std::optional<quint64> newer;
        if (!feed.closed())
            newer = feed.waitPublished(seen, WatchdogEveryMs);
        lock.lock();
        if (stopping)
            break;
        if (feed.closed())
            stopped.wait_for(lock, std::chrono::milliseconds(WatchdogEveryMs));
        const qint64 now = nowMs();
        if (newer) {
            seen = *newer;
            resumeAll();
        } else if (now - lastKeepAlive >= KeepAliveEveryMs / 3) {
            lastKeepAlive = now;
            resumeAll(); // each stream writes its keep-alive when its own is due
        }
        // Requests that take too long to arrive, and answers that take too long to leave, are
        // cut: the worker then finds the connection closed and ends it.
        for (auto& [connection, w] : connections) {
            if (w.cut || w.socket == MHD_INVALID_SOCKET || w.stream)
                continue;
            const bool late = w.answeredAt == 0 ? !w.handedOver && now - w.requestStart > RequestTimeLimitMs
                                                : now - w.answeredAt > AnswerTimeLimitMs;
            if (late) {
                w.cut = true;
#ifdef _WIN32
                ::shutdown(w.socket, SD_BOTH);
#else
                ::shutdown(w.socket, SHUT_RDWR);
#endif
            }
        }
        // Relay commands whose verdict did not come in time are given up: answered "busy",
        // and then never carried out.
        std::vector<std::pair<std::shared_ptr<PendingRelay>, std::function<bool()>>> overdue;
        for (const auto& pending : pendingRelays) {
            if (!pending->givingUp && now - pending->handedAt >= RelayVerdictWaitMs) {
                pending->givingUp = true;
                overdue.emplace_back(pending, pending->abandon);
            }
        }
        lock.unlock();
        for (const auto& [pending, abandon] : overdue) {
            // Outside the lock: abandon() waits for a decision that is running, and that one
            // delivers its verdict through the lock.
            if (!abandon || abandon())
                deliverThrough(link, pending,
                               RemoteVerdict{false, QStringLiteral("the logger is busy; try again")});
        }
        if (const std::optional<QString> entry = limiter.summary(now))
            log(-1, *entry);
        lock.lock();
    }
}

HttpServer::HttpServer(HttpConfig config, const LiveFeed& feed, QByteArray page, Sinks sinks,
                       std::optional<Line> line)
    : d(std::make_unique<Private>(std::move(config), feed, std::move(page), std::move(sinks), std::move(line)))
{
}

HttpServer::~HttpServer()
{
    stop();
}

bool HttpServer::start(QString* error)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("cannot listen on %1 port %2: %3")
                         .arg(d->config.listen.host)
                         .arg(d->config.listen.port)
                         .arg(why);
        return false;
    };
    if (d->config.tls() && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
        return fail(QStringLiteral("this build of libmicrohttpd has no HTTPS"));

    // The listening socket is made here: closed on exec, SO_REUSEADDR only (a second logger on
    // the same port fails instead of sharing it), and a bind error with its reason.
    const QHostAddress host(d->config.listen.host);
    sockaddr_storage address{};
    socklen_t length = 0;
    const bool v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(d->config.listen.port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&a->sin6_addr, bytes.c, 16);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(d->config.listen.port);
        a->sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
#ifdef _WIN32
    const MHD_socket listener = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
    const MHD_socket listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    if (listener == MHD_INVALID_SOCKET)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    int one = 1;
#ifdef _WIN32
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
#else
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (v6)
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 64) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        closeSocket(listener);
        return fail(why);
    }

    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
    if (v6)
        flags |= MHD_USE_IPv6;
    if (d->config.tls())
        flags |= MHD_USE_TLS;

    const auto access = [](void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* upload, size_t* uploadSize, void** requestContext) -> MHD_Result {
        return static_cast<Private*>(cls)->handle(c, url, method, upload, uploadSize, requestContext);
    };
    const auto completed = [](void* cls, MHD_Connection* c, void** requestContext,
                              MHD_RequestTerminationCode) {
        const std::unique_ptr<Request> request(static_cast<Request*>(*requestContext));
        *requestContext = nullptr;
        auto* self = static_cast<Private*>(cls);
        std::lock_guard lock(self->mutex);
        if (request && request->pending) {
            request->pending->connection = nullptr;
            self->pendingRelays.erase(request->pending);
        }
        const auto it = self->connections.find(c);
        if (it != self->connections.end()) {
            // The next request on this connection starts its own clock.
            it->second.requestStart = nowMs();
            it->second.answeredAt = 0;
            it->second.stream = false;
            it->second.handedOver = false;
        }
    };
    // A new connection is taken only within its client's share (the quarter of all, the
    // loopback reserve). Checked here and counted when it starts: one thread accepts, so
    // nothing comes between the two.
    const auto admit = [](void* cls, const sockaddr* address, socklen_t) -> MHD_Result {
        auto* self = static_cast<Private*>(cls);
        const QHostAddress host(address);
        const QString group = ClientGroup(host);
        std::lock_guard lock(self->mutex);
        if (self->stopping)
            return MHD_NO;
        return self->connectionShares.check(group, IsLoopbackClient(host)) == FairShares::Verdict::Taken
                   ? MHD_YES
                   : MHD_NO;
    };
    const auto notify = [](void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<Private*>(cls);
        std::lock_guard lock(self->mutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            Watched w;
            if (const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
                w.socket = info->connect_fd;
            w.requestStart = nowMs();
            w.group = ClientGroup(clientHost(c));
            self->connectionShares.add(w.group);
            self->connections[c] = w;
        } else if (const auto it = self->connections.find(c); it != self->connections.end()) {
            // Called before the socket is closed: the watchdog never shuts a reused number.
            self->connectionShares.release(it->second.group);
            self->connections.erase(it);
        }
    };
    using AccessFn = MHD_Result (*)(void*, MHD_Connection*, const char*, const char*, const char*,
                                    const char*, size_t*, void**);
    using CompletedFn = void (*)(void*, MHD_Connection*, void**, MHD_RequestTerminationCode);
    using AdmitFn = MHD_Result (*)(void*, const sockaddr*, socklen_t);
    using NotifyFn = void (*)(void*, MHD_Connection*, void**, MHD_ConnectionNotificationCode);

    const std::string cert = d->config.certificate.toStdString();
    const std::string key = d->config.key.toStdString();
    MHD_OptionItem tlsOptions[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key.c_str())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(TlsPriorities)},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_OptionItem noOptions[] = {{MHD_OPTION_END, 0, nullptr}};

    d->daemon = MHD_start_daemon(
        flags, 0, static_cast<AdmitFn>(admit), d.get(), static_cast<AccessFn>(access), d.get(),
        MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_CONNECTION_LIMIT, unsigned(MaxConnections),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(ConnectionMemory), MHD_OPTION_CONNECTION_TIMEOUT,
        unsigned(IdleTimeoutSeconds), MHD_OPTION_NOTIFY_COMPLETED, static_cast<CompletedFn>(completed),
        d.get(), MHD_OPTION_NOTIFY_CONNECTION, static_cast<NotifyFn>(notify), d.get(), MHD_OPTION_ARRAY,
        d->config.tls() ? tlsOptions : noOptions, MHD_OPTION_END);
    if (!d->daemon) {
        closeSocket(listener);
        return fail(d->config.tls()
                        ? QStringLiteral("the server did not start (is the key the certificate's?)")
                        : QStringLiteral("the server did not start"));
    }
    d->port = d->config.listen.port;
    {
        std::lock_guard lock(d->mutex);
        d->stopping = false;
    }
    d->watchdog = std::thread([this] { d->runWatchdog(); });
    return true;
}

void HttpServer::stop()
{
    if (!d->daemon)
        return;
    {
        // No verdict comes in from here on.
        std::lock_guard lock(d->link->mutex);
        d->link->server = nullptr;
    }
    std::vector<std::pair<std::shared_ptr<PendingRelay>, std::function<bool()>>> waiting;
    {
        // No stream suspends itself from here on, and those waiting are resumed to end: the
        // library must not stop with a connection suspended.
        std::lock_guard lock(d->mutex);
        d->stopping = true;
        d->resumeAll();
        for (const auto& pending : d->pendingRelays)
            waiting.emplace_back(pending, pending->abandon);
    }
    // A command still waiting for its verdict is never decided now (outside the lock, as in
    // the watchdog), and its connection is resumed to end as well.
    for (const auto& [pending, abandon] : waiting) {
        if (abandon)
            (void)abandon();
    }
    {
        std::lock_guard lock(d->mutex);
        for (const auto& [pending, abandon] : waiting) {
            if (!pending->verdict)
                pending->verdict = RemoteVerdict{false, QStringLiteral("the logger is shutting down")};
            if (pending->suspended && pending->connection) {
                pending->suspended = false;
                MHD_resume_connection(pending->connection);
            }
        }
        d->pendingRelays.clear();
    }
    d->stopped.notify_all();
    if (d->watchdog.joinable())
        d->watchdog.join();
    MHD_stop_daemon(d->daemon); // closes every connection without waiting for its client
    d->daemon = nullptr;
}

quint16 HttpServer::port() const
{
    return quint16(d->port);
}

int HttpServer::streams() const
{
    return d->streams.load();
}

} // namespace kvtx
