// Fuzzes the command line: the input, split on NUL bytes, is the parameter list (UTF-8, as the
// program receives it). Every parameter is also read as an option number.

#include "fuzzinput.h"
#include "shell/commandline.h"

#include <limits>

using namespace kvtx;
using kvtx::fuzz::check;

namespace {

bool isDecimal(QStringView s)
{
    if (s.startsWith(QLatin1Char('+')) || s.startsWith(QLatin1Char('-')))
        s = s.mid(1);
    if (s.isEmpty())
        return false;
    for (const QChar c : s) {
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
    }
    return true;
}

// The magnitude of v in the given base, without sign.
QString magnitudeText(qint64 v, int base)
{
    const quint64 m = v < 0 ? quint64(0) - quint64(v) : quint64(v);
    return QString::number(m, base);
}

void checkNumber(const QString& p)
{
    const std::optional<qint64> v = ParseOptionNumber(p);
    const qint32 fallback = 0x5A5A5A5A;
    const qint32 stored = OptionInteger(p, fallback);
    if (!v) {
        check(stored == fallback, "OptionInteger without a number", p);
    } else {
        check(p.size() <= 255, "ParseOptionNumber accepted an over-long text");
        check(stored == qint32(quint32(quint64(*v))), "OptionInteger low 32 bits", p);
        // The number written again in every accepted notation reads back the same.
        const QString sign = *v < 0 ? QStringLiteral("-") : QString();
        const QString forms[] = {
            sign + magnitudeText(*v, 10),
            sign + QLatin1Char('$') + magnitudeText(*v, 16),
            sign + QStringLiteral("0x") + magnitudeText(*v, 16).toUpper(),
            sign + QLatin1Char('x') + magnitudeText(*v, 16),
            sign + QLatin1Char('%') + magnitudeText(*v, 2),
            sign + QLatin1Char('&') + magnitudeText(*v, 8),
            QStringLiteral(" \t ") + sign + magnitudeText(*v, 10),
        };
        for (const QString& f : forms)
            check(ParseOptionNumber(f) == v, "ParseOptionNumber round trip", p + QStringLiteral(" / ") + f);
    }

    // Plain decimal numbers agree with Qt's own conversion (which also knows the 64-bit limits).
    QStringView body(p);
    while (body.startsWith(QLatin1Char(' ')) || body.startsWith(QLatin1Char('\t')))
        body = body.mid(1);
    if (isDecimal(body) && p.size() <= 255) {
        bool ok = false;
        const qint64 q = body.toLongLong(&ok, 10);
        check(ok == v.has_value() && (!ok || q == *v), "ParseOptionNumber against QString::toLongLong", p);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray raw(reinterpret_cast<const char*>(data), qsizetype(size));
    QStringList params;
    if (!raw.isEmpty()) {
        for (const QByteArray& part : raw.split('\0'))
            params << QString::fromUtf8(part);
    }

    Settings settings;
    const QStringList warnings = ApplyCommandLine(params, settings);
    check(settings.SavePeriod >= -1 && settings.SavePeriod <= 3599, "SavePeriod range",
          QString::number(settings.SavePeriod));
    // The only warning is about an out-of-range device address, which leaves the default.
    check(warnings.size() <= 1, "ApplyCommandLine warnings");
    if (!warnings.isEmpty())
        check(settings.deviceId() == 1, "DeviceId after an out-of-range value");

    // A value found is one of the parameters or the part of one after "=".
    const QString dev = OptionValue(params, QStringLiteral("d"), QStringLiteral("dev"));
    if (!dev.isEmpty()) {
        bool fromParams = false;
        for (const QString& p : params)
            fromParams = fromParams || p == dev || p.endsWith(QLatin1Char('=') + dev);
        check(fromParams, "OptionValue invented a value", dev);
    }
    check(HasOption(params, QStringLiteral("r"), QStringLiteral("rtu")) == settings.RtuMode, "RtuMode flag");

    for (const QString& p : params)
        checkNumber(p);
    return 0;
}
