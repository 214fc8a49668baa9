/*
 * Checks GraphHistory, a fixed-size history of SampleRecord slots in which each append shifts the
 * older samples down and puts the new one in slot 0. The slots start zeroed, so unwritten slots
 * read as zero. extremes(width) scans slots 0..width for power, apparent power and voltage.
 * GraphPointerText maps a screen column to a slot and formats its device, time and values.
 */
#include "display/graphhistory.h"
#include "display/infopages.h"

#include <QTest>

using namespace kvtx;

namespace {

// Fills only P0T, S0T, VAN and the device id; every other field keeps its default.
SampleRecord sample(double p0t, double s0t = 0.0, double van = 0.0, qint32 dev = 1)
{
    SampleRecord r;
    r.Values[P0T] = p0t;
    r.Values[S0T] = s0t;
    r.Values[VAN] = van;
    r.SampleDeviceId = dev;
    return r;
}

const QLocale English(QLocale::English, QLocale::UnitedStates);

} // namespace

class TestGraphHistory : public QObject
{
    Q_OBJECT

private slots:
    void appendShiftsAndDropsTheOldest();
    void extremes_data();
    void extremes();
    void extremesWindowIsWidthPlusOne();
    void pointerText_data();
    void pointerText();
};

void TestGraphHistory::appendShiftsAndDropsTheOldest()
{
    GraphHistory h;
    // 3605 appends into 3601 slots: slot 0 holds 3605 and slot 3600 holds 5, and the first four
    // samples have dropped out.
    for (int i = 1; i <= 3605; ++i)
        h.append(sample(i));
    QCOMPARE(h.slot(0).Values[P0T], 3605.0);
    QCOMPARE(h.slot(1).Values[P0T], 3604.0);
    QCOMPARE(h.slot(3600).Values[P0T], 5.0); // 3601 samples kept, the older ones dropped
    QCOMPARE(h.slot(3601).Values[P0T], 0.0); // never written
    QCOMPARE(h.slot(3602).Values[P0T], 0.0);
}

void TestGraphHistory::extremes_data()
{
    QTest::addColumn<QList<double>>("p0t"); // oldest first
    QTest::addColumn<double>("maxP");
    QTest::addColumn<double>("minP");
    QTest::addColumn<double>("maxS");
    QTest::addColumn<double>("minS");

    // The fill loop sets S0T to 1.1 × P0T, so 2000 W gives a maximum S of 2200.
    QTest::newRow("1000 and 2000 W") << QList<double>{1000, 2000} << 2000.0 << 1000.0 << 2200.0 << 1100.0;
    // Slots with zero or negative total power take no part in any extreme.
    QTest::newRow("export and zero skipped")
        << QList<double>{-500, 0, 300, 100} << 300.0 << 100.0 << 330.0 << 110.0;
    // With no positive slot, each extreme keeps its starting value, -1e24 for a maximum and 1e24
    // for a minimum.
    QTest::newRow("nothing positive") << QList<double>{0, -1} << -1e24 << 1e24 << -1e24 << 1e24;
    QTest::newRow("empty history") << QList<double>{} << -1e24 << 1e24 << -1e24 << 1e24;
}

void TestGraphHistory::extremes()
{
    QFETCH(QList<double>, p0t);
    QFETCH(double, maxP);
    QFETCH(double, minP);
    QFETCH(double, maxS);
    QFETCH(double, minS);
    GraphHistory h;
    for (double p : p0t)
        h.append(sample(p, p * 1.1, 230.0));
    // A width of 725 covers slots 0..725, which is more than any row appends.
    const GraphHistory::Extremes e = h.extremes(725);
    QCOMPARE(e.maxP, maxP);
    QCOMPARE(e.minP, minP);
    QCOMPARE(e.maxS, maxS);
    QCOMPARE(e.minS, minS);
}

void TestGraphHistory::extremesWindowIsWidthPlusOne()
{
    GraphHistory h;
    h.append(sample(9000, 9000, 250)); // will end in slot 10
    // These ten samples push the first one to slot 10, with voltages running from 230 down to 221.
    for (int i = 0; i < 10; ++i)
        h.append(sample(100, 100, 230 - i));
    QCOMPARE(h.extremes(9).maxP, 100.0);   // slots 0..9
    QCOMPARE(h.extremes(10).maxP, 9000.0); // slots 0..10
    // The voltage extremes follow VAN: 250 comes from the old sample in slot 10, and 221 from the
    // last sample of the loop.
    QCOMPARE(h.extremes(10).maxU, 250.0);
    QCOMPARE(h.extremes(10).minU, 221.0);
}

void TestGraphHistory::pointerText_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<bool>("voltageMode");
    QTest::addColumn<QString>("expected");
    // W = 725: the right-most column shows slot 0, the left-most slot 724.
    QTest::newRow("newest, power") << 724 << false << " Dev:7  14:25:03      2.000KW      2.200KVA";
    QTest::newRow("newest, voltage") << 724 << true << " Dev:7  14:25:03    230.500 V";
    // x = 723 gives slot 1, the older sample from device 3, which is one second earlier.
    QTest::newRow("second newest") << 723 << false << " Dev:3  14:25:02      1.000KW      1.100KVA";
    // Slot 724 was never written, so the text shows a zeroed record: device 0, time zero and zero
    // values.
    QTest::newRow("left edge: slot 724, empty")
        << 0 << false << " Dev:0  00:00:00      0.000 W      0.000 VA";
}

void TestGraphHistory::pointerText()
{
    QFETCH(int, x);
    QFETCH(bool, voltageMode);
    QFETCH(QString, expected);
    GraphHistory h;
    SampleRecord older = sample(1000, 1100, 229, 3);
    older.SampleTime = toSampleTime(QDateTime(QDate(2024, 1, 31), QTime(14, 25, 2)));
    SampleRecord newer = sample(2000, 2200, 230.5, 7);
    newer.SampleTime = toSampleTime(QDateTime(QDate(2024, 1, 31), QTime(14, 25, 3)));
    h.append(older);
    h.append(newer);
    QCOMPARE(GraphPointerText(h, 725, x, voltageMode, English), expected);
}

QTEST_GUILESS_MAIN(TestGraphHistory)
#include "tst_graphhistory.moc"
