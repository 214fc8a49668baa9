#pragma once

// A faster way to make the text of the measurement file, kept here to measure what it would
// save: the same bytes as MeasurementFormat (kvtx-bench-writer checks that they are equal),
// built straight into UTF-8 without a QString per field.
//
// - The short date is formatted through the locale once per calendar day, not once per row.
// - The time of day is three two-digit numbers around the locale's time separator.
// - A value with two decimals is written from its rounded hundredths as an integer, unless it
//   lies so close to a half hundredth that the rounding of value * 100 could decide the digit
//   (or it is huge or not finite): those few go through MeasurementFormat::twoDecimals, so
//   rounding stays exactly the locale formatter's (exact ties away from zero).

#include "comm/deviceimage.h"
#include "recording/measurementfile.h"
#include "recording/samplerecord.h"

#include <QByteArray>
#include <QDate>
#include <QLocale>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

namespace kvtx::bench {

class FastRowFormat
{
public:
    explicit FastRowFormat(const QLocale& locale)
        : m_locale(locale), m_slow(locale), m_decimalPoint(locale.decimalPoint().toUtf8()),
          m_timeSeparator(localeTimeSeparator(locale).toUtf8())
    {
    }

    void appendRows(QByteArray& out, std::span<const SampleRecord> rows, qint32 deviceId)
    {
        static constexpr std::array<int, 24> columns = {V01, V02, V02, V03, V12, V23, V31, VAN,
                                                        VAL, I01, I02, I03, I0N, IAV, PFT, FRQ,
                                                        P0T, Q0T, S0T, IAE, EAE, IRE, ERE, AEN};
        // One line at a time in a local buffer, then one append: a line holds at most 28
        // fields of well under 64 bytes each.
        std::array<char, 4096> line{};
        for (const SampleRecord& row : rows) {
            if (!(row.SampleTime > MinWrittenSampleTime))
                continue;
            char* p = line.data();
            p = putDateTime(p, row.SampleTime);
            *p++ = '\t';
            p = std::to_chars(p, p + 16, deviceId).ptr;
            for (const int c : columns) {
                *p++ = '\t';
                p = putTwoDecimals(p, row.Values[std::size_t(c)]);
            }
            *p++ = '\t';
            p = std::to_chars(p, p + 16, row.DI1).ptr;
            *p++ = '\t';
            p = std::to_chars(p, p + 16, row.DI2).ptr;
            *p++ = '\r';
            *p++ = '\n';
            out.append(line.data(), p - line.data());
        }
    }

private:
    static char* putTwoDigits(char* p, int v)
    {
        *p++ = char('0' + v / 10);
        *p++ = char('0' + v % 10);
        return p;
    }

    static char* put(char* p, const QByteArray& bytes)
    {
        std::memcpy(p, bytes.constData(), std::size_t(bytes.size()));
        return p + bytes.size();
    }

    char* putDateTime(char* p, double sampleTime)
    {
        // As the file writer splits a SampleTime: whole days from 1899-12-30 and the
        // milliseconds of the day, rounded.
        const double whole = std::floor(sampleTime);
        std::int64_t ms = std::llround((sampleTime - whole) * 86400000.0);
        auto day = std::int64_t(whole);
        if (ms >= 86400000) {
            ++day;
            ms = 0;
        }
        if (day != m_day) {
            static const QDate epoch(1899, 12, 30);
            m_dateText = m_locale.toString(epoch.addDays(day), QLocale::ShortFormat).toUtf8().left(256);
            m_day = day;
        }
        p = put(p, m_dateText);
        const int seconds = int(ms / 1000);
        if (seconds == 0)
            return p;
        *p++ = ' ';
        p = putTwoDigits(p, seconds / 3600);
        p = put(p, m_timeSeparator);
        p = putTwoDigits(p, seconds / 60 % 60);
        p = put(p, m_timeSeparator);
        return putTwoDigits(p, seconds % 60);
    }

    char* putTwoDecimals(char* p, double v)
    {
        const double a = std::fabs(v);
        if (a < 1e9) { // a * 100 is then within 1e-5 of the exact product
            const double scaled = a * 100.0;
            const double floor = std::floor(scaled);
            const double frac = scaled - floor;
            if (std::fabs(frac - 0.5) > 1e-4) {
                const auto cents = std::uint64_t(frac > 0.5 ? floor + 1 : floor);
                if (v < 0 && cents != 0)
                    *p++ = '-';
                p = std::to_chars(p, p + 24, cents / 100).ptr;
                p = put(p, m_decimalPoint);
                return putTwoDigits(p, int(cents % 100));
            }
        }
        return put(p, m_slow.twoDecimals(v).toUtf8().left(64));
    }

    QLocale m_locale;
    MeasurementFormat m_slow;
    QByteArray m_decimalPoint;
    QByteArray m_timeSeparator;
    std::int64_t m_day = -1;
    QByteArray m_dateText;
};

} // namespace kvtx::bench
