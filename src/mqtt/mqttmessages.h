#pragma once

#include "recording/samplerecord.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace kvtx {

// The texts the publisher sends: topics, the state object of a sample, Home Assistant's
// discovery configurations and the relay commands it accepts. Pure functions, no I/O.

inline constexpr quint16 MqttDefaultPort = 1883;
inline constexpr quint16 MqttDefaultTlsPort = 8883;

struct BrokerAddress
{
    QString host;
    quint16 port = 0;
};

// "host", "host:port", "[v6 address]" or "[v6 address]:port"; without a port 1883, or 8883 with
// TLS. Nothing (and a reason in *error) when the text is no such address.
[[nodiscard]] std::optional<BrokerAddress> ParseBrokerAddress(const QString& text, bool tls, QString* error = nullptr);

// One topic level made harmless: "+", "#", "/" and control characters become "_"; an empty
// text becomes "_".
[[nodiscard]] QString SanitizeTopicLevel(const QString& text);
// A prefix given by the user: wildcards and control characters become "_", empty levels and
// leading or trailing "/" go ("site//a/" gives "site/a"). Empty when nothing is left.
[[nodiscard]] QString SanitizeTopicPrefix(const QString& text);
// "kvtx/<link name>": the link name of the data folder (host text, or "DEV_<address>").
[[nodiscard]] QString DefaultTopicPrefix(const QString& linkName);
// The node of the discovery topics, from the prefix: letters, digits, "_" and "-" only.
[[nodiscard]] QString DiscoveryNodeId(const QString& prefix);

// One value of the state object and of discovery: the file's column name, its unit and what
// Home Assistant calls it.
struct StateField
{
    const char* key;        // the file's column name ("P0T")
    int index;              // into SampleRecord::Values; -1 for DI1, -2 for DI2
    const char* unit;       // the file's unit ("W"); empty for none
    const char* name;       // a readable name ("Active power")
    const char* deviceClass; // Home Assistant's device class, or empty
    const char* stateClass;  // "measurement" or "total_increasing"
};
// In the order of the file's columns (V02 once), DI1 and DI2 last.
[[nodiscard]] const std::array<StateField, 25>& StateFields();

// The state object of one sample: "time" (UTC, ISO 8601 with milliseconds and "Z"), "device",
// "unit", the file's columns in their units as numbers at full precision (null for a value that
// is no number), "DI1", "DI2". Keys in the file's order.
[[nodiscard]] QByteArray StateJson(const SampleRecord& sample, const QString& unitText);

struct MqttMessage
{
    QString topic;
    QByteArray payload;
    bool retained = false;
};

// What discovery says about the meter.
struct MeterDescription
{
    QString model;    // "KVT3" or "KVT1"
    QString identity; // the main unit's identity text ("KVT3 A")
    QString linkName; // host text or "DEV_<address>"
    QString ip;       // the meter's own network address, where known
    QString mac;      // "02:4B:56:54:31:07", where known
    std::array<bool, 2> relays{false, false}; // relay 1 and 2 can be switched
    bool digitalInputs = false;               // DI1 and DI2 count pulses (KVT1)
};

// Retained configurations under "homeassistant/": one sensor per value, and with control one
// switch per relay the unit has.
[[nodiscard]] std::vector<MqttMessage> DiscoveryConfigs(const QString& prefix, const MeterDescription& meter,
                                                        bool control);

// The payload of relay/N/set: exactly "ON" (true) or "OFF" (false); anything else nothing.
[[nodiscard]] std::optional<bool> RelayCommand(const QByteArray& payload);

} // namespace kvtx
