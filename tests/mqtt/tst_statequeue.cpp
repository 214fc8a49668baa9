// The bounded queue of state messages: order kept through acknowledgements in any order and
// through a lost connection, the oldest unsent messages dropped beyond the limit and counted.

#include "mqtt/statequeue.h"

#include <QtTest>

using namespace kvtx;

namespace {

QByteArray msg(int i) { return QByteArray::number(i); }

// Hands over up to n unsent messages with ids starting at firstMid; returns what was sent.
QList<QByteArray> send(StateQueue& q, int n, int firstMid)
{
    QList<QByteArray> sent;
    for (int i = 0; i < n && q.nextUnsent(); ++i) {
        sent << *q.nextUnsent();
        q.markSent(firstMid + i);
    }
    return sent;
}

} // namespace

class TestStateQueue : public QObject
{
    Q_OBJECT

private slots:
    void acknowledgedInOrderLeave();
    void outOfOrderAcknowledgementKeepsOrder();
    void lostConnectionSendsAgainInOrder();
    void limitDropsOldestUnsentAndCounts();
    void limitNeverDropsInFlight();
};

void TestStateQueue::acknowledgedInOrderLeave()
{
    StateQueue q(10);
    for (int i = 0; i < 5; ++i)
        q.push(msg(i));
    QCOMPARE(send(q, 3, 100), (QList<QByteArray>{"0", "1", "2"}));
    QCOMPARE(q.inFlight(), 3);
    QVERIFY(q.acknowledge(100));
    QVERIFY(!q.acknowledge(100)); // twice: nothing more
    QVERIFY(!q.acknowledge(555)); // unknown id
    QCOMPARE(q.size(), 4);
    QCOMPARE(q.inFlight(), 2);
    QCOMPARE(*q.nextUnsent(), QByteArray("3"));
}

void TestStateQueue::outOfOrderAcknowledgementKeepsOrder()
{
    StateQueue q(10);
    for (int i = 0; i < 4; ++i)
        q.push(msg(i));
    (void)send(q, 4, 1);
    QVERIFY(q.acknowledge(3));
    QVERIFY(q.acknowledge(2));
    QCOMPARE(q.size(), 4); // message 0 still waits, so nothing after it leaves
    QVERIFY(q.acknowledge(1));
    QCOMPARE(q.size(), 1);
    QCOMPARE(q.inFlight(), 1);
    QVERIFY(q.acknowledge(4));
    QCOMPARE(q.size(), 0);
    QVERIFY(!q.nextUnsent());
}

void TestStateQueue::lostConnectionSendsAgainInOrder()
{
    StateQueue q(10);
    for (int i = 0; i < 6; ++i)
        q.push(msg(i));
    (void)send(q, 4, 10);
    QVERIFY(q.acknowledge(10));
    q.unsendAll(); // 1, 2, 3 were in flight when the connection went
    QCOMPARE(q.inFlight(), 0);
    q.push(msg(6));
    QCOMPARE(send(q, 10, 1), (QList<QByteArray>{"1", "2", "3", "4", "5", "6"}));
    QVERIFY(!q.acknowledge(11)); // an id of the old connection means nothing now
}

void TestStateQueue::limitDropsOldestUnsentAndCounts()
{
    StateQueue q(3600);
    for (int i = 0; i < 3600 + 250; ++i)
        q.push(msg(i));
    QCOMPARE(q.size(), 3600);
    QCOMPARE(q.takeDropped(), qint64(250));
    QCOMPARE(q.takeDropped(), qint64(0)); // counted until taken
    const QList<QByteArray> all = send(q, 5000, 1);
    QCOMPARE(all.size(), 3600);
    QCOMPARE(all.first(), msg(250));
    QCOMPARE(all.last(), msg(3849));
}

void TestStateQueue::limitNeverDropsInFlight()
{
    StateQueue q(3);
    for (int i = 0; i < 3; ++i)
        q.push(msg(i));
    (void)send(q, 2, 1); // 0 and 1 in flight
    q.push(msg(3));      // 2 is the oldest unsent and goes
    q.push(msg(4));      // then 3
    QCOMPARE(q.size(), 3);
    QCOMPARE(q.takeDropped(), qint64(2));
    QVERIFY(q.acknowledge(1));
    QVERIFY(q.acknowledge(2));
    QCOMPARE(send(q, 5, 3), (QList<QByteArray>{"4"}));
}

QTEST_GUILESS_MAIN(TestStateQueue)
#include "tst_statequeue.moc"
