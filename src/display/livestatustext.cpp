#include "display/livestatustext.h"

#include "display/formatsi.h"

namespace kvtx {

namespace {

struct Scaled
{
    QString number;
    QString prefix; // empty without a prefix
};

// The value as the grid scales it, with two decimals and without padding.
[[nodiscard]] Scaled scaled(double v, const QLocale& locale)
{
    // "230.50 V" split into its number and its prefix, as FormatQuantity writes it.
    const QString text = FormatQuantity(v, QLatin1String(""), locale);
    const qsizetype blank = text.lastIndexOf(QLatin1Char(' '));
    if (blank < 0)
        return {text, QString()}; // missing
    return {text.left(blank), text.mid(blank + 1)};
}

[[nodiscard]] QString quantity(double v, const char* unit, const QLocale& locale)
{
    return FormatQuantity(v, QLatin1String(unit), locale);
}

[[nodiscard]] QString voltages(const SampleRecord& sample, const QLocale& locale)
{
    const Scaled v[3] = {scaled(sample.Values[V01], locale), scaled(sample.Values[V02], locale),
                         scaled(sample.Values[V03], locale)};
    if (v[0].prefix == v[1].prefix && v[1].prefix == v[2].prefix)
        return v[0].number + QLatin1Char(' ') + v[1].number + QLatin1Char(' ') + v[2].number +
               QLatin1Char(' ') + v[0].prefix + QLatin1Char('V');
    QStringList each;
    for (const Scaled& s : v)
        each << s.number + QLatin1Char(' ') + s.prefix + QLatin1Char('V');
    return each.join(QLatin1Char(' '));
}

[[nodiscard]] QString recording(const SaveProgress& save)
{
    if (!save.recording)
        return QStringLiteral("recording off");
    const QString next = save.nextSave.isValid() ? save.nextSave.toString(QStringLiteral("HH:mm:ss"))
                                                 : QStringLiteral("--:--:--");
    return QStringLiteral("rows ") + QString::number(save.rows) + QStringLiteral(", next save ") + next;
}

} // namespace

QString LiveStatusText(const SampleRecord& sample, const SaveProgress& save, const QLocale& locale)
{
    const MeasuredArray& v = sample.Values;
    return fromSampleTime(sample.SampleTime).toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  P ") +
           quantity(v[P0T], "W", locale) + QStringLiteral("  S ") + quantity(v[S0T], "VA", locale) +
           QStringLiteral("  U ") + voltages(sample, locale) + QStringLiteral("  f ") +
           quantity(v[FRQ], "Hz", locale) + QStringLiteral("  ") + recording(save);
}

} // namespace kvtx
