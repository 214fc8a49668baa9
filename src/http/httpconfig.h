#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace kvtx {

struct Settings;

// The environment variable that holds the token for switching relays from the page (never an
// option: other users can read a command line in the process list).
inline constexpr char HttpTokenVariable[] = "KVTX_HTTP_TOKEN";

struct ListenAddress
{
    QString host; // a numeric address; "127.0.0.1" when only a port was given
    quint16 port = 0;
};

// "port", "address:port" or "[v6 address]:port". A bare port listens on loopback only; the
// address must be numeric (no name lookup at start). Nothing, and a reason in *error, for
// anything else (port 0 included).
[[nodiscard]] std::optional<ListenAddress> ParseListenAddress(const QString& text, QString* error = nullptr);

// The shortest token that switches relays, and the placeholder of the example configuration,
// which never does.
inline constexpr int MinTokenLength = 32;
inline constexpr char ExampleToken[] = "change-me";

struct HttpConfig
{
    ListenAddress listen;
    bool control = false;   // relays switchable by POST with the token
    QByteArray token;       // only with control; never logged
    QStringList hostNames;  // /httphost: names besides IP literals and localhost
    QByteArray certificate; // PEM: HTTPS when set (with the key)
    QByteArray key;         // PEM; never logged
    [[nodiscard]] bool tls() const { return !certificate.isEmpty(); }
};

// The server's configuration from the settings (/http, /httpcontrol, /httphost, /httpcert,
// /httpkey) and the token. Nothing when /http is absent or unusable, or when HTTPS was asked for
// and the certificate or key cannot be read or the key file is open to others. /httpcontrol
// serves with the relays read-only when the token is missing, shorter than MinTokenLength or
// the example's placeholder, and when the address is not loopback and the server has no HTTPS.
// The reasons are appended to warnings.
[[nodiscard]] std::optional<HttpConfig>
HttpConfigFromSettings(const Settings& settings, const QByteArray& token, QStringList& warnings);

// The warning for a private key file that its group or others may read, write or run (any of
// the mode bits 077), as OpenSSH refuses such keys; empty when it is private to its owner (or
// cannot be looked at, which reading it then says). Always empty on Windows.
[[nodiscard]] QString KeyFileOpenToOthers(const QString& path);

// Whether two secrets are equal, in a time that depends only on the length of `given`.
[[nodiscard]] bool ConstantTimeEquals(const QByteArray& given, const QByteArray& expected);

} // namespace kvtx
