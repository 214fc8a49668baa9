#pragma once

#include <QChar>
#include <QDateTime>
#include <QString>

#include <atomic>

namespace kvtx {

// The process-wide settings. One instance, owned by main() (or by a test), handed to everybody
// by reference. Written on the GUI thread before any worker thread exists; afterwards only
// DeviceId changes (device-address command, GUI thread). DeviceId is an atomic byte because
// the RTU poll thread reads it afresh for every request; every other field is read-only once
// a worker thread runs, so threads read them without a lock.
struct Settings
{
    std::atomic<quint8> DeviceId{1};
    qint32 BaudRate = 9600;
    qint32 DataBits = 8;
    qint32 StopBits = 0; // 0 one, 1 one and a half, 2 two stop bits
    QChar Parity = QLatin1Char('N');
    QString SerialPort = QStringLiteral("COM1");
    QString IpAddress = QStringLiteral("192.168.7.1");
    QString TcpPort = QStringLiteral("502");
    QString WindowTitle = QStringLiteral("Vorlan KVTx Energy Logger");
    qint32 SavePeriod = 10; // seconds, -1 disables recording; kept within -1..3599
    bool RtuMode = false;

    // Flags read from the command line; the start-up code turns them into notifications.
    bool ConnectAtStart = false; // /c  -> PN_CONNECT
    bool MinimizeAtStart = false; // /m -> PN_MINIMIZE
    bool NoComm = false;          // /n -> PN_NO_COMM
    bool ShowHelp = false;        // /?
    bool Headless = false;        // /headless: run the core without a window

    // Publishing to an MQTT broker (long option names only); nothing of it runs while MqttBroker
    // is empty. The broker's password is no setting: it comes from the environment.
    QString MqttBroker;        // /mqtt host[:port]
    QString MqttTopic;         // /mqtttopic prefix (empty: the default prefix)
    QString MqttUser;          // /mqttuser name
    QString MqttCaFile;        // /mqttca file: TLS with this CA certificate
    bool MqttControl = false;  // /mqttcontrol: accept relay commands

    // Serving the live page, the JSON API and the metrics over HTTP (long option names only);
    // nothing of it runs while HttpListen is empty. The relay token is no setting either.
    QString HttpListen;        // /http [address:]port (a bare port: loopback only)
    bool HttpControl = false;  // /httpcontrol: relays switchable by POST with the token
    QString HttpHosts;         // /httphost name[,name...]: host names the server answers to
    QString HttpCertFile;      // /httpcert file (PEM): serve HTTPS with this certificate chain
    QString HttpKeyFile;       // /httpkey file (PEM): and this private key

    QDateTime StartTime = QDateTime::currentDateTime(); // local time the program started

    Settings() = default;
    Settings(const Settings& other) { *this = other; }
    // A copy for one meter of several on a line (each gets its own device address). GUI
    // thread, before any worker thread uses the copy.
    Settings& operator=(const Settings& other)
    {
        if (this == &other)
            return *this;
        DeviceId.store(other.deviceId(), std::memory_order_relaxed);
        BaudRate = other.BaudRate;
        DataBits = other.DataBits;
        StopBits = other.StopBits;
        Parity = other.Parity;
        SerialPort = other.SerialPort;
        IpAddress = other.IpAddress;
        TcpPort = other.TcpPort;
        WindowTitle = other.WindowTitle;
        SavePeriod = other.SavePeriod;
        RtuMode = other.RtuMode;
        ConnectAtStart = other.ConnectAtStart;
        MinimizeAtStart = other.MinimizeAtStart;
        NoComm = other.NoComm;
        ShowHelp = other.ShowHelp;
        Headless = other.Headless;
        MqttBroker = other.MqttBroker;
        MqttTopic = other.MqttTopic;
        MqttUser = other.MqttUser;
        MqttCaFile = other.MqttCaFile;
        MqttControl = other.MqttControl;
        HttpListen = other.HttpListen;
        HttpControl = other.HttpControl;
        HttpHosts = other.HttpHosts;
        HttpCertFile = other.HttpCertFile;
        HttpKeyFile = other.HttpKeyFile;
        StartTime = other.StartTime;
        return *this;
    }

    quint8 deviceId() const { return DeviceId.load(std::memory_order_relaxed); }
    void setDeviceId(quint8 id) { DeviceId.store(id, std::memory_order_relaxed); }
};

} // namespace kvtx
