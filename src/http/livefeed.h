#pragma once

#include "http/livestate.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvtx {

// The hand-over of the latest snapshot of each served meter (one, or every meter of a line)
// from the GUI thread to the server's threads.
//
// Sharing rule: a snapshot is immutable once published; the pointers to the latest ones, the
// count of publications and the closed flag are guarded by m_mutex, held only to swap or copy a
// pointer. publish() never waits for a reader; readers wait on m_changed with a deadline.
class LiveFeed
{
public:
    using Ptr = std::shared_ptr<const LiveSnapshot>;

    explicit LiveFeed(int meters = 1);

    [[nodiscard]] int meters() const { return int(m_latest.size()); }
    // GUI thread: the new latest snapshot of meter `meter` (0 .. meters()-1); wakes every
    // waiting stream.
    void publish(Ptr snapshot, int meter = 0);
    // Ends every wait at once (the server stops); later waits return nothing.
    void close();

    [[nodiscard]] Ptr latest(int meter = 0) const;
    // Meter 0's snapshot newer than `sequence`, waiting at most timeoutMs; nothing on time-out
    // or when closed (closed() tells which).
    [[nodiscard]] Ptr waitNewer(quint64 sequence, int timeoutMs) const;
    // Waits at most timeoutMs until any meter has published after `publications` (a count of
    // this feed's publications); the count then, or nothing on time-out or when closed.
    [[nodiscard]] std::optional<quint64> waitPublished(quint64 publications, int timeoutMs) const;
    [[nodiscard]] bool closed() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Ptr> m_latest; // its size is fixed at construction
    quint64 m_publications = 0;
    bool m_closed = false;
};

} // namespace kvtx
