#pragma once

#include "recording/filecolumns.h"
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
// Where the logger reaches its meter, as far as the default prefix needs it.
struct MeterLink
{
    bool rtu = false;
    QString host;       // TCP: the host text given with /a
    QString tcpPort;    // TCP: the port text given with /p
    QString serialPort; // RTU: the serial port, empty while it is the default one
    int address = 1;    // the device address (/d)
};
// The default prefix, one for each meter a logger can reach:
//   TCP  "kvtx/<host>" on port 502 with device address 1, else "kvtx/<host>:<port>-<address>";
//   RTU  "kvtx/DEV_<address>" on the default serial port, else "kvtx/<port name>-DEV_<address>"
//        (the port name is the last part of its path: "ttyUSB0").
// Each is one topic level ("+", "#", "/" and control characters become "_").
[[nodiscard]] QString DefaultTopicPrefix(const MeterLink& link);
// The client identifier: "kvtx-<node of the prefix>-<host name>-<process id>"; the host name
// keeps loggers in different containers or machines apart when their process ids repeat.
[[nodiscard]] QString MqttClientId(const QString& prefix, const QString& hostName, qint64 pid);
// The node of the discovery topics, from the prefix: letters, digits, "_" and "-" only.
[[nodiscard]] QString DiscoveryNodeId(const QString& prefix);

// One value of the state object and of discovery: the file's column name, its unit and what
// Home Assistant calls it (a device class whose units Home Assistant accepts for it).
struct StateField
{
    const char* key;        // the file's column name ("P0T")
    int index;              // into SampleRecord::Values; SourceDI1 or SourceDI2 for the counters
    const char* unit;       // the file's unit ("W"); empty for none
    const char* name;       // a readable name ("Active power")
    const char* deviceClass; // Home Assistant's device class, or empty
    const char* stateClass;  // "measurement" or "total_increasing"
};
// The file's columns (recording/filecolumns.h) in their order (V02 once), DI1 and DI2 last.
[[nodiscard]] const std::array<StateField, FileColumnCount>& StateFields();

// The state object of one sample: "time" (UTC, ISO 8601 with milliseconds and "Z"), "device",
// "unit", the file's columns in their units as numbers with the decimals the codec keeps (four,
// one for power and energy in W, var, VA, Wh, varh, VAh), "DI1", "DI2". A value the codec could
// not decode, or that is no number, is null: a number stands only for what was measured. Keys
// in the file's order.
[[nodiscard]] QByteArray StateJson(const SampleRecord& sample, const QString& unitText);

struct MqttMessage
{
    QString topic;
    QByteArray payload;
    bool retained = false;
};

// Whether the meter has a relay: Unknown while the read that tells has not succeeded.
enum class RelayPresence
{
    Unknown,
    Absent,
    Present,
};

// What discovery says about the meter.
struct MeterDescription
{
    QString model;    // "KVT3" or "KVT1"
    QString identity; // the main unit's identity text ("KVT3 A")
    QString linkName; // the last level of the prefix, for the device's name
    QString ip;       // the meter's own network address, where known
    QString mac;      // "02:4B:56:54:31:07", where known
    std::array<RelayPresence, 2> relays{RelayPresence::Unknown, RelayPresence::Unknown};
    bool digitalInputs = false; // DI1 and DI2 count pulses (KVT1)
};

// Who publishes: the origin block and the device's manufacturer and software version.
struct PublisherInfo
{
    QString name;         // "KVTx Energy Logger"
    QString version;      // the program's version
    QString manufacturer; // of the meter family
};

// Where one meter's messages go: state, meter, relay/N (and relay/N/set) under its prefix; the
// logger's status, which every entity's availability also follows, on a topic of its own.
struct MeterTopics
{
    QString prefix; // the meter's topics: <prefix>/state, <prefix>/meter, <prefix>/relay/N
    QString status; // the logger's status (its last will)
    // Whether discovery may name the device after the meter's MAC address. A meter of a line
    // shares its link with others that may tell the same MAC or none: its prefix names it.
    bool nodeFromMac = true;
};
// The single meter: everything under the prefix, the status too.
[[nodiscard]] MeterTopics SingleMeterTopics(const QString& prefix);
// A meter of a line: under <prefix>/<meter id>, beside the logger's one <prefix>/status.
[[nodiscard]] MeterTopics LineMeterTopics(const QString& prefix, const QString& meterId);

// The meter's own identity for Home Assistant: "kvtx_<MAC without colons>" where the meter tells
// its MAC address, so that the device and its entities stay the same when the meter gets another
// address or port; the node of the prefix otherwise. Letters, digits and "_" only.
[[nodiscard]] QString MeterNodeId(const QString& prefix, const MeterDescription& meter);

// Retained configurations under "homeassistant/<component>/<node>/", node = MeterNodeId: one
// sensor per value; one switch per relay the meter has with control, an empty config (removing
// it) when control is off or the meter has no such relay, nothing while that is unknown. Every
// entity is available only while both <prefix>/status and <prefix>/meter say "online". When
// the node is the meter's own, the configs that an earlier version published under the prefix's
// node are removed (empty payloads), so that no device is left behind twice.
[[nodiscard]] std::vector<MqttMessage> DiscoveryConfigs(const QString& prefix, const MeterDescription& meter,
                                                        bool control, const PublisherInfo& publisher = {});
// The same for the meter's topics: availability from topics.status and <topics.prefix>/meter;
// without nodeFromMac the node is always the prefix's (and nothing is removed).
[[nodiscard]] std::vector<MqttMessage> DiscoveryConfigs(const MeterTopics& topics, const MeterDescription& meter,
                                                        bool control, const PublisherInfo& publisher = {});

// The payload of relay/N/set: exactly "ON" (true) or "OFF" (false); anything else nothing.
[[nodiscard]] std::optional<bool> RelayCommand(const QByteArray& payload);

} // namespace kvtx
