/*
 * Turns the core's notifications and shown measurements into snapshots for one slot of a live
 * feed. notified() keeps the model, connection state, relay availability and bits, and the count
 * of saved rows. sampleTaken() counts samples. measurementShown() adds a point to the five-minute
 * graph. publish() copies these and the core's current state into a fresh snapshot and hands it to
 * the feed. A snapshot is published at construction, on every measurement shown, and on the
 * notifications that change the connection or the model.
 */
#include "http/livecollector.h"

#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "display/commlog.h"
#include "http/livefeed.h"
#include "recording/measurementwriter.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/settings.h"

namespace kvtx {

namespace {
// publish() sends only the last this many log lines.
constexpr int LogTailLines = 20;
}

LiveCollector::LiveCollector(AppCore& core, LiveFeed& feed, QString meter, bool control, int slot,
                             QObject* parent)
    : QObject(parent), m_core(core), m_feed(feed), m_meter(std::move(meter)), m_control(control), m_slot(slot)
{
    // Each measurement shown by the core leads to a graph point and a new snapshot.
    connect(&core, &AppCore::measurementsShown, this, &LiveCollector::measurementShown);
    // Publishing once at once gives the feed a snapshot before the first measurement arrives.
    publish();
}

void LiveCollector::notified(int code, qint32 param)
{
    switch (code) {
    case PN_STARTING:
        m_connection = QStringLiteral("connecting");
        break;
    case PN_IDENTIFIED:
        // A new identification clears the relay state, so a different meter's relays are never
        // shown under this one; cases that break go on to publish(), those that return do not.
        m_model = param == 3 ? QStringLiteral("KVT3") : param == 1 ? QStringLiteral("KVT1") : QString();
        m_relayAvailable = {false, false};
        m_relayBits = -1;
        break;
    case PN_RELAY1_AVAIL:
        m_relayAvailable[0] = param == 1;
        return;
    case PN_RELAY2_AVAIL:
        m_relayAvailable[1] = param == 1;
        return;
    case PN_RUNNING:
        m_connection = QStringLiteral("connected");
        break;
    case PN_STOPPED:
        m_connection = QStringLiteral("disconnected");
        break;
    case PN_MODULE_INFO:
    case PN_UNIT_INFO:
        // Only the two low bits are kept: bit 0 is relay 1, bit 1 is relay 2, as StateDocument
        // reads them; -1 stays "not known yet".
        m_relayBits = param & 0x03;
        return; // shown with the measurement of the same cycle
    case PN_SAVE_STARTED:
        // param + 1 rows are added, never fewer than none: param 59 adds 60, and param -1 or lower
        // adds 0.
        m_rowsSaved += quint64(std::max(0, param + 1));
        return;
    default:
        return;
    }
    publish();
}

void LiveCollector::sampleTaken(const SampleRecord&)
{
    ++m_samples;
}

void LiveCollector::measurementShown()
{
    m_measured = true;
    const SampleRecord& sample = m_core.currentSample();
    // Points are stamped with the sample's own time, not the wall clock, so the ages computed in
    // publish() use the same clock.
    const qint64 now = fromSampleTime(sample.SampleTime).toMSecsSinceEpoch();
    // A cycle without data (no answer, all zeros) is a gap in the graph, not a drop to 0.
    if (m_core.lastCycleHadData())
        m_graph.push_back(
            {now, MeasuredOrMissing(P0T, sample.Values[P0T]), MeasuredOrMissing(S0T, sample.Values[S0T])});
    else
        m_graph.push_back({now, std::nullopt, std::nullopt});
    // Points older than GraphSeconds before this sample are dropped from the front, since the
    // deque is in time order.
    while (!m_graph.empty() && m_graph.front().msecs < now - GraphSeconds * 1000)
        m_graph.pop_front();
    publish();
}

void LiveCollector::publish()
{
    // Every snapshot is a new object, because a published snapshot is never changed again.
    auto s = std::make_shared<LiveSnapshot>();
    DeviceImage& image = m_core.image();
    const Settings& settings = m_core.settings();
    s->sequence = ++m_sequence;
    s->meter = m_meter;
    s->model = m_model;
    s->units = image.unitIdents();
    s->connection = m_connection;
    s->dataFolder = image.dataFolder();
    s->relayAvailable = m_relayAvailable;
    s->relayBits = m_relayBits;
    s->control = m_control;
    s->samplesTaken = m_samples;
    s->rowsSaved = m_rowsSaved;
    Recorder& recorder = m_core.recorder();
    s->lastSaveResult = recorder.lastSaveResult();
    // When the writer is busy, the count read the last time is published again; until the first
    // read it stays empty.
    if (!recorder.IsWriterBusy()) // the writer's kept rows are read only while none runs
        m_rowsNotWritten = recorder.writer().keptRowCount();
    s->rowsNotWritten = m_rowsNotWritten;
    if (m_mqttQueued)
        s->mqttQueued = m_mqttQueued();
    s->line = image.lineStats().snapshot(m_core.clock().tickMs());
    const QStringList& log = m_core.log().lines();
    s->logTail = log.mid(std::max<qsizetype>(0, log.size() - LogTailLines));

    if (m_measured) {
        const SampleRecord& sample = m_core.currentSample();
        s->hasMeasurement = true;
        const QDateTime local = fromSampleTime(sample.SampleTime);
        s->measuredAt = local.toUTC();
        s->device = sample.SampleDeviceId;
        for (int i = 0; i < MeasuredCount; ++i)
            s->values[static_cast<size_t>(i)] = MeasuredOrMissing(i, sample.Values[static_cast<size_t>(i)]);
        // The digital inputs are filled in only for the KVT1 model; for other models they stay as
        // a new snapshot has them.
        if (m_model == QLatin1String("KVT1")) {
            s->di1 = sample.DI1;
            s->di2 = sample.DI2;
        }
        s->sample = sample;
        // Each point's age is counted from this sample: a point taken 2500 ms earlier gets 2.5 s.
        const qint64 at = local.toMSecsSinceEpoch();
        for (const Point& p : m_graph)
            s->graph.push_back({double(at - p.msecs) / 1000.0, p.p, p.s});
    }

    // What the module pages are made from; their texts are made when somebody asks.
    s->rtu = settings.RtuMode;
    s->infoBlock = image.infoBlock();
    s->moduleBlock = image.moduleBlock();
    s->net = image.netInfo();
    s->mainUnitText = image.mainUnitText();
    s->mainUnitMac = image.mainUnitMac();
    m_feed.publish(std::move(s), m_slot);
}

} // namespace kvtx
