#pragma once

#include <QtGlobal>

namespace kvtx {

// Waits a little more than ms milliseconds (0 counts as 1) while the calling thread keeps
// handling its events: pending events are processed, then the thread sleeps 1 ms, until the
// monotonic tick count has passed the deadline. Handlers run re-entrantly during the wait.
void WaitWithMessages(quint32 ms);

} // namespace kvtx
