#pragma once

#include "comm/deviceimage.h"
#include "comm/modbuscodec.h"

#include <QLocale>
#include <QString>

#include <array>
#include <optional>
#include <span>

namespace kvtx {

class GraphHistory;

// The texts of the device information pages, the page-menu logic and the graph's mouse-over
// text, as pure functions of the device data. Raw blocks are the response frames as the poll
// thread stored them; the link kind says how long their header is (9 bytes on TCP, 3 on RTU),
// so register words are read at the same place on both links.

// What UpdatePageMenus does with the page menus and module pages for identification result n
// (0 not identified, 1 KVT1, 3 KVT3). Slots are 1..4, stored at index slot - 1.
struct PageMenus
{
    std::array<QString, 5> captions; // mu_mn, mod1_mn .. mod4_mn: the identity texts as given
    std::array<bool, 4> listed{};    // module page listed in the page control
    std::array<bool, 4> available{}; // visible and enabled: the slot has an identity text
    bool clearModules2to4 = false;   // UnitIdent[2..4] are to be emptied (n != 3)
};
[[nodiscard]] PageMenus UpdatePageMenus(const std::array<QString, 5>& unitIdent, int n);

// Register word w of a raw block (high byte first).
[[nodiscard]] quint16 BlockWord(std::span<const quint8> block, LinkKind link, int w);

// The KVT1 status page (M1Lab) and the pulse counts it reads for the current sample.
struct UnitInfo
{
    QString text;
    qint32 di1 = 0;
    qint32 di2 = 0;
};
[[nodiscard]] UnitInfo UnitInfoText(std::span<const quint8> infoBlock, LinkKind link,
                                    const QString& mainUnitText, const QString& mainUnitMac,
                                    const QLocale& locale = QLocale());

// Temperatures of the temperature module in slot 1..4: "23 °C\n65535 °C".
[[nodiscard]] QString TemperatureText(std::span<const quint8> infoBlock, LinkKind link, int slot);

// Clock module text: time, weekday, date and the four status bytes.
[[nodiscard]] QString ClockModuleText(std::span<const quint8> moduleBlock, LinkKind link,
                                      const QLocale& locale = QLocale());
// Weekday byte: 6 counts as 0; 0..5 are Sunday..Friday (locale's long name and a blank);
// 7 and above "--- ".
[[nodiscard]] QString WeekdayText(int stored, const QLocale& locale = QLocale());
// Month 1..12: the locale's long name and a blank; anything else "--- ".
[[nodiscard]] QString MonthText(int month, const QLocale& locale = QLocale());

// Captions of the KVT3 module pages after a module report: temperature modules ("QM4"), then
// clock modules ("QM1."), so a slot matching both shows the clock. nullopt: caption unchanged.
[[nodiscard]] std::array<std::optional<QString>, 4>
ModuleInfoTexts(const std::array<QString, 5>& unitIdent, std::span<const quint8> infoBlock,
                std::span<const quint8> moduleBlock, LinkKind link, const QLocale& locale = QLocale());

// Network module text, and the captions of every slot holding a network module ("QM12.").
[[nodiscard]] QString NetInfoText(const NetInfoData& net);
[[nodiscard]] std::array<std::optional<QString>, 4> NetInfoTexts(const std::array<QString, 5>& unitIdent,
                                                                 const NetInfoData& net);

// Eight characters 0 or 1, the most significant bit first.
[[nodiscard]] QString ByteBits(quint8 b);

// Status text for the pointer at column x over a graph `width` pixels wide: slot W - 1 - x.
// Voltage mode " Dev:1  14:25:03    230.000 V"; power mode "... <P0T>W  <S0T>VA".
[[nodiscard]] QString GraphPointerText(const GraphHistory& history, int width, int x, bool voltageMode,
                                       const QLocale& locale = QLocale());

} // namespace kvtx
