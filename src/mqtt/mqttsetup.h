#pragma once

#include "mqtt/mqttconnection.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace kvtx {

struct Settings;
class AppCore;
class MqttPublisher;

// The environment variable that holds the broker password (never an option: other users can
// read a command line in the process list).
inline constexpr char MqttPasswordVariable[] = "KVTX_MQTT_PASSWORD";

// The publisher's configuration from the settings (/mqtt, /mqtttopic, /mqttuser, /mqttca,
// /mqttcontrol) and the password. Nothing when /mqtt is absent, or when the options make no
// usable configuration; the reasons are appended to warnings for the user.
[[nodiscard]] std::optional<MqttConfig> MqttConfigFromSettings(const Settings& settings, const QByteArray& password,
                                                              QStringList& warnings);

// A running publisher attached to the core; detaches and stops it (with a bounded goodbye) when
// it goes. GUI thread.
class MqttSession
{
public:
    MqttSession(AppCore& core, MqttConfig config);
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;
    [[nodiscard]] MqttPublisher& publisher() { return *m_publisher; }

private:
    AppCore& m_core;
    std::unique_ptr<MqttPublisher> m_publisher;
};

// Starts publishing as the core's settings ask (nothing without /mqtt). Warnings for the user are
// appended to warnings. Takes the password out of the environment, with /mqtt or without.
[[nodiscard]] std::unique_ptr<MqttSession> StartMqtt(AppCore& core, QStringList& warnings);

} // namespace kvtx
