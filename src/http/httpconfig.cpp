/*
 * Turns the command-line HTTP options and the relay token into a server configuration, or refuses
 * to serve. HttpConfigFromSettings() parses the listen address with ParseListenAddress(), collects
 * extra host names, and then, when HTTPS is asked for, checks the key file's permissions with
 * KeyFileOpenToOthers() before reading the certificate and key. Relay control is granted only
 * after token and transport checks. Problems are appended to the caller's warnings rather than
 * returned. ConstantTimeEquals() compares a presented token with the configured one.
 */
#include "http/httpconfig.h"

#include "shell/settings.h"

#include <QFile>
#include <QHostAddress>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kvtx {

std::optional<ListenAddress> ParseListenAddress(const QString& text, QString* error)
{
    // Sets the reason only when the caller asked for one, so callers may pass a null error.
    const auto fail = [error](const QString& why) -> std::optional<ListenAddress> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QString host;
    QString portText = text.trimmed();
    // For example, "[::1]:8080" gives host "::1" and port text "8080". A bracket with no "]:"
    // after it is refused.
    if (portText.startsWith(QLatin1Char('['))) {
        const qsizetype close = portText.indexOf(QLatin1String("]:"));
        if (close < 0)
            return fail(QStringLiteral("an IPv6 address needs the form [address]:port"));
        host = portText.mid(1, close - 1);
        portText = portText.mid(close + 2);
    } else if (const qsizetype colon = portText.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        host = portText.left(colon);
        portText = portText.mid(colon + 1);
        if (host.contains(QLatin1Char(':')))
            return fail(QStringLiteral("an IPv6 address needs the form [address]:port"));
    }
    // The port is checked before the host, so ":abc" reports the bad port rather than the empty
    // address.
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        return fail(QStringLiteral("the port must be a number 1..65535"));
    // ":8080" has an empty host but contains a colon, and is refused; a bare "8080" contains none.
    if (host.isEmpty() && text.contains(QLatin1Char(':')))
        return fail(QStringLiteral("the address before the port is empty"));
    if (host.isEmpty())
        host = QStringLiteral("127.0.0.1");
    // A host name such as "localhost" does not parse as an address and is refused here.
    const QHostAddress address(host);
    if (address.isNull())
        return fail(QStringLiteral("\"%1\" is no numeric IP address").arg(host));
    return ListenAddress{host, quint16(port)};
}

QString KeyFileOpenToOthers(const QString& path)
{
#ifdef _WIN32
    // Windows has no such mode bits (its access lists are another matter): no check there.
    Q_UNUSED(path);
    return {};
#else
    struct stat st
    {
    };
    // A stat failure also returns empty, so a missing file is reported later by the PEM read. Only
    // the group and other bits decide the check.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || (st.st_mode & 077) == 0)
        return {}; // a file that cannot be read is said when it is read
    // Printed in octal, four digits wide and padded with zeros: mode 0644 becomes "0644".
    const QString mode = QStringLiteral("%1").arg(uint(st.st_mode & 0777), 4, 8, QLatin1Char('0'));
    return QStringLiteral(
               "Option /httpkey: the private key file %1 may be read by others (mode %2); a key must "
               "be readable by its owner only: chmod 600 %1; not serving.")
        .arg(path, mode);
#endif
}

std::optional<HttpConfig> HttpConfigFromSettings(const Settings& settings, const QByteArray& token,
                                                 QStringList& warnings)
{
    // An empty /http means the server is off, which is not a warning.
    if (settings.HttpListen.isEmpty())
        return std::nullopt;
    QString why;
    const std::optional<ListenAddress> listen = ParseListenAddress(settings.HttpListen, &why);
    if (!listen) {
        warnings << QStringLiteral("Option /http: \"%1\" is no [address:]port (%2); not serving.")
                        .arg(settings.HttpListen, why);
        return std::nullopt;
    }
    HttpConfig config;
    config.listen = *listen;
    // Empty entries such as those from "a,,b" are skipped, and each name is trimmed.
    for (const QString& name : settings.HttpHosts.split(QLatin1Char(','), Qt::SkipEmptyParts))
        config.hostNames << name.trimmed();

    if (!settings.HttpCertFile.isEmpty() || !settings.HttpKeyFile.isEmpty()) {
        // Serving in the clear what was asked to go over HTTPS would send the token in the clear.
        if (settings.HttpCertFile.isEmpty() || settings.HttpKeyFile.isEmpty()) {
            warnings << QStringLiteral("Options /httpcert and /httpkey: HTTPS needs both the certificate and "
                                       "the key; not serving.");
            return std::nullopt;
        }
        const auto readPem = [&warnings](const QString& option, const QString& path, QByteArray& out) {
            QFile file(path);
            // Files of 1 MiB or more are not read, and out stays empty; the missing PEM header
            // then reports them with the same warning as an unreadable file.
            if (file.open(QIODevice::ReadOnly) && file.size() < (1 << 20))
                out = file.readAll();
            if (!out.contains("-----BEGIN ")) {
                warnings << QStringLiteral("Option %1: cannot read a PEM file from %2; not serving.").arg(option, path);
                return false;
            }
            return true;
        };
        if (!readPem(QStringLiteral("/httpcert"), settings.HttpCertFile, config.certificate))
            return std::nullopt;
        // The key file's permissions are checked before its content is read, so a key open to
        // others is never loaded.
        if (const QString open = KeyFileOpenToOthers(settings.HttpKeyFile); !open.isEmpty()) {
            warnings << open;
            return std::nullopt;
        }
        if (!readPem(QStringLiteral("/httpkey"), settings.HttpKeyFile, config.key))
            return std::nullopt;
    }

    // In every refusal below, the server still runs; only control stays false and the token stays
    // unset.
    if (settings.HttpControl) {
        const QString off = QStringLiteral("; the relays stay read-only.");
        if (token.isEmpty()) {
            warnings << QStringLiteral("Option /httpcontrol: %1 is not set").arg(QLatin1String(HttpTokenVariable)) + off;
        } else if (token.size() < MinTokenLength || token == ExampleToken) {
            warnings << QStringLiteral("Option /httpcontrol: %1 must be at least %2 characters long and not the "
                                       "example's placeholder (for example: openssl rand -hex 24)")
                                .arg(QLatin1String(HttpTokenVariable))
                                .arg(MinTokenLength) +
                            off;
        } else if (!QHostAddress(listen->host).isLoopback() && !config.tls()) {
            warnings << QStringLiteral("Option /httpcontrol: on %1, an address other than loopback, relay "
                                       "commands need HTTPS (/httpcert and /httpkey)")
                                .arg(listen->host) +
                            off;
        } else {
            config.control = true;
            config.token = token;
        }
    }
    return config;
}

bool ConstantTimeEquals(const QByteArray& given, const QByteArray& expected)
{
    // Every byte of `given` is compared (against the expected byte or a stand-in), so the time
    // says nothing about where the first difference is.
    quint8 diff = given.size() == expected.size() ? 0 : 1;
    // With an empty expected value, every byte is compared with 0 and the result is false
    // regardless of diff.
    const qsizetype n = expected.size();
    for (qsizetype i = 0; i < given.size(); ++i) {
        // The modulo keeps the index inside expected when given is longer. The length mismatch has
        // already set diff, so the result stays false.
        const quint8 e = n > 0 ? quint8(expected[i % n]) : 0;
        diff |= quint8(given[i]) ^ e;
    }
    return diff == 0 && n > 0;
}

} // namespace kvtx
