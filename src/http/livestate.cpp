/*
 * Turns live snapshots into the server's outputs. It builds the JSON state document of one meter,
 * the metrics text of one meter or of a whole line, and the JSON list of a line's meters. It also
 * checks day file names and puts a start state into the live page. Measured values pass
 * MeasuredOrMissing when they are collected and meterValue when they are written out, so a value
 * the meter did not give is null or absent, and a given one prints at the meter's resolution. The
 * metrics text is assembled by Exposition, which keeps each family's samples together even when
 * several meters add to it.
 */
#include "http/livestate.h"

#include "comm/modbuscodec.h"
#include "display/formatsi.h"
#include "display/infopages.h"
#include "mqtt/mqttmessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <map>

namespace kvtx {

namespace {

[[nodiscard]] QJsonValue jsonNumber(const std::optional<double>& v)
{
    // A missing value becomes JSON null rather than a number.
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

// A value rounded to the given decimals, so that it prints as the meter gave it ("11696.1", not
// "11696.100000000002"): what the conversion to W and the scaling to base units add below the
// meter's resolution is float noise.
[[nodiscard]] double atResolution(double v, int decimals)
{
    // NaN and the infinities come back as they are.
    if (!std::isfinite(v))
        return v;
    // With 1 decimal: 11696.100000000002 times 10 rounds to 116961, divided by 10 gives 11696.1.
    const double f = std::pow(10.0, decimals);
    const double r = std::round(v * f) / f;
    // -0.04 at 1 decimal rounds to -0.0, which compares equal to 0.0 and so becomes +0.
    return r == 0.0 ? 0.0 : r; // no "-0"
}

// Seconds from `since` to `now`, to the millisecond, never negative.
[[nodiscard]] double secondsSince(const QDateTime& since, const QDateTime& now)
{
    // A moment after now (the clocks disagree) gives 0; 1234 ms gives 1.234.
    return atResolution(std::max(0.0, double(since.msecsTo(now)) / 1000.0), 3);
}

// Measured value `index` at the meter's resolution, scaled by `factor` (3600 for Wh to J).
[[nodiscard]] std::optional<double> meterValue(const std::optional<double>& v, int index, double factor = 1.0)
{
    if (!v)
        return std::nullopt;
    int decimals = MeasuredDecimals(index);
    double f = factor;
    while (f >= 10.0 && decimals > 0) { // each factor of ten takes a decimal (3600: 1 of 1 decimal)
        f /= 10.0;
        --decimals;
    }
    // The value is first rounded at the meter's own decimals, then scaled and rounded at the
    // decimals left over: 12.3 with 1 decimal times 3600 is rounded at 0 decimals to 44280.
    return atResolution(atResolution(*v, MeasuredDecimals(index)) * factor, decimals);
}

// --- The exposition format -----------------------------------------------------------------

// A label value with backslash, double quote and line feed escaped.
[[nodiscard]] QByteArray labelValue(const QString& text)
{
    QByteArray out;
    // The text is worked through byte by byte in UTF-8; the bytes of a multi-byte character never
    // equal these three, so they pass through unchanged.
    for (const char c : text.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

[[nodiscard]] QByteArray number(double v)
{
    // NaN and the infinities get the spellings the format uses; other values get the shortest text
    // that reads back to the same double.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    return QByteArray::number(v, 'g', QLocale::FloatingPointShortest);
}

// The samples grouped by family, so that a family's HELP and TYPE come once even when several
// meters give samples of it; families in the order they first appear.
class Exposition
{
public:
    // The labels every sample gets from here on ("meter=\"x\"").
    void setLabels(QByteArray labels) { m_labels = std::move(labels); }

    // The family the next samples belong to.
    void family(const char* name, const char* type, const char* help)
    {
        // A family seen before is only selected again, without a second HELP and TYPE, so later
        // samples go to its block even when other families came between: meter B's kvtx_up lands
        // beside meter A's.
        const auto known = m_index.find(QByteArray(name));
        if (known != m_index.end()) {
            m_current = known->second;
            return;
        }
        // The new family's index is the size of the list before the push.
        m_current = m_families.size();
        m_index.emplace(QByteArray(name), m_current);
        m_families.push_back(QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n');
    }
    // One sample with the common labels and more labels ("phase=\"L1\""), or nothing when missing.
    void sample(const char* name, const QByteArray& labels, const std::optional<double>& v)
    {
        // A sample before any family was chosen finds m_current at its starting value, which is
        // past the end, and is dropped.
        if (!v || m_current >= m_families.size())
            return;
        QByteArray& out = m_families[m_current];
        out += name;
        out += '{' + m_labels;
        // The comma comes only when both label sets are present; with neither, the line reads
        // name{} value.
        if (!labels.isEmpty())
            out += (m_labels.isEmpty() ? "" : ",") + labels;
        // meter="a" and phase="L1" with 230 give: kvtx_voltage_volts{meter="a",phase="L1"} 230.
        out += "} " + number(*v) + '\n';
    }
    [[nodiscard]] QByteArray text() const
    {
        QByteArray out;
        // The family blocks are joined in the order they were first named.
        for (const QByteArray& f : m_families)
            out += f;
        return out;
    }

private:
    QByteArray m_labels;
    std::vector<QByteArray> m_families;
    std::map<QByteArray, size_t> m_index;
    // No family is chosen yet.
    size_t m_current = size_t(-1);
};

[[nodiscard]] QByteArray meterLabel(const QString& meter)
{
    return "meter=\"" + labelValue(meter) + '"';
}

[[nodiscard]] QByteArray phase(const char* p)
{
    return QByteArray("phase=\"") + p + '"';
}

} // namespace

const QByteArray& LiveSnapshot::document() const
{
    // The document is built once, by the first caller on whichever thread; later callers and other
    // threads get the cached bytes, which is sound because a published snapshot never changes.
    std::call_once(m_documentOnce, [this] { m_document = StateDocument(*this); });
    return m_document;
}

std::array<QString, 4> ModuleTexts(const LiveSnapshot& s)
{
    std::array<QString, 4> texts;
    // The C locale keeps the decimal point and digits of these texts the same whatever the user's
    // locale.
    const LinkKind link = s.rtu ? LinkKind::Rtu : LinkKind::Tcp;
    // KVT1 fills slot 0 only; for KVT3, each of the four slots prefers its network text to its
    // module text; any other model, or none yet, gives four empty strings.
    if (s.model == QLatin1String("KVT1")) {
        texts[0] = UnitInfoText(s.infoBlock, link, s.mainUnitText, s.mainUnitMac, QLocale::c()).text;
    } else if (s.model == QLatin1String("KVT3")) {
        const auto modules = ModuleInfoTexts(s.units, s.infoBlock, s.moduleBlock, link, QLocale::c());
        const auto net = NetInfoTexts(s.units, s.net);
        for (size_t slot = 0; slot < 4; ++slot) {
            if (net[slot])
                texts[slot] = *net[slot];
            else if (modules[slot])
                texts[slot] = *modules[slot];
        }
    }
    return texts;
}

std::optional<double> MeasuredOrMissing(int index, double v)
{
    // A non-finite number, or one that IsDecodeFailure marks for this index, counts as not given.
    if (!std::isfinite(v) || IsDecodeFailure(index, v))
        return std::nullopt;
    return v;
}

QByteArray StateDocument(const LiveSnapshot& s)
{
    QJsonObject o;
    if (s.hasMeasurement) {
        // The measured part is StateJson's document for the sample and main unit, taken as the
        // base that the fields below are added to.
        o = QJsonDocument::fromJson(StateJson(s.sample, s.units[0])).object();
        // A value the meter did not give is null here, whatever number the sample carries.
        for (const StateField& f : StateFields()) {
            // Fields with a negative index are not measured values and are left as StateJson wrote
            // them.
            if (f.index >= 0 && !s.values[static_cast<size_t>(f.index)])
                o.insert(QLatin1String(f.key), QJsonValue::Null);
        }
    } else
        o.insert(QStringLiteral("state"), QJsonValue::Null);

    QJsonArray units;
    for (const QString& u : s.units)
        units.append(u);
    o.insert(QStringLiteral("meter"), QJsonObject{{QStringLiteral("name"), s.meter},
                                                  {QStringLiteral("model"), s.model},
                                                  {QStringLiteral("units"), units}});
    o.insert(QStringLiteral("connection"), s.connection);
    // The time is in UTC, as the collector stored it, with milliseconds.
    o.insert(QStringLiteral("measuredAt"), s.hasMeasurement
                                               ? QJsonValue(s.measuredAt.toString(Qt::ISODateWithMs))
                                               : QJsonValue(QJsonValue::Null));

    QJsonObject display;
    for (int i = 0; i < MeasuredCount; ++i) {
        const std::optional<double>& v = s.values[static_cast<size_t>(i)];
        // With the SI units of every text outside the window ("3.22 kW").
        display.insert(QLatin1String(MeasuredNames[static_cast<size_t>(i)]),
                       v ? QJsonValue(FormatMeasuredQuantity(i, *v, QLocale::c())) : QJsonValue(QJsonValue::Null));
    }
    o.insert(QStringLiteral("display"), display);

    QJsonArray relays;
    // Relays 1 and 2 both always appear; "on" is null while the bits are unknown, and with
    // relayBits 2 relay 1 is off and relay 2 on.
    for (int r = 0; r < 2; ++r) {
        QJsonObject relay{{QStringLiteral("relay"), r + 1},
                          {QStringLiteral("available"), s.relayAvailable[static_cast<size_t>(r)]}};
        relay.insert(QStringLiteral("on"), s.relayBits < 0 ? QJsonValue(QJsonValue::Null)
                                                           : QJsonValue(bool(s.relayBits & (1 << r))));
        relays.append(relay);
    }
    o.insert(QStringLiteral("relays"), relays);
    o.insert(QStringLiteral("control"), s.control);

    QJsonArray modules;
    for (const QString& m : ModuleTexts(s))
        modules.append(m);
    o.insert(QStringLiteral("modules"), modules);

    QJsonArray graph;
    for (const LiveSnapshot::GraphPoint& p : s.graph)
        graph.append(QJsonArray{p.ageSeconds, jsonNumber(meterValue(p.p, P0T)), jsonNumber(meterValue(p.s, S0T))});
    o.insert(QStringLiteral("graph"), graph);

    const LineStatsSnapshot& l = s.line;
    QJsonObject errors;
    // Every error kind appears, zero or not, keyed by its name.
    for (int k = 0; k < LineErrorKindCount; ++k)
        errors.insert(QLatin1String(LineErrorKindName(LineErrorKind(k))),
                      double(l.errors[static_cast<size_t>(k)]));
    o.insert(QStringLiteral("line"),
             QJsonObject{{QStringLiteral("exchanges"), double(l.exchanges)},
                         {QStringLiteral("answered"), double(l.answered)},
                         {QStringLiteral("errors"), errors},
                         {QStringLiteral("connects"), double(l.connects)},
                         {QStringLiteral("connectFailures"), double(l.connectFailures)},
                         {QStringLiteral("trips"), double(l.trips)},
                         {QStringLiteral("recentSeconds"), LineStats::RecentWindowSeconds},
                         {QStringLiteral("recentMeanMs"),
                          l.recentMeanMs < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(l.recentMeanMs)},
                         {QStringLiteral("recentWorstMs"), l.recentWorstMs < 0
                                                               ? QJsonValue(QJsonValue::Null)
                                                               : QJsonValue(double(l.recentWorstMs))},
                         {QStringLiteral("recentExchanges"), double(l.recentExchanges)},
                         {QStringLiteral("recentErrors"), double(l.recentErrors)}});
    o.insert(QStringLiteral("recording"),
             QJsonObject{{QStringLiteral("samples"), double(s.samplesTaken)},
                         {QStringLiteral("rowsSaved"), double(s.rowsSaved)},
                         {QStringLiteral("lastSaveResult"),
                          s.lastSaveResult ? QJsonValue(*s.lastSaveResult) : QJsonValue(QJsonValue::Null)}});
    o.insert(QStringLiteral("log"), QJsonArray::fromStringList(s.logTail));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

namespace {

// Every series of one meter, with the labels set on e.
void meterSeries(Exposition& e, const LiveSnapshot& s)
{
    // v gives a measured value at the meter's resolution; scaled also multiplies it by a factor.
    const auto v = [&s](int i) { return meterValue(s.values[static_cast<size_t>(i)], i); };
    const auto scaled = [&s](int i, double factor) { return meterValue(s.values[static_cast<size_t>(i)], i, factor); };

    e.family("kvtx_meter_info", "gauge", "The meter's identity: model, main unit and module slots.");
    // The info sample has the constant value 1; model, main unit (units[0]) and modules 1 to 4
    // (units[1] to units[4]) ride in its labels.
    QByteArray info = "model=\"" + labelValue(s.model) + "\",unit=\"" + labelValue(s.units[0]) + '"';
    for (int slot = 1; slot <= 4; ++slot)
        info += ",module" + QByteArray::number(slot) + "=\"" +
                labelValue(s.units[static_cast<size_t>(slot)]) + '"';
    e.sample("kvtx_meter_info", info, 1.0);
    e.family("kvtx_up", "gauge", "1 while the logger is connected to the meter, 0 otherwise.");
    // Only the exact state "connected" counts as up; "connecting" gives 0.
    e.sample("kvtx_up", {}, s.connection == QLatin1String("connected") ? 1.0 : 0.0);
    // The timestamp appears only once a measurement has been taken.
    if (s.hasMeasurement) {
        e.family("kvtx_measurement_timestamp_seconds", "gauge",
                 "When the last measurement cycle was taken (Unix time).");
        e.sample("kvtx_measurement_timestamp_seconds", {}, double(s.measuredAt.toMSecsSinceEpoch()) / 1000.0);
    }

    const char* phases3[] = {"L1", "L2", "L3"};
    e.family("kvtx_voltage_volts", "gauge", "Phase-to-neutral voltage.");
    // The three phases are read from V01 and the two indices after it, in L1, L2, L3 order; the
    // same holds for I01 below.
    for (int p = 0; p < 3; ++p)
        e.sample("kvtx_voltage_volts", phase(phases3[p]), v(V01 + p));
    e.family("kvtx_phase_to_phase_voltage_volts", "gauge", "Phase-to-phase voltage.");
    e.sample("kvtx_phase_to_phase_voltage_volts", phase("L1-L2"), v(V12));
    e.sample("kvtx_phase_to_phase_voltage_volts", phase("L2-L3"), v(V23));
    e.sample("kvtx_phase_to_phase_voltage_volts", phase("L3-L1"), v(V31));
    e.family("kvtx_voltage_average_volts", "gauge", "Average phase-to-neutral voltage.");
    e.sample("kvtx_voltage_average_volts", {}, v(VAN));
    e.family("kvtx_phase_to_phase_voltage_average_volts", "gauge", "Average phase-to-phase voltage.");
    e.sample("kvtx_phase_to_phase_voltage_average_volts", {}, v(VAL));
    e.family("kvtx_current_amperes", "gauge", "Current per phase and in the neutral conductor.");
    for (int p = 0; p < 3; ++p)
        e.sample("kvtx_current_amperes", phase(phases3[p]), v(I01 + p));
    e.sample("kvtx_current_amperes", phase("N"), v(I0N));
    e.family("kvtx_current_average_amperes", "gauge", "Average phase current.");
    e.sample("kvtx_current_average_amperes", {}, v(IAV));

    struct PhaseSet
    {
        const char* name;
        const char* help;
        int first; // L1, L2, L3, then total
    };
    const PhaseSet sets[] = {
        {"kvtx_active_power_watts", "Active power per phase and in total.", P01},
        {"kvtx_reactive_power_var", "Reactive power per phase and in total (var).", Q01},
        {"kvtx_apparent_power_volt_amperes", "Apparent power per phase and in total.", S01},
        {"kvtx_power_factor_ratio", "Power factor per phase and in total.", PF1},
    };
    // Each set reads first, first+1 and first+2 as L1 to L3 and first+3 as the total.
    for (const PhaseSet& set : sets) {
        e.family(set.name, "gauge", set.help);
        for (int p = 0; p < 3; ++p)
            e.sample(set.name, phase(phases3[p]), v(set.first + p));
        e.sample(set.name, phase("total"), v(set.first + 3));
    }
    e.family("kvtx_frequency_hertz", "gauge", "Mains frequency.");
    e.sample("kvtx_frequency_hertz", {}, v(FRQ));

    // The meter's energy counters, in base units: watt hours times 3600 are joules.
    e.family("kvtx_active_energy_joules_total", "counter", "Active energy imported and exported.");
    e.sample("kvtx_active_energy_joules_total", "direction=\"import\"", scaled(IAE, 3600.0));
    e.sample("kvtx_active_energy_joules_total", "direction=\"export\"", scaled(EAE, 3600.0));
    e.family("kvtx_reactive_energy_var_seconds_total", "counter", "Reactive energy imported and exported.");
    e.sample("kvtx_reactive_energy_var_seconds_total", "direction=\"import\"", scaled(IRE, 3600.0));
    e.sample("kvtx_reactive_energy_var_seconds_total", "direction=\"export\"", scaled(ERE, 3600.0));
    e.family("kvtx_apparent_energy_volt_ampere_seconds_total", "counter", "Apparent energy.");
    e.sample("kvtx_apparent_energy_volt_ampere_seconds_total", {}, scaled(AEN, 3600.0));
    // The digital-input family appears only when at least one input has a count, which the
    // collector gives only for KVT1.
    if (s.di1 || s.di2) {
        e.family("kvtx_digital_input_pulses_total", "counter", "Pulses counted on the digital inputs.");
        if (s.di1)
            e.sample("kvtx_digital_input_pulses_total", "input=\"1\"", double(*s.di1));
        if (s.di2)
            e.sample("kvtx_digital_input_pulses_total", "input=\"2\"", double(*s.di2));
    }
    // Relays appear only when their bits are known and at least one relay is available; an
    // unavailable relay gets no sample.
    if (s.relayBits >= 0 && (s.relayAvailable[0] || s.relayAvailable[1])) {
        e.family("kvtx_relay_on", "gauge", "1 while the relay output is on.");
        for (int r = 0; r < 2; ++r) {
            if (s.relayAvailable[static_cast<size_t>(r)])
                e.sample("kvtx_relay_on", "relay=\"" + QByteArray::number(r + 1) + '"',
                         (s.relayBits & (1 << r)) ? 1.0 : 0.0);
        }
    }

    // The logger's own health.
    const LineStatsSnapshot& l = s.line;
    e.family("kvtx_modbus_exchanges_total", "counter", "Requests of the poll cycle sent to the meter.");
    e.sample("kvtx_modbus_exchanges_total", {}, double(l.exchanges));
    e.family("kvtx_modbus_errors_total", "counter", "Failed exchanges and connection attempts by kind.");
    // Every error kind gets a sample, even at zero.
    for (int k = 0; k < LineErrorKindCount; ++k)
        e.sample("kvtx_modbus_errors_total",
                 QByteArray("kind=\"") + LineErrorKindName(LineErrorKind(k)) + '"',
                 double(l.errors[static_cast<size_t>(k)]));
    e.family("kvtx_modbus_response_seconds", "histogram", "Time from request to answer (answers only).");
    // Each bound gives its own le label through number(): 0.05 becomes le="0.05".
    for (size_t b = 0; b < ResponseBucketBounds.size(); ++b)
        e.sample("kvtx_modbus_response_seconds_bucket", "le=\"" + number(ResponseBucketBounds[b]) + '"',
                 double(l.responseBuckets[b]));
    // The +Inf bucket is the total count of answers, the same figure as _count.
    e.sample("kvtx_modbus_response_seconds_bucket", "le=\"+Inf\"", double(l.responseCount));
    e.sample("kvtx_modbus_response_seconds_sum", {}, l.responseSecondsSum);
    e.sample("kvtx_modbus_response_seconds_count", {}, double(l.responseCount));
    // The two recent figures appear only when there is a mean, that is when it is not negative.
    if (l.recentMeanMs >= 0) {
        e.family("kvtx_modbus_recent_response_mean_seconds", "gauge",
                 "Mean response time of the good answers of the last five minutes.");
        // Milliseconds become seconds, rounded to 6 decimals, one microsecond.
        e.sample("kvtx_modbus_recent_response_mean_seconds", {}, atResolution(l.recentMeanMs / 1000.0, 6));
        e.family("kvtx_modbus_recent_response_worst_seconds", "gauge",
                 "Worst response time of the good answers of the last five minutes.");
        e.sample("kvtx_modbus_recent_response_worst_seconds", {}, double(l.recentWorstMs) / 1000.0);
    }
    e.family("kvtx_modbus_stray_frames_total", "counter",
             "Answers to other requests (late ones, other units') read past and dropped.");
    e.sample("kvtx_modbus_stray_frames_total", {}, double(l.strayFrames));
    e.family("kvtx_connections_total", "counter", "Connections to the meter made.");
    e.sample("kvtx_connections_total", {}, double(l.connects));
    e.family("kvtx_connection_failures_total", "counter", "Connection attempts that failed.");
    e.sample("kvtx_connection_failures_total", {}, double(l.connectFailures));
    e.family("kvtx_trips_total", "counter", "Disconnects after too many communication errors.");
    e.sample("kvtx_trips_total", {}, double(l.trips));
    e.family("kvtx_recorded_samples_total", "counter", "Samples taken for the day files.");
    e.sample("kvtx_recorded_samples_total", {}, double(s.samplesTaken));
    e.family("kvtx_saved_rows_total", "counter", "Rows handed to the file writer.");
    e.sample("kvtx_saved_rows_total", {}, double(s.rowsSaved));
    // These last families appear only when their values are present.
    if (s.lastSaveResult) {
        e.family("kvtx_last_save_result", "gauge",
                 "Result of the last save: 1 started, -1 the previous one still writing, -2 recording off, "
                 "-3 too soon after the start, -4 fewer than three rows.");
        e.sample("kvtx_last_save_result", {}, double(*s.lastSaveResult));
    }
    if (s.rowsNotWritten) {
        e.family("kvtx_rows_not_written", "gauge",
                 "Rows a failed write (a full disk, a folder that cannot be written) keeps for the next save.");
        e.sample("kvtx_rows_not_written", {}, double(*s.rowsNotWritten));
    }
    if (s.mqttQueued) {
        e.family("kvtx_mqtt_queued_states", "gauge",
                 "State messages waiting for the MQTT broker or its acknowledgement.");
        e.sample("kvtx_mqtt_queued_states", {}, double(*s.mqttQueued));
    }
}

void liveStreamSeries(Exposition& e, int liveStreams)
{
    // A negative count leaves the live-stream family out.
    if (liveStreams >= 0) {
        e.family("kvtx_http_live_streams", "gauge", "Live pages the web server is pushing to.");
        e.sample("kvtx_http_live_streams", {}, double(liveStreams));
    }
}

[[nodiscard]] QJsonValue jsonTime(const QDateTime& t)
{
    // An invalid time is null; a valid one is written in UTC with milliseconds.
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue(QJsonValue::Null);
}

[[nodiscard]] const LiveSnapshot* snapshotOf(const std::vector<std::shared_ptr<const LiveSnapshot>>& snapshots,
                                             qsizetype meter)
{
    // An index past the end, like an empty slot, gives nullptr, and the caller then skips that
    // meter.
    return meter < qsizetype(snapshots.size()) ? snapshots[size_t(meter)].get() : nullptr;
}

} // namespace

QByteArray MetricsText(const LiveSnapshot& s, int liveStreams)
{
    Exposition e;
    // One meter's series carry its meter label only; no line label is added.
    e.setLabels(meterLabel(s.meter));
    meterSeries(e, s);
    liveStreamSeries(e, liveStreams);
    return e.text();
}

QByteArray LineMetricsText(const LineHealthSnapshot& health,
                           const std::vector<std::shared_ptr<const LiveSnapshot>>& snapshots, const QDateTime& nowUtc,
                           int liveStreams)
{
    Exposition e;
    // Every line series carries this label; meter series carry meter and line together.
    const QByteArray line = "line=\"" + labelValue(health.lineName) + '"';
    const auto labels = [&](const MeterHealth& m) { return meterLabel(m.id) + ',' + line; };
    // Meters and snapshots are paired by index; a meter without a snapshot gets no meter series,
    // but it still appears in the line health families below.
    for (qsizetype i = 0; i < health.meters.size(); ++i) {
        if (const LiveSnapshot* s = snapshotOf(snapshots, i)) {
            e.setLabels(labels(health.meters[i]));
            meterSeries(e, *s);
        }
    }

    // How each meter stands on the line.
    e.family("kvtx_line_meter_up", "gauge", "1 while the meter answers on its line (online), 0 otherwise.");
    for (const MeterHealth& m : health.meters) {
        e.setLabels(labels(m));
        e.sample("kvtx_line_meter_up", {}, m.state == MeterLineState::Online ? 1.0 : 0.0);
    }
    e.family("kvtx_line_meter_last_good_age_seconds", "gauge",
             "Seconds since the meter's last good answer (absent before the first).");
    for (const MeterHealth& m : health.meters) {
        e.setLabels(labels(m));
        // A meter without a good answer yet gets no age sample.
        if (m.lastGood.isValid())
            e.sample("kvtx_line_meter_last_good_age_seconds", {},
                     secondsSince(m.lastGood, nowUtc));
    }
    e.family("kvtx_line_meter_cycles_total", "counter", "Measurement cycles made for the meter.");
    for (const MeterHealth& m : health.meters) {
        e.setLabels(labels(m));
        e.sample("kvtx_line_meter_cycles_total", {}, double(m.cycles));
    }
    e.family("kvtx_line_meter_probes_total", "counter", "Probes sent to the meter while it was offline.");
    for (const MeterHealth& m : health.meters) {
        e.setLabels(labels(m));
        e.sample("kvtx_line_meter_probes_total", {}, double(m.probes));
    }

    // The line itself.
    e.setLabels(line);
    e.family("kvtx_line_open", "gauge", "1 while the line is open (connected, port open).");
    e.sample("kvtx_line_open", {}, health.open ? 1.0 : 0.0);
    // The cycle times appear only after a first round has set lastCycleMs.
    if (health.lastCycleMs >= 0) {
        e.family("kvtx_line_cycle_seconds", "gauge", "How long the last round of all due meters took.");
        e.sample("kvtx_line_cycle_seconds", {}, double(health.lastCycleMs) / 1000.0);
        e.family("kvtx_line_cycle_max_seconds", "gauge", "The longest round since the start.");
        e.sample("kvtx_line_cycle_max_seconds", {}, double(health.maxCycleMs) / 1000.0);
    }
    e.family("kvtx_line_rounds_total", "counter", "Rounds over the due meters of the line.");
    e.sample("kvtx_line_rounds_total", {}, double(health.rounds));
    e.family("kvtx_line_overruns_total", "counter",
             "Measurements made later than their period and the line's last whole round after they were "
             "due, all meters: the line was held up beyond serving its meters in turn.");
    e.sample("kvtx_line_overruns_total", {}, double(health.overruns));
    e.family("kvtx_line_reopens_total", "counter", "Times the line was closed and opened again.");
    e.sample("kvtx_line_reopens_total", {}, double(health.reopens));
    // With the line label only, the live-stream gauge counts the whole server.
    liveStreamSeries(e, liveStreams);
    return e.text();
}

QByteArray MetersDocument(const LineHealthSnapshot& health,
                          const std::vector<std::shared_ptr<const LiveSnapshot>>& snapshots, const QDateTime& nowUtc)
{
    QJsonArray meters;
    // Meters appear in health order, each paired with the snapshot of the same index.
    for (qsizetype i = 0; i < health.meters.size(); ++i) {
        const MeterHealth& m = health.meters[i];
        const LiveSnapshot* s = snapshotOf(snapshots, i);
        const bool measured = s && s->hasMeasurement;
        // Only an online meter's power is current; a value it did not give stays null.
        QJsonValue power(QJsonValue::Null);
        QJsonValue powerText(QJsonValue::Null);
        // Power is given only for a measured meter that is online now; otherwise power and its
        // text stay null.
        if (measured && m.state == MeterLineState::Online) {
            const std::optional<double> p = meterValue(s->values[static_cast<size_t>(P0T)], P0T);
            power = jsonNumber(p);
            if (p)
                powerText = FormatQuantity(*p, QLatin1String("W"), QLocale::c());
        }
        meters.append(QJsonObject{
            {QStringLiteral("id"), m.id},
            {QStringLiteral("name"), m.shortName},
            {QStringLiteral("unit"), int(m.unit)},
            {QStringLiteral("state"), QLatin1String(MeterLineStateName(m.state))},
            {QStringLiteral("since"), jsonTime(m.since)},
            {QStringLiteral("lastGood"), jsonTime(m.lastGood)},
            {QStringLiteral("cycles"), double(m.cycles)},
            {QStringLiteral("probes"), double(m.probes)},
            {QStringLiteral("strayFrames"), double(m.strayFrames)},
            {QStringLiteral("power"), power},
            {QStringLiteral("powerText"), powerText},
            // Since its last good answer, whatever its state: an offline meter's grows.
            {QStringLiteral("ageSeconds"),
             m.lastGood.isValid()
                 ? QJsonValue(secondsSince(m.lastGood, nowUtc))
                 : QJsonValue(QJsonValue::Null)},
        });
    }
    // A negative time means not known yet, and is written as null.
    const auto ms = [](qint64 v) { return v < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double(v)); };
    const QJsonObject line{
        {QStringLiteral("name"), health.lineName},
        {QStringLiteral("open"), health.open},
        {QStringLiteral("online"), health.online()},
        {QStringLiteral("lastCycleMs"), ms(health.lastCycleMs)},
        {QStringLiteral("maxCycleMs"), ms(health.maxCycleMs)},
        {QStringLiteral("rounds"), double(health.rounds)},
        {QStringLiteral("overruns"), double(health.overruns)},
        {QStringLiteral("reopens"), double(health.reopens)},
    };
    // The document is one object holding the line and its meters.
    return QJsonDocument(QJsonObject{{QStringLiteral("line"), line}, {QStringLiteral("meters"), meters}})
        .toJson(QJsonDocument::Compact);
}

bool IsDayFileName(const QString& name)
{
    // yyyy-mm-dd_hh-nn-ss.txt
    static constexpr char Shape[] = "dddd-dd-dd_dd-dd-dd.txt";
    // 23 characters: the shape without its terminating zero.
    constexpr qsizetype Length = sizeof(Shape) - 1;
    if (name.size() != Length)
        return false;
    for (qsizetype i = 0; i < Length; ++i) {
        const QChar c = name[i];
        // Each 'd' in the shape stands for one digit; every other character must match exactly, so
        // a name one character too long, or with a letter where a digit goes, is refused.
        if (Shape[i] == 'd' ? !(c >= QLatin1Char('0') && c <= QLatin1Char('9')) : c != QLatin1Char(Shape[i]))
            return false;
    }
    return true;
}

QByteArray PageWithStartState(const QByteArray& page, const QByteArray& start)
{
    // The page must carry this empty script block exactly as written, or the start state is not
    // put in.
    static const QByteArray block = QByteArrayLiteral("<script id=\"start\" type=\"application/json\"></script>");
    const qsizetype at = page.indexOf(block);
    // Without the block, or with an empty start, the page goes out unchanged.
    if (at < 0 || start.isEmpty())
        return page;
    QByteArray data = start;
    // Replacing every '<' with its JSON escape means the data can never close the script element,
    // and it still parses to the same value.
    data.replace('<', "\\u003c");
    QByteArray out = page;
    // The data goes just before the 9 characters of the closing tag, inside the block.
    out.insert(at + block.size() - qsizetype(sizeof("</script>") - 1), data);
    return out;
}

} // namespace kvtx
