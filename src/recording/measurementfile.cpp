#include "recording/measurementfile.h"

#include "comm/deviceimage.h"

#include <cmath>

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
constexpr std::array<int, 24> kColumns = {V01, V02, V02, V03, V12, V23, V31, VAN, VAL, I01, I02, I03,
                                          I0N, IAV, PFT, FRQ, P0T, Q0T, S0T, IAE, EAE, IRE, ERE, AEN};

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

MeasurementFormat::MeasurementFormat(const QLocale& locale)
    : m_locale(locale), m_decimalPoint(locale.decimalPoint())
{
    const QString sep = localeTimeSeparator(locale);
    m_timeFormat = QStringLiteral("HH'%1'mm'%1'ss").arg(sep);
}

QString MeasurementFormat::dateTimeText(double sampleTime) const
{
    const auto [date, time] = splitSampleTime(sampleTime);
    QString text = m_locale.toString(date, QLocale::ShortFormat);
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
    const QString device = QString::number(deviceId);
    const QLatin1Char tab('\t');
    for (const SampleRecord& row : rows) {
        if (!(row.SampleTime > MinWrittenSampleTime))
            continue;
        out += dateTimeText(row.SampleTime);
        out += tab;
        out += device;
        for (const int column : kColumns) {
            out += tab;
            out += twoDecimals(row.Values[static_cast<std::size_t>(column)]);
        }
        out += tab;
        out += QString::number(row.DI1);
        out += tab;
        out += QString::number(row.DI2);
        out += QLatin1String(MeasurementLineEnd);
    }
}

} // namespace kvtx
