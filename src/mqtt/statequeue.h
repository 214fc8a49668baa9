#pragma once

#include <QByteArray>

#include <deque>

namespace kvtx {

// The state messages on their way to the broker, oldest first. A message stays until the broker
// has acknowledged it, so that a connection lost with messages in flight sends them again, in
// their order, on the next one. At most `limit` messages are kept: a new one beyond that drops
// the oldest that is not in flight, and the drops are counted until taken. Not thread-safe: the
// owner guards it.
class StateQueue
{
public:
    explicit StateQueue(int limit) : m_limit(limit > 0 ? limit : 1) {}

    // topic: where the message goes; empty for the connection's own state topic.
    void push(QByteArray payload, QByteArray topic = {});

    // The oldest message not yet handed to the connection, or nullptr.
    [[nodiscard]] const QByteArray* nextUnsent() const;
    // Its topic, as given to push (nullptr when there is none unsent).
    [[nodiscard]] const QByteArray* nextUnsentTopic() const;
    // The message of nextUnsent() was handed over under this message id.
    void markSent(int mid);
    // The broker acknowledged the message with this id; false when no message in flight has it.
    bool acknowledge(int mid);
    // The connection is gone: every message in flight waits to be sent again.
    void unsendAll();

    [[nodiscard]] int size() const { return int(m_items.size()); }
    [[nodiscard]] int inFlight() const { return m_sent; }
    [[nodiscard]] int limit() const { return m_limit; }
    // Messages dropped since the last call.
    [[nodiscard]] qint64 takeDropped();

private:
    struct Item
    {
        QByteArray payload;
        QByteArray topic;
        int mid = 0;        // valid while in flight
        bool acked = false; // acknowledged, waiting for older ones to be acknowledged too
    };
    std::deque<Item> m_items; // [0, m_sent) in flight, the rest unsent
    int m_sent = 0;
    int m_limit;
    qint64 m_dropped = 0;
};

} // namespace kvtx
