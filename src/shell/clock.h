#pragma once

#include <QDateTime>
#include <QElapsedTimer>

namespace kvtx {

// Time sources: the monotonic millisecond tick count for intervals and the local clock for
// what is shown or written. Tests inject a ManualClock so schedules run in milliseconds.
class Clock
{
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual qint64 tickMs() const = 0;        // monotonic, milliseconds
    [[nodiscard]] virtual QDateTime now() const = 0;        // local date and time
};

class SystemClock final : public Clock
{
public:
    // Milliseconds of the monotonic clock since system start, like the platform tick counter.
    [[nodiscard]] qint64 tickMs() const override
    {
        QElapsedTimer t;
        t.start();
        return t.msecsSinceReference();
    }
    [[nodiscard]] QDateTime now() const override { return QDateTime::currentDateTime(); }

    static const SystemClock& instance()
    {
        static const SystemClock clock;
        return clock;
    }
};

class ManualClock final : public Clock
{
public:
    explicit ManualClock(qint64 tick = 1000000, QDateTime now = QDateTime(QDate(2024, 1, 31), QTime(14, 25, 3)))
        : m_tick(tick), m_now(std::move(now))
    {
    }
    [[nodiscard]] qint64 tickMs() const override { return m_tick; }
    [[nodiscard]] QDateTime now() const override { return m_now; }
    void advance(qint64 ms)
    {
        m_tick += ms;
        m_now = m_now.addMSecs(ms);
    }
    void setNow(const QDateTime& now) { m_now = now; }

private:
    qint64 m_tick;
    QDateTime m_now;
};

} // namespace kvtx
