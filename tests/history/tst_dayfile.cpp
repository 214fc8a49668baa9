// Reading day files: files written by the logger's writer in several regional formats read back
// to the same times and values, and damaged, cut-off or foreign files are reported by file and
// line while the rest still loads.

#include "dayfilerig.h"

#include "history/dayfile.h"
#include "history/historyloader.h"

#include <QtTest>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::test;

namespace {

QString issuesText(const std::vector<LoadIssue>& issues)
{
    QStringList l;
    for (const LoadIssue& i : issues)
        l << i.toString();
    return l.join(QLatin1Char('\n'));
}

// Compares the loaded rows with the samples written, row by row.
void compareRows(const SampleColumns& rows, const std::vector<SampleRecord>& written)
{
    QCOMPARE(rows.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        const QDateTime t = fromSampleTime(written[i].SampleTime);
        QCOMPARE(isoText(rows.times[i]), isoText(wallMsOf(t)));
        QCOMPARE(rows.devices[i], 7);
        for (int c = 0; c < ColumnCount; ++c) {
            if (rows.column(c)[i] != expectedValue(written[i], c))
                QFAIL(qPrintable(QStringLiteral("row %1 column %2: %3 instead of %4")
                                     .arg(i)
                                     .arg(columnName(Column(c)))
                                     .arg(rows.column(c)[i], 0, 'f', 4)
                                     .arg(expectedValue(written[i], c), 0, 'f', 4)));
        }
    }
}

} // namespace

class TestDayFile : public QObject
{
    Q_OBJECT

private slots:
    void readsBackEveryLocale_data();
    void readsBackEveryLocale();
    void fileNameSettlesDayMonthOrder();
    void damagedFiles_data();
    void damagedFiles();
    void foldersAndMissingPaths();
    void filesOfSeveralDaysMerge();
    void dateOrderPerFolder_data();
    void dateOrderPerFolder();
    void filesAsUsersHaveThem_data();
    void filesAsUsersHaveThem();
    void copiesReadOnce();
    void fileChangesBetweenReadings_data();
    void fileChangesBetweenReadings();
    void progressCancelAndMemory();
};

void TestDayFile::readsBackEveryLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QDate>("day");
    // 4 March and 3 April read the same in day-month and month-day orders, so only the order
    // found in the file gives the right day; 16 December is plain in every order.
    for (const char* l : {"C", "de_DE", "en_US", "fr_FR", "fi_FI", "en_GB", "ja_JP", "sv_SE"}) {
        QTest::addRow("%s 4 March", l) << QString::fromLatin1(l) << QDate(2026, 3, 4);
        QTest::addRow("%s 16 December", l) << QString::fromLatin1(l) << QDate(2026, 12, 16);
    }
}

void TestDayFile::readsBackEveryLocale()
{
    QFETCH(QString, locale);
    QFETCH(QDate, day);
    DayFileRig rig{QLocale(locale)};

    // The first save of the day: samples from before midnight, the first second after
    // midnight (written as the date alone) and the day's first hours. A second save appends.
    std::vector<SampleRecord> first, second;
    const QDateTime midnight(day, QTime(0, 0));
    int n = 0;
    for (int s : {-3600, -11, -1, 0, 1, 59, 3600 + 61, 9 * 3600 + 5 * 60 + 7})
        first.push_back(makeSample(midnight.addSecs(s), ++n));
    for (int s : {12 * 3600, 13 * 3600 + 1, 23 * 3600 + 59 * 60 + 59})
        second.push_back(makeSample(midnight.addSecs(s), ++n));
    const QString path = rig.save(first, midnight.addSecs(9 * 3600 + 10 * 60));
    QCOMPARE(rig.save(second, midnight.addSecs(23 * 3600 + 59 * 60 + 59)), path);
    QVERIFY2(rig.messages.isEmpty(), qPrintable(rig.messages.join(QLatin1Char('\n'))));

    const ParsedFile parsed = readDayFile(path);
    QVERIFY2(parsed.issues.empty(), qPrintable(issuesText(parsed.issues)));
    QCOMPARE(parsed.unreadableRows, 0);
    QVERIFY(!parsed.foreign);
    QCOMPARE(parsed.unitText, QStringLiteral("KVT3 QM01"));
    std::vector<SampleRecord> all = first;
    all.insert(all.end(), second.begin(), second.end());
    compareRows(parsed.rows, all);
}

void TestDayFile::fileNameSettlesDayMonthOrder()
{
    // "05/06/26" alone is 5 June, 6 May or 26 June 2005: the name of the file decides.
    const QByteArray header = "# Unit and modules\tKVT3    \r\n"
                              "# date time\tDevice\tV01\tV02\tV02\tV03\tV12\tV23\tV31\tVAN\tVAL\tI01\tI02\tI03"
                              "\tI0N\tIAV\tPFT\tFRQ\tP0T\tQ0T\tS0T\tIAE\tEAE\tIRE\tERE\tAEN\tDI1\tDI2\r\n";
    QByteArray row = "05/06/26 10:00:00\t1";
    for (int i = 0; i < 24; ++i)
        row += "\t1.00";
    row += "\t0\t0\r\n";
    const struct
    {
        const char* name;
        QDate expected;
    } cases[] = {{"2026-05-06_09-00-00.txt", QDate(2026, 5, 6)},
                 {"2026-06-05_09-00-00.txt", QDate(2026, 6, 5)},
                 {"2005-06-26_09-00-00 (copy).txt", QDate(2005, 6, 26)}};
    for (const auto& c : cases) {
        const ParsedFile p = parseDayFile(QString::fromLatin1(c.name), header + row + row);
        QVERIFY2(p.issues.empty(), qPrintable(issuesText(p.issues)));
        QCOMPARE(p.rows.size(), std::size_t(2));
        QCOMPARE(QDate::fromJulianDay(julianDayOf(p.rows.times[0])), c.expected);
    }
    // Without a date in the name, the day comes first.
    const ParsedFile p = parseDayFile(QStringLiteral("renamed.txt"), header + row);
    QCOMPARE(QDate::fromJulianDay(julianDayOf(p.rows.times[0])), QDate(2026, 6, 5));
}

void TestDayFile::damagedFiles_data()
{
    QTest::addColumn<QByteArray>("damage"); // what replaces or follows the good file
    QTest::addColumn<int>("rowsRead");
    QTest::addColumn<int>("unreadable");
    QTest::addColumn<QString>("message"); // ":LINE: text" expected in an issue
    QTest::addColumn<bool>("foreign");

    // The good file has 2 header lines and rows on lines 3 to 7.
    // The last line without its line end may be being written: not read, and no error.
    QTest::newRow("cut-off last line") << QByteArray("cut") << 5 << 0 << QString() << false;
    QTest::newRow("short row") << QByteArray("row4:16.12.26 10:00:00\t7\t1,00") << 4 << 1
                               << ":6: 3 fields, 28 expected" << false;
    QTest::newRow("unreadable value") << QByteArray("value4:12x,00") << 4 << 1
                                      << ":6: unreadable value \"12x,00\" in column V01" << false;
    QTest::newRow("unreadable date") << QByteArray("date4:32.13.26") << 4 << 1 << ":6: unreadable date \"32.13.26\""
                                     << false;
    QTest::newRow("unreadable time") << QByteArray("date4:16.12.26 25:00:00") << 4 << 1
                                     << ":6: unreadable date \"16.12.26 25:00:00\"" << false;
    QTest::newRow("missing header") << QByteArray("noheader") << 5 << 0 << ":1: no column header" << false;
    QTest::newRow("foreign text") << QByteArray("foreign:Name;Age\nBob;42\n") << 0 << 0
                                  << ":1: not a measurement file" << true;
    QTest::newRow("foreign binary") << QByteArray("foreign:\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 20) << 0 << 0
                                    << ":1: not a measurement file" << true;
    QTest::newRow("empty") << QByteArray("foreign:") << 0 << 0 << ": empty file" << false;
}

void TestDayFile::damagedFiles()
{
    QFETCH(QByteArray, damage);
    QFETCH(int, rowsRead);
    QFETCH(int, unreadable);
    QFETCH(QString, message);
    QFETCH(bool, foreign);

    DayFileRig rig{QLocale(QStringLiteral("de_DE"))};
    std::vector<SampleRecord> rows;
    const QDateTime t0(QDate(2026, 12, 16), QTime(10, 0));
    for (int i = 0; i < 5; ++i)
        rows.push_back(makeSample(t0.addSecs(10 * i), i + 1));
    const QString path = rig.save(rows, t0.addSecs(60));
    QByteArray bytes = readBytes(path);
    QList<QByteArray> lines = bytes.split('\n');
    lines.removeLast(); // after the last line end
    if (damage == "cut") {
        bytes += lines[3].left(40); // a save cut short by a crash
    } else if (damage.startsWith("row4:")) {
        lines[5] = damage.mid(5) + '\r';
        bytes = lines.join('\n') + '\n';
    } else if (damage.startsWith("value4:")) {
        QList<QByteArray> f = lines[5].split('\t');
        f[2] = damage.mid(7);
        lines[5] = f.join('\t');
        bytes = lines.join('\n') + '\n';
    } else if (damage.startsWith("date4:")) {
        const qsizetype tab = lines[5].indexOf('\t');
        lines[5] = damage.mid(6) + lines[5].mid(tab);
        bytes = lines.join('\n') + '\n';
    } else if (damage == "noheader") {
        bytes = lines.mid(2).join('\n') + '\n';
    } else if (damage.startsWith("foreign:")) {
        bytes = damage.mid(8);
    }
    QVERIFY(writeBytes(path, bytes));

    const ParsedFile p = readDayFile(path);
    QCOMPARE(int(p.rows.size()), rowsRead);
    QCOMPARE(p.unreadableRows, qint64(unreadable));
    QCOMPARE(p.foreign, foreign);
    const QString all = issuesText(p.issues);
    if (message.isEmpty())
        QVERIFY2(p.issues.empty(), qPrintable(all));
    else
        QVERIFY2(all.contains(path + message), qPrintable(all));
    // What could be read is right.
    for (std::size_t i = 0; i < p.rows.size(); ++i)
        QVERIFY(p.rows.column(Column::DI1)[i] >= 1);

    // And a folder with it and a good file (of another meter) still loads the good one.
    DayFileRig good{QLocale::c(), QStringLiteral("KVT3/10.0.0.9")};
    const QString other = good.save(rows, t0.addSecs(60));
    const LoadResult r = loadPaths({path, other});
    QCOMPARE(int(r.rows.size()), rowsRead + 5);
    QCOMPARE(r.unreadableRows, qint64(unreadable));
}

void TestDayFile::foldersAndMissingPaths()
{
    DayFileRig rig{QLocale(QStringLiteral("fr_FR"))};
    const QDateTime t0(QDate(2026, 3, 1), QTime(12, 0));
    std::vector<SampleRecord> rows;
    for (int i = 0; i < 3; ++i)
        rows.push_back(makeSample(t0.addSecs(i), i + 1));
    const QString day1 = rig.save(rows, t0.addSecs(10));
    // Another meter's folder below, and files that are not day files.
    QVERIFY(writeBytes(rig.tmp.path() + QStringLiteral("/notes.txt"), "hello\n"));
    QVERIFY(writeBytes(rig.folder + QStringLiteral("/2026-03-02_08-00-00.csv"), "x\n"));
    const QString sub = rig.tmp.path() + QStringLiteral("/KVT1_3/2026-03-02_08-00-00.txt");
    QVERIFY(QDir().mkpath(QFileInfo(sub).path()));
    QVERIFY(QFile::copy(day1, sub));

    std::vector<LoadIssue> issues;
    const QString missing = rig.tmp.path() + QStringLiteral("/nothing-here");
    const QStringList files = expandInputs({rig.tmp.path(), day1, missing}, issues);
    QCOMPARE(files, QStringList({day1, sub})); // name order, each file once
    QCOMPARE(issues.size(), std::size_t(1));
    QCOMPARE(issues[0].toString(), missing + QStringLiteral(": no such file or folder"));
}

void TestDayFile::filesOfSeveralDaysMerge()
{
    // Days written in two locales, given in reverse order: one time axis in order.
    DayFileRig a{QLocale(QStringLiteral("en_US"))};
    DayFileRig b{QLocale(QStringLiteral("fi_FI"))};
    std::vector<SampleRecord> day1, day2;
    const QDateTime t1(QDate(2026, 1, 10), QTime(8, 0));
    const QDateTime t2(QDate(2026, 1, 11), QTime(8, 0));
    for (int i = 0; i < 4; ++i) {
        day1.push_back(makeSample(t1.addSecs(i), i));
        day2.push_back(makeSample(t2.addSecs(i), 10 + i));
    }
    const QString f1 = a.save(day1, t1.addSecs(30));
    // The second day in the first one's folder: the same meter, written by another PC.
    const QString f2 = a.folder + QLatin1Char('/') + QFileInfo(b.save(day2, t2.addSecs(30))).fileName();
    QVERIFY(QFile::copy(b.folder + QLatin1Char('/') + QFileInfo(f2).fileName(), f2));
    const LoadResult r = loadFiles({f2, f1}, 2);
    QVERIFY2(r.issues.empty(), qPrintable(issuesText(r.issues)));
    std::vector<SampleRecord> all = day1;
    all.insert(all.end(), day2.begin(), day2.end());
    compareRows(r.rows, all);
    QCOMPARE(r.files, 2);
}

void TestDayFile::dateOrderPerFolder_data()
{
    // Days written in en_US (month first); how the folder's files are named and which days.
    QTest::addColumn<QStringList>("names"); // empty: the logger's own names
    QTest::addColumn<QList<QDate>>("days");
    QTest::addColumn<QString>("given");     // --date-order, or empty
    QTest::addColumn<bool>("guess");        // announced as a guess
    QTest::addColumn<bool>("right");        // read as written

    const QList<QDate> early = {QDate(2026, 3, 4), QDate(2026, 4, 5)};
    // 12/16/2026 in one file settles the order for the folder's other files too.
    QTest::newRow("one file settles the folder")
        << QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")}
        << QList<QDate>{QDate(2026, 3, 4), QDate(2026, 4, 5), QDate(2026, 12, 16)} << QString() << false << true;
    QTest::newRow("the names settle it") << QStringList() << early << QString() << false << true;
    QTest::newRow("renamed: a guess, announced")
        << QStringList{QStringLiteral("march.txt"), QStringLiteral("april.txt")} << early << QString() << true
        << false;
    QTest::newRow("renamed, the order given")
        << QStringList{QStringLiteral("march.txt"), QStringLiteral("april.txt")} << early << QStringLiteral("mdy")
        << false << true;
    QTest::newRow("the order given against the files")
        << QStringList() << early << QStringLiteral("dmy") << false << false;
}

void TestDayFile::dateOrderPerFolder()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QDate>, days);
    QFETCH(QString, given);
    QFETCH(bool, guess);
    QFETCH(bool, right);

    DayFileRig rig{QLocale(QStringLiteral("en_US"))};
    QStringList files;
    std::vector<SampleRecord> all;
    for (int d = 0; d < days.size(); ++d) {
        std::vector<SampleRecord> rows;
        for (int i = 0; i < 3; ++i)
            rows.push_back(makeSample(QDateTime(days[d], QTime(9, 0)).addSecs(i), 10 * d + i));
        all.insert(all.end(), rows.begin(), rows.end());
        QString file = rig.save(rows, QDateTime(days[d], QTime(9, 1)));
        if (!names.isEmpty()) {
            const QString renamed = rig.folder + QLatin1Char('/') + names[d];
            QVERIFY(QFile::rename(file, renamed));
            file = renamed;
        }
        files << file;
    }
    LoadOptions options;
    options.fallbackOrder = DateOrder::DMY;
    if (!given.isEmpty())
        options.dateOrder = dateOrderFromCode(given);
    const LoadResult r = loadFiles(files, 2, options);
    QCOMPARE(r.dateOrders.size(), std::size_t(1));
    QCOMPARE(r.dateOrders[0].choice.basis == DateOrderBasis::Guess, guess);
    const QString text = issuesText(r.issues);
    QCOMPARE(text.contains(QStringLiteral("is a guess, day-month-year")), guess);
    if (guess) // the folder and every file named
        QVERIFY2(text.startsWith(rig.folder + QStringLiteral(": ")) && text.contains(QStringLiteral("march.txt")) &&
                     text.contains(QStringLiteral("april.txt")),
                 qPrintable(text));
    QCOMPARE(r.rows.size(), all.size());
    if (right) {
        compareRows(r.rows, all);
    } else {
        // Read day first: 3/4 is the 3rd of April.
        QCOMPARE(QDate::fromJulianDay(julianDayOf(r.rows.times[0])), QDate(2026, 4, 3));
    }
}

namespace {

// A day file by hand: the logger's header, then one row per (date time, V01) with the other
// values "other".
QByteArray handMade(const QList<std::pair<QByteArray, QByteArray>>& rows, const QByteArray& other = "1,00")
{
    QByteArray b = "# Unit and modules\tKVT3    \r\n"
                   "# date time\tDevice\tV01\tV02\tV02\tV03\tV12\tV23\tV31\tVAN\tVAL\tI01\tI02\tI03"
                   "\tI0N\tIAV\tPFT\tFRQ\tP0T\tQ0T\tS0T\tIAE\tEAE\tIRE\tERE\tAEN\tDI1\tDI2\r\n";
    for (const auto& [time, v01] : rows) {
        b += time + "\t7\t" + v01;
        for (int i = 0; i < 23; ++i)
            b += "\t" + other;
        b += "\t0\t0\r\n";
    }
    return b;
}

QByteArray utf16(const QByteArray& utf8)
{
    const QString text = QString::fromUtf8(utf8);
    QByteArray b("\xFF\xFE");
    for (const QChar c : text) {
        b += char(c.unicode() & 0xFF);
        b += char(c.unicode() >> 8);
    }
    return b;
}

} // namespace

void TestDayFile::filesAsUsersHaveThem_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("times"); // expected, "yyyy-MM-ddTHH:mm:ss"
    QTest::addColumn<QList<double>>("v01"); // expected; NaN: missing
    QTest::addColumn<QString>("message");   // in the issues; empty: none
    QTest::addColumn<int>("unreadable");

    const QList<std::pair<QByteArray, QByteArray>> plain = {{"16.12.2026 10:00:00", "230,50"},
                                                            {"16.12.2026 10:00:10", "231,25"}};
    const QStringList plainTimes = {QStringLiteral("2026-12-16T10:00:00"), QStringLiteral("2026-12-16T10:00:10")};
    const QList<double> plainV01 = {230.5, 231.25};
    QTest::newRow("UTF-8 byte-order mark") << "\xEF\xBB\xBF" + handMade(plain) << plainTimes << plainV01 << QString()
                                           << 0;
    QTest::newRow("UTF-16") << utf16(handMade(plain)) << plainTimes << plainV01
                            << QStringLiteral(": UTF-16 text (the logger writes UTF-8), read as UTF-16") << 0;
    QTest::newRow("AM and PM")
        << handMade({{"12/16/2026 12:00:05 AM", "1.00"},
                     {"12/16/2026 9:30:00 AM", "2.00"},
                     {"12/16/2026 12:15:00 PM", "3.00"},
                     {"12/16/2026 3:04:05\xE2\x80\xAFPM", "4.00"},
                     {"12/16/2026 PM 11:59:59", "5.00"}},
                    "1.00")
        << QStringList{"2026-12-16T00:00:05", "2026-12-16T09:30:00", "2026-12-16T12:15:00", "2026-12-16T15:04:05",
                       "2026-12-16T23:59:59"}
        << QList<double>{1, 2, 3, 4, 5} << QString() << 0;
    QTest::newRow("AM/PM with an hour of 13")
        << handMade({{"12/16/2026 1:00:00 PM", "1.00"}, {"12/16/2026 13:00:00 PM", "2.00"}}, "1.00")
        << QStringList{"2026-12-16T13:00:00"} << QList<double>{1} << QStringLiteral(":4: unreadable time") << 1;
    QTest::newRow("hh:mm") << handMade({{"16.12.2026 10:00", "1,00"}, {"16.12.2026 10:01", "2,00"}})
                           << QStringList{"2026-12-16T10:00:00", "2026-12-16T10:01:00"} << QList<double>{1, 2}
                           << QString() << 0;
    // The decimal separator is the file's, from its first values; the others are read as
    // thousands separators where every group has three digits.
    QTest::newRow("thousands separators, decimal comma")
        << handMade({{"16.12.2026 10:00:00", "230,50"},
                     {"16.12.2026 10:00:01", "1.234,50"},
                     {"16.12.2026 10:00:02", "1\xC2\xA0" "234,50"},
                     {"16.12.2026 10:00:03", "1\xE2\x80\xAF" "234\xE2\x80\xAF" "567,25"},
                     {"16.12.2026 10:00:04", "1.234"},
                     {"16.12.2026 10:00:05", "12.34,50"}})
        << QStringList{"2026-12-16T10:00:00", "2026-12-16T10:00:01", "2026-12-16T10:00:02", "2026-12-16T10:00:03",
                       "2026-12-16T10:00:04"}
        << QList<double>{230.5, 1234.5, 1234.5, 1234567.25, 1234} << QStringLiteral(":8: unreadable value \"12.34,50\"")
        << 1;
    QTest::newRow("thousands separators, decimal dot")
        << handMade({{"12/16/2026 10:00:00", "1,234.50"}, {"12/16/2026 10:00:01", "7.25"}}, "1.00")
        << QStringList{"2026-12-16T10:00:00", "2026-12-16T10:00:01"} << QList<double>{1234.5, 7.25} << QString()
        << 0;
    // "1,234" before any value has shown the decimal separator: a thousand or one and a bit.
    QTest::newRow("a separator that could be either")
        << handMade({{"16.12.2026 10:00:00", "1,234"}, {"16.12.2026 10:00:01", "2,50"}}, "1,234")
        << QStringList{"2026-12-16T10:00:01"} << QList<double>{2.5}
        << QStringLiteral(":3: unreadable value \"1,234\" in column V01") << 1;
    QTest::newRow("inf and nan are missing")
        << handMade({{"16.12.2026 10:00:00", "inf"}, {"16.12.2026 10:00:01", "nan"}, {"16.12.2026 10:00:02", "-inf"}})
        << QStringList{"2026-12-16T10:00:00", "2026-12-16T10:00:01", "2026-12-16T10:00:02"}
        << QList<double>{qQNaN(), qQNaN(), qQNaN()} << QString() << 0;
    QTest::newRow("being written")
        << handMade(plain) + "16.12.2026 10:00:20\t7\t232,"
        << plainTimes << plainV01 << QString() << 0;
}

// Files as users have them: read right, or what cannot be read named; nothing read as a
// different number.
void TestDayFile::filesAsUsersHaveThem()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, times);
    QFETCH(QList<double>, v01);
    QFETCH(QString, message);
    QFETCH(int, unreadable);

    const QString name = QStringLiteral("2026-12-16_10-00-00.txt");
    const ParsedFile p = parseDayFile(name, bytes);
    const QString all = issuesText(p.issues);
    if (message.isEmpty())
        QVERIFY2(p.issues.empty(), qPrintable(all));
    else
        QVERIFY2(all.contains(name + message), qPrintable(all));
    QCOMPARE(p.unreadableRows, qint64(unreadable));
    auto compare = [&](const SampleColumns& rows) {
        QStringList got;
        for (WallMs t : rows.times)
            got << isoText(t);
        QCOMPARE(got, times);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double v = rows.column(Column::V01)[i];
            if (std::isnan(v01[qsizetype(i)]))
                QVERIFY(std::isnan(v));
            else
                QCOMPARE(v, v01[qsizetype(i)]);
        }
    };
    compare(p.rows);
    if (QTest::currentTestFailed())
        return;

    // The loader, which reads a file twice (to count, then into columns shared by all files),
    // reads it the same, beside another file.
    QTemporaryDir tmp;
    const QString path = tmp.path() + QStringLiteral("/KVT3/10.0.0.9/") + name;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(writeBytes(path, bytes));
    const QString later = QFileInfo(path).path() + QStringLiteral("/2026-12-17_10-00-00.txt");
    QVERIFY(writeBytes(later, handMade({{"17.12.2026 10:00:00", "240,00"}})));
    const LoadResult r = loadFiles({path, later}, 2);
    QCOMPARE(r.unreadableRows, qint64(unreadable));
    QCOMPARE(r.rows.size(), std::size_t(times.size() + 1));
    QCOMPARE(isoText(r.rows.times.back()), QStringLiteral("2026-12-17T10:00:00"));
    QCOMPARE(r.rows.column(Column::V01).back(), 240.0);
    if (!message.isEmpty())
        QVERIFY2(issuesText(r.issues).contains(path + message), qPrintable(issuesText(r.issues)));
    SampleColumns first = r.rows;
    std::vector<bool> keep(first.size(), true);
    keep.back() = false;
    first.compact(keep);
    compare(first);
}

// A copy of a file beside it is read once and named; rows in two files (a copy taken while the
// logger was still writing) are read once too.
void TestDayFile::copiesReadOnce()
{
    DayFileRig rig{QLocale(QStringLiteral("de_DE"))};
    std::vector<SampleRecord> rows;
    const QDateTime t0(QDate(2026, 12, 16), QTime(10, 0));
    for (int i = 0; i < 6; ++i)
        rows.push_back(makeSample(t0.addSecs(10 * i), i + 1));
    const QString original = rig.save(rows, t0.addSecs(60));
    const QString copy = rig.folder + QStringLiteral("/2026-12-16_10-01-00 (copy).txt");
    QVERIFY(QFile::copy(original, copy));
    // An early copy: the first four rows only, in another file name.
    const QList<QByteArray> lines = readBytes(original).split('\n');
    QVERIFY(writeBytes(rig.folder + QStringLiteral("/2026-12-16_10-00-30.txt"), lines.mid(0, 6).join('\n') + '\n'));

    const LoadResult r = loadPaths({rig.folder});
    QCOMPARE(r.files, 3);
    QCOMPARE(r.duplicateFiles, 1);
    QCOMPARE(r.repeatedRows, qint64(4));
    compareRows(r.rows, rows);
    const QString all = issuesText(r.issues);
    QVERIFY2(all.contains(copy + QStringLiteral(": a copy of ") + original + QStringLiteral(" (same meter, times and "
                                                                                             "values): read once")),
             qPrintable(all));
    QVERIFY2(all.contains(QStringLiteral("4 rows were in more than one file")), qPrintable(all));
}

void TestDayFile::fileChangesBetweenReadings_data()
{
    QTest::addColumn<QByteArray>("change"); // what the file becomes between the two readings
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("message");

    // The file read first: five rows on lines 3 to 7.
    QTest::newRow("appended to (the logger saving)") << QByteArray("append") << 5 << QString();
    QTest::newRow("shortened") << QByteArray("shorten") << 3
                               << ": became shorter while it was read; the part read is used";
    // More, shorter rows in the same bytes: no more rows are taken than there is room for.
    QTest::newRow("rewritten with more rows") << QByteArray("rewrite") << 5
                                              << ":8: changed while it was read; the lines from here on are not read";
}

// The loader reads a file twice, to count its rows and then into columns shared with other
// files: a file that changes in between never writes beyond its room, and says so.
void TestDayFile::fileChangesBetweenReadings()
{
    QFETCH(QByteArray, change);
    QFETCH(int, rows);
    QFETCH(QString, message);

    QTemporaryDir tmp;
    const QString path = tmp.path() + QStringLiteral("/2026-12-16_10-00-00.txt");
    auto times = [](int n) {
        QList<std::pair<QByteArray, QByteArray>> r;
        for (int i = 0; i < n; ++i)
            r.append({"16.12.2026 10:00:0" + QByteArray::number(i), "230,50"});
        return r;
    };
    const QByteArray original = handMade(times(5), "1234,56");
    QVERIFY(writeBytes(path, original));
    QByteArray scratch;
    const FileSurvey survey = surveyDayFile(path, 1, scratch);
    QVERIFY(!survey.whole);
    QCOMPARE(survey.rowBound, std::size_t(5));

    if (change == "append")
        QVERIFY(writeBytes(path, handMade(times(7), "1234,56")));
    else if (change == "shorten")
        QVERIFY(writeBytes(path, handMade(times(3), "1234,56")));
    else
        QVERIFY(writeBytes(path, handMade(times(8), "0")));
    QVERIFY(QFileInfo(path).size() < original.size() || change == "append");

    // Room for the file's rows at 2, between rows that must stay as they are.
    constexpr double kUntouched = -7;
    const std::size_t begin = 2, size = begin + survey.rowBound + 2;
    SampleColumns shared;
    shared.times.assign(size, 0);
    shared.devices.assign(size, 0);
    shared.meters.assign(size, 0);
    shared.periodMs.assign(size, 0);
    for (auto& v : shared.values)
        v.assign(size, kUntouched);
    ParsedFile p = readDayFileInto(path, survey, 1, shared, begin, scratch);
    QCOMPARE(int(p.sharedCount), rows);
    const QString all = issuesText(p.issues);
    if (message.isEmpty())
        QVERIFY2(p.issues.empty(), qPrintable(all));
    else
        QVERIFY2(all.contains(path + message), qPrintable(all));
    resolveDayFile(p, DateOrder::DMY);
    for (std::size_t i = 0; i < size; ++i) {
        const bool inside = i >= begin && i < begin + std::size_t(rows);
        QCOMPARE(shared.column(Column::DI1)[i] == kUntouched, !inside);
        if (inside)
            QCOMPARE(isoText(shared.times[i]),
                     QStringLiteral("2026-12-16T10:00:0%1").arg(i - begin));
    }
}

// Loading reports each file read and stops when asked; a load estimated larger than the memory
// it may take is read coarser, or refused with a message.
void TestDayFile::progressCancelAndMemory()
{
    DayFileRig rig{QLocale(QStringLiteral("de_DE"))};
    QStringList files;
    for (int d = 0; d < 6; ++d) {
        std::vector<SampleRecord> rows;
        const QDateTime t0(QDate(2026, 12, 1 + d), QTime(10, 0));
        for (int i = 0; i < 30; ++i)
            rows.push_back(makeSample(t0.addSecs(10 * i), i));
        files << rig.save(rows, t0.addSecs(600));
    }

    LoadControl control;
    const LoadResult all = loadFiles(files, 2, {}, &control);
    QCOMPARE(control.filesTotal.load(), 6);
    QCOMPARE(control.filesRead.load(), 6);
    QCOMPARE(all.rows.size(), std::size_t(180));
    QVERIFY(all.estimatedBytes > 0);

    LoadControl stop;
    stop.cancel = true;
    const LoadResult none = loadFiles(files, 2, {}, &stop);
    QVERIFY(none.cancelled);
    QVERIFY(none.rows.empty());
    QCOMPARE(stop.filesRead.load(), 0);

    LoadOptions small;
    small.memoryLimit = all.estimatedBytes / 3 + 1;
    const LoadResult coarse = loadFiles(files, 2, small);
    QCOMPARE(coarse.rowStride, 3);
    QCOMPARE(coarse.rows.size(), std::size_t(60)); // rows 0, 3, 6, ... of each file
    QCOMPARE(coarse.rows.times[1] - coarse.rows.times[0], WallMs(30000));
    QVERIFY2(issuesText(coarse.issues).contains(QStringLiteral("one row in 3 is read")),
             qPrintable(issuesText(coarse.issues)));
    QVERIFY(!coarse.outOfMemory);

    LoadOptions tiny;
    tiny.memoryLimit = 1;
    const LoadResult refused = loadFiles(files, 2, tiny);
    QVERIFY(refused.outOfMemory);
    QVERIFY(refused.rows.empty());
    QVERIFY2(issuesText(refused.issues).contains(QStringLiteral("of memory available: not loaded (open fewer days)")),
             qPrintable(issuesText(refused.issues)));
}

QTEST_GUILESS_MAIN(TestDayFile)
#include "tst_dayfile.moc"
