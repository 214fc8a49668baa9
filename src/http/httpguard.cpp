/*
 * Checks incoming HTTP request heads and limits relay-command abuse. CheckRequestHead() applies
 * the rules in a fixed order and returns the first refusal, using HostAllowed(), MeterPathOf(),
 * RelayOfPath() and CrossSite(). PageSecurityPolicy() builds a Content-Security-Policy from hashes
 * of a page's inline scripts and styles. FailureLimiter tracks failed relay commands globally and
 * per client group (ClientGroup(): an IPv4 address or an IPv6 /64) under its mutex, and produces
 * the log lines. FairShares counts held slots per client group against a total, a reserve kept for
 * loopback clients, and a per-client cap.
 */
#include "http/httpguard.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

namespace kvtx {

namespace {

[[nodiscard]] bool IsGetMethod(const QByteArray& method)
{
    // HEAD is treated like GET throughout the checks.
    return method == "GET" || method == "HEAD";
}

// The host part of a Host header: without the port, IPv6 without its brackets.
[[nodiscard]] QByteArray HostName(const QByteArray& host)
{
    // "[::1]:8080" gives "::1". A bracket without its close, or text after "]" other than a port,
    // gives empty, which HostAllowed() refuses.
    if (host.startsWith('[')) {
        const qsizetype close = host.indexOf(']');
        if (close < 0)
            return {};
        const QByteArray rest = host.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(':'))
            return {};
        return host.mid(1, close - 1);
    }
    // "example.org:80" gives "example.org"; a second colon means a bare IPv6 address.
    const qsizetype colon = host.indexOf(':');
    if (colon >= 0 && host.indexOf(':', colon + 1) >= 0)
        return {}; // an IPv6 literal without brackets is no valid Host
    return colon >= 0 ? host.left(colon) : host;
}

[[nodiscard]] bool IsIpLiteral(const QByteArray& name)
{
    if (name.isEmpty())
        return false;
    // QHostAddress also reads forms such as "1" or "0x7f.1"; a Host of a browser that was given
    // an address has it in the usual dotted form (or as IPv6), and nothing else is let through.
    static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    const QString text = QString::fromLatin1(name);
    const QHostAddress address(text);
    if (address.isNull())
        return false;
    return address.protocol() == QAbstractSocket::IPv6Protocol || dotted.match(text).hasMatch();
}

} // namespace

std::optional<int> RelayOfPath(const QByteArray& path)
{
    // Only 1 to 3 digits with nothing after them: "/api/relays/007" gives 7, while
    // "/api/relays/2/" and "/api/relays/" give nothing.
    static const QByteArray prefix = "/api/relays/";
    if (!path.startsWith(prefix))
        return std::nullopt;
    const QByteArray number = path.mid(prefix.size());
    if (number.isEmpty() || number.size() > 3)
        return std::nullopt;
    for (const char c : number) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return number.toInt();
}

std::optional<MeterPath> MeterPathOf(const QByteArray& path)
{
    static const QByteArray prefix = "/api/meters/";
    if (!path.startsWith(prefix))
        return std::nullopt;
    // "/api/meters/abc/relays/2" gives meter "abc" with local path "/api/relays/2";
    // "/api/meters/abc" gives the meter with an empty local path. The meter id is not checked
    // here.
    const qsizetype slash = path.indexOf('/', prefix.size());
    MeterPath out;
    out.meter = path.mid(prefix.size(), slash < 0 ? -1 : slash - prefix.size());
    if (slash >= 0)
        out.local = "/api" + path.mid(slash);
    return out;
}

bool IsMeterIdShape(const QByteArray& id)
{
    // Letters, digits, "_" and "-" only, so an id can be placed in a path or a log line unchanged.
    if (id.isEmpty() || id.size() > MaxMeterIdLength)
        return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool HostAllowed(const QByteArray& host, const QStringList& names)
{
    // A request with no Host header is allowed.
    if (host.isEmpty())
        return true;
    const QByteArray name = HostName(host.trimmed());
    if (name.isEmpty())
        return false;
    // A numeric address passes without being listed, so a server reached by its IP needs no
    // /httphost.
    if (IsIpLiteral(name))
        return true;
    const QString text = QString::fromLatin1(name);
    if (text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Compared without case; empty configured names are skipped so that they never match.
    for (const QString& allowed : names) {
        if (!allowed.isEmpty() && text.compare(allowed, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool CrossSite(const RequestHead& head)
{
    // "same-origin" and "none" fall through to the Origin check; only the two values naming
    // another site refuse outright.
    const QByteArray site = head.fetchSite.trimmed().toLower();
    if (site == "cross-site" || site == "same-site")
        return true;
    // A request without an Origin header is not treated as cross-site.
    if (head.origin.isNull())
        return false;
    // "null" (a sandboxed frame, a file) is no origin of ours either.
    const QByteArray own = (head.tls ? QByteArray("https://") : QByteArray("http://")) + head.host.trimmed();
    return head.origin.trimmed().compare(own, Qt::CaseInsensitive) != 0;
}

Refusal CheckRequestHead(const RequestHead& head, const QStringList& hostNames)
{
    // The checks run in this order and the first failure is returned, so, for example, a bad Host
    // is reported before a bad method.
    if (head.headerCount > MaxHeaderCount)
        return {431, "too many header lines"};
    if (!HostAllowed(head.host, hostNames))
        return {421, "this server does not answer to that host name (start it with /httphost NAME)"};
    // Any Transfer-Encoding header is refused, chunked included: a POST gets 411 because it must
    // send a Content-Length instead.
    if (!head.transferEncoding.isNull())
        return {head.method == "POST" ? 411 : 400, "no transfer encoding is accepted; send a Content-Length"};
    const bool post = head.method == "POST";
    if (!post && !IsGetMethod(head.method))
        return {405, "only GET, HEAD and POST"};
    if (post) {
        const std::optional<MeterPath> below = MeterPathOf(head.path);
        // A POST is allowed either directly on a relay path or on a relay path below a meter
        // prefix.
        if (!RelayOfPath(below ? below->local : head.path))
            return {405, "only the relay commands take a POST"};
        if (head.contentLength.isNull())
            return {411, "a relay command needs a Content-Length"};
        bool ok = false;
        // The header is trimmed before parsing; a negative or non-numeric value is refused the
        // same way.
        const qint64 length = head.contentLength.trimmed().toLongLong(&ok);
        if (!ok || length < 0)
            return {400, "the Content-Length is no number"};
        if (length > MaxPostBody)
            return {413, "a relay command is ON or OFF"};
        if (CrossSite(head))
            return {403, "a relay command from another site is refused"};
    } else if (!head.contentLength.isNull() && head.contentLength.trimmed() != "0") {
        // A GET or HEAD may carry "Content-Length: 0" but no other length.
        return {400, "a GET has no body"};
    }
    // A Range header with a comma asks for several ranges, which is refused; a single range passes
    // on.
    if (!head.range.isNull() && head.range.contains(','))
        return {416, "only a single range is served"};
    // The default Refusal means the head is accepted.
    return {};
}

QByteArray PageSecurityPolicy(const QByteArray& page)
{
    // Collects one sha256 source per element. The hash is taken over the exact bytes between the
    // ">" of the opening tag and the closing tag, so the served page must match them byte for
    // byte.
    const auto hashes = [&page](const QByteArray& open, const QByteArray& close) {
        QByteArray out;
        qsizetype from = 0;
        while (true) {
            const qsizetype start = page.indexOf(open, from);
            if (start < 0)
                break;
            // An opening tag without ">" or without its closing tag ends the scan; later elements
            // are then not hashed.
            const qsizetype body = page.indexOf('>', start);
            const qsizetype end = body < 0 ? -1 : page.indexOf(close, body);
            if (end < 0)
                break;
            const QByteArray content = page.mid(body + 1, end - body - 1);
            out +=
                " 'sha256-" + QCryptographicHash::hash(content, QCryptographicHash::Sha256).toBase64() + "'";
            from = end + close.size();
        }
        // With no inline element of that kind, the directive is 'none' rather than empty.
        return out.isEmpty() ? QByteArray(" 'none'") : out;
    };
    return "default-src 'none'; script-src" + hashes("<script", "</script>") + "; style-src" +
           hashes("<style", "</style>") +
           "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors "
           "'none'";
}

QString ClientGroup(const QHostAddress& address)
{
    // A null address forms the one group "?".
    if (address.isNull())
        return QStringLiteral("?");
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    // Any address that QHostAddress can give as IPv4 is grouped by itself, as dotted text.
    if (v4)
        return QHostAddress(ipv4).toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // The low 8 bytes are cleared, so "2001:db8::1" and "2001:db8::2" both become "2001:db8::/64"
    // and share one limit.
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

QString ClientGroup(const QString& address)
{
    return ClientGroup(QHostAddress(address));
}

bool IsLoopbackClient(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    if (v4)
        return (ipv4 >> 24) == 127;
    return address.isLoopback();
}

void FailureLimiter::forget(qint64 nowMs)
{
    // Global failures are appended in time order, so dropping from the front until the oldest is
    // within the minute leaves exactly the last minute.
    while (!m_failures.empty() && nowMs - m_failures.front() >= WindowMs)
        m_failures.pop_front();
    // The table is swept at most once a second: a client whose last failure has left the minute
    // is forgotten.
    if (m_lastForget >= 0 && nowMs - m_lastForget < 1000 && int(m_clients.size()) < MaxClients)
        return;
    // The sweep runs at least once a second, and on every call while the table is full, so that
    // old clients make room for new ones.
    m_lastForget = nowMs;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        // A client's times are in order, so its last entry tells whether any failure is still
        // within the minute.
        if (it->second.empty() || nowMs - it->second.back() >= WindowMs)
            it = m_clients.erase(it);
        else
            ++it;
    }
}

void FailureLimiter::note(const QString& address)
{
    if (m_addresses.size() < 8)
        m_addresses.insert(address);
}

bool FailureLimiter::blocked(qint64 nowMs, const QString& address)
{
    std::lock_guard lock(m_mutex);
    forget(nowMs);
    // The global failure list never exceeds GlobalCeiling, so reaching it means that many failures
    // from all clients within the minute.
    bool refused = int(m_failures.size()) >= GlobalCeiling;
    if (!refused) {
        // A group with no entry, including one that could not be added while the table was full,
        // is limited only by the global ceiling.
        const auto it = m_clients.find(ClientGroup(address));
        if (it != m_clients.end()) {
            std::vector<qint64>& times = it->second;
            // The failures of this client within the minute.
            const auto within =
                std::count_if(times.begin(), times.end(), [nowMs](qint64 t) { return nowMs - t < WindowMs; });
            refused = within >= MaxFailures;
        }
    }
    if (!refused)
        return false;
    // A refusal here is counted for the next summary() line and not logged on its own.
    ++m_countedBlocked;
    note(address);
    return true;
}

QStringList FailureLimiter::failed(qint64 nowMs, const QString& address)
{
    std::lock_guard lock(m_mutex);
    forget(nowMs);
    QStringList lines;
    // The list is trimmed to GlobalCeiling entries, so it stays bounded while still showing that
    // the ceiling was reached.
    m_failures.push_back(nowMs);
    while (int(m_failures.size()) > GlobalCeiling)
        m_failures.pop_front();
    const QString group = ClientGroup(address);
    auto it = m_clients.find(group);
    // A new group is only added while the table has room; otherwise this failure counts only
    // globally.
    if (it == m_clients.end() && int(m_clients.size()) < MaxClients)
        it = m_clients.emplace(group, std::vector<qint64>{}).first;
    if (it != m_clients.end()) {
        std::vector<qint64>& times = it->second;
        times.push_back(nowMs);
        // Only the newest MaxFailures times are kept, which is all that blocked() needs to reach
        // its limit.
        if (int(times.size()) > MaxFailures)
            times.erase(times.begin());
    }
    // The ceiling line is written at most once a minute, however many failures follow.
    if (int(m_failures.size()) >= GlobalCeiling &&
        (!m_ceilingLineWritten || nowMs - m_lastCeilingLine >= WindowMs)) {
        m_ceilingLineWritten = true;
        m_lastCeilingLine = nowMs;
        lines << QStringLiteral("HTTP relay commands: %1 failed attempts within a minute from all clients; "
                                "every relay command is refused until they are a minute old")
                     .arg(GlobalCeiling);
    }
    if (!m_lineWritten || nowMs - m_lastLine >= WindowMs) {
        // The first failure after a quiet minute is logged at once with its address. Later
        // failures are counted and left to summary(), which must be called for them to appear.
        if (m_countedWrong + m_countedBlocked == 0) {
            m_lineWritten = true;
            m_lastLine = nowMs;
            m_addresses.clear();
            lines.prepend(
                QStringLiteral("HTTP relay command refused from %1: wrong or missing token").arg(address));
            return lines;
        }
    }
    // A counted failure, reported later by summary(); note() keeps at most 8 distinct addresses
    // for that line.
    ++m_countedWrong;
    note(address);
    return lines;
}

int FailureLimiter::clients()
{
    std::lock_guard lock(m_mutex);
    return int(m_clients.size());
}

std::optional<QString> FailureLimiter::summary(qint64 nowMs)
{
    std::lock_guard lock(m_mutex);
    // Nothing is reported until a minute after the last line, and only when something was counted;
    // the line then resets the counters and the address set.
    if (!m_lineWritten || nowMs - m_lastLine < WindowMs || m_countedWrong + m_countedBlocked == 0)
        return std::nullopt;
    QStringList from(m_addresses.begin(), m_addresses.end());
    QString line =
        QStringLiteral("HTTP relay commands refused in the last minute: %1 with a wrong or missing "
                       "token, %2 after too many failures (from %3)")
            .arg(m_countedWrong)
            .arg(m_countedBlocked)
            .arg(from.join(QStringLiteral(", ")));
    // Taking the summary as the new last line keeps failed() counting, instead of logging at once,
    // until a quiet minute has passed.
    m_lastLine = nowMs;
    m_countedWrong = 0;
    m_countedBlocked = 0;
    m_addresses.clear();
    return line;
}

FairShares::Verdict FairShares::check(const QString& group, bool loopback) const
{
    // The order sets the verdict: a full table, then the reserve, then the per-client cap. With a
    // total of 10 and a reserve of 2, a non-loopback client is refused at 8 held, while a loopback
    // client may go on to 10.
    if (m_held >= m_total)
        return Verdict::Full;
    if (!loopback && m_held >= m_total - m_reserve)
        return Verdict::Reserved;
    if (heldBy(group) >= m_perClient)
        return Verdict::ClientShare;
    return Verdict::Taken;
}

FairShares::Verdict FairShares::take(const QString& group, bool loopback)
{
    const Verdict verdict = check(group, loopback);
    // Only a Taken verdict holds a slot; every such take must be matched by one release() with the
    // same group.
    if (verdict == Verdict::Taken)
        add(group);
    return verdict;
}

void FairShares::add(const QString& group)
{
    ++m_perGroup[group];
    ++m_held;
}

void FairShares::release(const QString& group)
{
    // Releasing a group that holds nothing changes nothing, so the held count cannot drop for it.
    const auto it = m_perGroup.find(group);
    if (it == m_perGroup.end())
        return;
    // A group is erased at zero, so the map holds only groups with slots and heldBy() gives 0 for
    // the rest.
    if (--it->second <= 0)
        m_perGroup.erase(it);
    --m_held;
}

int FairShares::heldBy(const QString& group) const
{
    const auto it = m_perGroup.find(group);
    return it == m_perGroup.end() ? 0 : it->second;
}

} // namespace kvtx
