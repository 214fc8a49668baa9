// The tariff file: which zone is in force at a local day and time, the messages for bad files,
// the order of the zones, and reading from disk.

#include "history/tariffs.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace kvtx::history;

namespace {

// Used by several tests: its five lines (comment, default, limit, holidays, window) fix the line
// numbers that errors() and readsFile() expect. It lists nine holidays and sets the same reactive
// limit, 0.484, that a file without a limit gets.
const QByteArray German =
    "# Germany, HT/NT: HT on working days 06:00-22:00, NT at night, at weekends and on holidays\n"
    "default = NT\n"
    "reactive-limit = 0.484\n"
    "holidays = 2026-01-01 2026-04-03 2026-04-06 2026-05-01 2026-05-14 2026-05-25 "
    "2026-10-03 2026-12-25 2026-12-26\n"
    "window = Mon-Fri Jan-Dec 06:00-22:00 HT\n";

// One window with "all" days and months. The rows that use it show that "all" covers Saturdays and
// holidays too.
const QByteArray Uk = "# UK two-rate (Economy 7 style): night 00:30-07:30 every day, day otherwise\n"
                      "default = Day\n"
                      "window = all all 00:30-07:30 Night\n";

// Minutes since midnight, e.g. "21:45" gives 21 * 60 + 45 = 1305. Every time in the data is a
// two-digit "hh:mm", the form this parse expects.
int minuteOf(const QString& hhmm)
{
    const QTime t = QTime::fromString(hhmm, QStringLiteral("hh:mm"));
    return t.hour() * 60 + t.minute();
}

// zoneAt() returns an index into zones(). value() turns an index outside that list into "(no
// zone)", so a wrong index fails the comparison as readable text instead of reading out of range.
QString zoneNameAt(const TariffTable& t, const QDate& day, int minute)
{
    return t.zones().value(t.zoneAt(day, minute), QStringLiteral("(no zone)"));
}

} // namespace

class TestTariffs : public QObject
{
    Q_OBJECT

private slots:
    void zoneAt_data();
    void zoneAt();
    void errors_data();
    void errors();
    void zonesInOrder();
    void defaults();
    void handBuiltTable();
    void zoneNamesWithoutCase();
    void readsFile();
};

// Each row is a file, a local day and time, and the zone name that must be in force then.
void TestTariffs::zoneAt_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("zone");

    // March 2026: the 9th is a Monday, so these are Mon 9, Tue 10, Wed 11, Fri 13, Sat 14 and Sun
    // 15.
    const QDate wed(2026, 3, 11), sat(2026, 3, 14), sun(2026, 3, 15), mon(2026, 3, 9), tue(2026, 3, 10),
        fri(2026, 3, 13);
    // The next rows pin both edges of the HT window: 06:00 is inside and 22:00 is outside, so a
    // window runs from its start up to, but not including, its end.
    QTest::newRow("de weekday 05:45") << German << wed << "05:45"
                                      << "NT";
    QTest::newRow("de weekday 05:59") << German << wed << "05:59"
                                      << "NT";
    QTest::newRow("de weekday 06:00") << German << wed << "06:00"
                                      << "HT";
    QTest::newRow("de weekday 21:45") << German << wed << "21:45"
                                      << "HT";
    QTest::newRow("de weekday 21:59") << German << wed << "21:59"
                                      << "HT";
    QTest::newRow("de weekday 22:00") << German << wed << "22:00"
                                      << "NT";
    QTest::newRow("de weekday 23:59") << German << wed << "23:59"
                                      << "NT";
    QTest::newRow("de saturday noon") << German << sat << "12:00"
                                      << "NT";
    QTest::newRow("de sunday noon") << German << sun << "12:00"
                                    << "NT";
    // A Friday inside Mon-Fri, but listed as a holiday, so the working-day window does not apply
    // and the default NT does.
    QTest::newRow("de Good Friday noon") << German << QDate(2026, 4, 3) << "12:00"
                                         << "NT";
    // December is inside Jan-Dec: the month range includes its last month.
    QTest::newRow("de December weekday") << German << QDate(2026, 12, 2) << "12:00"
                                         << "HT";
    // Holidays add up over several lines; one on a Wednesday is no working day.
    const QByteArray saxony = German + "holidays = 2026-11-18\n";
    QTest::newRow("holiday on a wednesday") << saxony << QDate(2026, 11, 18) << "12:00"
                                            << "NT";
    QTest::newRow("the wednesday before") << saxony << QDate(2026, 11, 11) << "12:00"
                                          << "HT";
    QTest::newRow("earlier holidays kept") << saxony << QDate(2026, 4, 3) << "12:00"
                                           << "NT";

    QTest::newRow("uk 00:15") << Uk << wed << "00:15"
                              << "Day";
    QTest::newRow("uk 00:30") << Uk << wed << "00:30"
                              << "Night";
    QTest::newRow("uk 07:15") << Uk << sat << "07:15"
                              << "Night";
    QTest::newRow("uk 07:30") << Uk << sat << "07:30"
                              << "Day";
    const QByteArray ukHoliday = Uk + "holidays = 2026-12-25\n";
    // 25 December 2026 is a Friday and a holiday; "all" still matches it, unlike Mon-Fri.
    QTest::newRow("all includes holidays") << ukHoliday << QDate(2026, 12, 25) << "03:00"
                                           << "Night";

    // Overlapping windows, with the later line winning where they overlap. At Wed 12:30 the third
    // line gives base. At 13:00 the inner window has ended and peak from line two is back. Tuesday
    // and Saturday show the layers below.
    const QByteArray layered = "default = off\n"
                               "window = all all 00:00-24:00 base\n"
                               "window = Mon-Fri all 08:00-18:00 peak\n"
                               "window = Wed all 12:00-13:00 base\n";
    QTest::newRow("last wins: inner window") << layered << wed << "12:30"
                                             << "base";
    QTest::newRow("last wins: after inner") << layered << wed << "13:00"
                                            << "peak";
    QTest::newRow("last wins: other weekday") << layered << tue << "12:30"
                                              << "peak";
    QTest::newRow("last wins: weekend") << layered << sat << "12:30"
                                        << "base";
    // A later window that covers the whole day hides an earlier one completely, and this is not an
    // error.
    const QByteArray covered = "default = off\n"
                               "window = Mon-Fri all 08:00-18:00 peak\n"
                               "window = all all 00:00-24:00 base\n";
    QTest::newRow("last wins: covers all") << covered << tue << "12:00"
                                           << "base";

    // A month range may wrap past December: Nov-Feb means Nov, Dec, Jan and Feb, checked here on
    // 2027 dates.
    const QByteArray winter = "default = normal\nwindow = all Nov-Feb 17:00-20:00 winter\n";
    QTest::newRow("Nov-Feb: 31 Oct") << winter << QDate(2026, 10, 31) << "18:00"
                                     << "normal";
    QTest::newRow("Nov-Feb: 1 Nov") << winter << QDate(2026, 11, 1) << "18:00"
                                    << "winter";
    QTest::newRow("Nov-Feb: December") << winter << QDate(2026, 12, 15) << "18:00"
                                       << "winter";
    QTest::newRow("Nov-Feb: January") << winter << QDate(2027, 1, 15) << "18:00"
                                      << "winter";
    // 28 February 2027 is that month's last day, and 19:45 is the last quarter hour before 20:00.
    QTest::newRow("Nov-Feb: 28 Feb") << winter << QDate(2027, 2, 28) << "19:45"
                                     << "winter";
    QTest::newRow("Nov-Feb: 1 Mar") << winter << QDate(2027, 3, 1) << "18:00"
                                    << "normal";
    // Months may be a comma list, and "aug" shows that month names ignore case. July, between the
    // two, is not included.
    const QByteArray summer = "default = x\nwindow = all Jun,aug 10:00-11:00 y\n";
    QTest::newRow("month list: June") << summer << QDate(2026, 6, 10) << "10:00"
                                      << "y";
    QTest::newRow("month list: not July") << summer << QDate(2026, 7, 10) << "10:00"
                                          << "x";
    QTest::newRow("month list: August") << summer << QDate(2026, 8, 10) << "10:00"
                                        << "y";

    // Day ranges wrap over the week's end as well: Sat-Mon is Saturday, Sunday and Monday.
    const QByteArray weekend = "default = x\nwindow = Sat-Mon all 00:00-24:00 y\n";
    QTest::newRow("Sat-Mon: Sunday") << weekend << sun << "09:00"
                                     << "y";
    QTest::newRow("Sat-Mon: Monday") << weekend << mon << "09:00"
                                     << "y";
    QTest::newRow("Sat-Mon: Tuesday") << weekend << tue << "09:00"
                                      << "x";
    QTest::newRow("Sat-Mon: Friday") << weekend << fri << "09:00"
                                     << "x";
    // Full day and month names in any case, with spaces around the comma, are accepted.
    const QByteArray spelled = "default = x\nwindow = SATURDAY , sun MARCH 00:00-24:00 y\n";
    QTest::newRow("full names, any case") << spelled << sun << "09:00"
                                          << "y";
    // "Hol" as a day entry matches the listed holidays. The following Wednesday, 17 June, is not a
    // holiday and stays paid.
    const QByteArray restDays =
        "default = paid\nholidays = 2026-06-10\nwindow = Sun,Hol all 00:00-24:00 free\n";
    QTest::newRow("Sun,Hol: a holiday") << restDays << QDate(2026, 6, 10) << "09:00"
                                        << "free";
    QTest::newRow("Sun,Hol: the wednesday after") << restDays << QDate(2026, 6, 17) << "09:00"
                                                  << "paid";

    // Over midnight: matched by the day looked up, so a weekday night begins on Monday at
    // 00:00 and the night after Friday 22:00 ends with Friday.
    const QByteArray nights = "default = day\nwindow = Mon-Fri all 22:00-06:00 night\n";
    QTest::newRow("night: Monday 02:00") << nights << mon << "02:00"
                                         << "night";
    QTest::newRow("night: Monday 05:45") << nights << mon << "05:45"
                                         << "night";
    QTest::newRow("night: Monday 06:00") << nights << mon << "06:00"
                                         << "day";
    QTest::newRow("night: Monday 21:45") << nights << mon << "21:45"
                                         << "day";
    QTest::newRow("night: Friday 22:00") << nights << fri << "22:00"
                                         << "night";
    QTest::newRow("night: Saturday 02:00") << nights << sat << "02:00"
                                           << "day";

    // A file saved elsewhere: a UTF-8 byte-order mark, ';' comments, CRLF endings, upper-case
    // keys, padding around '=' and a one-digit hour "6:00" must all parse.
    const QByteArray loose = "\xEF\xBB\xBF; written on Windows\r\n"
                             "  DEFAULT=NT  \r\n"
                             "\r\n"
                             "   # comment\r\n"
                             "Window   =   mon-fri   jan-dec   6:00-22:00   HT\r\n";
    QTest::newRow("BOM, CRLF, case, spaces") << loose << wed << "06:00"
                                             << "HT";
    // A '#' after a value, preceded by spaces or a tab, starts a comment and is cut from the
    // value.
    const QByteArray commented = "default = NT   # nights, weekends, holidays\n"
                                 "window = Mon-Fri all 06:00-22:00 HT\t# working days\n";
    QTest::newRow("comment after a value: day") << commented << wed << "06:00"
                                                << "HT";
    QTest::newRow("comment after a value: night") << commented << wed << "22:00"
                                                  << "NT";
}

// The parser's message is shown on failure, so a row that does not parse names its fault.
void TestTariffs::zoneAt()
{
    QFETCH(QByteArray, file);
    QFETCH(QDate, day);
    QFETCH(QString, time);
    QFETCH(QString, zone);
    QString error;
    const std::optional<TariffTable> t = parseTariffs(file, QStringLiteral("t.ini"), &error);
    QVERIFY2(t, qPrintable(error));
    QCOMPARE(zoneNameAt(*t, day, minuteOf(time)), zone);
}

// Each row is a bad file, the line its message must name, and a piece of text the message must
// contain.
void TestTariffs::errors_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("piece");

    const auto window = [](const char* value) {
        return "default = NT\nwindow = " + QByteArray(value) + '\n';
    };
    QTest::newRow("unknown key") << QByteArray("default = NT\ncolour = red\n") << 2 << "\"colour\"";
    QTest::newRow("no =") << QByteArray("# c\n\nwindow Mon-Fri all 06:00-22:00 HT\n") << 3
                          << "\"window Mon-Fri all 06:00-22:00 HT\"";
    // A line starting with '=' has an empty key and is reported as the unknown key "".
    QTest::newRow("no key") << QByteArray("= NT\n") << 1 << "unknown key \"\"";
    QTest::newRow("bad day") << window("Mon-Fry all 06:00-22:00 HT") << 2 << "\"Mon-Fry\"";
    QTest::newRow("bad day in a list") << window("Sun,Hols all 06:00-22:00 HT") << 2 << "\"Hols\"";
    // "Hol" is a valid list entry (see the Sun,Hol row above) but cannot be an end of a range.
    QTest::newRow("Hol in a range") << window("Fri-Hol all 06:00-22:00 HT") << 2 << "\"Fri-Hol\"";
    QTest::newRow("empty entry") << window("Mon,,Fri all 06:00-22:00 HT") << 2 << "\"Mon,,Fri\"";
    QTest::newRow("bad month") << window("all Jan-Dez 06:00-22:00 HT") << 2 << "\"Jan-Dez\"";
    QTest::newRow("month as number") << window("all 13 06:00-22:00 HT") << 2 << "\"13\"";
    // Times must fall on 15-minute steps.
    QTest::newRow("off the 15-minute step") << window("all all 06:10-22:00 HT") << 2 << "\"06:10\"";
    QTest::newRow("hour out of range") << window("all all 22:00-25:00 HT") << 2 << "\"25:00\"";
    QTest::newRow("minute out of range") << window("all all 06:60-22:00 HT") << 2 << "\"06:60\"";
    // 24:00 is allowed only as an end, 00:00 not as an end, and a window cannot start and end at
    // the same time.
    QTest::newRow("past midnight") << window("all all 06:00-24:15 HT") << 2 << "\"24:15\"";
    QTest::newRow("from 24:00") << window("all all 24:00-06:00 HT") << 2 << "\"24:00\"";
    QTest::newRow("to 00:00") << window("all all 22:00-00:00 HT") << 2 << "\"00:00\"";
    QTest::newRow("from == to") << window("all all 06:00-06:00 HT") << 2 << "\"06:00-06:00\"";
    QTest::newRow("not hh:mm") << window("all all 0600-2200 HT") << 2 << "\"0600\"";
    QTest::newRow("not a range") << window("all all 06:00 HT") << 2 << "\"06:00\"";
    // With a part missing, the whole value is quoted, not a single token.
    QTest::newRow("three parts") << window("all all 06:00-22:00") << 2 << "\"all all 06:00-22:00\"";
    QTest::newRow("bad zone") << window("all all 06:00-22:00 H/T") << 2 << "\"H/T\"";
    QTest::newRow("zone too long") << window("all all 06:00-22:00 ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456") << 2
                                   << "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\"";
    // "default =" with nothing after it is rejected rather than taken as an empty zone.
    QTest::newRow("empty default") << QByteArray("# x\ndefault =\n") << 2 << "zone name is empty";
    QTest::newRow("default twice") << QByteArray(
                                          "default = NT\nwindow = all all 06:00-22:00 HT\ndefault = HT\n")
                                   << 3 << "\"default\" is given twice (first on line 1)";
    QTest::newRow("limit twice") << QByteArray("reactive-limit = 0.4\nreactive-limit = 0.5\n") << 2
                                 << "\"reactive-limit\" is given twice";
    QTest::newRow("bad date") << QByteArray("holidays = 2026-01-01 2026-02-30\n") << 1 << "\"2026-02-30\"";
    // The comma between dates is accepted; only the unpadded "2026-1-6" is named.
    QTest::newRow("short date") << QByteArray("holidays = 2026-01-01,2026-1-6\n") << 1 << "\"2026-1-6\"";
    QTest::newRow("German date") << QByteArray("holidays = 01.05.2026\n") << 1 << "\"01.05.2026\"";
    QTest::newRow("no date") << QByteArray("holidays =\n") << 1 << "holidays has no date";
    QTest::newRow("decimal comma") << QByteArray("reactive-limit = 0,484\n") << 1 << "\"0,484\"";
    QTest::newRow("negative limit") << QByteArray("reactive-limit = -1\n") << 1 << "\"-1\"";
    QTest::newRow("limit over 10") << QByteArray("reactive-limit = 10.5\n") << 1 << "\"10.5\"";
    QTest::newRow("empty limit") << QByteArray("reactive-limit =\n") << 1 << "\"\" is not a number";
    QTest::newRow("Latin-1") << QByteArray("default = NT\nwindow = all all 06:00-22:00 H\xE4T\n") << 2
                             << "not UTF-8 text";
    QTest::newRow("zero byte") << QByteArray("default = NT\n\nwindow\0", 21) << 3 << "not UTF-8 text";
    // Zone names match without case: a second spelling is a typo, named with both lines.
    QTest::newRow("zone spelt twice")
        << window("Mon-Fri all 06:00-22:00 HT") + "window = Sat all 08:00-12:00 Ht\n"
        << 3 << "zone \"Ht\" differs from zone \"HT\" of line 2 only in case";
    QTest::newRow("default spelt after a window")
        << QByteArray("window = Mon-Fri all 06:00-22:00 HT\nwindow = Sat all 06:00-22:00 nt\ndefault = NT\n")
        << 3 << "zone \"NT\" differs from zone \"nt\" of line 2 only in case";
    // With no default line the built-in default "all" is in force, so "All" clashes with it.
    QTest::newRow("the built-in default spelt otherwise")
        << QByteArray("# no default line\nwindow = Sat all 08:00-12:00 All\n") << 2
        << "zone \"All\" differs from the default zone \"all\" only in case";
    // A '#' glued to a value is rejected rather than silently starting a comment.
    QTest::newRow("# inside a value")
        << window("all all 06:00-22:00 HT#peak") << 2 << "a comment after a value needs a space before its #";
    QTest::newRow("after the German file") << German + "\n# the weekend\nwindow = Sat all 09:00-12:00 HT\n"
                                                       "window = Sun all 9:00-12:00 H T\n"
                                           << 9 << "\"Sun all 9:00-12:00 H T\"";
}

// Every message starts with the file name given and "line N: ".
void TestTariffs::errors()
{
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, piece);
    QString error;
    QVERIFY(!parseTariffs(file, QStringLiteral("ht-nt.ini"), &error));
    QVERIFY2(error.startsWith(QStringLiteral("ht-nt.ini line %1: ").arg(line)), qPrintable(error));
    QVERIFY2(error.contains(piece), qPrintable(error));
}

void TestTariffs::zonesInOrder()
{
    const QByteArray file = "window = Mon-Fri all 06:00-22:00 HT\n"
                            "window = Sat all 08:00-12:00 NT\n"
                            "window = Sun all 10:00-11:00 Peak\n"
                            "default = NT\n"
                            "window = Mon all 10:00-11:00 HT\n"
                            "window = Tue all 10:00-11:00 Low\n";
    QString error;
    const std::optional<TariffTable> t = parseTariffs(file, QStringLiteral("t.ini"), &error);
    QVERIFY2(t, qPrintable(error));
    QCOMPARE(t->zones(), (QStringList{"NT", "HT", "Peak", "Low"}));
    // zoneAt() indexes that list.
    QCOMPARE(t->zoneAt(QDate(2026, 3, 14), minuteOf("09:00")), 0); // Sat: the default named again
    QCOMPARE(t->zoneAt(QDate(2026, 3, 15), minuteOf("10:30")), 2); // Sun: Peak
    QCOMPARE(t->zoneAt(QDate(2026, 3, 10), minuteOf("10:30")), 3); // Tue: Low
    QCOMPARE(t->zoneAt(QDate(2026, 3, 9), minuteOf("10:30")), 1);  // Mon: HT
    QCOMPARE(t->zoneAt(QDate(2026, 3, 9), minuteOf("23:00")), 0);
    // An invalid date and minute 1440, one past the day's last minute, both fall back to the
    // default's index 0.
    QCOMPARE(t->zoneAt(QDate(), 600), 0);
    QCOMPARE(t->zoneAt(QDate(2026, 3, 9), 1440), 0);
    QCOMPARE(t->windows.size(), std::size_t(5));
    QCOMPARE(t->windows[3].line, 5);
}

// An empty file gives one zone, "all", and a reactive limit of 0.484.
void TestTariffs::defaults()
{
    QString error;
    const std::optional<TariffTable> empty = parseTariffs("# nothing yet\n", QStringLiteral("t.ini"), &error);
    QVERIFY2(empty, qPrintable(error));
    QCOMPARE(empty->zones(), QStringList{"all"});
    QCOMPARE(empty->reactiveLimit, 0.484);
    QCOMPARE(empty->zoneAt(QDate(2026, 3, 11), 720), 0);

    const std::optional<TariffTable> noDefault = parseTariffs(
        "window = all all 00:30-07:30 Night\nreactive-limit = 0.75\n", QStringLiteral("t.ini"), &error);
    QVERIFY2(noDefault, qPrintable(error));
    QCOMPARE(noDefault->zones(), (QStringList{"all", "Night"}));
    QCOMPARE(noDefault->reactiveLimit, 0.75);

    const std::optional<TariffTable> de = parseTariffs(German, QStringLiteral("t.ini"), &error);
    QVERIFY2(de, qPrintable(error));
    // Holidays are stored as Julian day numbers, one per listed date.
    QCOMPARE(de->holidays.size(), 9);
    QVERIFY(de->holidays.contains(QDate(2026, 10, 3).toJulianDay()));
}

// A table made in code rather than read: without index() the windows are looked up one by
// one, with it through the table; both agree on every slot of a year.
void TestTariffs::handBuiltTable()
{
    // A default-constructed table already answers with index 0.
    TariffTable t;
    QCOMPARE(t.zoneAt(QDate(2026, 1, 1), 0), 0);
    t.defaultZone = QStringLiteral("low");
    t.holidays.insert(QDate(2026, 5, 1).toJulianDay());
    // Going by the comments on the next two lines, the day mask has one bit per weekday from
    // Monday, with 0x80 for holidays, and the month mask one bit per month from January. This
    // window is therefore Mon-Fri, all year, 07:00-23:00.
    t.windows.push_back({0x1F, 0x0FFF, 7 * 60, 23 * 60, QStringLiteral("high")});
    t.windows.push_back({0x70, 0x0E07, 22 * 60, 2 * 60, QStringLiteral("night")}); // Fri-Sun; Oct-Mar
    t.windows.push_back({0x80, 0x0010, 11 * 60, 13 * 60, QStringLiteral("high")}); // holidays in May
    // 1 May 2026 is a Friday but a holiday. At 12:00 only the holiday window matches; at 08:00 the
    // Mon-Fri window does not apply, so the default is in force.
    QCOMPARE(zoneNameAt(t, QDate(2026, 5, 1), 12 * 60), QStringLiteral("high"));
    QCOMPARE(zoneNameAt(t, QDate(2026, 5, 1), 8 * 60), QStringLiteral("low"));
    // On Friday 2 January at 22:30 both the day window and the night window match, and the one
    // pushed later wins.
    QCOMPARE(zoneNameAt(t, QDate(2026, 1, 2), 22 * 60 + 30), QStringLiteral("night")); // the later window
    QCOMPARE(zoneNameAt(t, QDate(2026, 1, 2), 21 * 60 + 30), QStringLiteral("high"));

    // The copy keeps the per-window lookup in t while the other is indexed. The table has 8 day
    // kinds (seven weekdays and holidays), 12 months and 96 quarter hours of a day.
    TariffTable indexed = t;
    indexed.index();
    QCOMPARE(indexed.table.size(), std::size_t(8 * 12 * 96));
    // Compares both lookups for each of the 96 quarter hours of every day of 2026.
    for (QDate d(2026, 1, 1); d.year() == 2026; d = d.addDays(1))
        for (int minute = 0; minute < 1440; minute += 15)
            if (indexed.zoneAt(d, minute) != t.zoneAt(d, minute))
                QFAIL(qPrintable(QStringLiteral("%1 minute %2").arg(d.toString(Qt::ISODate)).arg(minute)));
}

// A table made in code may spell a zone two ways: it is one zone, spelt as first named; and
// the hours of each zone as a report names them.
void TestTariffs::zoneNamesWithoutCase()
{
    TariffTable t;
    t.defaultZone = QStringLiteral("NT");
    // Windows built in code may also carry their file line and their text as written; zoneHours()
    // prints that text.
    t.windows.push_back(
        {0x1F, 0x0FFF, 6 * 60, 22 * 60, QStringLiteral("HT"), 2, QStringLiteral("Mon-Fri all 06:00-22:00")});
    t.windows.push_back(
        {0x20, 0x0FFF, 8 * 60, 12 * 60, QStringLiteral("ht"), 3, QStringLiteral("Sat all 08:00-12:00")});
    t.windows.push_back(
        {0x40, 0x0FFF, 8 * 60, 12 * 60, QStringLiteral("nt"), 4, QStringLiteral("Sun all 08:00-12:00")});
    // "ht" folds into HT and "nt" into the default NT, so only two zones result, with the first
    // spellings.
    QCOMPARE(t.zones(), (QStringList{"NT", "HT"}));
    const QDate saturday(2026, 3, 14), sunday(2026, 3, 15);
    QCOMPARE(t.zoneAt(saturday, 9 * 60), 1);
    QCOMPARE(t.zoneAt(sunday, 9 * 60), 0);
    t.index();
    QCOMPARE(t.zoneAt(saturday, 9 * 60), 1);
    QCOMPARE(t.zoneAt(sunday, 9 * 60), 0);
    // Each zone lists its windows' text joined by ", ". The default adds "at all other times",
    // after the Sunday window spelt "nt".
    QCOMPARE(t.zoneHours(), (QStringList{"NT: Sun all 08:00-12:00, at all other times",
                                         "HT: Mon-Fri all 06:00-22:00, Sat all 08:00-12:00"}));

    QString error;
    const std::optional<TariffTable> de = parseTariffs(German, QStringLiteral("folder/ht-nt.ini"), &error);
    QVERIFY2(de, qPrintable(error));
    // source keeps only the file name, without its folder.
    QCOMPARE(de->source, QStringLiteral("ht-nt.ini"));
    QCOMPARE(de->zoneHours(), (QStringList{"NT: at all other times", "HT: Mon-Fri Jan-Dec 06:00-22:00"}));
    // A table with no windows is its default at every time.
    QCOMPARE(TariffTable().zoneHours(), QStringList{"all: always"});
}

void TestTariffs::readsFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString good = dir.filePath(QStringLiteral("ht-nt.ini"));
    {
        QFile f(good);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(German);
    }
    QString error;
    const std::optional<TariffTable> t = readTariffFile(good, &error);
    QVERIFY2(t, qPrintable(error));
    QCOMPARE(t->zones(), (QStringList{"NT", "HT"}));

    const QString missing = dir.filePath(QStringLiteral("none.ini"));
    QVERIFY(!readTariffFile(missing, &error));
    // The message names the path and then a reason, so it must be longer than its prefix.
    QVERIFY2(error.startsWith(QStringLiteral("cannot read %1: ").arg(missing)), qPrintable(error));
    QVERIFY2(error.size() > QStringLiteral("cannot read %1: ").arg(missing).size(), qPrintable(error));

    const QString big = dir.filePath(QStringLiteral("big.ini"));
    {
        QFile f(big);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 1024 lines of 1024 bytes make exactly 1 MiB, and the default line then takes the file
        // over. The inner braces close the file so it is written before it is read.
        const QByteArray comment(1023, '#');
        for (int i = 0; i < 1024; ++i)
            f.write(comment + '\n');
        f.write("default = NT\n");
    }
    QVERIFY(!readTariffFile(big, &error));
    QVERIFY2(error.contains(QStringLiteral("over 1 MiB")), qPrintable(error));

    // The message as the user sees it, with the name given.
    QVERIFY(!parseTariffs(German + "# weekends\nwindow = Sat Jan-Dec 06:00-25:00 HT\n",
                          QStringLiteral("ht-nt.ini"), &error));
    QCOMPARE(error, QStringLiteral("ht-nt.ini line 7: \"25:00\" is not a time of day "
                                   "(hh:mm in 15-minute steps, 00:00 to 24:00)"));
}

QTEST_GUILESS_MAIN(TestTariffs)
#include "tst_tariffs.moc"
