/*
 * Checks that WaitWithMessages keeps delivering queued events and due timers while it waits, and
 * that it waits at least the time asked for, with 0 treated as 1 ms. Receiver posts another Ping
 * from its own handler until `chain` events have arrived. A chain longer than one therefore
 * completes only if events posted during the wait are delivered as well.
 */
#include "shell/waitwithmessages.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

using namespace kvtx;

namespace {

// A user event type of its own, so Receiver ignores any other custom event it might get.
constexpr QEvent::Type Ping = QEvent::Type(QEvent::User + 77);

// Counts its events; each one posts the next until the chain is done, like a notification
// whose handler posts another.
class Receiver : public QObject
{
public:
    int received = 0;
    int chain = 1;

protected:
    void customEvent(QEvent* e) override
    {
        if (e->type() != Ping)
            return;
        // The first Ping counts as one. With chain 3, deliveries 1 and 2 each post another and the
        // third stops, so received ends at exactly 3.
        if (++received < chain)
            QCoreApplication::postEvent(this, new QEvent(Ping));
    }
};

} // namespace

class TestWaitWithMessages : public QObject
{
    Q_OBJECT

private slots:
    void handlesPostedEvents_data();
    void handlesPostedEvents();
    void runsTimersThatFallDue();
};

void TestWaitWithMessages::handlesPostedEvents_data()
{
    QTest::addColumn<uint>("ms");
    QTest::addColumn<int>("chain");
    QTest::newRow("0 counts as 1") << 0u << 1;
    QTest::newRow("1 ms") << 1u << 1;
    QTest::newRow("events posted by handlers during the wait") << 50u << 3;
}

void TestWaitWithMessages::handlesPostedEvents()
{
    QFETCH(uint, ms);
    QFETCH(int, chain);
    Receiver r;
    r.chain = chain;
    QCoreApplication::postEvent(&r, new QEvent(Ping));
    QCOMPARE(r.received, 0); // posted, not yet delivered

    QElapsedTimer t;
    t.start();
    WaitWithMessages(ms);
    const qint64 elapsed = t.elapsed();
    QCOMPARE(r.received, chain);
    // qMax turns 0 into 1, so the "0 counts as 1" row still expects at least one millisecond of
    // waiting.
    QVERIFY2(elapsed >= qint64(qMax(ms, 1u)), qPrintable(QString::number(elapsed)));
}

void TestWaitWithMessages::runsTimersThatFallDue()
{
    bool fired = false;
    QTimer::singleShot(5, [&fired] { fired = true; });
    WaitWithMessages(300);
    QVERIFY(fired);
}

QTEST_GUILESS_MAIN(TestWaitWithMessages)
#include "tst_waitwithmessages.moc"
