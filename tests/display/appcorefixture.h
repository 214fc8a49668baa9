#pragma once

#include "fakeview.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/appcore.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

// Stands in for a poll thread: runs until it is asked to stop (or ends at once, like a thread
// whose connection failed), and frees itself when it ends, as the real ones do. Like a real one
// finishing its pass, it can post notifications of its own connection after the stop request.
class FakePollThread final : public QThread
{
public:
    enum class Mode
    {
        RunUntilStopped,
        EndAtOnce,
        LingerAfterStop
    };
    struct Late
    {
        int code;
        qint32 param;
    };
    FakePollThread(Mode mode, const kvtx::NotifyHub* hub = nullptr, kvtx::ConnectionId connection = 0,
                   QList<Late> late = {}, int lateMs = 0)
        : m_mode(mode), m_hub(hub), m_connection(connection), m_late(std::move(late)), m_lateMs(lateMs)
    {
        connect(this, &QThread::finished, this, &QObject::deleteLater);
    }

protected:
    void run() override
    {
        if (m_mode == Mode::EndAtOnce)
            return;
        while (!isInterruptionRequested())
            msleep(2);
        if (m_mode == Mode::LingerAfterStop)
            msleep(300); // still finishing its pass and holding the link
        if (!m_late.isEmpty()) {
            msleep(static_cast<unsigned long>(m_lateMs)); // the pass under way ends
            for (const Late& n : std::as_const(m_late))
                m_hub->postNotify(n.code, n.param, m_connection);
        }
    }

private:
    Mode m_mode;
    const kvtx::NotifyHub* m_hub;
    kvtx::ConnectionId m_connection;
    QList<Late> m_late;
    int m_lateMs;
};

// The core with a fake view, a manual clock and fake poll threads.
struct CoreFixture
{
    CoreFixture()
    {
        settings.StartTime = clock.now().addDays(-1); // saves are not refused as too early
        core.attachView(&view);
        core.setReconnectStepMs(0);
        core.setPollThreadFactory([this](bool rtu, const QString& host, const QString& port,
                                         kvtx::ConnectionId connection) -> QThread* {
            int alive = 0;
            for (const auto& t : std::as_const(threads))
                alive += (t && !t->isFinished()) ? 1 : 0;
            maxAliveAtCreation = std::max(maxAliveAtCreation, alive);
            factoryCalls << QStringLiteral("%1 %2 %3").arg(rtu ? "rtu" : "tcp", host, port);
            auto* t = new FakePollThread(nextMode, &hub, connection, lateNotifications, lateMs);
            connections << connection;
            threads << t;
            t->start();
            return t;
        });
    }
    ~CoreFixture() { core.waitForThreads(5000); }

    [[nodiscard]] bool threadAlive(int i) const
    {
        const QPointer<FakePollThread>& t = threads.at(i);
        return t && !t->isFinished();
    }
    static void pump() { QCoreApplication::processEvents(); }

    kvtx::Settings settings;
    kvtx::DeviceImage image;
    kvtx::NotifyHub hub;
    kvtx::ManualClock clock;
    FakeView view;
    kvtx::AppCore core{settings, image, hub, clock};

    FakePollThread::Mode nextMode = FakePollThread::Mode::RunUntilStopped;
    // What the next threads post, with their connection's number, after they were asked to stop.
    QList<FakePollThread::Late> lateNotifications;
    int lateMs = 0;
    QList<QPointer<FakePollThread>> threads;
    QList<kvtx::ConnectionId> connections; // the number each thread was created with
    QStringList factoryCalls;
    int maxAliveAtCreation = 0;
};
