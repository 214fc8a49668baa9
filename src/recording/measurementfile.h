#pragma once

#include "recording/filecolumns.h"
#include "recording/samplerecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>

#include <array>
#include <span>

namespace kvtx {

// Line end of the measurement file on every platform.
inline constexpr char MeasurementLineEnd[] = "\r\n";

// Second header line: the 28 column names (V02 twice, as every row carries it twice), from
// the table of the file's columns.
inline constexpr const char* MeasurementColumnsHeader = FileColumnsHeader;

// Rows whose SampleTime is not above this (days) were never filled and are not written.
inline constexpr double MinWrittenSampleTime = 10.0;

// Name of the file that a save at `local` starts: "yyyy-MM-dd_hh-mm-ss.txt".
[[nodiscard]] QString measurementFileName(const QDateTime& local);

// The time separator of the regional settings: the first punctuation between the hours and the
// minutes of the locale's time format; ":" when there is none.
[[nodiscard]] QString localeTimeSeparator(const QLocale& locale);

// The locale's short date format with the year always in four digits: "dd.MM.yy" gives
// "dd.MM.yyyy", "M/d/yy" gives "M/d/yyyy"; the order of the fields, the separators and quoted
// text stay the locale's.
[[nodiscard]] QString fourDigitYearDateFormat(const QLocale& locale);

// The text of the measurement file in one locale's regional formats. Pure formatting, no I/O;
// a copy may be used on any one thread.
class MeasurementFormat
{
public:
    explicit MeasurementFormat(const QLocale& locale);

    // Short date (four-digit year), a blank and the time as hours, minutes and seconds in the 24-hour clock; the
    // blank and the time are left out when the time of day is 00:00:00 (milliseconds ignored).
    [[nodiscard]] QString dateTimeText(double sampleTime) const;
    // Fixed point with two decimals, the locale's decimal separator, no grouping, "-" when
    // negative (a value that rounds to zero carries no sign).
    [[nodiscard]] QString twoDecimals(double value) const;

    // Both header lines, each with its line end.
    [[nodiscard]] static QString headerLines(const std::array<QString, 5>& unitIdent);
    // Appends one line per row (rows never filled skipped), with the given device number.
    void appendRows(QString& out, std::span<const SampleRecord> rows, qint32 deviceId) const;
    // The same lines in UTF-8, written straight into the bytes (the file's encoding).
    void appendRows(QByteArray& out, std::span<const SampleRecord> rows, qint32 deviceId) const;

private:
    QLocale m_locale;
    QString m_decimalPoint;
    QString m_dateFormat;
    QString m_timeFormat;
    QByteArray m_decimalPointUtf8;
    QByteArray m_timeSeparatorUtf8;
};

} // namespace kvtx
