#include "history/dayfile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace kvtx::history {

namespace {

// What a field of a row holds, from the column header.
enum class FieldKind : qint8 { DateTime, Device, Meter, Value, Skip };
struct Field
{
    FieldKind kind = FieldKind::Skip;
    int column = -1;
};

// The header that the logger writes, as fields: from the table of the file's columns.
std::vector<Field> standardFields()
{
    std::vector<Field> f;
    f.push_back({FieldKind::DateTime, -1});
    f.push_back({FieldKind::Device, -1});
    for (int c = 0; c < FileColumnCount; ++c) {
        f.push_back({FieldKind::Value, c});
        for (int r = 1; r < FileColumns[std::size_t(c)].repeats; ++r)
            f.push_back({FieldKind::Skip, -1}); // the same value again
    }
    return f;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The decimal separator of a file, found once from its first value with a separator that can
// only be a decimal one: (up to four bytes: a comma, a dot or a separator of another locale).
struct DecimalSeparator
{
    char bytes[4] = {};
    int length = 0; // 0: not seen yet
    [[nodiscard]] bool at(const char* p, const char* end) const
    {
        if (length == 1) // a comma or a dot, nearly always
            return end - p > 1 && *p == bytes[0];
        return length > 0 && end - p > length && std::memcmp(p, bytes, std::size_t(length)) == 0;
    }
};

// The length of the separator at p: one of . , ' and a blank, or one character outside ASCII
// (as U+00A0, U+202F or the Arabic decimal separator); 0 when there is none.
int separatorLength(const char* p, const char* end)
{
    const auto lead = static_cast<unsigned char>(*p);
    if (lead == '.' || lead == ',' || lead == '\'' || lead == ' ')
        return 1;
    if (lead < 0xC2 || lead > 0xF4)
        return 0;
    const int len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (end - p < len)
        return 0;
    for (int k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80)
            return 0;
    return len;
}

// A number with separators other than the file's decimal one: digits grouped in threes by one
// thousands separator, and optionally the decimal separator and more digits. When the file's
// decimal separator is not known yet, a single separator followed by other than three digits
// is the decimal one (and is kept for the file); one followed by exactly three digits could be
// either and is not read: a value is read right or reported, never read as a smaller number.
bool parseGrouped(const char* start, const char* p, const char* end, bool negative, DecimalSeparator& dec,
                  double& out)
{
    struct Run
    {
        const char* sep; // separator before the digits (nullptr for the first run)
        int sepLength;
        const char* digits;
        qsizetype count;
    };
    QVarLengthArray<Run, 8> runs;
    const char* q = p;
    const char* sep = nullptr;
    int sepLength = 0;
    while (true) {
        const char* b = q;
        while (q != end && isDigit(*q))
            ++q;
        if (q == b)
            return false;
        runs.append({sep, sepLength, b, q - b});
        if (q == end)
            break;
        sepLength = separatorLength(q, end);
        if (sepLength == 0)
            return false;
        sep = q;
        q += sepLength;
        if (q == end)
            return false;
    }
    auto sameSep = [](const Run& a, const Run& b) {
        return a.sepLength == b.sepLength && std::memcmp(a.sep, b.sep, std::size_t(a.sepLength)) == 0;
    };
    auto isDec = [&dec](const Run& r) {
        return dec.length == r.sepLength && std::memcmp(r.sep, dec.bytes, std::size_t(r.sepLength)) == 0;
    };
    qsizetype groupsEnd = runs.size(); // runs [1, groupsEnd) are groups of thousands
    bool fraction = false;
    const Run& last = runs.back();
    if (runs.size() > 1) {
        if (dec.length > 0) {
            fraction = isDec(last);
        } else if (runs.size() == 2) {
            if (last.count == 3)
                return false; // "1,234": a thousand or one and a bit
            fraction = true;
        } else {
            fraction = !sameSep(last, runs[runs.size() - 2]);
        }
        if (fraction) {
            groupsEnd = runs.size() - 1;
            if (dec.length == 0) {
                dec.length = last.sepLength;
                std::memcpy(dec.bytes, last.sep, std::size_t(last.sepLength));
            }
        }
    }
    if (groupsEnd > 1 && runs[0].count > 3)
        return false;
    for (qsizetype i = 1; i < groupsEnd; ++i)
        if (runs[i].count != 3 || !sameSep(runs[i], runs[1]) || isDec(runs[i]))
            return false;
    std::string text(negative ? "-" : "");
    for (qsizetype i = 0; i < groupsEnd; ++i)
        text.append(runs[i].digits, std::size_t(runs[i].count));
    if (fraction) {
        text += '.';
        text.append(last.digits, std::size_t(last.count));
    }
    Q_UNUSED(start);
    return std::from_chars(text.data(), text.data() + text.size(), out).ptr == text.data() + text.size();
}

// A number as the logger writes it: an optional minus, digits, and optionally the file's
// decimal separator and more digits; other forms (thousands separators, the first value of a
// file) go the longer way. Also "nan" and "inf".
bool parseNumber(const char* p, const char* end, double& out, DecimalSeparator& dec)
{
    if (p == end)
        return false;
    const char* start = p;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    const char* intBegin = p;
    quint64 whole = 0;
    while (p != end && isDigit(*p)) {
        whole = whole * 10 + quint64(*p - '0');
        ++p;
    }
    const qsizetype intDigits = p - intBegin;
    if (intDigits == 0) {
        const qsizetype n = end - p;
        auto same = [&](const char* word) {
            return n == qsizetype(std::strlen(word)) && qstrnicmp(p, word, n) == 0;
        };
        if (same("nan")) {
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        if (same("inf")) {
            out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            return true;
        }
        return false;
    }
    if (p == end) {
        if (intDigits > 18)
            return std::from_chars(start, end, out).ptr == end;
        out = negative ? -double(whole) : double(whole);
        return true;
    }
    if (!dec.at(p, end))
        return parseGrouped(start, intBegin, end, negative, dec, out);
    p += dec.length;
    const char* fracBegin = p;
    quint64 frac = 0;
    while (p != end && isDigit(*p)) {
        frac = frac * 10 + quint64(*p - '0');
        ++p;
    }
    if (p != end || p == fracBegin)
        return parseGrouped(start, intBegin, end, negative, dec, out);
    const qsizetype fracDigits = p - fracBegin;
    static constexpr double kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    if (intDigits <= 12 && fracDigits <= 6) {
        // Both parts are exact integers and the power of ten is exact, so the one division
        // rounds correctly: the same double as a decimal conversion of the text.
        const auto scaled = double(whole * quint64(kPow10[fracDigits]) + frac);
        const double v = scaled / kPow10[fracDigits];
        out = negative ? -v : v;
        return true;
    }
    return parseGrouped(start, intBegin, end, negative, dec, out);
}

bool parseInt(const char* p, const char* end, qint32& out)
{
    const auto r = std::from_chars(p, end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// "hh<sep>mm<sep>ss" or "hh<sep>mm" with any one-run separators; the milliseconds of the day,
// or -1.
int parseTimeOfDay(const char* p, const char* end)
{
    int parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const char* b = p;
        while (p != end && isDigit(*p) && p - b < 2) {
            parts[i] = parts[i] * 10 + (*p - '0');
            ++p;
        }
        if (p == b || (i > 0 && p - b != 2))
            return -1;
        if (i == 1 && p == end)
            break; // no seconds
        if (i < 2) {
            const char* s = p;
            while (p != end && !isDigit(*p) && p - s < 4)
                ++p;
            if (p == s)
                return -1;
        }
    }
    if (p != end || parts[0] > 23 || parts[1] > 59 || parts[2] > 59)
        return -1;
    return ((parts[0] * 60 + parts[1]) * 60 + parts[2]) * 1000;
}

// The length of a blank that ends at q: a space, a no-break space (U+00A0) or a narrow
// no-break space (U+202F, as before "PM" in some locales); 0 when there is none.
int blankBefore(const char* p, const char* q)
{
    if (q - p >= 1 && q[-1] == ' ')
        return 1;
    if (q - p >= 2 && static_cast<unsigned char>(q[-2]) == 0xC2 && static_cast<unsigned char>(q[-1]) == 0xA0)
        return 2;
    if (q - p >= 3 && static_cast<unsigned char>(q[-3]) == 0xE2 && static_cast<unsigned char>(q[-2]) == 0x80 &&
        static_cast<unsigned char>(q[-1]) == 0xAF)
        return 3;
    return 0;
}

// "AM", "PM", "a.m.", "p.m." in any case: 1 for before noon, 2 for after, 0 for none.
int meridiem(const char* b, const char* e)
{
    QByteArray t(b, e - b);
    t = t.toLower().replace('.', "");
    return t == "am" ? 1 : t == "pm" ? 2 : 0;
}

// The start of the run of letters and dots that ends at q.
const char* wordStart(const char* p, const char* q)
{
    while (q != p && ((q[-1] >= 'a' && q[-1] <= 'z') || (q[-1] >= 'A' && q[-1] <= 'Z') || q[-1] == '.'))
        --q;
    return q;
}

// Splits the date-time text into the date and the time of day (milliseconds; 0 when the text
// holds the date alone, as the logger writes the first second after midnight). The time is
// the last part after a blank (or after the "T" of an ISO text) when it looks like a time,
// with or without seconds, in the 24-hour clock or with an AM/PM marker after or before it.
bool splitDateTime(const char* p, const char* end, bool iso, const char*& dateEnd, int& msOfDay)
{
    const char* e = end;
    int marker = 0;
    if (const char* w = wordStart(p, e); w != e && (marker = meridiem(w, e)) != 0) {
        e = w;
        while (const int n = blankBefore(p, e))
            e -= n;
    }
    const char* q = e;
    while (q != p && !blankBefore(p, q) && !(iso && q[-1] == 'T'))
        --q;
    if (q != p) {
        int ms = parseTimeOfDay(q, e);
        if (ms >= 0) {
            dateEnd = q;
            while (const int n = blankBefore(p, dateEnd))
                dateEnd -= n;
            if (iso && dateEnd == q && dateEnd != p && dateEnd[-1] == 'T')
                --dateEnd;
            // A marker before the time ("PM 3:04:05").
            if (marker == 0)
                if (const char* w = wordStart(p, dateEnd); w != dateEnd && (marker = meridiem(w, dateEnd)) != 0) {
                    dateEnd = w;
                    while (const int n = blankBefore(p, dateEnd))
                        dateEnd -= n;
                }
            if (marker != 0) {
                const int hour = ms / 3600000;
                if (hour < 1 || hour > 12)
                    return false;
                ms += ((hour % 12 + (marker == 2 ? 12 : 0)) - hour) * 3600000;
            }
            msOfDay = ms;
            return dateEnd != p;
        }
    }
    if (marker != 0)
        return false;
    dateEnd = end;
    msOfDay = 0;
    return true;
}

// Month names of every locale Qt knows, lower case and without a closing dot, to their
// numbers; English first, so that English wins where two languages share a spelling.
const QHash<QString, int>& monthNames()
{
    static const QHash<QString, int> names = [] {
        QHash<QString, int> h;
        auto add = [&h](const QLocale& l) {
            for (int m = 1; m <= 12; ++m) {
                for (const QString& n :
                     {l.monthName(m, QLocale::ShortFormat), l.monthName(m, QLocale::LongFormat),
                      l.standaloneMonthName(m, QLocale::ShortFormat),
                      l.standaloneMonthName(m, QLocale::LongFormat)}) {
                    QString k = n.toLower();
                    while (k.endsWith(QLatin1Char('.')))
                        k.chop(1);
                    if (!k.isEmpty() && !h.contains(k))
                        h.insert(k, m);
                }
            }
        };
        add(QLocale::c());
        for (const QLocale& l :
             QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory))
            add(l);
        return h;
    }();
    return names;
}

// The parts of a date text: numbers (any script's digits) and at most one word.
struct DateParts
{
    int numbers[3] = {0, 0, 0};
    int digits[3] = {0, 0, 0};
    int count = 0;
    int month = 0;     // from a month name; 0 when the date is all numbers
    int wordAfter = 0; // numbers before the month name
    bool usable = false;
};

DateParts splitDate(const QByteArray& text)
{
    DateParts d;
    const QString s = QString::fromUtf8(text);
    int words = 0;
    for (qsizetype i = 0; i < s.size();) {
        if (s[i].isDigit()) {
            int v = 0;
            int n = 0;
            while (i < s.size() && s[i].isDigit()) {
                if (n < 6)
                    v = v * 10 + s[i].digitValue();
                ++n;
                ++i;
            }
            if (d.count == 3 || n > 4)
                return d;
            d.numbers[d.count] = v;
            d.digits[d.count] = n;
            ++d.count;
        } else if (s[i].isLetter()) {
            const qsizetype b = i;
            while (i < s.size() && s[i].isLetter())
                ++i;
            const auto it = monthNames().constFind(s.mid(b, i - b).toLower());
            if (it == monthNames().cend() || ++words > 1)
                return d;
            d.month = it.value();
            d.wordAfter = d.count;
        } else {
            ++i;
        }
    }
    d.usable = d.month ? d.count == 2 : d.count == 3;
    return d;
}

int fullYear(int year, int digits, std::optional<QDate> nameDate)
{
    if (digits == 4)
        return year;
    if (digits > 2)
        return -1;
    if (!nameDate)
        return 2000 + year;
    const int base = nameDate->year() / 100 * 100;
    int best = base + year;
    for (int c : {base - 100, base + 100})
        if (std::abs(c + year - nameDate->year()) < std::abs(best - nameDate->year()))
            best = c + year;
    return best;
}

QDate resolveDate(const DateParts& d, DateOrder order, std::optional<QDate> nameDate)
{
    if (!d.usable)
        return {};
    if (d.month) {
        // Day and year around a month name: a four-digit number is the year, else the day
        // comes first.
        int day = d.numbers[0], dayDigits = d.digits[0], year = d.numbers[1], yearDigits = d.digits[1];
        if (d.digits[0] == 4) {
            std::swap(day, year);
            std::swap(dayDigits, yearDigits);
        }
        if (dayDigits > 2)
            return {};
        const int y = fullYear(year, yearDigits, nameDate);
        return y < 0 ? QDate() : QDate(y, d.month, day);
    }
    int yi = 2, mi = 1, di = 0;
    if (order == DateOrder::MDY) {
        mi = 0;
        di = 1;
    } else if (order == DateOrder::YMD) {
        yi = 0;
        di = 2;
    }
    if (d.digits[mi] > 2 || d.digits[di] > 2)
        return {};
    const int y = fullYear(d.numbers[yi], d.digits[yi], nameDate);
    return y < 0 ? QDate() : QDate(y, d.numbers[mi], d.numbers[di]);
}

// A header or comment line of a day file ("# ...") or the CSV export's header: never a row.
bool isHeaderLine(const char* p, const char* le)
{
    return *p == '#' || (le - p >= 12 && std::memcmp(p, "time,device,", 12) == 0) ||
           (le - p >= 11 && std::memcmp(p, "time,meter,", 11) == 0);
}

class Parser
{
public:
    Parser(ParsedFile& out, std::optional<QDate> nameDate, int rowStride = 1)
        : m_out(out), m_nameDate(nameDate), m_folder(meterFolderOf(out.path)), m_stride(std::max(1, rowStride))
    {
    }

    void run(QByteArrayView bytes);

private:
    void issue(qint64 line, const QString& text) { m_out.addIssue(line, text); }
    void unreadable(qint64 line, const QString& text)
    {
        ++m_out.unreadableRows;
        issue(line, text);
    }
    bool readHeader(const char* p, const char* end, qint64 line);
    // Returns an empty text when the row was taken, else why not.
    QString readRow(const char* p, const char* end, qint64 line);
    quint16 meterIndex(QByteArrayView folder, qint32 device);

    ParsedFile& m_out;
    std::optional<QDate> m_nameDate;
    QString m_folder;
    int m_stride = 1;       // read one data line in this many (a coarser load)
    int m_lastFileMeter = -1; // the meter of the last row without a meter field, and its device
    qint32 m_lastDevice = 0;
    int m_lastMeter = -1;   // the meter of the last row taken
    bool m_full = false;    // shared columns: the room made for the file is taken
    qint64 m_dataLines = 0; // data lines seen
    std::vector<Field> m_fields;
    bool m_haveFields = false;
    bool m_csv = false;
    char m_sep = '\t';
    DecimalSeparator m_decimal; // found once per file
    std::vector<PendingDates::Entry>& m_dates = m_out.pending.entries;
    std::vector<quint32>& m_rowDate = m_out.pending.rowDate;
};

bool Parser::readHeader(const char* p, const char* end, qint64 line)
{
    const QByteArray text(p, end - p);
    if (text.startsWith("# Unit and modules")) {
        if (m_out.unitText.isEmpty()) {
            const qsizetype tab = text.indexOf('\t');
            m_out.unitText = tab >= 0 ? QString::fromUtf8(text.mid(tab + 1)).trimmed() : QString();
        }
        return true;
    }
    const bool tabHeader = text.startsWith("# date time");
    const bool csvHeader = text.startsWith("time,device,") || text.startsWith("time,meter,");
    if (!tabHeader && !csvHeader)
        return false;
    m_csv = csvHeader;
    m_sep = csvHeader ? ',' : '\t';
    const QList<QByteArray> names = text.split(m_sep);
    std::vector<Field> fields;
    bool seen[ColumnCount] = {};
    bool haveDevice = false;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString name = QString::fromUtf8(names[i]).trimmed();
        if (i == 0) {
            fields.push_back({FieldKind::DateTime, -1});
            continue;
        }
        if (csvHeader && name == QLatin1String("meter")) {
            fields.push_back({FieldKind::Meter, -1});
            continue;
        }
        if (!haveDevice && name.compare(QLatin1String("Device"), Qt::CaseInsensitive) == 0) {
            haveDevice = true;
            fields.push_back({FieldKind::Device, -1});
            continue;
        }
        const int c = columnByName(name);
        if (c < 0 || seen[c]) {
            fields.push_back({FieldKind::Skip, -1});
            continue;
        }
        seen[c] = true;
        fields.push_back({FieldKind::Value, c});
    }
    if (m_haveFields && fields.size() != m_fields.size())
        issue(line, QStringLiteral("column header differs from the one before; the new one holds from here"));
    m_fields = std::move(fields);
    m_haveFields = true;
    return true;
}

QString Parser::readRow(const char* p, const char* end, qint64 line)
{
    const std::size_t fieldCount = m_fields.size();
    const char* fieldBegin[64];
    const char* fieldEnd[64];
    std::size_t n = 0;
    const char* f = p;
    while (true) {
        const void* hit = std::memchr(f, m_sep, std::size_t(end - f));
        const char* fe = hit ? static_cast<const char*>(hit) : end;
        if (n < 64) {
            fieldBegin[n] = f;
            fieldEnd[n] = fe;
        }
        ++n;
        if (!hit)
            break;
        f = fe + 1;
    }
    if (n != fieldCount || n > 64)
        return QStringLiteral("%1 fields, %2 expected").arg(n).arg(fieldCount);

    double values[ColumnCount];
    std::fill(std::begin(values), std::end(values), std::numeric_limits<double>::quiet_NaN());
    qint32 device = 0;
    QByteArrayView meterFolder;
    const char* dateBegin = nullptr;
    const char* dateEnd = nullptr;
    int msOfDay = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Field& fd = m_fields[i];
        switch (fd.kind) {
        case FieldKind::DateTime:
            dateBegin = fieldBegin[i];
            if (!splitDateTime(fieldBegin[i], fieldEnd[i], m_csv, dateEnd, msOfDay))
                return QStringLiteral("unreadable time \"%1\"")
                    .arg(QString::fromUtf8(fieldBegin[i], fieldEnd[i] - fieldBegin[i]));
            break;
        case FieldKind::Device:
            if (!parseInt(fieldBegin[i], fieldEnd[i], device))
                return QStringLiteral("unreadable device number \"%1\"")
                    .arg(QString::fromUtf8(fieldBegin[i], fieldEnd[i] - fieldBegin[i]));
            break;
        case FieldKind::Meter:
            meterFolder = QByteArrayView(fieldBegin[i], fieldEnd[i] - fieldBegin[i]);
            break;
        case FieldKind::Value:
            // The CSV export leaves a missing value empty.
            if (m_csv && fieldBegin[i] == fieldEnd[i])
                break;
            if (!parseNumber(fieldBegin[i], fieldEnd[i], values[fd.column], m_decimal))
                return QStringLiteral("unreadable value \"%1\" in column %2")
                    .arg(QString::fromUtf8(fieldBegin[i], fieldEnd[i] - fieldBegin[i]))
                    .arg(columnName(Column(fd.column)));
            // "inf" is no measurement either: missing, like "nan".
            if (std::isinf(values[fd.column]))
                values[fd.column] = std::numeric_limits<double>::quiet_NaN();
            break;
        case FieldKind::Skip:
            break;
        }
    }
    if (!dateBegin || dateBegin == dateEnd)
        return QStringLiteral("no date");
    if (m_out.shared && m_out.sharedCount == m_out.sharedCapacity) {
        // More rows than the first reading counted: the file changed between the two.
        m_full = true;
        return {};
    }

    // Dates change once a day: compare with the last one seen before searching.
    const QByteArrayView date(dateBegin, dateEnd - dateBegin);
    quint32 di = m_rowDate.empty() ? quint32(-1) : m_rowDate.back();
    if (di == quint32(-1) || QByteArrayView(m_dates[di].text) != date) {
        di = quint32(-1);
        for (std::size_t k = m_dates.size(); k-- > 0;)
            if (QByteArrayView(m_dates[k].text) == date) {
                di = quint32(k);
                break;
            }
        if (di == quint32(-1)) {
            m_dates.push_back({date.toByteArray(), line, 0});
            di = quint32(m_dates.size() - 1);
        }
    }

    ++m_dates[di].rows;
    const quint16 meter = meterIndex(meterFolder, device);
    m_lastMeter = meter;
    if (m_out.shared) {
        SampleColumns& rows = *m_out.shared;
        const std::size_t i = m_out.sharedBegin + m_out.sharedCount++;
        rows.times[i] = msOfDay;
        rows.devices[i] = device;
        rows.meters[i] = meter;
        for (int c = 0; c < ColumnCount; ++c)
            rows.values[std::size_t(c)][i] = values[c];
    } else {
        SampleColumns& rows = m_out.rows;
        rows.times.push_back(msOfDay);
        rows.devices.push_back(device);
        rows.meters.push_back(meter);
        for (int c = 0; c < ColumnCount; ++c)
            rows.values[std::size_t(c)].push_back(values[c]);
    }
    m_rowDate.push_back(di);
    return {};
}

quint16 Parser::meterIndex(QByteArrayView folder, qint32 device)
{
    // Rows of one file nearly always carry one meter: compare with the last row's first.
    if (folder.isEmpty() && m_lastFileMeter >= 0 && device == m_lastDevice)
        return quint16(m_lastFileMeter);
    if (m_lastMeter >= 0) {
        const MeterKey& last = m_out.meters[std::size_t(m_lastMeter)];
        if (last.device == device &&
            (folder.isEmpty() ? last.folder == m_folder : last.folder == QString::fromUtf8(folder)))
            return quint16(m_lastMeter);
    }
    MeterKey key{folder.isEmpty() ? m_folder : QString::fromUtf8(folder), device};
    std::size_t k = 0;
    while (k < m_out.meters.size() && !(m_out.meters[k] == key))
        ++k;
    if (k == m_out.meters.size())
        m_out.meters.push_back(std::move(key));
    if (folder.isEmpty()) {
        m_lastFileMeter = int(k);
        m_lastDevice = device;
    }
    return quint16(k);
}

void Parser::run(QByteArrayView bytes)
{
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    if (bytes.isEmpty()) {
        issue(0, QStringLiteral("empty file"));
        return;
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) // a UTF-8 byte-order mark, as some editors add
        p += 3;
    const std::size_t expected = m_out.shared ? m_out.sharedCapacity : std::size_t(bytes.size() / 200 + 16);
    if (!m_out.shared)
        m_out.rows.reserve(expected);
    m_rowDate.reserve(expected);
    qint64 line = 0;
    bool sawContent = false;
    while (p != end) {
        ++line;
        const void* nl = std::memchr(p, '\n', std::size_t(end - p));
        const char* le = nl ? static_cast<const char*>(nl) : end;
        const char* next = nl ? le + 1 : end;
        if (le != p && le[-1] == '\r')
            --le;
        if (le == p) {
            p = next;
            continue;
        }
        const bool first = !sawContent;
        sawContent = true;
        if (isHeaderLine(p, le)) {
            if (!readHeader(p, le, line) && first) {
                m_out.foreign = true;
                issue(line, QStringLiteral("not a measurement file (no column header)"));
                return;
            }
            p = next;
            continue;
        }
        if (!nl) {
            // The last line without its line end: the logger may be writing it right now.
            // Not read (a number cut short would read as a smaller one), and no error.
            m_out.incompleteLastLine = true;
            break;
        }
        if (!m_haveFields) {
            m_fields = standardFields();
            m_haveFields = true;
            const QString why = readRow(p, le, line);
            if (!why.isEmpty()) {
                m_out.foreign = true;
                m_out.clearRows();
                m_out.meters.clear();
                m_lastFileMeter = -1;
                m_lastMeter = -1;
                m_rowDate.clear();
                m_dates.clear();
                issue(line, QStringLiteral("not a measurement file (no column header, and the line is no "
                                           "measurement row: %1)")
                                .arg(why));
                return;
            }
            issue(line, QStringLiteral("no column header; columns read in the logger's order"));
            p = next;
            continue;
        }
        if (m_dataLines++ % m_stride != 0) {
            p = next;
            continue;
        }
        const QString why = readRow(p, le, line);
        if (m_full) {
            issue(line, QStringLiteral("changed while it was read; the lines from here on are not read"));
            return;
        }
        if (!why.isEmpty())
            unreadable(line, why);
        p = next;
    }
}

// The file's sample period: the median of the steps between its rows (the logger writes
// one file per save period, so the median is that period, whatever gaps the file holds).
void findPeriod(ParsedFile& f)
{
    SampleColumns& rows = f.columns();
    const WallMs* t = rows.times.data() + f.firstRow();
    const std::size_t n = f.rowCount();
    std::vector<WallMs> steps;
    const std::size_t stride = std::max<std::size_t>(1, n / 4096);
    for (std::size_t i = 0; i + 1 < n; i += stride)
        if (t[i + 1] > t[i])
            steps.push_back(t[i + 1] - t[i]);
    if (!steps.empty()) {
        std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
        f.periodMs = qint32(std::min<WallMs>(steps[steps.size() / 2], MsPerDay));
    }
    if (f.shared)
        std::fill_n(rows.periodMs.begin() + std::ptrdiff_t(f.firstRow()), n, f.periodMs);
    else
        rows.periodMs.assign(n, f.periodMs);
}

// Rows of a file whose dates read in `order`.
qint64 readableRows(const ParsedFile& f, const std::vector<DateParts>& parts, DateOrder order)
{
    qint64 rows = 0;
    const std::optional<QDate> nameDate = dateFromFileName(f.path);
    for (std::size_t k = 0; k < parts.size(); ++k)
        if (resolveDate(parts[k], order, nameDate).isValid())
            rows += f.pending.entries[k].rows;
    return rows;
}

// True when every date of the file lies on the date of its name or the day before.
bool fitsName(const ParsedFile& f, const std::vector<DateParts>& parts, DateOrder order)
{
    const std::optional<QDate> nameDate = dateFromFileName(f.path);
    for (const DateParts& p : parts) {
        const QDate d = resolveDate(p, order, nameDate);
        if (d.isValid() && (d > *nameDate || d < nameDate->addDays(-1)))
            return false;
    }
    return true;
}

} // namespace

QString dateShape(const ParsedFile& file)
{
    if (file.pending.entries.empty())
        return {};
    // Digits as "n", letters as "a", each run once; the separators as they are.
    const QString text = QString::fromUtf8(file.pending.entries.front().text);
    QString shape;
    for (const QChar c : text) {
        const QChar k = c.isDigit() ? QLatin1Char('n') : c.isLetter() ? QLatin1Char('a') : c;
        if (shape.isEmpty() || k != shape.back() || (k != QLatin1Char('n') && k != QLatin1Char('a')))
            shape += k;
    }
    return shape;
}

void ParsedFile::clearRows()
{
    if (shared)
        sharedCount = 0;
    else
        rows.clear();
}

void ParsedFile::addIssue(qint64 line, const QString& text)
{
    if (int(issues.size()) < MaxIssuesPerFile)
        issues.push_back({path, line, text});
    else
        ++droppedIssues;
}

QString dateOrderCode(DateOrder order)
{
    switch (order) {
    case DateOrder::DMY: return QStringLiteral("dmy");
    case DateOrder::MDY: return QStringLiteral("mdy");
    case DateOrder::YMD: return QStringLiteral("ymd");
    }
    return {};
}

std::optional<DateOrder> dateOrderFromCode(const QString& code)
{
    for (DateOrder o : {DateOrder::DMY, DateOrder::MDY, DateOrder::YMD})
        if (code.compare(dateOrderCode(o), Qt::CaseInsensitive) == 0)
            return o;
    return std::nullopt;
}

QString dateOrderText(DateOrder order)
{
    switch (order) {
    case DateOrder::DMY: return QStringLiteral("day-month-year");
    case DateOrder::MDY: return QStringLiteral("month-day-year");
    case DateOrder::YMD: return QStringLiteral("year-month-day");
    }
    return {};
}

DateOrder dateOrderOfLocale(const QLocale& locale)
{
    const QString f = locale.dateFormat(QLocale::ShortFormat);
    const qsizetype d = f.indexOf(QLatin1Char('d')), m = f.indexOf(QLatin1Char('M')), y = f.indexOf(QLatin1Char('y'));
    if (y >= 0 && (d < 0 || y < d) && (m < 0 || y < m))
        return DateOrder::YMD;
    if (m >= 0 && d >= 0 && m < d)
        return DateOrder::MDY;
    return DateOrder::DMY;
}

DateOrderChoice chooseDateOrder(const std::vector<const ParsedFile*>& files, DateOrder fallback)
{
    constexpr DateOrder kOrders[] = {DateOrder::DMY, DateOrder::MDY, DateOrder::YMD};
    std::vector<std::vector<DateParts>> parts;
    for (const ParsedFile* f : files) {
        parts.emplace_back();
        for (const PendingDates::Entry& e : f->pending.entries)
            parts.back().push_back(splitDate(e.text));
    }
    // The orders under which the most rows of all the files read.
    qint64 rows[3] = {0, 0, 0};
    for (std::size_t i = 0; i < files.size(); ++i)
        for (int o = 0; o < 3; ++o)
            rows[o] += readableRows(*files[i], parts[i], kOrders[o]);
    const qint64 most = *std::max_element(std::begin(rows), std::end(rows));
    std::vector<DateOrder> candidates;
    for (int o = 0; o < 3; ++o)
        if (rows[o] == most)
            candidates.push_back(kOrders[o]);
    // Orders that give the same dates (month names, a day above 12 nowhere needed) are one.
    auto sameDates = [&](DateOrder a, DateOrder b) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::optional<QDate> nameDate = dateFromFileName(files[i]->path);
            for (const DateParts& p : parts[i])
                if (resolveDate(p, a, nameDate) != resolveDate(p, b, nameDate))
                    return false;
        }
        return true;
    };
    auto allSame = [&](const std::vector<DateOrder>& orders) {
        return std::all_of(orders.begin(), orders.end(), [&](DateOrder o) { return sameDates(orders.front(), o); });
    };
    if (allSame(candidates))
        return {candidates.front(), DateOrderBasis::Rows};
    // Then the file names: an order that fits every named file, when only one does.
    std::vector<DateOrder> fitting;
    bool anyNamed = false;
    for (DateOrder o : candidates) {
        bool fits = true;
        for (std::size_t i = 0; i < files.size() && fits; ++i)
            if (dateFromFileName(files[i]->path)) {
                anyNamed = true;
                fits = fitsName(*files[i], parts[i], o);
            }
        if (fits)
            fitting.push_back(o);
    }
    if (anyNamed && !fitting.empty() && allSame(fitting))
        return {fitting.front(), DateOrderBasis::FileNames};
    if (std::find(candidates.begin(), candidates.end(), fallback) != candidates.end())
        return {fallback, DateOrderBasis::Guess};
    return {candidates.front(), DateOrderBasis::Guess};
}

void resolveDayFile(ParsedFile& f, DateOrder order)
{
    std::vector<PendingDates::Entry>& entries = f.pending.entries;
    const std::optional<QDate> nameDate = dateFromFileName(f.path);
    std::vector<qint64> julianDay(entries.size(), 0);
    std::vector<bool> valid(entries.size(), false);
    // Midnight of each date when the clock does not change that day (most days): its rows are
    // midnight plus their time of day, without a look at the zone per row.
    std::vector<WallMs> plainMidnight(entries.size(), std::numeric_limits<WallMs>::min());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const QDate d = resolveDate(splitDate(entries[k].text), order, nameDate);
        valid[k] = d.isValid();
        julianDay[k] = d.isValid() ? d.toJulianDay() : 0;
        if (valid[k]) {
            const WallMs midnight = wallMsFromJulianDay(julianDay[k], 0);
            if (wallMsFromJulianDay(julianDay[k] + 1, 0) - midnight == MsPerDay &&
                !isRepeatedLocalTime(julianDay[k], 0))
                plainMidnight[k] = midnight;
        }
    }
    SampleColumns& rows = f.columns();
    const std::size_t first = f.firstRow(), count = f.rowCount();
    WallMs* const times = rows.times.data() + first;
    std::vector<bool> keep(count, true);
    bool anyBad = false;
    // In the repeated autumn hour the clock goes back: a row whose local time is before the
    // row above it, within that hour, is of the second pass, and so are the rows after it until
    // the hour is over.
    bool secondPass = false;
    qint64 lastLocal = std::numeric_limits<qint64>::min();
    for (std::size_t i = 0; i < count; ++i) {
        const quint32 k = f.pending.rowDate[i];
        if (valid[k] && plainMidnight[k] != std::numeric_limits<WallMs>::min()) {
            times[i] = plainMidnight[k] + times[i];
            secondPass = false;
            lastLocal = std::numeric_limits<qint64>::min();
            continue;
        }
        if (valid[k]) {
            const int ms = int(times[i]);
            const qint64 local = julianDay[k] * MsPerDay + ms;
            if (!isRepeatedLocalTime(julianDay[k], ms))
                secondPass = false;
            else if (local < lastLocal)
                secondPass = true;
            lastLocal = local;
            times[i] = wallMsFromJulianDay(julianDay[k], ms, secondPass);
            continue;
        }
        keep[i] = false;
        anyBad = true;
        ++f.unreadableRows;
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (valid[k])
            continue;
        QString text = QStringLiteral("unreadable date \"%1\"").arg(QString::fromUtf8(entries[k].text));
        if (entries[k].rows > 1)
            text += QStringLiteral(" (%1 lines with it)").arg(entries[k].rows);
        f.addIssue(entries[k].firstLine, text);
    }
    if (anyBad) {
        if (f.shared)
            f.sharedCount = rows.squeeze(first, keep);
        else
            rows.compact(keep);
    }
    f.pending = PendingDates();
    findPeriod(f);
    if (f.droppedIssues > 0) {
        f.issues.push_back({f.path, 0, QStringLiteral("%1 more messages about this file left out").arg(f.droppedIssues)});
        f.droppedIssues = 0;
    }
}

QString LoadIssue::toString() const
{
    if (file.isEmpty())
        return text;
    if (line > 0)
        return QStringLiteral("%1:%2: %3").arg(file).arg(line).arg(text);
    return QStringLiteral("%1: %2").arg(file, text);
}

std::optional<QDate> dateFromFileName(const QString& path)
{
    static const QRegularExpression re(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})_\\d{2}-\\d{2}-\\d{2}"));
    const QRegularExpressionMatch m = re.match(QFileInfo(path).fileName());
    if (!m.hasMatch())
        return std::nullopt;
    const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!d.isValid())
        return std::nullopt;
    return d;
}

bool isDayFileName(const QString& fileName)
{
    return dateFromFileName(fileName).has_value() &&
           fileName.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive);
}

namespace {

// Text in UTF-16 (an editor's "Unicode"): its byte-order mark, or a zero byte beside every
// character of the first line.
std::optional<QStringDecoder::Encoding> utf16Encoding(QByteArrayView bytes)
{
    if (bytes.startsWith("\xFF\xFE"))
        return QStringDecoder::Utf16LE;
    if (bytes.startsWith("\xFE\xFF"))
        return QStringDecoder::Utf16BE;
    if (bytes.size() >= 8 && bytes[0] == '#' && bytes[1] == 0)
        return QStringDecoder::Utf16LE;
    if (bytes.size() >= 8 && bytes[0] == 0 && bytes[1] == '#')
        return QStringDecoder::Utf16BE;
    return std::nullopt;
}

} // namespace

ParsedFile parseDayFileRows(const QString& path, QByteArrayView bytes, int rowStride)
{
    ParsedFile out;
    out.path = path;
    if (const auto utf16 = utf16Encoding(bytes)) {
        QStringDecoder decode(*utf16, QStringDecoder::Flag::Stateless);
        const QByteArray utf8 = QString(decode(bytes)).toUtf8();
        out.addIssue(0, QStringLiteral("UTF-16 text (the logger writes UTF-8), read as UTF-16"));
        Parser parser(out, dateFromFileName(path), rowStride);
        parser.run(utf8.startsWith("\xEF\xBB\xBF") ? QByteArrayView(utf8).sliced(3) : QByteArrayView(utf8));
        return out;
    }
    Parser parser(out, dateFromFileName(path), rowStride);
    parser.run(bytes);
    return out;
}

ParsedFile parseDayFile(const QString& path, QByteArrayView bytes, std::optional<DateOrder> order)
{
    ParsedFile out = parseDayFileRows(path, bytes);
    resolveDayFile(out, order ? *order : chooseDateOrder({&out}, DateOrder::DMY).order);
    return out;
}

namespace {

// A file's text read into memory, or why not.
struct FileText
{
    QString failure;   // not read at all: the message
    bool foreign = false; // ... because it cannot be opened
    QString trouble;   // read, but not to its end: the message
};

// Reads a file (its first `limit` bytes when limit is not negative) into `all`.
// Read into memory rather than mapped: a file that shrinks while it is read, or a network
// share that drops, ends the read with a message; a mapped page that vanished would end the
// program. One file at a time per reader, so the copy costs a day's text at most.
FileText readText(const QString& path, QByteArray& all, qint64 limit)
{
    FileText out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        out.failure = QStringLiteral("cannot be opened: %1").arg(file.errorString());
        out.foreign = true;
        return out;
    }
    const qint64 size = limit >= 0 ? limit : std::max<qint64>(0, file.size());
    try {
        // A buffer kept from the file before is reused: its pages are already there.
        all.resize(size);
    } catch (const std::bad_alloc&) {
        out.failure = QStringLiteral("too large to read into memory (%1 bytes)").arg(size);
        return out;
    }
    qint64 got = 0;
    while (got < all.size()) {
        const qint64 n = file.read(all.data() + got, all.size() - got);
        if (n <= 0)
            break;
        got += n;
    }
    const bool shrank = got < all.size();
    all.truncate(got);
    if (file.error() != QFileDevice::NoError)
        out.trouble = QStringLiteral("reading stopped: %1; the part read is used").arg(file.errorString());
    else if (shrank)
        out.trouble = QStringLiteral("became shorter while it was read; the part read is used");
    return out;
}

ParsedFile unreadFile(const QString& path, const FileText& text)
{
    ParsedFile out;
    out.path = path;
    out.foreign = text.foreign;
    out.issues.push_back({path, 0, text.failure});
    return out;
}

// The lines of a text that the parser may take as rows: ended by a line end, not empty, not a
// header or comment; with a rowStride above 1, the parser takes fewer (see Parser::run).
std::size_t countRowLines(QByteArrayView bytes, int rowStride)
{
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        p += 3;
    std::size_t lines = 0;
    while (p != end) {
        const void* nl = std::memchr(p, '\n', std::size_t(end - p));
        if (!nl)
            break;
        const char* le = static_cast<const char*>(nl);
        const char* next = le + 1;
        if (le != p && le[-1] == '\r')
            --le;
        if (le != p && !isHeaderLine(p, le))
            ++lines;
        p = next;
    }
    const std::size_t stride = std::size_t(std::max(1, rowStride));
    return std::min(lines, 1 + (lines + stride - 1) / stride);
}

} // namespace

ParsedFile readDayFileRows(const QString& path, int rowStride, QByteArray* scratch)
{
    QByteArray own;
    QByteArray& all = scratch ? *scratch : own;
    const FileText text = readText(path, all, -1);
    if (!text.failure.isEmpty())
        return unreadFile(path, text);
    ParsedFile out = parseDayFileRows(path, all, rowStride);
    if (!text.trouble.isEmpty())
        out.addIssue(0, text.trouble);
    return out;
}

FileSurvey surveyDayFile(const QString& path, int rowStride, QByteArray& scratch)
{
    FileSurvey survey;
    const FileText text = readText(path, scratch, -1);
    if (!text.failure.isEmpty()) {
        survey.whole = unreadFile(path, text);
    } else if (utf16Encoding(scratch)) {
        survey.whole = parseDayFileRows(path, scratch, rowStride);
        if (!text.trouble.isEmpty())
            survey.whole->addIssue(0, text.trouble);
    } else {
        survey.bytes = scratch.size();
        survey.rowBound = countRowLines(scratch, rowStride);
    }
    return survey;
}

ParsedFile readDayFileInto(const QString& path, const FileSurvey& survey, int rowStride, SampleColumns& shared,
                           std::size_t begin, QByteArray& scratch)
{
    const FileText text = readText(path, scratch, survey.bytes);
    if (!text.failure.isEmpty())
        return unreadFile(path, text);
    ParsedFile out;
    out.path = path;
    out.shared = &shared;
    out.sharedBegin = begin;
    out.sharedCapacity = survey.rowBound;
    Parser parser(out, dateFromFileName(path), rowStride);
    parser.run(scratch);
    if (!text.trouble.isEmpty())
        out.addIssue(0, text.trouble);
    return out;
}

ParsedFile readDayFile(const QString& path, std::optional<DateOrder> order)
{
    ParsedFile out = readDayFileRows(path);
    resolveDayFile(out, order ? *order : chooseDateOrder({&out}, DateOrder::DMY).order);
    return out;
}

} // namespace kvtx::history
