#include "display/infopages.h"

#include "display/formatsi.h"
#include "display/graphhistory.h"
#include "recording/samplerecord.h"

#include <algorithm>

namespace kvtx {

namespace {

const QLatin1Char LF('\n');

[[nodiscard]] int wordOffset(LinkKind link, int w)
{
    return dataStart(link) + 2 * w;
}

[[nodiscard]] quint8 highByte(quint16 w)
{
    return static_cast<quint8>(w >> 8);
}

[[nodiscard]] quint8 lowByte(quint16 w)
{
    return static_cast<quint8>(w & 0xFF);
}

[[nodiscard]] QString twoDigits(int v)
{
    return QString::asprintf("%2.2d", v);
}

} // namespace

PageMenus UpdatePageMenus(const std::array<QString, 5>& unitIdent, int n)
{
    PageMenus out;
    out.captions = unitIdent; // the captions follow the texts before any clearing
    out.listed[0] = n >= 1;
    for (int slot = 2; slot <= 4; ++slot)
        out.listed[slot - 1] = n == 3;
    out.clearModules2to4 = n != 3;
    for (int slot = 1; slot <= 4; ++slot) {
        const bool cleared = out.clearModules2to4 && slot >= 2;
        out.available[slot - 1] = !cleared && !unitIdent[slot].isEmpty();
    }
    return out;
}

quint16 BlockWord(std::span<const quint8> block, LinkKind link, int w)
{
    return DecodeWord(block, wordOffset(link, w));
}

UnitInfo UnitInfoText(std::span<const quint8> infoBlock, LinkKind link, const QString& mainUnitText,
                      const QString& mainUnitMac, const QLocale& locale)
{
    UnitInfo out;
    const double utilization = DecodeFloat(infoBlock, wordOffset(link, 0));
    const quint16 w2 = BlockWord(infoBlock, link, 2);
    const quint16 w3 = BlockWord(infoBlock, link, 3);
    const quint16 w4 = BlockWord(infoBlock, link, 4);
    const quint8 inputs = lowByte(BlockWord(infoBlock, link, 6));
    out.di1 = DecodeInt32(infoBlock, wordOffset(link, 8));
    out.di2 = DecodeInt32(infoBlock, wordOffset(link, 10));

    const int year = highByte(w2) + 2000;
    const int month = lowByte(w2);
    const int day = highByte(w3);
    const int hour = lowByte(w3);
    const int minute = highByte(w4);
    const int second = lowByte(w4);

    QString& t = out.text;
    t += QStringLiteral("Main unit:   ") + mainUnitText + LF + LF;
    t += QStringLiteral("Time & Date: ") +
         QString::asprintf("%2.2d:%2.2d:%2.2d   %2.2d.%2.2d.%2.2d", hour, minute, second, day, month, year) +
         LF + LF;
    t += QStringLiteral("DI 1 state:  ") + ((inputs & 0x01) ? QStringLiteral("ON ") : QStringLiteral("off")) +
         QStringLiteral("        Pulses DI 1: ") + QString::asprintf("%10d", out.di1) + LF;
    t += QStringLiteral("DI 2 state:  ") + ((inputs & 0x02) ? QStringLiteral("ON ") : QStringLiteral("off")) +
         QStringLiteral("        Pulses DI 2: ") + QString::asprintf("%10d", out.di2) + LF + LF;
    t += QStringLiteral("Utilization: ") + FormatFixed(utilization, QStringLiteral("%.1f"), locale) +
         QStringLiteral(" %") + LF + LF;
    t += QStringLiteral("MAC Address ") + mainUnitMac + LF + LF;
    return out;
}

QString TemperatureText(std::span<const quint8> infoBlock, LinkKind link, int slot)
{
    const quint16 first = BlockWord(infoBlock, link, 24 + 2 * slot);
    const quint16 second = BlockWord(infoBlock, link, 25 + 2 * slot);
    const QString degrees = QStringLiteral(" \u00B0C");
    return QString::number(first) + degrees + LF + QString::number(second) + degrees;
}

QString WeekdayText(int stored, const QLocale& locale)
{
    const int day = stored == 6 ? 0 : stored;
    if (day < 0 || day > 5)
        return QStringLiteral("--- ");
    // 0 is Sunday, which the locale numbers 7; 1..5 are Monday..Friday on both counts.
    return locale.dayName(day == 0 ? 7 : day, QLocale::LongFormat) + QLatin1Char(' ');
}

QString MonthText(int month, const QLocale& locale)
{
    if (month < 1 || month > 12)
        return QStringLiteral("--- ");
    return locale.monthName(month, QLocale::LongFormat) + QLatin1Char(' ');
}

QString ClockModuleText(std::span<const quint8> moduleBlock, LinkKind link, const QLocale& locale)
{
    const quint16 w0 = BlockWord(moduleBlock, link, 0);
    const quint16 w1 = BlockWord(moduleBlock, link, 1);
    const quint16 w2 = BlockWord(moduleBlock, link, 2);
    const quint16 w3 = BlockWord(moduleBlock, link, 3);
    const quint16 w4 = BlockWord(moduleBlock, link, 4);
    const quint16 w5 = BlockWord(moduleBlock, link, 5);

    QString t = twoDigits(lowByte(w1)) + QLatin1Char(':') + twoDigits(highByte(w2)) + QLatin1Char(':') +
                twoDigits(lowByte(w2)) + LF;
    t += WeekdayText(highByte(w3), locale);
    t += QString::number(highByte(w1)) + QStringLiteral(". ");
    t += MonthText(lowByte(w0), locale);
    t += QString::number(highByte(w0) + 2000) + QLatin1Char(' ');
    t += QString(LF) + LF;
    t += ByteBits(lowByte(w3)) + QLatin1Char(' ') + ByteBits(highByte(w4)) + QLatin1Char(' ') +
         ByteBits(lowByte(w4)) + QLatin1Char(' ') + ByteBits(highByte(w5));
    return t;
}

std::array<std::optional<QString>, 4> ModuleInfoTexts(const std::array<QString, 5>& unitIdent,
                                                      std::span<const quint8> infoBlock,
                                                      std::span<const quint8> moduleBlock, LinkKind link,
                                                      const QLocale& locale)
{
    std::array<std::optional<QString>, 4> out;
    for (int slot = 1; slot <= 4; ++slot) {
        if (unitIdent[slot].contains(QLatin1String("QM4")))
            out[slot - 1] = TemperatureText(infoBlock, link, slot);
    }
    for (int slot = 1; slot <= 4; ++slot) {
        if (unitIdent[slot].contains(QLatin1String("QM1.")))
            out[slot - 1] = ClockModuleText(moduleBlock, link, locale);
    }
    return out;
}

QString NetInfoText(const NetInfoData& net)
{
    QString t = QStringLiteral("IP Address:  ") + net.NetIp + QLatin1Char(':') + QString::number(net.NetPort);
    t += LF + QStringLiteral("Remote IP:   ") + net.NetRemoteIp;
    t += LF + QStringLiteral("Subnet:      ") + net.NetSubnet;
    t += LF + QStringLiteral("Gateway:     ") + net.NetGateway;
    t += LF + QStringLiteral("MAC Address: ") + net.NetMac;
    t += LF + QStringLiteral("SSID:        ") + net.NetSsid;
    t += QString(LF) + LF + QStringLiteral("Firmware:    ") + net.NetFirmware;
    return t;
}

std::array<std::optional<QString>, 4> NetInfoTexts(const std::array<QString, 5>& unitIdent,
                                                   const NetInfoData& net)
{
    std::array<std::optional<QString>, 4> out;
    for (int slot = 1; slot <= 4; ++slot) {
        if (unitIdent[slot].contains(QLatin1String("QM12.")))
            out[slot - 1] = NetInfoText(net);
    }
    return out;
}

QString ByteBits(quint8 b)
{
    QString t(8, QLatin1Char('0'));
    for (int bit = 0; bit < 8; ++bit) {
        if (b & (1u << bit))
            t[7 - bit] = QLatin1Char('1');
    }
    return t;
}

QString GraphPointerText(const GraphHistory& history, int width, int x, bool voltageMode,
                         const QLocale& locale)
{
    // The right-most column shows slot 0; a pointer outside the drawn columns shows the
    // nearest slot that exists.
    const int j = std::clamp(width - 1 - x, 0, GraphHistory::Slots - 1);
    const SampleRecord& s = history.slot(j);
    const QString format = QString::fromLatin1(SIFormatDefault);
    QString t = QStringLiteral(" Dev:") + QString::number(s.SampleDeviceId) + QStringLiteral("  ") +
                fromSampleTime(s.SampleTime).time().toString(QStringLiteral("hh:mm:ss")) +
                QStringLiteral("  ");
    if (voltageMode)
        return t + FormatSI(s.Values[VAN], format, locale) + QLatin1Char('V');
    return t + FormatSI(s.Values[P0T], format, locale) + QStringLiteral("W  ") +
           FormatSI(s.Values[S0T], format, locale) + QStringLiteral("VA");
}

} // namespace kvtx
