#pragma once

#include "mqtt/mqttconnection.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kvtx {

struct Settings;
class AppCore;
class MqttPublisher;

// The environment variable that holds the broker password (never an option: other users can
// read a command line in the process list).
inline constexpr char MqttPasswordVariable[] = "KVTX_MQTT_PASSWORD";

// The publisher's configuration from the settings (/mqtt, /mqtttopic, /mqttuser, /mqttca,
// /mqttcontrol) and the password. Nothing when /mqtt is absent, or when the options make no
// usable configuration; the reasons are appended to warnings for the user. Without /mqtttopic
// the prefix is defaultPrefix, or the single meter's default when that is empty.
[[nodiscard]] std::optional<MqttConfig> MqttConfigFromSettings(const Settings& settings, const QByteArray& password,
                                                              QStringList& warnings,
                                                              const QString& defaultPrefix = {});

// A meter to publish: its core (which must outlive the session) and its topics.
struct MqttMeter
{
    AppCore* core = nullptr;
    MeterTopics topics;
};

// The process's one connection to the broker and a publisher for each of its meters, attached to
// their cores and started at once. The connection's own events (connected, lost, refused, states
// dropped) go to log; a relay command goes to the publisher of the meter it names, whose verdict
// goes to that meter's log. When it goes, every meter says "offline", then the logger (with a
// bounded goodbye). GUI thread.
class MqttSession final : public QObject
{
    Q_OBJECT
public:
    using LogSink = std::function<void(const QString&)>;
    MqttSession(MqttConfig config, const std::vector<MqttMeter>& meters, LogSink log);
    ~MqttSession() override; // stop(3000)
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    // Detaches the publishers, says "offline" for every meter and ends the connection. Once.
    void stop(int timeoutMs);

    [[nodiscard]] const MqttConfig& config() const { return m_config; }
    // State messages waiting for the broker or for its acknowledgement, of all meters. Any thread.
    [[nodiscard]] int queuedStates() const { return m_connection->queuedStates(); }

private:
    void handle(const MqttEvent& e); // GUI thread

    // Sharing: the configuration is copied into the connection and never changed; the connection
    // guards what its network thread shares; its events reach handle() as queued calls. Everything
    // else here is the GUI thread's alone.
    const MqttConfig m_config;
    LogSink m_log;
    std::unique_ptr<MqttConnection> m_connection;
    // Declared after the connection: they go first. Each with the core it listens to.
    std::vector<std::pair<AppCore*, std::unique_ptr<MqttPublisher>>> m_publishers;
    bool m_stopped = false;
};

// Starts publishing as the core's settings ask (nothing without /mqtt): the single meter under the
// prefix, the connection's events in its log. Warnings for the user are appended to warnings.
// Takes the password out of the environment, with /mqtt or without.
[[nodiscard]] std::unique_ptr<MqttSession> StartMqtt(AppCore& core, QStringList& warnings);

} // namespace kvtx
