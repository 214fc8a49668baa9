#pragma once

#include "http/livestate.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kvtx {

// The hand-over of the latest snapshot from the GUI thread to the server's threads.
//
// Sharing rule: the snapshot is immutable once published; the pointer to the latest one, its
// sequence and the closed flag are guarded by m_mutex, held only to swap or copy the pointer.
// publish() never waits for a reader; readers wait on m_changed with a deadline.
class LiveFeed
{
public:
    using Ptr = std::shared_ptr<const LiveSnapshot>;

    // GUI thread: the new latest snapshot; wakes every waiting stream.
    void publish(Ptr snapshot);
    // Ends every wait at once (the server stops); later waits return nothing.
    void close();

    [[nodiscard]] Ptr latest() const;
    // A snapshot newer than `sequence`, waiting at most timeoutMs; nothing on time-out or when
    // closed (closed() tells which).
    [[nodiscard]] Ptr waitNewer(quint64 sequence, int timeoutMs) const;
    [[nodiscard]] bool closed() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Ptr m_latest;
    bool m_closed = false;
};

} // namespace kvtx
