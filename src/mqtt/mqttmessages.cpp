/*
 * Builds the texts an MQTT publisher sends: it parses broker addresses, cleans topic levels and
 * prefixes, derives default prefixes and client ids, renders one sample as a JSON state object,
 * and builds Home Assistant discovery configurations. Every function is pure; the only shared data
 * is the compile-time table Fields. Fields joins FileColumns with the HomeAssistant names row by
 * row. StateJson and DiscoveryConfigs both walk Fields, so each state key matches the
 * "value_json.<key>" template that discovery announces for it.
 */
#include "mqtt/mqttmessages.h"

#include "comm/datafolder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cmath>
#include <string_view>

namespace kvtx {

namespace {

// Rejects C0 controls (below 0x20), DEL, and any other character that Qt classifies as
// Other_Control.
[[nodiscard]] bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control;
}

// Only one to five ASCII digits are accepted, and they are checked before toInt, so signs, blanks
// and non-ASCII digits fail. "0" and "65536" pass the digit check but fail the range check; "080"
// gives 80.
[[nodiscard]] std::optional<quint16> parsePort(QStringView text)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    const int port = text.toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

// A measured value of the state object with the decimals the codec keeps ("49.98", not
// "49.980000000000004"); null for a value the codec could not decode or that is no number.
[[nodiscard]] QByteArray jsonMeasured(int index, double v)
{
    // JSON has no NaN or infinity, so those values become null, and so does any value
    // IsDecodeFailure flags for this column.
    if (!std::isfinite(v) || IsDecodeFailure(index, v))
        return QByteArrayLiteral("null");
    QByteArray text = QByteArray::number(v, 'f', MeasuredDecimals(index));
    // Trailing zeros are cut only when a point is present, so "100" printed with zero decimals
    // keeps its zeros. With four decimals, "49.9800" becomes "49.98" and "50.0000" becomes "50."
    // and then "50".
    if (text.contains('.')) {
        while (text.endsWith('0'))
            text.chop(1);
        if (text.endsWith('.'))
            text.chop(1);
    }
    // A small negative value such as -0.00001 prints as "-0.0000" at four decimals and trims to
    // "-0", which is written as "0".
    if (text == "-0")
        text = "0";
    return text;
}

// Letters, digits and "_" only (an identifier of Home Assistant's entity ids); lower case.
[[nodiscard]] QString slug(const QString& text)
{
    // Lower-casing happens first so that upper-case ASCII letters survive. Every other character,
    // including "-", "." and non-ASCII letters, becomes "_": "Site-A.1" gives "site_a_1".
    QString out = text.toLower();
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_'))
            c = QLatin1Char('_');
    }
    return out;
}

[[nodiscard]] QByteArray jsonString(const QString& s)
{
    // QJsonDocument does the escaping; the array brackets come off again.
    const QByteArray a = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    // For "a" the array text is ["a"], and cutting the first and last byte leaves "a" in quotes,
    // escaped as JSON requires.
    return a.mid(1, a.size() - 2);
}

// What Home Assistant calls each of the file's columns, in the table's order; the codes, units
// and sources come from the file's own table (recording/filecolumns.h).
struct HomeAssistantNames
{
    const char* key;
    const char* name;        // the entity's name (kept: a new one would rename existing entities)
    const char* deviceClass; // one whose units Home Assistant accepts for the column's unit
    const char* stateClass;
};
// The static_assert below rejects a build in which any key differs from the FileColumns name at
// the same position.
constexpr std::array<HomeAssistantNames, FileColumnCount> HomeAssistant{{
    {"V01", "Voltage L1-N", "voltage", "measurement"},
    {"V02", "Voltage L2-N", "voltage", "measurement"},
    {"V03", "Voltage L3-N", "voltage", "measurement"},
    {"V12", "Voltage L1-L2", "voltage", "measurement"},
    {"V23", "Voltage L2-L3", "voltage", "measurement"},
    {"V31", "Voltage L3-L1", "voltage", "measurement"},
    {"VAN", "Voltage L-N average", "voltage", "measurement"},
    {"VAL", "Voltage L-L average", "voltage", "measurement"},
    {"I01", "Current L1", "current", "measurement"},
    {"I02", "Current L2", "current", "measurement"},
    {"I03", "Current L3", "current", "measurement"},
    {"I0N", "Current N", "current", "measurement"},
    {"IAV", "Current average", "current", "measurement"},
    {"PFT", "Power factor", "power_factor", "measurement"},
    {"FRQ", "Frequency", "frequency", "measurement"},
    {"P0T", "Active power", "power", "measurement"},
    {"Q0T", "Reactive power", "reactive_power", "measurement"},
    {"S0T", "Apparent power", "apparent_power", "measurement"},
    {"IAE", "Active energy import", "energy", "total_increasing"},
    {"EAE", "Active energy export", "energy", "total_increasing"},
    {"IRE", "Reactive energy import", "reactive_energy", "total_increasing"},
    {"ERE", "Reactive energy export", "reactive_energy", "total_increasing"},
    {"AEN", "Apparent energy", "", "total_increasing"}, // Home Assistant has no class for VAh
    {"DI1", "Pulses DI1", "", "total_increasing"},
    {"DI2", "Pulses DI2", "", "total_increasing"},
}};

constexpr bool sameText(const char* a, const char* b)
{
    return std::string_view(a) == std::string_view(b);
}

// Evaluated at compile time: row i of the result takes the name, source and unit from
// FileColumns[i] and the display names and classes from HomeAssistant[i].
constexpr std::array<StateField, FileColumnCount> makeFields()
{
    std::array<StateField, FileColumnCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const FileColumn& c = FileColumns[i];
        const HomeAssistantNames& h = HomeAssistant[i];
        out[i] = {c.name, c.source, c.unit, h.name, h.deviceClass, h.stateClass};
    }
    return out;
}

// True only when each HomeAssistant key equals the FileColumns name at the same index, so a
// reordered or missing row stops compilation.
constexpr bool namesFollowTheFile()
{
    for (std::size_t i = 0; i < FileColumns.size(); ++i) {
        if (!sameText(FileColumns[i].name, HomeAssistant[i].key))
            return false;
    }
    return true;
}
static_assert(namesFollowTheFile(), "one Home Assistant entry per file column, in the file's order");

constexpr std::array<StateField, FileColumnCount> Fields = makeFields();

} // namespace

// The error text is written only when error is non-null. "[::1]:1884" gives host "::1" and port
// 1884, and "[::1]" keeps the default port. "::1" without brackets is refused. "host:" fails
// because parsePort gets an empty text, and "[]" or ":80" fail with "no host".
std::optional<BrokerAddress> ParseBrokerAddress(const QString& text, bool tls, QString* error)
{
    const auto fail = [error](const QString& why) -> std::optional<BrokerAddress> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    BrokerAddress out;
    // The default port is set first and replaced only when the text carries a port of its own.
    out.port = tls ? MqttDefaultTlsPort : MqttDefaultPort;
    QStringView rest(text);
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return fail(QStringLiteral("missing \"]\""));
        out.host = rest.mid(1, close - 1).toString();
        rest = rest.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return fail(QStringLiteral("unexpected text after \"]\""));
            const auto port = parsePort(rest.mid(1));
            if (!port)
                return fail(QStringLiteral("the port must be a number from 1 to 65535"));
            out.port = *port;
        }
    } else {
        // If the last colon is not also the first, there are several colons, which means an
        // unbracketed IPv6 address.
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0 && rest.indexOf(QLatin1Char(':')) != colon)
            return fail(QStringLiteral("write an IPv6 address in brackets: [address]:port"));
        if (colon >= 0) {
            const auto port = parsePort(rest.mid(colon + 1));
            if (!port)
                return fail(QStringLiteral("the port must be a number from 1 to 65535"));
            out.port = *port;
            rest = rest.left(colon);
        }
        out.host = rest.toString();
    }
    if (out.host.isEmpty())
        return fail(QStringLiteral("no host"));
    // Runs for both forms, so a bracketed host is checked for blanks, "/" and control characters
    // as well.
    for (const QChar c : std::as_const(out.host)) {
        if (isControl(c) || c.isSpace() || c == QLatin1Char('/'))
            return fail(QStringLiteral("the host contains a blank, \"/\" or a control character"));
    }
    return out;
}

// Each character is replaced one for one, so the length is kept; only an empty input grows, to
// "_", so a level is never empty.
QString SanitizeTopicLevel(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c == QLatin1Char('/') || isControl(c))
            c = QLatin1Char('_');
    }
    return out.isEmpty() ? QStringLiteral("_") : out;
}

QString SanitizeTopicPrefix(const QString& text)
{
    QStringList levels;
    // SkipEmptyParts drops the empty levels that double, leading or trailing "/" would create. The
    // kept levels are never empty, so the "_" fallback of SanitizeTopicLevel never applies here,
    // and "" or "///" give an empty prefix.
    for (const QString& level : text.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        levels << SanitizeTopicLevel(level);
    return levels.join(QLatin1Char('/'));
}

QString DefaultTopicPrefix(const MeterLink& link)
{
    QString level;
    if (link.rtu) {
        const QString dev = QStringLiteral("DEV_") + QString::number(link.address);
        if (link.serialPort.isEmpty()) {
            level = dev;
        } else {
            QString port = link.serialPort;
            // Backslashes are turned into "/" so that Windows paths also reduce to their last
            // part.
            port.replace(QLatin1Char('\\'), QLatin1Char('/'));
            port = port.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
            level = port + QLatin1Char('-') + dev;
        }
    } else {
        bool ok = false;
        const int port = link.tcpPort.trimmed().toInt(&ok);
        level = link.host;
        if (!ok || port != 502 || link.address != 1)
            level += QLatin1Char(':') + link.tcpPort.trimmed() + QLatin1Char('-') + QString::number(link.address);
    }
    // The whole level is sanitized once, so a "/" or ":"-free check is not needed earlier; any "/"
    // in a host becomes "_" and the prefix always has exactly two levels.
    return QStringLiteral("kvtx/") + SanitizeTopicLevel(level);
}

// Both the prefix and the host name go through DiscoveryNodeId, and the pieces are joined with
// "-".
QString MqttClientId(const QString& prefix, const QString& hostName, qint64 pid)
{
    // The host name with the same characters as a node id.
    return QStringLiteral("kvtx-") + DiscoveryNodeId(prefix) + QLatin1Char('-') + DiscoveryNodeId(hostName) +
           QLatin1Char('-') + QString::number(pid);
}

QString DiscoveryNodeId(const QString& prefix)
{
    return NodeName(prefix);
}

const std::array<StateField, FileColumnCount>& StateFields()
{
    return Fields;
}

// The object is built by hand, not with QJsonObject, so that the keys stay in Fields order
// (QJsonObject sorts its keys) and numbers keep the text jsonMeasured chose.
QByteArray StateJson(const SampleRecord& sample, const QString& unitText)
{
    // The timestamp is converted to UTC; the format writes a literal "T", and "Z" is appended
    // after the milliseconds.
    const QDateTime utc = fromSampleTime(sample.SampleTime).toUTC();
    QByteArray out;
    out.reserve(900);
    out += "{\"time\":";
    out += jsonString(utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z'));
    out += ",\"device\":" + QByteArray::number(sample.SampleDeviceId);
    out += ",\"unit\":" + jsonString(unitText);
    for (const StateField& f : Fields) {
        out += ",\"";
        out += f.key;
        out += "\":";
        // The two counters are written as plain integers and are never null; every other field
        // reads Values at its own index.
        if (f.index == SourceDI1)
            out += QByteArray::number(sample.DI1);
        else if (f.index == SourceDI2)
            out += QByteArray::number(sample.DI2);
        else
            out += jsonMeasured(f.index, sample.Values[static_cast<size_t>(f.index)]);
    }
    out += '}';
    return out;
}

// Only ASCII letters and digits of the MAC are kept, lower-cased: "02:4B:56:54:31:07" gives
// "kvtx_024b56543107". Any other length, or an all-zero text, falls back to the prefix's node.
QString MeterNodeId(const QString& prefix, const MeterDescription& meter)
{
    QString hex;
    for (const QChar c : meter.mac) {
        if (c.isLetterOrNumber() && c.unicode() < 0x80)
            hex += c.toLower();
    }
    if (hex.size() == 12 && hex != QLatin1String("000000000000"))
        return QStringLiteral("kvtx_") + hex;
    return DiscoveryNodeId(prefix);
}

MeterTopics SingleMeterTopics(const QString& prefix)
{
    return MeterTopics{prefix, prefix + QStringLiteral("/status"), true};
}

// Every meter of a line gets its own sanitized level under the prefix but shares the one
// <prefix>/status. nodeFromMac is false, so discovery names such a meter after its prefix.
MeterTopics LineMeterTopics(const QString& prefix, const QString& meterId)
{
    return MeterTopics{prefix + QLatin1Char('/') + SanitizeTopicLevel(meterId), prefix + QStringLiteral("/status"),
                       false};
}

std::vector<MqttMessage> DiscoveryConfigs(const QString& prefix, const MeterDescription& meter, bool control,
                                          const PublisherInfo& publisher)
{
    return DiscoveryConfigs(SingleMeterTopics(prefix), meter, control, publisher);
}

std::vector<MqttMessage> DiscoveryConfigs(const MeterTopics& topics, const MeterDescription& meter, bool control,
                                          const PublisherInfo& publisher)
{
    const QString& prefix = topics.prefix;
    const QString node = topics.nodeFromMac ? MeterNodeId(prefix, meter) : DiscoveryNodeId(prefix);
    // unique_id and identifiers use node unchanged, while default_entity_id uses this slug, which
    // holds only lower-case letters, digits and "_".
    const QString entityNode = slug(node);
    const QString name = publisher.name.isEmpty() ? QStringLiteral("KVTx Energy Logger") : publisher.name;
    QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{node}},
        {QStringLiteral("name"), meter.model + QLatin1Char(' ') + meter.linkName},
        {QStringLiteral("model"), meter.model},
        {QStringLiteral("hw_version"), meter.identity},
    };
    if (!publisher.version.isEmpty())
        device.insert(QStringLiteral("sw_version"), publisher.version); // of the logger that reads the meter
    if (!publisher.manufacturer.isEmpty())
        device.insert(QStringLiteral("manufacturer"), publisher.manufacturer);
    QJsonArray connections;
    if (!meter.mac.isEmpty())
        connections.append(QJsonArray{QStringLiteral("mac"), meter.mac.toLower()});
    if (!meter.ip.isEmpty())
        connections.append(QJsonArray{QStringLiteral("ip"), meter.ip});
    if (!connections.isEmpty())
        device.insert(QStringLiteral("connections"), connections);
    QJsonObject origin{{QStringLiteral("name"), name}};
    if (!publisher.version.isEmpty())
        origin.insert(QStringLiteral("sw_version"), publisher.version);

    // Both must say "online": the logger (its last will says "offline") and the meter.
    const auto availability = [](const QString& topic) {
        return QJsonObject{{QStringLiteral("topic"), topic},
                           {QStringLiteral("payload_available"), QStringLiteral("online")},
                           {QStringLiteral("payload_not_available"), QStringLiteral("offline")}};
    };
    // The entity is available only while the logger's status topic and <prefix>/meter both say
    // "online", as availability_mode "all" requires.
    const QJsonArray availabilities{availability(topics.status), availability(prefix + QStringLiteral("/meter"))};
    const auto common = [&](QJsonObject o) {
        o.insert(QStringLiteral("availability"), availabilities);
        o.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
        o.insert(QStringLiteral("device"), device);
        o.insert(QStringLiteral("origin"), origin);
        return o;
    };
    const auto sensorTopic = [](const QString& n, const QString& key) {
        return QStringLiteral("homeassistant/sensor/") + n + QLatin1Char('/') + key + QStringLiteral("/config");
    };
    const auto switchTopic = [](const QString& n, int relay) {
        return QStringLiteral("homeassistant/switch/") + n + QStringLiteral("/relay") + QString::number(relay) +
               QStringLiteral("/config");
    };

    std::vector<MqttMessage> out;
    for (const StateField& f : Fields) {
        // Fields with a negative index are left out unless meter.digitalInputs is set.
        if (f.index < 0 && !meter.digitalInputs)
            continue;
        const QString key = QString::fromLatin1(f.key);
        QJsonObject o{
            {QStringLiteral("name"), QString::fromLatin1(f.name)},
            {QStringLiteral("unique_id"), node + QLatin1Char('_') + key},
            {QStringLiteral("default_entity_id"), QStringLiteral("sensor.") + entityNode + QLatin1Char('_') + key.toLower()},
            {QStringLiteral("state_topic"), prefix + QStringLiteral("/state")},
            {QStringLiteral("value_template"), QStringLiteral("{{ value_json.") + key + QStringLiteral(" }}")},
            {QStringLiteral("state_class"), QString::fromLatin1(f.stateClass)},
        };
        // An empty unit or device class is detected by its first character and leaves the key out
        // of the config.
        if (*f.unit)
            o.insert(QStringLiteral("unit_of_measurement"), QString::fromLatin1(f.unit));
        if (*f.deviceClass)
            o.insert(QStringLiteral("device_class"), QString::fromLatin1(f.deviceClass));
        out.push_back({sensorTopic(node, key), QJsonDocument(common(o)).toJson(QJsonDocument::Compact), true});
    }
    // With control on and the relay Unknown, nothing is sent. With control off, or the relay
    // Absent, an empty retained config is sent. With control on and the relay Present, a full
    // switch is sent, whose command topic <prefix>/relay/N/set carries what RelayCommand parses.
    for (int relay = 1; relay <= 2; ++relay) {
        const RelayPresence presence = meter.relays[static_cast<size_t>(relay - 1)];
        if (control && presence == RelayPresence::Unknown)
            continue; // a failed read says nothing: what was announced stays
        if (!control || presence == RelayPresence::Absent) {
            // An empty retained config removes a switch announced by an earlier run.
            out.push_back({switchTopic(node, relay), QByteArray(), true});
            continue;
        }
        const QString relayTopic = prefix + QStringLiteral("/relay/") + QString::number(relay);
        const QString id = node + QStringLiteral("_relay") + QString::number(relay);
        const QJsonObject o{
            {QStringLiteral("name"), QStringLiteral("Relay ") + QString::number(relay)},
            {QStringLiteral("unique_id"), id},
            {QStringLiteral("default_entity_id"),
             QStringLiteral("switch.") + entityNode + QStringLiteral("_relay") + QString::number(relay)},
            {QStringLiteral("state_topic"), relayTopic},
            {QStringLiteral("command_topic"), relayTopic + QStringLiteral("/set")},
            {QStringLiteral("payload_on"), QStringLiteral("ON")},
            {QStringLiteral("payload_off"), QStringLiteral("OFF")},
            {QStringLiteral("state_on"), QStringLiteral("ON")},
            {QStringLiteral("state_off"), QStringLiteral("OFF")},
        };
        out.push_back({switchTopic(node, relay), QJsonDocument(common(o)).toJson(QJsonDocument::Compact), true});
    }
    // Configs of the same meter under the prefix's node, from before the meter's own identity
    // was used (or known), would show it twice.
    const QString prefixNode = DiscoveryNodeId(prefix);
    // Only when the node came from the MAC: every field, counters included whatever digitalInputs
    // says, and both switches get an empty retained config under the prefix's node.
    if (prefixNode != node) {
        for (const StateField& f : Fields)
            out.push_back({sensorTopic(prefixNode, QString::fromLatin1(f.key)), QByteArray(), true});
        for (int relay = 1; relay <= 2; ++relay)
            out.push_back({switchTopic(prefixNode, relay), QByteArray(), true});
    }
    return out;
}

// The match is exact and case-sensitive: "on", " ON" or "ON\n" give nothing.
std::optional<bool> RelayCommand(const QByteArray& payload)
{
    if (payload == "ON")
        return true;
    if (payload == "OFF")
        return false;
    return std::nullopt;
}

} // namespace kvtx
