#include "display/commlog.h"
#include "shell/clock.h"

#include <QTest>

using namespace kvtx;

class TestCommLog : public QObject
{
    Q_OBJECT

private slots:
    void timeStamp_data();
    void timeStamp();
    void lineLimit_data();
    void lineLimit();
    void multiLineEntriesCountEveryLine();
    void observerSeesEntriesAndRemovals();
    void rawLineHasNoStamp();
};

void TestCommLog::timeStamp_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("afternoon") << QDateTime(QDate(2024, 1, 31), QTime(14, 25, 3)) << "TCP Start..."
                               << "240131_142503 TCP Start...";
    QTest::newRow("leading zeros") << QDateTime(QDate(2025, 2, 3), QTime(9, 5, 7)) << "x"
                                   << "250203_090507 x";
    QTest::newRow("empty text") << QDateTime(QDate(2025, 2, 3), QTime(23, 59, 59)) << ""
                                << "250203_235959 ";
}

void TestCommLog::timeStamp()
{
    QFETCH(QDateTime, when);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    ManualClock clock(0, when);
    CommLog log(clock);
    log.AddLogLine(text);
    QCOMPARE(log.lines(), QStringList{expected});
}

void TestCommLog::lineLimit_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("expectedLines");
    QTest::addColumn<int>("firstKept");
    QTest::newRow("300 stay") << 300 << 300 << 0;
    QTest::newRow("301 leave 299") << 301 << 299 << 2;
    // Trimming starts only above 300 lines, so the log swings between 299 and 300.
    QTest::newRow("302 leave 300") << 302 << 300 << 2;
    QTest::newRow("303 leave 299") << 303 << 299 << 4;
    QTest::newRow("600 leave 300") << 600 << 300 << 300;
}

void TestCommLog::lineLimit()
{
    QFETCH(int, entries);
    QFETCH(int, expectedLines);
    QFETCH(int, firstKept);
    ManualClock clock;
    CommLog log(clock);
    for (int i = 0; i < entries; ++i)
        log.AddLogLine(QString::number(i));
    QCOMPARE(log.lines().size(), expectedLines);
    QVERIFY(log.lines().first().endsWith(QLatin1Char(' ') + QString::number(firstKept)));
    QVERIFY(log.lines().last().endsWith(QLatin1Char(' ') + QString::number(entries - 1)));
}

void TestCommLog::multiLineEntriesCountEveryLine()
{
    ManualClock clock;
    CommLog log(clock);
    log.AddLogLine(QStringLiteral("first\nsecond\r\nthird"));
    QCOMPARE(log.lines().size(), 3);
    QVERIFY(log.lines().at(0).startsWith(QStringLiteral("240131_142503 first")));
    QCOMPARE(log.lines().at(1), QStringLiteral("second")); // only the first line has the stamp
    QCOMPARE(log.lines().at(2), QStringLiteral("third"));

    for (int i = 0; i < 148; ++i)
        log.AddLogLine(QStringLiteral("a\nb"));
    QCOMPARE(log.lines().size(), 299);      // 3 + 296 lines: still below the limit
    log.AddLogLine(QStringLiteral("c\nd")); // 301 lines: trimmed to 299
    QCOMPARE(log.lines().size(), 299);
    QCOMPARE(log.lines().last(), QStringLiteral("d"));
}

void TestCommLog::observerSeesEntriesAndRemovals()
{
    ManualClock clock;
    CommLog log(clock);
    QStringList entries;
    int removedTotal = 0;
    log.setObserver([&](const QString& entry, int removed) {
        entries << entry;
        removedTotal += removed;
    });
    for (int i = 0; i < 301; ++i)
        log.AddLogLine(QStringLiteral("line"));
    QCOMPARE(entries.size(), 301);
    QCOMPARE(removedTotal, 2);
    QCOMPARE(entries.last(), QStringLiteral("240131_142503 line"));

    // A view that applies the removals holds what the log holds.
    log.AddLogLine(QStringLiteral("x\ny"));
    QCOMPARE(removedTotal, 4);
    QCOMPARE(log.lines().size(), 299);

    log.clear();
    QVERIFY(log.lines().isEmpty());
    QCOMPARE(entries.last(), QString());
}

void TestCommLog::rawLineHasNoStamp()
{
    ManualClock clock;
    CommLog log(clock);
    log.appendRaw(QStringLiteral("Save period: 0m 10s"));
    log.AddLogLine(QStringLiteral("TCP Start..."));
    QCOMPARE(log.text(), QStringLiteral("Save period: 0m 10s\n240131_142503 TCP Start..."));
}

QTEST_GUILESS_MAIN(TestCommLog)
#include "tst_commlog.moc"
