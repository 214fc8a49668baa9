#include "http/livefeed.h"

#include <chrono>

namespace kvtx {

void LiveFeed::publish(Ptr snapshot)
{
    {
        std::lock_guard lock(m_mutex);
        m_latest = std::move(snapshot);
    }
    m_changed.notify_all();
}

void LiveFeed::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

LiveFeed::Ptr LiveFeed::latest() const
{
    std::lock_guard lock(m_mutex);
    return m_latest;
}

LiveFeed::Ptr LiveFeed::waitNewer(quint64 sequence, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    const bool newer = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_closed || (m_latest && m_latest->sequence > sequence);
    });
    if (!newer || m_closed)
        return nullptr;
    return m_latest;
}

bool LiveFeed::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

} // namespace kvtx
