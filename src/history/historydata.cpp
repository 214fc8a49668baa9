#include "history/historydata.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace kvtx::history {

namespace {

using enum ColumnGroup;
constexpr std::array<ColumnInfo, ColumnCount> kColumns = {{
    {"V01", "V", "Voltage L1-N", Voltages},
    {"V02", "V", "Voltage L2-N", Voltages},
    {"V03", "V", "Voltage L3-N", Voltages},
    {"V12", "V", "Voltage L1-L2", Voltages},
    {"V23", "V", "Voltage L2-L3", Voltages},
    {"V31", "V", "Voltage L3-L1", Voltages},
    {"VAN", "V", "Mean voltage L-N", Voltages},
    {"VAL", "V", "Mean voltage L-L", Voltages},
    {"I01", "A", "Current L1", Currents},
    {"I02", "A", "Current L2", Currents},
    {"I03", "A", "Current L3", Currents},
    {"I0N", "A", "Current N", Currents},
    {"IAV", "A", "Mean current", Currents},
    {"PFT", "", "Total power factor", PowerFactors},
    {"FRQ", "Hz", "Frequency", Frequency},
    {"P0T", "W", "Total active power", Powers},
    {"Q0T", "var", "Total reactive power", Powers},
    {"S0T", "VA", "Total apparent power", Powers},
    {"IAE", "Wh", "Imported active energy", Energies},
    {"EAE", "Wh", "Exported active energy", Energies},
    {"IRE", "varh", "Imported reactive energy", Energies},
    {"ERE", "varh", "Exported reactive energy", Energies},
    {"AEN", "VAh", "Apparent energy", Energies},
    {"DI1", "", "Pulses of digital input 1", DigitalInputs},
    {"DI2", "", "Pulses of digital input 2", DigitalInputs},
}};

constexpr qint64 kJulianDay1970 = 2440588;

} // namespace

const ColumnInfo& columnInfo(Column c)
{
    return kColumns[std::size_t(c)];
}

QString columnName(Column c)
{
    return QString::fromLatin1(columnInfo(c).name);
}

int columnByName(const QString& name)
{
    for (int i = 0; i < ColumnCount; ++i)
        if (name.compare(QLatin1String(kColumns[std::size_t(i)].name), Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QString groupTitle(ColumnGroup g)
{
    switch (g) {
    case Voltages: return QStringLiteral("Voltages");
    case Currents: return QStringLiteral("Currents");
    case Powers: return QStringLiteral("Powers");
    case PowerFactors: return QStringLiteral("Power factors");
    case Frequency: return QStringLiteral("Frequency");
    case Energies: return QStringLiteral("Energies");
    case DigitalInputs: return QStringLiteral("Digital inputs");
    }
    return {};
}

QString meterLabel(const MeterKey& m)
{
    return QStringLiteral("%1 #%2").arg(m.folder).arg(m.device);
}

QString meterFolderOf(const QString& filePath)
{
    const QDir link = QFileInfo(filePath).absoluteDir();
    const QString linkName = link.dirName();
    if (linkName == QLatin1String("KVTx"))
        return linkName;
    QDir family = link;
    if (!family.cdUp() || family.dirName().isEmpty())
        return linkName;
    return family.dirName() + QLatin1Char('/') + linkName;
}

WallMs wallMsFromJulianDay(qint64 julianDay, int msOfDay)
{
    return (julianDay - kJulianDay1970) * MsPerDay + msOfDay;
}

qint64 julianDayOf(WallMs t)
{
    qint64 days = t / MsPerDay;
    if (t % MsPerDay < 0)
        --days;
    return days + kJulianDay1970;
}

QString isoText(WallMs t)
{
    const qint64 jd = julianDayOf(t);
    const auto ms = static_cast<int>(t - wallMsFromJulianDay(jd, 0));
    const QDate d = QDate::fromJulianDay(jd);
    const int s = ms / 1000;
    return QStringLiteral("%1-%2-%3T%4:%5:%6")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

void SampleColumns::reserve(std::size_t n)
{
    times.reserve(n);
    devices.reserve(n);
    meters.reserve(n);
    periodMs.reserve(n);
    for (auto& v : values)
        v.reserve(n);
}

void SampleColumns::clear()
{
    *this = SampleColumns();
}

void SampleColumns::compact(const std::vector<bool>& keep)
{
    auto squeeze = [&keep](auto& vec) {
        std::size_t out = 0;
        for (std::size_t i = 0; i < vec.size(); ++i)
            if (keep[i])
                vec[out++] = vec[i];
        vec.resize(out);
    };
    squeeze(times);
    squeeze(devices);
    squeeze(meters);
    squeeze(periodMs);
    for (auto& v : values)
        squeeze(v);
}

std::size_t SampleColumns::memoryBytes() const
{
    std::size_t n = times.capacity() * sizeof(WallMs) + devices.capacity() * sizeof(qint32) +
                    meters.capacity() * sizeof(quint16) + periodMs.capacity() * sizeof(qint32);
    for (const auto& v : values)
        n += v.capacity() * sizeof(double);
    return n;
}

} // namespace kvtx::history
