#include "display/formatsi.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace kvtx {

QString FormatFixed(double v, const QString& format, const QLocale& locale)
{
    const QByteArray fmt = format.toLatin1();
    // The formats are our own texts with exactly one double conversion.
    const int needed = std::snprintf(nullptr, 0, fmt.constData(), v);
    if (needed < 0)
        return QString();
    std::vector<char> buf(static_cast<size_t>(needed) + 1);
    std::snprintf(buf.data(), buf.size(), fmt.constData(), v);
    QString text = QString::fromLatin1(buf.data(), needed);
    const QString point = locale.decimalPoint();
    if (point != QLatin1String("."))
        text.replace(QLatin1Char('.'), point);
    return text;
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

} // namespace kvtx
