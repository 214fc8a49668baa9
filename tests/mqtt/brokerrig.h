#pragma once

// A Mosquitto broker of the test's own: started on a free loopback port with a configuration
// file in a temporary folder (never the system's service), optionally with a password file made
// by mosquitto_passwd and TLS with a CA and a server certificate for "localhost" made by openssl;
// and mosquitto_sub / mosquitto_pub as an independent subscriber and publisher.

#include "../integration/headlessrig.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <pwd.h>

namespace kvtx::mqtttest {

using headless::LineProcess;

inline QString tool(const QString& name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                                 QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/bin")});
}

inline bool toolsAvailable()
{
    return !tool(QStringLiteral("mosquitto")).isEmpty() && !tool(QStringLiteral("mosquitto_sub")).isEmpty() &&
           !tool(QStringLiteral("mosquitto_pub")).isEmpty() && !tool(QStringLiteral("mosquitto_passwd")).isEmpty() &&
           !tool(QStringLiteral("openssl")).isEmpty() && !tool(QStringLiteral("stdbuf")).isEmpty();
}

// Runs a program to its end; true when it exited with 0.
inline bool run(const QString& program, const QStringList& args, QByteArray* output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000))
        return false;
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline bool canConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline bool v6LoopbackFree(quint16 port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Files of a private certificate authority and a server certificate for "localhost".
struct TlsFiles
{
    QString ca, serverCert, serverKey;

    bool make(const QString& dir)
    {
        const QString openssl = tool(QStringLiteral("openssl"));
        ca = dir + QStringLiteral("/ca.pem");
        const QString caKey = dir + QStringLiteral("/ca.key");
        serverKey = dir + QStringLiteral("/server.key");
        serverCert = dir + QStringLiteral("/server.pem");
        const QString csr = dir + QStringLiteral("/server.csr");
        const QString ext = dir + QStringLiteral("/server.ext");
        QFile e(ext);
        if (!e.open(QIODevice::WriteOnly))
            return false;
        e.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
        e.close();
        QByteArray out;
        const bool ok =
            run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days", "2",
                          "-subj", "/CN=kvtx test CA"},
                &out) &&
            run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", serverKey, "-out", csr, "-subj",
                          "/CN=localhost"},
                &out) &&
            run(openssl, {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out",
                          serverCert, "-days", "2", "-extfile", ext},
                &out);
        if (!ok)
            qWarning("openssl: %s", out.constData());
        return ok;
    }
};

class Broker
{
public:
    struct Options
    {
        QString user;     // with a password: no anonymous clients
        QString password;
        const TlsFiles* tls = nullptr;
        bool persistence = false; // keeps sessions of persistent subscribers over a restart
    };

    Broker() = default;
    explicit Broker(const Options& options) : m_options(options) {}
    ~Broker() { stop(); }

    [[nodiscard]] QString dir() const { return m_dir.path(); }
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] bool running() { return m_proc && m_proc->running(); }

    // Writes the configuration (the first time) and starts the broker; true once it accepts.
    bool start()
    {
        if (m_port == 0) {
            m_port = headless::closedPort();
            if (!writeConfig())
                return false;
        }
        m_proc = std::make_unique<LineProcess>();
        if (!m_proc->start(tool(QStringLiteral("mosquitto")), {QStringLiteral("-c"), m_dir.filePath("mosquitto.conf")}))
            return false;
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (!m_proc->running())
                return false;
            if (canConnect(m_port))
                return true;
            m_proc->pump(50);
        }
        return false;
    }
    // SIGTERM: the broker ends in order (and saves its sessions when persistent).
    bool stop()
    {
        if (!m_proc || !m_proc->running())
            return true;
        m_proc->signal(SIGTERM);
        const bool ended = m_proc->waitEnd(10000);
        return ended;
    }
    [[nodiscard]] QByteArray transcript() const { return m_proc ? m_proc->transcript() : QByteArray(); }

private:
    bool writeConfig()
    {
        QString conf;
        // Started as root, the broker would switch to the user "mosquitto", who cannot read the
        // test's private folder; naming the present user keeps it as it is.
        if (const passwd* pw = ::getpwuid(::getuid()))
            conf += QStringLiteral("user %1\n").arg(QString::fromLocal8Bit(pw->pw_name));
        conf += QStringLiteral("listener %1 127.0.0.1\n").arg(m_port);
        conf += QStringLiteral("max_queued_messages 20000\nlog_dest stdout\nlog_type error\nlog_type warning\n"
                               "log_type notice\nlog_type information\nconnection_messages true\n");
        if (m_options.persistence)
            conf += QStringLiteral("persistence true\npersistence_location %1/\n").arg(m_dir.path());
        if (!m_options.user.isEmpty()) {
            const QString pwFile = m_dir.filePath("passwords");
            if (!run(tool(QStringLiteral("mosquitto_passwd")),
                     {QStringLiteral("-c"), QStringLiteral("-b"), pwFile, m_options.user, m_options.password}))
                return false;
            conf += QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(pwFile);
        } else {
            conf += QStringLiteral("allow_anonymous true\n");
        }
        if (m_options.tls) {
            const QString tlsConf = QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                                        .arg(m_options.tls->ca, m_options.tls->serverCert, m_options.tls->serverKey);
            conf += tlsConf;
            // "localhost" may name ::1 first: the broker then listens there too, where it can.
            if (v6LoopbackFree(m_port))
                conf += QStringLiteral("listener %1 ::1\n").arg(m_port) + tlsConf;
        }
        QFile f(m_dir.filePath("mosquitto.conf"));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(conf.toUtf8());
        return true;
    }

    Options m_options;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    std::unique_ptr<LineProcess> m_proc;
};

// mosquitto_sub printing "topic payload" per message (-v), QoS 1, on the given topics. With an
// id it keeps a persistent session, so a broker restart loses none of its messages.
class Subscriber
{
public:
    struct Options
    {
        QString user, password;
        QString caFile; // TLS, host name "localhost"
        QString clientId;
    };

    bool start(quint16 port, const QStringList& topics) { return start(port, topics, Options()); }
    bool start(quint16 port, const QStringList& topics, const Options& o)
    {
        QStringList args{QStringLiteral("-h"), o.caFile.isEmpty() ? QStringLiteral("127.0.0.1") : QStringLiteral("localhost"),
                         QStringLiteral("-p"), QString::number(port), QStringLiteral("-v"), QStringLiteral("-q"),
                         QStringLiteral("1"), QStringLiteral("-d")};
        if (!o.clientId.isEmpty())
            args << QStringLiteral("-i") << o.clientId << QStringLiteral("-c");
        if (!o.user.isEmpty())
            args << QStringLiteral("-u") << o.user << QStringLiteral("-P") << o.password;
        if (!o.caFile.isEmpty())
            args << QStringLiteral("--cafile") << o.caFile;
        for (const QString& t : topics)
            args << QStringLiteral("-t") << t;
        // Its standard output is a pipe here: stdbuf makes it hand over every line at once.
        if (!m_proc.start(tool(QStringLiteral("stdbuf")), QStringList{QStringLiteral("-oL"), tool(QStringLiteral("mosquitto_sub"))} + args))
            return false;
        // -d shows the broker's answer to the subscription.
        return m_proc.waitOut([](const QString& l) { return l.contains(QLatin1String("received SUBACK")); }, 10000);
    }

    // Messages as (topic, payload), in the order they arrived (debug lines left out).
    [[nodiscard]] QList<QPair<QString, QString>> messages() const
    {
        QList<QPair<QString, QString>> out;
        for (const QString& l : m_proc.out()) {
            if (l.startsWith(QLatin1String("Client ")) || l.startsWith(QLatin1String("Subscribed")))
                continue;
            const qsizetype blank = l.indexOf(QLatin1Char(' '));
            // mosquitto_sub shows an empty payload as "(null)".
            QString payload = blank < 0 ? QString() : l.mid(blank + 1);
            if (payload == QLatin1String("(null)"))
                payload.clear();
            out.append(qMakePair(blank < 0 ? l : l.left(blank), payload));
        }
        return out;
    }
    [[nodiscard]] QStringList payloads(const QString& topic) const
    {
        QStringList out;
        for (const auto& m : messages()) {
            if (m.first == topic)
                out << m.second;
        }
        return out;
    }
    // Waits until a message on the topic satisfies the test.
    bool waitFor(const QString& topic, const std::function<bool(const QString&)>& test, int timeoutMs)
    {
        return m_proc.waitOut(
            [&](const QString& l) {
                if (l == topic || l == topic + QLatin1String(" (null)"))
                    return test(QString()); // an empty payload
                return l.startsWith(topic + QLatin1Char(' ')) && test(l.mid(topic.size() + 1));
            },
            timeoutMs);
    }
    bool waitFor(const QString& topic, const QString& payload, int timeoutMs)
    {
        return waitFor(topic, [&](const QString& p) { return p == payload; }, timeoutMs);
    }
    void pump(int ms) { m_proc.pump(ms); }
    LineProcess& proc() { return m_proc; }

private:
    LineProcess m_proc;
};

inline bool publish(quint16 port, const QString& topic, const QString& payload, bool retained = false)
{
    QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                     QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"), topic, QStringLiteral("-m"), payload};
    if (retained)
        args << QStringLiteral("-r");
    return run(tool(QStringLiteral("mosquitto_pub")), args);
}

} // namespace kvtx::mqtttest
