/*
 * Table-driven check of DurationText, which turns a second count into a short text of its two or
 * three largest units.
 */
#include "shell/durationtext.h"

#include <QtTest>

#include <climits>

using namespace kvtx;

class TestDurationText : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
};

void TestDurationText::text_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");

    // Unit sizes in seconds; the rows build their inputs from them, so each row shows that only
    // the next unit down is kept and smaller parts are truncated, not rounded.
    constexpr int m = 60, h = 3600, d = 86400, w = 604800;
    QTest::newRow("0") << 0 << "0s";
    // Zero and every negative value give "0s"; only positive counts use the minute form, so 1
    // second gives "0m 1s".
    QTest::newRow("-1") << -1 << "0s";
    QTest::newRow("INT_MIN") << INT_MIN << "0s";
    QTest::newRow("1") << 1 << "0m 1s";
    QTest::newRow("default period") << 10 << "0m 10s";
    QTest::newRow("59") << 59 << "0m 59s";
    QTest::newRow("60") << m << "1m 0s";
    QTest::newRow("75") << 75 << "1m 15s";
    QTest::newRow("largest period") << 3599 << "59m 59s";
    QTest::newRow("one hour") << h << "1h 0m";
    QTest::newRow("1h 5m") << h + 5 * m << "1h 5m";
    QTest::newRow("seconds dropped, not rounded") << h + m + 59 << "1h 1m";
    QTest::newRow("just below a day") << d - 1 << "23h 59m";
    QTest::newRow("one day") << d << "1d 0h";
    QTest::newRow("2d 0h, minutes dropped") << 2 * d + 59 * m + 59 << "2d 0h";
    QTest::newRow("just below a week") << w - 1 << "6d 23h";
    QTest::newRow("one week") << w << "1w 0d 0h";
    QTest::newRow("1w 0d 2h") << w + 2 * h + 59 * m << "1w 0d 2h";
    // 2147483647 s is 3550 weeks (2147040000 s) with 443647 s left, which is 5 days plus 11647 s,
    // or 3 whole hours.
    QTest::newRow("INT_MAX") << INT_MAX << "3550w 5d 3h";
}

void TestDurationText::text()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(DurationText(seconds), text);
}

QTEST_GUILESS_MAIN(TestDurationText)
#include "tst_durationtext.moc"
