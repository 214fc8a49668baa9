#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace kvtx {

// The rules the web server applies to a request once its head (request line and headers) is in
// and before any byte of a body is read. They are pure functions of what the head says, so that
// they can be tried without a server.

// Bounds of one request.
inline constexpr int MaxHeaderCount = 64;   // header lines; more answer 431
inline constexpr qint64 MaxPostBody = 1024; // a relay command is ON or OFF
inline constexpr int RelayCount = 2;

// What the head of a request says, as far as the rules below need it. Header values are taken
// as the client sent them; absent headers are null (isNull()), present but empty ones are empty.
struct RequestHead
{
    QByteArray method;
    QByteArray path; // without the query
    QByteArray host;
    QByteArray origin;
    QByteArray fetchSite;     // Sec-Fetch-Site
    QByteArray contentLength; // as sent
    QByteArray transferEncoding;
    QByteArray range;
    int headerCount = 0;
    bool tls = false; // the request came over HTTPS
};

// A refusal: the status and a short text for the body; status 0 lets the request go on.
struct Refusal
{
    int status = 0;
    QByteArray text;
    [[nodiscard]] explicit operator bool() const { return status != 0; }
};

// The relay number of a path /api/relays/<n> (any n, so that a wrong number can be told apart
// from a wrong path); nothing for any other path.
[[nodiscard]] std::optional<int> RelayOfPath(const QByteArray& path);

// The longest meter id a path may carry; a longer one is refused before it is looked up.
inline constexpr int MaxMeterIdLength = 64;

// A path below one meter of a line: "/api/meters/<id>/<rest>" gives the id as sent and the
// path the same request has when one meter is served ("/api/<rest>": "/api/state",
// "/api/relays/1", ...); "/api/meters/<id>" alone gives an empty path. Nothing for any other
// path, "/api/meters" itself included.
struct MeterPath
{
    QByteArray meter;
    QByteArray local;
};
[[nodiscard]] std::optional<MeterPath> MeterPathOf(const QByteArray& path);

// Whether a text can be a meter id: 1 to MaxMeterIdLength letters, digits, "_" and "-" (the
// rule the ids are made by), so nothing else is ever looked up, logged or echoed.
[[nodiscard]] bool IsMeterIdShape(const QByteArray& id);

// Whether a Host header names this server: an IP literal (with or without a port; IPv6 in
// brackets), "localhost", or one of the names given with /httphost (compared without regard to
// letter case). An empty or absent Host (HTTP/1.0) is allowed: only a browser that was led to
// another name sends one, and it always sends it. Anything else is a name that a foreign site
// may have pointed at this address (DNS rebinding).
[[nodiscard]] bool HostAllowed(const QByteArray& host, const QStringList& names);

// Whether a request says it comes from another site: Sec-Fetch-Site cross-site or same-site, or
// an Origin that is not this server's own (scheme and Host of the request). A request that says
// neither (curl, a script) is not cross-site.
[[nodiscard]] bool CrossSite(const RequestHead& head);

// The checks that need no state, in order: Host, method, body framing, path, Range. Relay
// commands (/api/relays/<n>, or the same below a meter of a line) get past here only with a Content-Length of at most MaxPostBody and not cross-site;
// the token and the relay's own rules come after.
[[nodiscard]] Refusal CheckRequestHead(const RequestHead& head, const QStringList& hostNames);

// The Content-Security-Policy of the live page: its own origin only, with the page's inline
// script and style allowed by their SHA-256 hashes (nothing else inline runs), no framing.
[[nodiscard]] QByteArray PageSecurityPolicy(const QByteArray& page);
// The policy of every other answer (JSON, text, files): nothing runs, nothing frames it.
inline constexpr char DataSecurityPolicy[] = "default-src 'none'; frame-ancestors 'none'";

// The client a connection, a live stream or a failed token counts for: an IPv4 address itself
// (also when it comes IPv4-mapped over IPv6, "::ffff:10.0.0.9" is "10.0.0.9"), an IPv6 address
// by its /64 ("2001:db8:1:2::/64"): one host is usually given a whole /64 and may use any address
// in it, so its addresses count as one client. An address that cannot be read is "?".
[[nodiscard]] QString ClientGroup(const QHostAddress& address);
[[nodiscard]] QString ClientGroup(const QString& address);
// Whether an address is on loopback (127.0.0.0/8, ::1, or IPv4 loopback mapped into IPv6).
[[nodiscard]] bool IsLoopbackClient(const QHostAddress& address);

// Failed relay commands (wrong or missing token), counted per client (ClientGroup). After
// MaxFailures within a minute from one client every further attempt of that client is refused
// with 429 until the oldest of them is a minute old, whatever the token; other clients go on.
// Over all clients, GlobalCeiling failures within a minute refuse every attempt from anyone
// until the oldest of them is a minute old: many addresses guessing together get no more tries
// than that. The log gets the first refusal at once, then at most one summary line a minute,
// and one line when the ceiling is reached (at most one a minute).
//
// The table of clients is bounded: a client is forgotten once its last failure is a minute
// old, and at most MaxClients are kept. Since the ceiling is lower than that, the table fills
// only when failures are recorded without asking blocked() first; a failure of a client that
// finds it full still counts towards the ceiling, only not for the client itself.
//
// Sharing rule: the server's worker threads and its watchdog call it; every member is guarded
// by m_mutex, held only inside these calls.
class FailureLimiter
{
public:
    static constexpr int MaxFailures = 5;
    static constexpr qint64 WindowMs = 60000;
    static constexpr int GlobalCeiling = 200;
    static constexpr int MaxClients = 512;

    // True when an attempt at nowMs from `address` is to be answered 429 (counted for the
    // summary).
    [[nodiscard]] bool blocked(qint64 nowMs, const QString& address);
    // Records a failed attempt; returns the log lines to write now (the first refusal after a
    // quiet minute, the ceiling reached), none when it is only counted for the next summary.
    [[nodiscard]] QStringList failed(qint64 nowMs, const QString& address);
    // The summary of what was counted since the last line, once that line is a minute old.
    [[nodiscard]] std::optional<QString> summary(qint64 nowMs);
    // Clients in the table now (for tests).
    [[nodiscard]] int clients();

private:
    void forget(qint64 nowMs);
    void note(const QString& address);

    std::mutex m_mutex;
    // Per client, the times of its last failures within the minute (at most MaxFailures).
    std::unordered_map<QString, std::vector<qint64>> m_clients;
    std::deque<qint64> m_failures; // every client's failures of the last minute, at most GlobalCeiling
    qint64 m_lastForget = -1;
    qint64 m_lastLine = 0;         // time of the last log line (0: none yet)
    bool m_lineWritten = false;
    qint64 m_lastCeilingLine = 0;
    bool m_ceilingLineWritten = false;
    int m_countedWrong = 0; // since the last line
    int m_countedBlocked = 0;
    std::set<QString> m_addresses; // since the last line, a few
};

// Shares of a bounded number of places (connections, live streams) among clients: a client
// (ClientGroup) holds at most `perClient` of `total`, and the last `loopbackReserve` places are
// taken only by loopback clients, so that the local operator and a local scrape always get in
// however many clients of the network there are.
//
// Sharing rule: no lock of its own; its owner guards it (the server: its mutex).
class FairShares
{
public:
    enum class Verdict
    {
        Taken,      // (or, from check(): would be)
        Full,       // all places are held
        Reserved,   // only the loopback reserve is left, and the client is not on loopback
        ClientShare // the client holds its share
    };

    FairShares(int total, int perClient, int loopbackReserve)
        : m_total(total), m_perClient(perClient), m_reserve(loopbackReserve)
    {
    }
    // Whether a place may be taken by the client, without taking it.
    [[nodiscard]] Verdict check(const QString& group, bool loopback) const;
    // Takes a place when check() allows it.
    [[nodiscard]] Verdict take(const QString& group, bool loopback);
    // Takes a place whatever the shares say (it was checked before, by the same thread).
    void add(const QString& group);
    // Gives a place back.
    void release(const QString& group);
    [[nodiscard]] int held() const { return m_held; }
    [[nodiscard]] int heldBy(const QString& group) const;
    [[nodiscard]] int clients() const { return int(m_perGroup.size()); }

private:
    int m_total;
    int m_perClient;
    int m_reserve;
    int m_held = 0;
    std::unordered_map<QString, int> m_perGroup; // only clients holding a place
};

} // namespace kvtx
