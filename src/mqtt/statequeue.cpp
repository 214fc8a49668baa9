#include "mqtt/statequeue.h"

namespace kvtx {

void StateQueue::push(QByteArray payload, QByteArray topic)
{
    m_items.push_back({std::move(payload), std::move(topic), 0, false});
    if (int(m_items.size()) > m_limit && m_sent < int(m_items.size()) - 1) {
        // The oldest message that is not in flight goes; one in flight may still arrive.
        m_items.erase(m_items.begin() + m_sent);
        ++m_dropped;
    }
}

const QByteArray* StateQueue::nextUnsent() const
{
    return m_sent < int(m_items.size()) ? &m_items[size_t(m_sent)].payload : nullptr;
}

const QByteArray* StateQueue::nextUnsentTopic() const
{
    return m_sent < int(m_items.size()) ? &m_items[size_t(m_sent)].topic : nullptr;
}

void StateQueue::markSent(int mid)
{
    if (m_sent < int(m_items.size()))
        m_items[size_t(m_sent++)].mid = mid;
}

bool StateQueue::acknowledge(int mid)
{
    bool found = false;
    for (int i = 0; i < m_sent; ++i) {
        Item& item = m_items[size_t(i)];
        if (item.mid == mid && !item.acked) {
            item.acked = true;
            found = true;
            break;
        }
    }
    // Only the front leaves, so the order of what is still to be sent again stays intact.
    while (m_sent > 0 && m_items.front().acked) {
        m_items.pop_front();
        --m_sent;
    }
    return found;
}

void StateQueue::unsendAll()
{
    for (int i = 0; i < m_sent; ++i) {
        m_items[size_t(i)].mid = 0;
        m_items[size_t(i)].acked = false;
    }
    m_sent = 0;
}

qint64 StateQueue::takeDropped()
{
    const qint64 n = m_dropped;
    m_dropped = 0;
    return n;
}

} // namespace kvtx
