#include "display/formatsi.h"

#include "comm/deviceimage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace kvtx {

namespace {

// One "%[flags][width][.precision]f" conversion and the literal text around it.
struct FixedFormat
{
    QString before;
    QString after;
    bool left = false;  // '-'
    bool zeros = false; // '0'
    bool plus = false;  // '+'
    bool space = false; // ' '
    int width = 0;
    int precision = 6;
};

// Literal text up to the conversion ("%%" is a percent sign); false at the end of the text.
bool takeLiteral(const QString& format, qsizetype& i, QString& out)
{
    while (i < format.size()) {
        if (format[i] != QLatin1Char('%')) {
            out += format[i++];
        } else if (i + 1 < format.size() && format[i + 1] == QLatin1Char('%')) {
            out += QLatin1Char('%');
            i += 2;
        } else {
            return true;
        }
    }
    return false;
}

int takeNumber(const QString& format, qsizetype& i)
{
    int n = 0;
    while (i < format.size() && format[i].isDigit() && n < 1000)
        n = n * 10 + (format[i++].unicode() - '0');
    return n;
}

std::optional<FixedFormat> parseFixed(const QString& format)
{
    FixedFormat fmt;
    qsizetype i = 0;
    if (!takeLiteral(format, i, fmt.before))
        return std::nullopt;
    ++i; // '%'
    for (; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == QLatin1Char('-'))
            fmt.left = true;
        else if (c == QLatin1Char('0'))
            fmt.zeros = true;
        else if (c == QLatin1Char('+'))
            fmt.plus = true;
        else if (c == QLatin1Char(' '))
            fmt.space = true;
        else if (c != QLatin1Char('#'))
            break;
    }
    fmt.width = takeNumber(format, i);
    if (i < format.size() && format[i] == QLatin1Char('.')) {
        ++i;
        fmt.precision = takeNumber(format, i);
    }
    if (i >= format.size() || (format[i] != QLatin1Char('f') && format[i] != QLatin1Char('F')))
        return std::nullopt;
    ++i;
    if (takeLiteral(format, i, fmt.after))
        return std::nullopt; // a second conversion
    return fmt;
}

} // namespace

QString FormatFixed(double v, const QString& format, const QLocale& locale)
{
    const std::optional<FixedFormat> fmt = parseFixed(format);
    if (!fmt)
        return QString();
    // The digits come from std::to_chars, which ignores the process locale (the C library's
    // printf follows it once Qt has set it, and may write a separator that is not ASCII).
    std::array<char, 400> buf{};
    const int precision = std::min(fmt->precision, 60);
    const std::to_chars_result r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
    if (r.ec != std::errc())
        return QString();
    std::string_view digits(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
    QString sign;
    if (!digits.empty() && digits.front() == '-') {
        sign = QStringLiteral("-");
        digits.remove_prefix(1);
    } else if (fmt->plus) {
        sign = QStringLiteral("+");
    } else if (fmt->space) {
        sign = QStringLiteral(" ");
    }
    QString number = QString::fromLatin1(digits.data(), qsizetype(digits.size()));
    // The width counts characters as printf does, with a one-character point.
    const qsizetype pad = std::max<qsizetype>(0, fmt->width - sign.size() - number.size());
    if (pad > 0) {
        if (fmt->left)
            number += QString(pad, QLatin1Char(' '));
        else if (fmt->zeros && std::isfinite(v))
            number.prepend(QString(pad, QLatin1Char('0')));
        else
            sign.prepend(QString(pad, QLatin1Char(' ')));
    }
    const QString point = locale.decimalPoint();
    if (point != QLatin1String("."))
        number.replace(QLatin1Char('.'), point);
    return fmt->before + sign + number + fmt->after;
}

QString FormatSI(double v, const QString& format, const QLocale& locale)
{
    if (std::isnan(v))
        return FormatFixed(0.0, format, locale) + QLatin1Char('-');

    const double a = std::fabs(v);
    double scaled = v;
    QChar prefix = QLatin1Char(' ');
    // The first matching row decides; every comparison is strict.
    if (a > 1e24) {
        scaled = v / 1e24;
        prefix = QLatin1Char('Y');
    } else if (a > 1e21) {
        scaled = v / 1e21;
        prefix = QLatin1Char('Z');
    } else if (a > 1e18) {
        scaled = v / 1e18;
        prefix = QLatin1Char('E');
    } else if (a > 999999999999999.0) {
        scaled = v / 1e15;
        prefix = QLatin1Char('P');
    } else if (a > 999999999999.0) {
        scaled = v / 1e12;
        prefix = QLatin1Char('T');
    } else if (a > 1e9) {
        scaled = v / 1e9;
        prefix = QLatin1Char('G');
    } else if (a > 999999.0) {
        scaled = v / 1e6;
        prefix = QLatin1Char('M');
    } else if (a > 999.0) {
        scaled = v / 1000.0;
        prefix = QLatin1Char('K');
    } else if (a < 1e-27) {
        // zero and vanishing values: no prefix
    } else if (a < 1e-24) {
        scaled = v * 1e24;
        prefix = QLatin1Char('y');
    } else if (a < 1e-21) {
        scaled = v * 1e21;
        prefix = QLatin1Char('z');
    } else if (a < 1e-18) {
        scaled = v * 1e18;
        prefix = QLatin1Char('a');
    } else if (a < 1e-15) {
        scaled = v * 1e15;
        prefix = QLatin1Char('f');
    } else if (a < 1e-12) {
        scaled = v * 1e12;
        prefix = QLatin1Char('p');
    } else if (a < 1e-6) {
        scaled = v * 1e9;
        prefix = QLatin1Char('n');
    } else if (a < 0.001) {
        scaled = v * 1e6;
        prefix = QChar(0x00B5); // micro sign
    } else if (a < 1.0) {
        scaled = v * 1000.0;
        prefix = QLatin1Char('m');
    }
    return FormatFixed(scaled, format, locale) + prefix;
}

QLatin1String MeasuredUnit(int index)
{
    if (index >= PF1 && index <= PFT)
        return QLatin1String("");
    if (index == FRQ)
        return QLatin1String("Hz");
    if (index <= V31 || index == VAN || index == VAL)
        return QLatin1String("V");
    if (index >= P01 && index <= P0T)
        return QLatin1String("W");
    if (index >= Q01 && index <= Q0T)
        return QLatin1String("var");
    if (index >= S01 && index <= S0T)
        return QLatin1String("VA");
    if (index == IAE || index == EAE)
        return QLatin1String("Wh");
    if (index == IRE || index == ERE)
        return QLatin1String("varh");
    if (index == AEN)
        return QLatin1String("VAh");
    return QLatin1String("A");
}

QString FormatMeasured(int index, double v, const QLocale& locale)
{
    if (index >= PF1 && index <= PFT)
        return FormatFixed(v, QStringLiteral("%6.3f"), locale);
    const QLatin1String unit = MeasuredUnit(index);
    if (index <= V31 || index == FRQ || index == VAN || index == VAL)
        return FormatSI(v, QStringLiteral("%7.2f"), locale) + unit;
    return FormatSI(v, QStringLiteral("%7.2f "), locale) + unit;
}

QString FormatQuantity(double v, QLatin1String unit, const QLocale& locale, int decimals)
{
    if (!std::isfinite(v))
        return QStringLiteral("\u2014");
    const QString text = FormatSI(v, QStringLiteral("%.") + QString::number(decimals) + QLatin1Char('f'), locale);
    QChar prefix = text.back();
    if (prefix == QLatin1Char('K'))
        prefix = QLatin1Char('k'); // the SI symbol for kilo
    QString out = text.chopped(1) + QLatin1Char(' ');
    if (prefix != QLatin1Char(' '))
        out += prefix;
    return out + unit;
}

QString FormatMeasuredQuantity(int index, double v, const QLocale& locale)
{
    if (index >= PF1 && index <= PFT)
        return std::isfinite(v) ? FormatFixed(v, QStringLiteral("%.3f"), locale) : QStringLiteral("\u2014");
    return FormatQuantity(v, MeasuredUnit(index), locale);
}

} // namespace kvtx
