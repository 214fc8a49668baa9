/*
 * Keeps one latest-snapshot slot per meter under a single mutex, and wakes the waiting readers
 * through one condition variable whenever a snapshot is published or the feed is closed. Readers
 * either take the latest snapshot at once or wait, with a deadline, for meter 0's sequence to pass
 * a value or for the publication count to rise.
 */
#include "http/livefeed.h"

#include <algorithm>
#include <chrono>

namespace kvtx {

// At least one slot exists, so a count of 0 or less still gives meter 0.
LiveFeed::LiveFeed(int meters) : m_latest(size_t(std::max(1, meters))) {}

void LiveFeed::publish(Ptr snapshot, int meter)
{
    // A snapshot for a meter outside the slots is dropped without a word.
    if (meter < 0 || meter >= meters())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_latest[size_t(meter)] = std::move(snapshot);
        ++m_publications;
    }
    // The notify comes after the lock is released.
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

LiveFeed::Ptr LiveFeed::latest(int meter) const
{
    if (meter < 0 || meter >= meters())
        return nullptr;
    std::lock_guard lock(m_mutex);
    return m_latest[size_t(meter)];
}

LiveFeed::Ptr LiveFeed::waitNewer(quint64 sequence, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    const bool newer = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_closed || (m_latest[0] && m_latest[0]->sequence > sequence);
    });
    // Closing wins over a newer snapshot: a closed feed always returns nothing.
    if (!newer || m_closed)
        return nullptr;
    return m_latest[0];
}

std::optional<quint64> LiveFeed::waitPublished(quint64 publications, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    const bool published = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                              [&] { return m_closed || m_publications > publications; });
    if (!published || m_closed)
        return std::nullopt;
    // The caller passes this count to the next call to wait for the publication after it.
    return m_publications;
}

bool LiveFeed::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

} // namespace kvtx
