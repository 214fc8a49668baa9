// Fuzzes the texts of the device information pages and the graph's pointer text on arbitrary
// raw blocks, identity texts, network settings and measured values.
//
// Input: flags (bit 0 RTU, bits 1-3 locale, bit 4 pass the blocks through the device data
// image as the poll thread stores them, bit 5 also build the graph's pointer text),
// identification result n, slot, word index (2 bytes), weekday and month (4 bytes each), graph
// width and pointer column (4 bytes each), sample time, P0T, S0T, VAN (8-byte doubles), device
// id (4); then the info block and the module block (2-byte length each), five identity texts,
// main-unit text and MAC, the eight network texts (1-byte length each) and the network port (4).

#include "comm/deviceimage.h"
#include "display/graphhistory.h"
#include "display/infopages.h"
#include "fuzzinput.h"

#include <cmath>

using namespace kvtx;
using kvtx::fuzz::check;

namespace {

const QLatin1Char LF('\n');

QLocale localeFor(int i)
{
    switch (i % 6) {
    case 0: return QLocale::c();
    case 1: return QLocale(QLocale::English, QLocale::UnitedStates);
    case 2: return QLocale(QLocale::German, QLocale::Germany);
    case 3: return QLocale(QLocale::Slovak, QLocale::Slovakia);
    case 4: return QLocale(QLocale::Arabic, QLocale::Egypt);
    default: return QLocale(QLocale::Japanese, QLocale::Japan);
    }
}

// Graph coordinates come from widget geometry, which Qt keeps below 2^24.
int coordinate(std::int32_t v)
{
    return v % (1 << 24);
}

void checkBits(const QString& bits, quint8 b)
{
    bool ok = false;
    check(bits.size() == 8 && bits.toUInt(&ok, 2) == b && ok, "ByteBits", bits);
}

void checkUnitInfo(std::span<const quint8> info, LinkKind link, const QString& unitText, const QString& mac,
                   const QLocale& locale)
{
    const int d = dataStart(link);
    const UnitInfo u = UnitInfoText(info, link, unitText, mac, locale);
    check(u.di1 == DecodeInt32(info, d + 16) && u.di2 == DecodeInt32(info, d + 20), "UnitInfoText pulse counts");
    check(u.text.startsWith(QStringLiteral("Main unit:   ") + unitText + LF + LF), "UnitInfoText start");
    check(u.text.endsWith(QStringLiteral("MAC Address ") + mac + LF + LF), "UnitInfoText end");
    const quint8 inputs = quint8(BlockWord(info, link, 6));
    check(u.text.contains(QStringLiteral("DI 1 state:  ") + ((inputs & 1) ? QStringLiteral("ON ") : QStringLiteral("off")))
              && u.text.contains(QStringLiteral("DI 2 state:  ")
                                 + ((inputs & 2) ? QStringLiteral("ON ") : QStringLiteral("off"))),
          "UnitInfoText inputs");
}

void checkClock(std::span<const quint8> module, LinkKind link, const QLocale& locale)
{
    const QString t = ClockModuleText(module, link, locale);
    const quint16 w3 = BlockWord(module, link, 3);
    const quint16 w4 = BlockWord(module, link, 4);
    const quint16 w5 = BlockWord(module, link, 5);
    const QString status = ByteBits(quint8(w3)) + QLatin1Char(' ') + ByteBits(quint8(w4 >> 8)) + QLatin1Char(' ')
        + ByteBits(quint8(w4)) + QLatin1Char(' ') + ByteBits(quint8(w5 >> 8));
    check(t.endsWith(QString(LF) + LF + status), "ClockModuleText status bytes", t);
    check(t.count(LF) == 3, "ClockModuleText lines", t);
}

void checkNames(int weekday, int month, const QLocale& locale)
{
    const QString w = WeekdayText(weekday, locale);
    const bool weekdayKnown = weekday >= 0 && weekday <= 6;
    check(weekdayKnown ? (w.size() > 1 && w.endsWith(QLatin1Char(' ')) && w != QStringLiteral("--- "))
                       : w == QStringLiteral("--- "),
          "WeekdayText", QString::number(weekday));
    if (weekday == 6)
        check(w == WeekdayText(0, locale), "WeekdayText 6 counts as 0");
    const QString m = MonthText(month, locale);
    check(month >= 1 && month <= 12 ? (m.size() > 1 && m.endsWith(QLatin1Char(' ')) && m != QStringLiteral("--- "))
                                    : m == QStringLiteral("--- "),
          "MonthText", QString::number(month));
}

void checkPages(const std::array<QString, 5>& ident, int n, std::span<const quint8> info,
                std::span<const quint8> module, LinkKind link, const NetInfoData& net, const QLocale& locale)
{
    const PageMenus menus = UpdatePageMenus(ident, n);
    check(menus.captions == ident, "UpdatePageMenus captions");
    check(menus.clearModules2to4 == (n != 3), "UpdatePageMenus clearing");
    for (int slot = 1; slot <= 4; ++slot) {
        check(menus.listed[slot - 1] == (slot == 1 ? n >= 1 : n == 3), "UpdatePageMenus listed");
        check(menus.available[slot - 1] == (!ident[slot].isEmpty() && (slot == 1 || n == 3)),
              "UpdatePageMenus available");
    }

    const auto modules = ModuleInfoTexts(ident, info, module, link, locale);
    const auto nets = NetInfoTexts(ident, net);
    for (int slot = 1; slot <= 4; ++slot) {
        const auto& m = modules[slot - 1];
        if (ident[slot].contains(QLatin1String("QM1.")))
            check(m == ClockModuleText(module, link, locale), "ModuleInfoTexts clock module");
        else if (ident[slot].contains(QLatin1String("QM4")))
            check(m == TemperatureText(info, link, slot), "ModuleInfoTexts temperature module");
        else
            check(!m.has_value(), "ModuleInfoTexts without a module");
        const auto& t = nets[slot - 1];
        check(ident[slot].contains(QLatin1String("QM12.")) ? t == NetInfoText(net) : !t.has_value(),
              "NetInfoTexts");
    }
    const QString netText = NetInfoText(net);
    check(netText.startsWith(QStringLiteral("IP Address:  ") + net.NetIp + QLatin1Char(':')
                             + QString::number(net.NetPort))
              && netText.endsWith(QStringLiteral("Firmware:    ") + net.NetFirmware),
          "NetInfoText");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kvtx::fuzz::FuzzInput in(data, size);
    const std::uint8_t flags = in.byte();
    const LinkKind link = (flags & 1) ? LinkKind::Rtu : LinkKind::Tcp;
    const QLocale locale = localeFor((flags >> 1) & 7);
    const int n = std::int8_t(in.byte());
    const int slot = std::int8_t(in.byte()) % 8; // 1..4 are the slots; the rest reads elsewhere
    const int word = std::int16_t(in.u16());
    const int weekday = in.i32();
    const int month = in.i32();
    const int width = coordinate(in.i32());
    const int x = coordinate(in.i32());
    const double sampleTime = in.f64();
    SampleRecord sample;
    sample.Values[P0T] = in.f64();
    sample.Values[S0T] = in.f64();
    sample.Values[VAN] = in.f64();
    sample.SampleDeviceId = in.i32();
    // Sample times come from the local clock: days since 1899-12-30, any time of day.
    sample.SampleTime = std::isfinite(sampleTime) ? std::fmod(sampleTime, 3.0e6) : 0.0;

    std::span<const quint8> info = in.field(true);
    std::span<const quint8> module = in.field(true);
    RawBlock infoCopy{};
    RawBlock moduleCopy{};
    if (flags & 16) {
        DeviceImage image;
        image.setInfoBlock(info.data(), int(info.size()));
        image.setModuleBlock(module.data(), int(module.size()));
        infoCopy = image.infoBlock();
        moduleCopy = image.moduleBlock();
        info = infoCopy;
        module = moduleCopy;
    }
    std::array<QString, 5> ident;
    for (QString& s : ident)
        s = in.text();
    const QString unitText = in.text();
    const QString mac = in.text();
    NetInfoData net;
    for (QString* s : {&net.NetIp, &net.NetRemoteIp, &net.NetSubnet, &net.NetGateway, &net.NetMac, &net.NetSsid,
                       &net.NetAuxText, &net.NetFirmware})
        *s = in.text();
    net.NetPort = in.i32();

    check(BlockWord(info, link, word) == DecodeWord(info, dataStart(link) + 2 * word), "BlockWord");
    checkUnitInfo(info, link, unitText, mac, locale);
    const QString temps = TemperatureText(info, link, slot);
    check(temps == QString::number(BlockWord(info, link, 24 + 2 * slot)) + QStringLiteral(" \u00B0C\n")
                  + QString::number(BlockWord(info, link, 25 + 2 * slot)) + QStringLiteral(" \u00B0C"),
          "TemperatureText", temps);
    checkClock(module, link, locale);
    checkNames(weekday, month, locale);
    checkPages(ident, n, info, module, link, net, locale);
    for (const quint8 b : {quint8(flags), quint8(n), quint8(word), quint8(weekday)})
        checkBits(ByteBits(b), b);

    // A history is a megabyte to build and shift, so only some inputs ask for the pointer text.
    if (!(flags & 32))
        return 0;
    GraphHistory history;
    history.append(sample);
    for (const bool voltage : {false, true}) {
        const QString t = GraphPointerText(history, width, x, voltage, locale);
        check(t.startsWith(QStringLiteral(" Dev:")) && t.endsWith(voltage ? QStringLiteral("V") : QStringLiteral("VA")),
              "GraphPointerText", t);
    }
    return 0;
}
