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

struct HttpConfig
{
    ListenAddress listen;
    bool control = false; // relays switchable by POST with the token
    QByteArray token;     // only with control; never logged
};

// The server's configuration from the settings (/http, /httpcontrol) and the token. Nothing when
// /http is absent or unusable; /httpcontrol without a token serves with the relays read-only.
// The reasons are appended to warnings for the user.
[[nodiscard]] std::optional<HttpConfig>
HttpConfigFromSettings(const Settings& settings, const QByteArray& token, QStringList& warnings);

// Whether two secrets are equal, in a time that depends only on the length of `given`.
[[nodiscard]] bool ConstantTimeEquals(const QByteArray& given, const QByteArray& expected);

} // namespace kvtx
