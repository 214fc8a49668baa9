/*
 * Reads a tariff file of "key = value" lines into a TariffTable: a default zone, an optional
 * reactive limit, holiday dates and windows that give a zone for chosen days, months and times of
 * day. parseTariffs walks the lines in order, decoding and checking each one and stopping at the
 * first bad line with a message that names the file and the line. readTariffFile reads at most one
 * byte past the 1 MiB limit and passes the bytes on. Once parsing ends, index() fills a lookup
 * table over day type, month and time slot, so that zoneAt() answers with one lookup; a table
 * without that index falls back to scanning its windows from the last. Zone names match without
 * case everywhere, and zone 0 is always the default zone.
 */
#include "history/tariffs.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <span>

namespace kvtx::history {

namespace {

// readTariffFile reads one byte past this limit, so that parseTariffs can refuse the longer file.
constexpr qint64 MaxFileBytes = 1024 * 1024;
constexpr int MinutesPerDay = 24 * 60;
// parseTime refuses minutes that are off this step, so every window begins and ends on a slot
// boundary and the lookup table loses nothing.
constexpr int SlotMinutes = MinutesPerDay / TariffTable::Slots;
constexpr quint8 AllDays = 0xFF; // the seven weekdays and holidays
// Day type 7 in covers() and zoneAt(). Only "Hol", "Holiday" and the days' "all" set it.
constexpr quint8 HolidayBit = 0x80;
// Twelve bits, bit 0 for January; this is what "all" sets for months.
constexpr quint16 AllMonths = 0x0FFF;

// A piece of the file quoted in a message; a long one cut short.
QString quoted(const QString& piece)
{
    constexpr qsizetype Longest = 60;
    if (piece.size() > Longest)
        return u'"' + piece.left(Longest) + QStringLiteral("...\"");
    return u'"' + piece + u'"';
}

// How day and month lists differ: the names, the bits of "all", and what a message calls them.
struct NameList
{
    std::span<const char* const> names; // English, lower case; the first three letters also do
    // For days this includes the holiday bit, so "all" covers holidays as well.
    quint16 all;
    bool holidays; // "Hol" is a name of its own, never in a range
    const char* hint;
};

constexpr std::array<const char*, 7> DayNames = {"monday", "tuesday",  "wednesday", "thursday",
                                                 "friday", "saturday", "sunday"};
constexpr std::array<const char*, 12> MonthNames = {"january",   "february", "march",    "april",
                                                    "may",       "june",     "july",     "august",
                                                    "september", "october",  "november", "december"};
const NameList Days{DayNames, AllDays, true,
                    "is not a day (Mon to Sun, Hol, a range such as Mon-Fri or Sat-Mon, or all)"};
const NameList Months{MonthNames, AllMonths, false,
                      "is not a month (Jan to Dec, a range such as Apr-Sep or Nov-Feb, or all)"};

// Matches the full name, or exactly three letters as a prefix, without case: "Tue" and "tuesday"
// both give 1, while "Tues" gives -1.
int indexOfName(const NameList& list, const QString& name)
{
    const QString lower = name.toLower();
    for (std::size_t i = 0; i < list.names.size(); ++i) {
        const QLatin1String full(list.names[i]);
        if (lower == full || (lower.size() == 3 && full.startsWith(lower)))
            return int(i);
    }
    return -1;
}

// "Mon-Fri,Sun" into bits (bit i for names[i], bit 7 for holidays); nullopt with `what`.
std::optional<quint16> parseNames(const NameList& list, const QString& text, QString* what)
{
    quint16 bits = 0;
    // Items are ORed together, so overlaps and repeats do no harm: "Mon,Mon-Fri" equals "Mon-Fri".
    // Splitting an empty text yields one empty item, so an empty list is refused as an empty
    // entry.
    for (const QString& item : text.split(u',')) {
        const QString lower = item.toLower();
        if (item.isEmpty()) {
            *what = quoted(text) + QStringLiteral(" has an empty entry between commas");
            return std::nullopt;
        }
        if (lower == u"all") {
            bits |= list.all;
            continue;
        }
        if (list.holidays && (lower == u"hol" || lower == u"holiday")) {
            bits |= HolidayBit;
            continue;
        }
        // Only the first dash splits the item, so "Mon-Wed-Fri" looks up "Wed-Fri" as the last
        // name and is refused.
        const qsizetype dash = item.indexOf(u'-');
        const int first = indexOfName(list, dash < 0 ? item : item.left(dash));
        const int last = dash < 0 ? first : indexOfName(list, item.mid(dash + 1));
        if (first < 0 || last < 0) {
            *what = quoted(item) + u' ' + QLatin1String(list.hint);
            return std::nullopt;
        }
        // A range may wrap: Sat-Mon, Nov-Feb.
        const int n = int(list.names.size());
        // Steps forward modulo the list length from first to last, both included. Sat-Mon (5 to 0)
        // sets bits 5, 6 and 0. Mon-Mon sets bit 0 alone, because the loop stops at once.
        for (int i = first;; i = (i + 1) % n) {
            bits |= quint16(1u << i);
            if (i == last)
                break;
        }
    }
    return bits;
}

// "06:00" into minutes of the day, 0..1440 on 15-minute steps; -1 with `what`.
int parseTime(const QString& text, QString* what)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,2}):([0-9]{2})$"));
    const QRegularExpressionMatch m = form.match(text);
    const int hours = m.hasMatch() ? m.captured(1).toInt() : 0;
    const int minutes = m.hasMatch() ? m.captured(2).toInt() : 0;
    // The day limit allows exactly 24:00 (1440) but refuses 24:15 and 25:00. One or two hour
    // digits are accepted, so "6:00" is 360.
    if (!m.hasMatch() || minutes >= 60 || hours * 60 + minutes > MinutesPerDay) {
        *what =
            quoted(text) + QStringLiteral(" is not a time of day (hh:mm in 15-minute steps, 00:00 to 24:00)");
        return -1;
    }
    // Each boundary has to fall on a multiple of SlotMinutes: 06:10 is refused, 06:15 passes.
    if (minutes % SlotMinutes != 0) {
        *what = quoted(text) + QStringLiteral(" is not on a 15-minute step (hh:00, hh:15, hh:30 or hh:45)");
        return -1;
    }
    return hours * 60 + minutes;
}

bool checkZone(const QString& zone, QString* what)
{
    if (zone.isEmpty()) {
        *what = QStringLiteral("the zone name is empty (letters, digits, _ and -, 1 to 32 characters)");
        return false;
    }
    // The length is counted in UTF-16 units, and isLetterOrNumber also admits letters outside
    // ASCII.
    const bool fits = zone.size() <= 32 && std::all_of(zone.begin(), zone.end(), [](QChar c) {
                          return c.isLetterOrNumber() || c == u'_' || c == u'-';
                      });
    if (!fits)
        *what = quoted(zone) +
                QStringLiteral(" is not a zone name (letters, digits, _ and -, 1 to 32 characters)");
    return fits;
}

// "DAYS MONTHS FROM-TO ZONE"; nullopt with `what`.
std::optional<TariffWindow> parseWindow(const QString& value, QString* what)
{
    static const QRegularExpression commaSpace(QStringLiteral("\\s*,\\s*"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    // Spaces around commas are removed first, so "Mon, Sat Jan-Dec 06:00-22:00 HT" still splits
    // into four parts.
    QString joined = value;
    joined.replace(commaSpace, QStringLiteral(","));
    const QStringList parts = joined.split(space, Qt::SkipEmptyParts);
    if (parts.size() != 4) {
        *what = quoted(value) +
                QStringLiteral(
                    " is not a window (days, months, from-to and zone, e.g. Mon-Fri Jan-Dec 06:00-22:00 HT)");
        return std::nullopt;
    }
    TariffWindow w;
    const std::optional<quint16> days = parseNames(Days, parts[0], what);
    if (!days)
        return std::nullopt;
    const std::optional<quint16> months = parseNames(Months, parts[1], what);
    if (!months)
        return std::nullopt;
    // The day bits fit in eight bits: seven weekdays plus the holiday bit.
    w.days = quint8(*days);
    w.months = *months;

    const QStringList times = parts[2].split(u'-');
    if (times.size() != 2) {
        *what = quoted(parts[2]) + QStringLiteral(" is not a time range (from-to, e.g. 06:00-22:00)");
        return std::nullopt;
    }
    w.fromMinute = parseTime(times[0], what);
    if (w.fromMinute < 0)
        return std::nullopt;
    w.toMinute = parseTime(times[1], what);
    if (w.toMinute < 0)
        return std::nullopt;
    // 24:00 may only end a window and 00:00 only begin one. A window whose from is later than its
    // to, such as 22:00-06:00, runs over midnight in covers().
    if (w.fromMinute == MinutesPerDay) {
        *what = quoted(times[0]) + QStringLiteral(" cannot begin a window (from 00:00 to 23:45)");
        return std::nullopt;
    }
    if (w.toMinute == 0) {
        *what = quoted(times[1]) + QStringLiteral(" cannot end a window (write 24:00 for midnight)");
        return std::nullopt;
    }
    if (w.fromMinute == w.toMinute) {
        *what =
            quoted(parts[2]) + QStringLiteral(" is an empty window (for the whole day write 00:00-24:00)");
        return std::nullopt;
    }
    w.zone = parts[3];
    if (!checkZone(w.zone, what))
        return std::nullopt;
    // Holds the days, months and times as written, without the zone; zoneHours() lists these texts
    // under each zone.
    w.text = parts.mid(0, 3).join(u' ');
    return w;
}

bool parseHolidays(const QString& value, QSet<qint64>* into, QString* what)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    // The form demands four, two and two digits before QDate checks the calendar, so "2026-02-30"
    // is refused as not a date.
    static const QRegularExpression form(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    const QStringList dates = value.split(separators, Qt::SkipEmptyParts);
    if (dates.isEmpty()) {
        *what = QStringLiteral("holidays has no date (yyyy-MM-dd, separated by spaces or commas)");
        return false;
    }
    for (const QString& text : dates) {
        const QDate day =
            form.match(text).hasMatch() ? QDate::fromString(text, QStringLiteral("yyyy-MM-dd")) : QDate();
        if (!day.isValid()) {
            *what = quoted(text) + QStringLiteral(" is not a date (yyyy-MM-dd)");
            return false;
        }
        // Stored as Julian day numbers. Repeated dates, and dates given on several holidays lines,
        // merge into the one set.
        into->insert(day.toJulianDay());
    }
    return true;
}

std::optional<double> parseLimit(const QString& value, QString* what)
{
    // No sign and no exponent are admitted, so k is never below 0. "10.0" passes, while "10.5" is
    // refused below.
    static const QRegularExpression form(QStringLiteral("^[0-9]+(\\.[0-9]+)?$"));
    if (!form.match(value).hasMatch()) {
        *what = quoted(value) +
                QStringLiteral(
                    " is not a number (reactive-limit is a number from 0 to 10 with a \".\" decimal point)");
        return std::nullopt;
    }
    const double k = value.toDouble();
    if (k > 10) {
        *what = quoted(value) + QStringLiteral(" is out of range (reactive-limit is from 0 to 10)");
        return std::nullopt;
    }
    return k;
}

// Whether window `w` is in force on a day of `dayType` (0 Monday .. 7 holiday) in `month`
// (0..11) at `minute`.
bool covers(const TariffWindow& w, int dayType, int month, int minute)
{
    if (!(w.days & (1u << dayType)) || !(w.months & (1u << month)))
        return false;
    // The interval is half-open. With 06:00-22:00, minute 360 is covered and minute 1320 is not. A
    // window ending at 24:00 covers up to the end of the day.
    if (w.fromMinute < w.toMinute)
        return minute >= w.fromMinute && minute < w.toMinute;
    // With 22:00-06:00, minutes 1320..1439 and 0..359 are covered.
    return minute >= w.fromMinute || minute < w.toMinute; // over midnight
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

} // namespace

// The default zone comes first, at index 0, followed by each window's zone in the order it first
// appears. Names equal without case keep their first spelling, so a window that names the default
// zone adds no zone.
QStringList TariffTable::zones() const
{
    QStringList out{defaultZone};
    QSet<QString> seen{defaultZone.toCaseFolded()};
    for (const TariffWindow& w : windows) {
        const QString key = w.zone.toCaseFolded();
        if (!seen.contains(key)) {
            seen.insert(key);
            out.append(w.zone);
        }
    }
    return out;
}

// Gives one line per zone, in zones() order, listing its windows' texts, or "a window of line N"
// where a window has no text. The default zone also gets "always" when there are no windows and
// "at all other times" otherwise.
QStringList TariffTable::zoneHours() const
{
    const QStringList names = zones();
    QStringList out;
    for (qsizetype z = 0; z < names.size(); ++z) {
        QStringList when;
        for (const TariffWindow& w : windows)
            if (w.zone.compare(names[z], Qt::CaseInsensitive) == 0)
                when << (w.text.isEmpty() ? QStringLiteral("a window of line %1").arg(w.line) : w.text);
        if (z == 0)
            when << (windows.empty() ? QStringLiteral("always") : QStringLiteral("at all other times"));
        out << names[z] + QStringLiteral(": ") + when.join(QStringLiteral(", "));
    }
    return out;
}

void TariffTable::index()
{
    // Cleared first, so that the early return leaves zoneAt() on its scanning path.
    table.clear();
    const QStringList names = zones();
    if (names.size() > 0xFFFF)
        return; // cannot happen from a file of at most 1 MiB; zoneAt() then scans the windows
    QHash<QString, quint16> indexOf;
    for (qsizetype i = 0; i < names.size(); ++i)
        indexOf.insert(names[i].toCaseFolded(), quint16(i));
    // Every cell starts at zone 0, so slots that no window covers fall to the default zone.
    table.assign(std::size_t(DayTypes * Months * Slots), 0);
    // Windows are applied in file order and each overwrites the cells it covers, so the last
    // matching window wins, as in zoneAt()'s scan.
    for (const TariffWindow& w : windows) {
        // The lookup always succeeds, since zones() took every window's zone, case-folded, from
        // these same windows.
        const quint16 zone = indexOf.value(w.zone.toCaseFolded());
        for (int type = 0; type < DayTypes; ++type)
            for (int month = 0; month < Months; ++month)
                for (int slot = 0; slot < Slots; ++slot)
                    if (covers(w, type, month, slot * SlotMinutes))
                        table[std::size_t((type * Months + month) * Slots + slot)] = zone;
    }
}

// An invalid day, or a minute outside 0..1439, gives zone 0. A listed holiday is day type 7,
// whatever its weekday. Example with 15-minute slots: Wednesday 14 March at 06:20 gives type 2,
// month 2, slot 25.
int TariffTable::zoneAt(const QDate& localDay, int minuteOfDay) const
{
    if (!localDay.isValid() || minuteOfDay < 0 || minuteOfDay >= MinutesPerDay)
        return 0;
    const int type = holidays.contains(localDay.toJulianDay()) ? DayTypes - 1 : localDay.dayOfWeek() - 1;
    const int month = localDay.month() - 1;
    const int slot = minuteOfDay / SlotMinutes;
    if (table.size() == std::size_t(DayTypes * Months * Slots))
        return table[std::size_t((type * Months + month) * Slots + slot)];
    // Not indexed (a table built by hand): the last window that matches wins.
    for (auto w = windows.rbegin(); w != windows.rend(); ++w)
        if (covers(*w, type, month, slot * SlotMinutes)) {
            // zones() is built again for each match. The window's zone is always among the names,
            // so the first match returns.
            const QStringList names = zones();
            for (qsizetype i = 0; i < names.size(); ++i)
                if (names[i].compare(w->zone, Qt::CaseInsensitive) == 0)
                    return int(i);
        }
    return 0;
}

std::optional<TariffTable> parseTariffs(const QByteArray& text, const QString& name, QString* error)
{
    if (text.size() > MaxFileBytes) {
        setError(error, QStringLiteral("%1 is not a tariff file: over 1 MiB").arg(name));
        return std::nullopt;
    }
    TariffTable table;
    table.source = QFileInfo(name).fileName();
    // The line on which each key was given; 0 means not yet, and a second occurrence of the key is
    // refused.
    int defaultLine = 0, limitLine = 0;
    // Zone names match without case: each zone's spelling and the line that first named it, so
    // that "Ht" beside "HT" is refused instead of becoming a zone of its own.
    QHash<QString, std::pair<QString, int>> spelling;
    // Records the first spelling of each zone under its case-folded name. An exact repeat passes;
    // a spelling that differs only in case fails and names the line of the first one.
    const auto sameSpelling = [&](const QString& zone, int lineNo, QString* what) {
        const auto it = spelling.constFind(zone.toCaseFolded());
        if (it == spelling.constEnd()) {
            spelling.insert(zone.toCaseFolded(), {zone, lineNo});
            return true;
        }
        if (it->first == zone)
            return true;
        *what =
            QStringLiteral("zone %1 differs from zone %2 of line %3 only in case (zone names match without "
                           "case: write them alike)")
                .arg(quoted(zone), quoted(it->first))
                .arg(it->second);
        return false;
    };
    // Lines are split on '\n' and a trailing '\r' is chopped, so LF and CRLF files read alike.
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int lineNo = int(i) + 1;
        QString what;
        const auto fail = [&] {
            setError(error, QStringLiteral("%1 line %2: %3").arg(name, QString::number(lineNo), what));
            return std::nullopt;
        };
        QByteArray bytes = lines[i];
        if (bytes.endsWith('\r'))
            bytes.chop(1);
        // A new decoder for each line keeps one line's bad bytes from carrying into the next. NUL
        // bytes are valid UTF-8, so they are checked on their own.
        QStringDecoder decode(QStringDecoder::Utf8);
        QString line = QString(decode(bytes)).trimmed();
        if (decode.hasError() || bytes.contains('\0')) {
            what = QStringLiteral("not UTF-8 text");
            return fail();
        }
        // Only a line that starts with "#" or ";" is a whole-line comment; a ";" anywhere else
        // stays part of the value.
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        // A comment may follow a value after a space: "default = NT   # night".
        static const QRegularExpression trailingComment(QStringLiteral("\\s#.*$"));
        // Removes everything from a "#" that follows whitespace; a "#" that remains after this
        // lies inside a value.
        line.remove(trailingComment);
        if (line.contains(u'#')) {
            what = quoted(line) +
                   QStringLiteral(
                       " has a \"#\" inside a value (a comment after a value needs a space before its #)");
            return fail();
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) {
            what = quoted(line) + QStringLiteral(" has no \"=\" (each line is key = value)");
            return fail();
        }
        // Keys are lowercased, so "Window" also works; values keep their case, zone names
        // included.
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == u"default") {
            if (defaultLine) {
                what = QStringLiteral("\"default\" is given twice (first on line %1)").arg(defaultLine);
                return fail();
            }
            if (!checkZone(value, &what) || !sameSpelling(value, lineNo, &what))
                return fail();
            table.defaultZone = value;
            defaultLine = lineNo;
        } else if (key == u"reactive-limit") {
            if (limitLine) {
                what = QStringLiteral("\"reactive-limit\" is given twice (first on line %1)").arg(limitLine);
                return fail();
            }
            const std::optional<double> k = parseLimit(value, &what);
            if (!k)
                return fail();
            table.reactiveLimit = *k;
            limitLine = lineNo;
        } else if (key == u"holidays") {
            // Unlike default and reactive-limit, holidays may appear on several lines, each adding
            // its dates.
            if (!parseHolidays(value, &table.holidays, &what))
                return fail();
        } else if (key == u"window") {
            std::optional<TariffWindow> w = parseWindow(value, &what);
            if (!w || !sameSpelling(w->zone, lineNo, &what))
                return fail();
            w->line = lineNo;
            table.windows.push_back(std::move(*w));
        } else {
            what = QStringLiteral("unknown key %1 (default, reactive-limit, holidays or window)")
                       .arg(quoted(line.left(eq).trimmed()));
            return fail();
        }
    }
    // Without a default line the zone keeps its built-in name, which sameSpelling never recorded,
    // so here the windows are checked against it for names that differ only in case.
    if (!defaultLine) {
        // The built-in default zone "all" against a window's zone spelt otherwise ("All").
        for (const TariffWindow& w : table.windows)
            if (w.zone.compare(table.defaultZone, Qt::CaseInsensitive) == 0 && w.zone != table.defaultZone) {
                setError(error,
                         QStringLiteral("%1 line %2: zone %3 differs from the default zone %4 only in case "
                                        "(zone names match without case: write them alike)")
                             .arg(name, QString::number(w.line), quoted(w.zone), quoted(table.defaultZone)));
                return std::nullopt;
            }
    }
    // Indexed only after every window is known, since a later window overrides earlier ones in the
    // table.
    table.index();
    return table;
}

std::optional<TariffTable> readTariffFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    // One byte more than allowed tells a file that is too long, also where the size is unknown.
    const QByteArray text = file.read(MaxFileBytes + 1);
    // Covers a failure during the read itself, after the open has already succeeded.
    if (file.error() != QFileDevice::NoError) {
        setError(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    // Messages quote the full path, while the table's source keeps only the file name.
    return parseTariffs(text, path, error);
}

} // namespace kvtx::history
