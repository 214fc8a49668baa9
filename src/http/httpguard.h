#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <deque>
#include <mutex>
#include <optional>
#include <set>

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

// Failed relay commands (wrong or missing token). After MaxFailures within a minute every
// further attempt is refused with 429 until the oldest of them is a minute old, whatever the
// token; the log gets the first refusal at once and then at most one summary line a minute.
//
// Sharing rule: the server's worker threads and its watchdog call it; every member is guarded
// by m_mutex, held only inside these calls.
class FailureLimiter
{
public:
    static constexpr int MaxFailures = 5;
    static constexpr qint64 WindowMs = 60000;

    // True when an attempt at nowMs is to be answered 429 (counted for the summary).
    [[nodiscard]] bool blocked(qint64 nowMs, const QString& address);
    // Records a failed attempt; returns the log line to write now (the first refusal after a
    // quiet minute), or nothing when it is only counted for the next summary.
    [[nodiscard]] std::optional<QString> failed(qint64 nowMs, const QString& address);
    // The summary of what was counted since the last line, once that line is a minute old.
    [[nodiscard]] std::optional<QString> summary(qint64 nowMs);

private:
    void forget(qint64 nowMs);

    std::mutex m_mutex;
    std::deque<qint64> m_failures; // times of the failures of the last minute
    qint64 m_lastLine = 0;         // time of the last log line (0: none yet)
    bool m_lineWritten = false;
    int m_countedWrong = 0; // since the last line
    int m_countedBlocked = 0;
    std::set<QString> m_addresses; // since the last line
};

} // namespace kvtx
