#include "shell/waitwithmessages.h"

#include "shell/clock.h"

#include <QCoreApplication>
#include <QThread>

namespace kvtx {

void WaitWithMessages(quint32 ms)
{
    const SystemClock& clock = SystemClock::instance();
    const qint64 deadline = clock.tickMs() + qint64(ms == 0 ? 1 : ms);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(1);
    } while (clock.tickMs() <= deadline);
}

} // namespace kvtx
