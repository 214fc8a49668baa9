#pragma once

#include "comm/modbuscodec.h"

#include <QString>

#include <cstdint>
#include <span>

namespace kvtx {

// The meter's identification blocks (input registers, protocol addresses) and how their texts
// read, for the poll engine's identification and for a scan of a bus alike.
constexpr std::uint16_t RegIdentification = 1888; // 40 registers: model text and four module texts
constexpr std::uint16_t RegMainUnitText = 1792;   // 32 registers: description texts

// The model text (slot 0) or a module's text (slots 1 to 4) of an answer from RegIdentification
// whose data begin at `d`.
[[nodiscard]] inline QString UnitIdentText(std::span<const std::uint8_t> buf, int d, int slot)
{
    return DecodeTextTrim(buf, d + 16 * slot, 16);
}

// The description of an answer from RegMainUnitText whose data begin at `d`: its first 8
// characters, a dot, and 10 characters from the 32nd.
[[nodiscard]] inline QString MainUnitDescription(std::span<const std::uint8_t> buf, int d)
{
    return DecodeTextTrim(buf, d, 8) + QLatin1Char('.') + DecodeTextTrim(buf, d + 32, 10);
}

} // namespace kvtx
