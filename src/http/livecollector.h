#pragma once

#include "display/corelistener.h"
#include "http/livestate.h"

#include <QObject>

#include <deque>
#include <functional>
#include <memory>

namespace kvtx {

class AppCore;
class LiveFeed;

// Rides along beside the core like the MQTT publisher: learns the meter, the connection and the
// relays from the notifications, and after every measurement cycle copies what the web server
// shows into a new snapshot for the feed. GUI thread only; it never calls back into the core
// beyond reading it.
class LiveCollector final : public QObject, public CoreListener
{
    Q_OBJECT
public:
    // The graph of the page: the last GraphSeconds of P0T and S0T.
    static constexpr int GraphSeconds = 300;

    // Publishes as meter `slot` of the feed.
    LiveCollector(AppCore& core, LiveFeed& feed, QString meter, bool control, int slot = 0,
                  QObject* parent = nullptr);

    void notified(int code, qint32 param) override;
    void sampleTaken(const SampleRecord& sample) override;

    // Builds and publishes a snapshot of the core as it stands.
    void publish();

    // Where the snapshots take the MQTT publisher's queue length from (with /mqtt only).
    void setMqttQueue(std::function<int()> queued) { m_mqttQueued = std::move(queued); }

private:
    void measurementShown();

    AppCore& m_core;
    LiveFeed& m_feed;
    const QString m_meter;
    const bool m_control;
    const int m_slot;
    quint64 m_sequence = 0;
    QString m_model;
    QString m_connection = QStringLiteral("disconnected");
    std::array<bool, 2> m_relayAvailable{false, false};
    int m_relayBits = -1;
    bool m_measured = false;
    quint64 m_samples = 0;
    quint64 m_rowsSaved = 0;
    std::optional<qsizetype> m_rowsNotWritten;
    std::function<int()> m_mqttQueued;
    struct Point
    {
        qint64 msecs; // UTC
        std::optional<double> p, s;
    };
    std::deque<Point> m_graph;
};

} // namespace kvtx
