#include "recording/measurementfile.h"

#include "comm/deviceimage.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kvtx {

namespace {

// Date and time of day of a SampleTime, rounded to the millisecond. Plain QDate and QTime: the
// writer thread needs no time-zone lookup for them.
std::pair<QDate, QTime> splitSampleTime(double days)
{
    static const QDate epoch(1899, 12, 30);
    const double whole = std::floor(days);
    const qint64 ms = std::llround((days - whole) * 86400000.0);
    QDate date = epoch.addDays(static_cast<qint64>(whole));
    if (ms >= 86400000)
        return {date.addDays(1), QTime(0, 0)};
    return {date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms))};
}

// The measured values of a row, in the order of the file's columns after "Device".
constexpr auto kColumns = FileMeasuredOrder;
static_assert(kColumns.size() == 24);
// The pulse counters close the row, in this order.
static_assert(FileColumns[FileColumnCount - 2].source == SourceDI1 && FileColumns[FileColumnCount - 1].source == SourceDI2);

// Longest text of putTwoDecimals, its tab included, without the decimal separator.
constexpr qsizetype MaxFastNumber = 24;

// One line of the file in a fixed buffer, handed to the output in one append. A piece that
// does not fit (only possible with absurdly long locale texts) flushes what is there first.
class LineBuffer
{
public:
    explicit LineBuffer(QByteArray& out) : m_out(out), m_p(m_buf.data()) {}
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { flush(); }

    // A place for up to n bytes (n at most the buffer's size); advanceTo() says how many.
    [[nodiscard]] char* room(qsizetype n)
    {
        if (m_buf.data() + m_buf.size() - m_p < n)
            flush();
        return m_p;
    }
    void advanceTo(char* p) { m_p = p; }
    void put(const QByteArray& bytes)
    {
        if (bytes.size() > qsizetype(m_buf.size()) / 4) {
            flush();
            m_out.append(bytes);
            return;
        }
        char* p = room(bytes.size());
        std::memcpy(p, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        m_p = p + bytes.size();
    }
    void putNumber(char before, qint32 n)
    {
        char* p = room(16);
        *p++ = before;
        m_p = std::to_chars(p, p + 15, n).ptr;
    }
    void flush()
    {
        m_out.append(m_buf.data(), m_p - m_buf.data());
        m_p = m_buf.data();
    }

private:
    QByteArray& m_out;
    std::array<char, 2048> m_buf{};
    char* m_p;
};

char* putTwoDigits(char* p, int v)
{
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

char* putBytes(char* p, const QByteArray& bytes)
{
    std::memcpy(p, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return p + bytes.size();
}

// The text of MeasurementFormat::twoDecimals from the value's rounded hundredths, or nullptr
// where that could differ: when the value lies within 1e-4 of a half hundredth (there the
// rounding of value * 100 may decide the last digit, and exact ties go away from zero), when
// it is 1e9 or more, or when it is not finite. Below 1e9, value * 100 is within 1e-5 of the
// exact product, so outside that band the hundredths are those of the exact value.
char* putTwoDecimals(char* p, double v, const QByteArray& decimalPoint)
{
    const double a = std::fabs(v);
    if (!(a < 1e9))
        return nullptr;
    const double scaled = a * 100.0;
    const double floor = std::floor(scaled);
    const double frac = scaled - floor;
    if (!(std::fabs(frac - 0.5) > 1e-4))
        return nullptr;
    const auto cents = static_cast<std::uint64_t>(frac > 0.5 ? floor + 1 : floor);
    if (v < 0 && cents != 0)
        *p++ = '-'; // a value that rounds to zero carries no sign
    p = std::to_chars(p, p + 12, cents / 100).ptr;
    p = putBytes(p, decimalPoint);
    return putTwoDigits(p, static_cast<int>(cents % 100));
}

bool isTimeFormatLetter(QChar c)
{
    return c.isLetter() || c == QLatin1Char('\'');
}

} // namespace

QString measurementFileName(const QDateTime& local)
{
    return local.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + QStringLiteral(".txt");
}

QString localeTimeSeparator(const QLocale& locale)
{
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    qsizetype i = 0;
    while (i < format.size() && format[i] != QLatin1Char('h') && format[i] != QLatin1Char('H'))
        ++i;
    while (i < format.size() && (format[i] == QLatin1Char('h') || format[i] == QLatin1Char('H')))
        ++i;
    bool quoted = false;
    for (; i < format.size() && (quoted || format[i] != QLatin1Char('m')); ++i) {
        const QChar c = format[i];
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        else if (!quoted && !isTimeFormatLetter(c) && !c.isSpace())
            return QString(c);
    }
    return QStringLiteral(":");
}

QString fourDigitYearDateFormat(const QLocale& locale)
{
    const QString format = locale.dateFormat(QLocale::ShortFormat);
    QString out;
    out.reserve(format.size() + 2);
    bool quoted = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        if (c == QLatin1Char('\'')) {
            quoted = !quoted; // '' inside or outside quotes toggles twice: a literal quote
            out += c;
            ++i;
        } else if (!quoted && c == QLatin1Char('y')) {
            while (i < format.size() && format[i] == QLatin1Char('y'))
                ++i;
            out += QStringLiteral("yyyy");
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

MeasurementFormat::MeasurementFormat(const QLocale& locale)
    : m_locale(locale), m_decimalPoint(locale.decimalPoint()), m_dateFormat(fourDigitYearDateFormat(locale))
{
    const QString sep = localeTimeSeparator(locale);
    m_timeFormat = QStringLiteral("HH'%1'mm'%1'ss").arg(sep);
    m_decimalPointUtf8 = m_decimalPoint.toUtf8();
    m_timeSeparatorUtf8 = sep.toUtf8();
}

QString MeasurementFormat::dateTimeText(double sampleTime) const
{
    const auto [date, time] = splitSampleTime(sampleTime);
    QString text = m_locale.toString(date, m_dateFormat);
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0) {
        text += QLatin1Char(' ');
        // Digits of the clock in plain ASCII, like the numbers of the other columns.
        text += time.toString(m_timeFormat);
    }
    return text;
}

QString MeasurementFormat::twoDecimals(double value) const
{
    QString text = QString::number(value, 'f', 2);
    if (text.startsWith(QLatin1Char('-'))) {
        bool allZero = true;
        for (qsizetype i = 1; i < text.size() && allZero; ++i)
            allZero = text[i] == QLatin1Char('0') || text[i] == QLatin1Char('.');
        if (allZero)
            text.remove(0, 1);
    }
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        text.replace(dot, 1, m_decimalPoint);
    return text;
}

QString MeasurementFormat::headerLines(const std::array<QString, 5>& unitIdent)
{
    QString text = QStringLiteral("# Unit and modules\t");
    for (std::size_t i = 0; i < unitIdent.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(' ');
        text += unitIdent[i];
    }
    text += QLatin1String(MeasurementLineEnd);
    text += QLatin1String(MeasurementColumnsHeader);
    text += QLatin1String(MeasurementLineEnd);
    return text;
}

void MeasurementFormat::appendRows(QString& out, std::span<const SampleRecord> rows, qint32 deviceId) const
{
    QByteArray bytes;
    appendRows(bytes, rows, deviceId);
    out += QString::fromUtf8(bytes);
}

void MeasurementFormat::appendRows(QByteArray& out, std::span<const SampleRecord> rows, qint32 deviceId) const
{
    // The same text as dateTimeText and twoDecimals give, made without a QString per field:
    // the date is formatted once per calendar day, the time of day is three two-digit
    // numbers around the separator, and a value is written from its rounded hundredths unless
    // that rounding could differ from twoDecimals (see putTwoDecimals). Each line is built in
    // a buffer here and appended in one piece.
    out.reserve(out.size() + static_cast<qsizetype>(rows.size()) * 240);
    LineBuffer line(out);
    qint64 cachedDay = 0;
    bool haveDay = false;
    QByteArray dateText;
    for (const SampleRecord& row : rows) {
        if (!(row.SampleTime > MinWrittenSampleTime))
            continue;
        // Split as splitSampleTime does: whole days and the rounded milliseconds of the day.
        const double whole = std::floor(row.SampleTime);
        qint64 ms = std::llround((row.SampleTime - whole) * 86400000.0);
        auto day = static_cast<qint64>(whole);
        if (ms >= 86400000) {
            ++day;
            ms = 0;
        }
        if (!haveDay || day != cachedDay) {
            static const QDate epoch(1899, 12, 30);
            dateText = m_locale.toString(epoch.addDays(day), m_dateFormat).toUtf8();
            cachedDay = day;
            haveDay = true;
        }
        line.put(dateText);
        if (const int seconds = static_cast<int>(ms / 1000); seconds != 0) {
            char* p = line.room(16 + 2 * m_timeSeparatorUtf8.size());
            *p++ = ' ';
            p = putTwoDigits(p, seconds / 3600);
            p = putBytes(p, m_timeSeparatorUtf8);
            p = putTwoDigits(p, seconds / 60 % 60);
            p = putBytes(p, m_timeSeparatorUtf8);
            line.advanceTo(putTwoDigits(p, seconds % 60));
        }
        line.putNumber('\t', deviceId);
        for (const int column : kColumns) {
            const double v = row.Values[static_cast<std::size_t>(column)];
            char* p = line.room(MaxFastNumber + m_decimalPointUtf8.size());
            *p++ = '\t';
            if (char* end = putTwoDecimals(p, v, m_decimalPointUtf8)) {
                line.advanceTo(end);
            } else {
                line.advanceTo(p);
                line.put(twoDecimals(v).toUtf8());
            }
        }
        line.putNumber('\t', row.DI1);
        line.putNumber('\t', row.DI2);
        char* p = line.room(2);
        *p++ = '\r';
        *p++ = '\n';
        line.advanceTo(p);
        line.flush();
    }
}

} // namespace kvtx
