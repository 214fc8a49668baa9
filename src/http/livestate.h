#pragma once

#include "comm/deviceimage.h"
#include "comm/linestats.h"
#include "line/linehealth.h"
#include "recording/samplerecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvtx {

// Everything the web server shows, copied on the GUI thread once per measurement cycle (and on
// changes of the connection) and then only read: the server's threads share it as an immutable
// object and never touch the core. The copy is raw (the sample, the blocks the module pages are
// made from); texts are made on the server's threads, and only when somebody asks.
struct LiveSnapshot
{
    quint64 sequence = 0;         // grows with every new snapshot
    QString meter;                // the link name: host text or DEV_<address> (the "meter" label)
    QString model;                // "KVT3", "KVT1", empty while not identified
    std::array<QString, 5> units; // identity texts of the main unit and the four module slots
    QString connection;           // "connected", "connecting", "disconnected"
    QString dataFolder;           // ends with "/"

    // The last measurement cycle: values in the file's units; a value the meter did not give
    // (a decode failure, no cycle yet) is missing.
    bool hasMeasurement = false;
    QDateTime measuredAt; // UTC
    int device = 0;
    std::array<std::optional<double>, MeasuredCount> values{};
    std::optional<qint32> di1, di2; // KVT1 pulse counters
    SampleRecord sample;            // that cycle's sample as recorded (for the MQTT state object)

    std::array<bool, 2> relayAvailable{false, false};
    int relayBits = -1;   // bit 0 relay 1, bit 1 relay 2; -1 unknown
    bool control = false; // relays switchable from the page

    // What the module pages are made from.
    bool rtu = false;
    RawBlock infoBlock{};
    RawBlock moduleBlock{};
    NetInfoData net;
    QString mainUnitText, mainUnitMac;
    QStringList logTail; // the last lines of the communication log
    // The power graph of the last minutes: [seconds before measuredAt, P0T, S0T]; missing
    // values are absent points.
    struct GraphPoint
    {
        double ageSeconds;
        std::optional<double> p, s;
    };
    std::vector<GraphPoint> graph;

    LineStatsSnapshot line;
    quint64 samplesTaken = 0;             // samples taken for recording since the start
    quint64 rowsSaved = 0;                // rows handed to the file writer since the start
    std::optional<qint32> lastSaveResult; // of the last save: the recorder's result code
    std::optional<qsizetype> rowsNotWritten; // rows a failed write kept for the next save
    std::optional<int> mqttQueued;        // MQTT states not yet acknowledged (only with /mqtt)

    // StateDocument(*this), made once by whichever thread first needs it (every live page gets
    // the same bytes).
    [[nodiscard]] const QByteArray& document() const;

private:
    mutable std::once_flag m_documentOnce;
    mutable QByteArray m_document;
};

// The texts of the four module pages as the window shows them (temperatures, module clock,
// network; the KVT1's status in the first).
[[nodiscard]] std::array<QString, 4> ModuleTexts(const LiveSnapshot& s);

// Measured value `index` as the meter gave it, or nothing for the decode-failure value (as
// decoded or scaled to W, Wh ...) and anything not finite.
[[nodiscard]] std::optional<double> MeasuredOrMissing(int index, double v);

// The JSON object of /api/state and of each live event: the MQTT state object's keys (or
// "state": null before a cycle), plus "meter", "connection", "relays", "modules", "display" (the
// 35 values with SI prefixes as the window shows them), "graph", "line", "recording", "log".
[[nodiscard]] QByteArray StateDocument(const LiveSnapshot& s);

// The Prometheus text exposition format (version 0.0.4); with liveStreams >= 0 also the number
// of live pages the server is pushing to.
[[nodiscard]] QByteArray MetricsText(const LiveSnapshot& s, int liveStreams = -1);

// The metrics of a line of meters in one exposition: every series of MetricsText for each meter
// (snapshots[i] is the meter health.meters[i]; a meter without a snapshot yet has none),
// labelled meter="<id>" and line="<line name>", then the line's health: per meter whether it is
// online, the seconds since its last good answer (at nowUtc), its cycles and probes; per line
// whether it is open, the last and longest round, rounds, overruns and reopens; with
// liveStreams >= 0 the live pages. Each family's HELP and TYPE come once.
[[nodiscard]] QByteArray LineMetricsText(const LineHealthSnapshot& health,
                                         const std::vector<std::shared_ptr<const LiveSnapshot>>& snapshots,
                                         const QDateTime& nowUtc, int liveStreams = -1);

// The JSON object of /api/meters: {"line": {...}, "meters": [...]}, each meter with its id,
// short name, unit, state, since, lastGood, cycles, probes, total active power "power" (W; null
// unless the meter is online and gave it in its last cycle) and "ageSeconds" of its last
// measurement (null before the first); the line with its name, open, online, lastCycleMs,
// maxCycleMs (null before the first round), rounds, overruns and reopens. Pairs as
// LineMetricsText does.
[[nodiscard]] QByteArray MetersDocument(const LineHealthSnapshot& health,
                                        const std::vector<std::shared_ptr<const LiveSnapshot>>& snapshots,
                                        const QDateTime& nowUtc);

// Whether a name is a day file's name ("2026-12-16_13-45-07.txt"): digits, "-", "_" and ".txt"
// only, so no path can be spelt with it.
[[nodiscard]] bool IsDayFileName(const QString& name);

// The live page with the state it starts from: `start` (a JSON object, or empty for none) goes
// into the page's data block <script id="start" type="application/json"></script>, with every
// "<" written as \u003c so that no text of the state can end the block. The block is data, never
// run, so the page's security policy is the same with any state.
[[nodiscard]] QByteArray PageWithStartState(const QByteArray& page, const QByteArray& start);

} // namespace kvtx
