#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <span>

namespace kvtx {

// The byte-level Modbus layer shared by both links: pure functions over byte spans, no I/O,
// no hidden state. Decoders read at fixed positions and never outside the buffer they are given,
// whatever offset or length they are asked for (bytes outside read as 0).

inline constexpr int RxBufSize = 516;  // receive buffer of a poll thread
inline constexpr int RxFillLimit = 512; // one response fills at most this many bytes
using RxBuffer = std::array<std::uint8_t, RxBufSize>;

enum class LinkKind { Tcp, Rtu };

// Where register data begins in a response: after the MBAP header, function code and byte
// count (TCP), or after the address, function code and byte count (RTU).
[[nodiscard]] constexpr int dataStart(LinkKind link) { return link == LinkKind::Tcp ? 9 : 3; }

struct ModbusRequest
{
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::uint16_t reg = 0;
    std::uint16_t value = 0;
};

[[nodiscard]] std::array<std::uint8_t, 12> BuildTcpRequest(std::uint16_t transCounter, const ModbusRequest& req);
[[nodiscard]] std::array<std::uint8_t, 8> BuildRtuRequest(const ModbusRequest& req);
[[nodiscard]] std::uint16_t ModbusCrc16(std::span<const std::uint8_t> bytes);
// 65535 is followed by 1, never by 0.
[[nodiscard]] constexpr std::uint16_t NextTransCounter(std::uint16_t c) { return c == 65535 ? 1 : std::uint16_t(c + 1); }

[[nodiscard]] std::uint16_t DecodeWord(std::span<const std::uint8_t> buf, int o);
[[nodiscard]] std::int32_t DecodeInt32(std::span<const std::uint8_t> buf, int o);
inline constexpr double DecodeFloatFailure = -1e-20;
[[nodiscard]] double DecodeFloat(std::span<const std::uint8_t> buf, int o);
[[nodiscard]] QString DecodeTextZ(std::span<const std::uint8_t> buf, int o, int n);
[[nodiscard]] QString DecodeTextTrim(std::span<const std::uint8_t> buf, int o, int n);

[[nodiscard]] QString HexByte(std::uint8_t b);
[[nodiscard]] QString Dec3Byte(std::uint8_t b);
[[nodiscard]] QString ExceptionText(std::span<const std::uint8_t> buf, LinkKind link);
[[nodiscard]] QString FormatSentFrame(std::span<const std::uint8_t> frame);
// Three lines: the "Received " line, the hex line and the character line.
[[nodiscard]] QStringList FormatReceivedFrame(std::span<const std::uint8_t> buf, int rxLen, LinkKind link);

// Network-address texts of six bytes: "00:1A:2B:3C:4D:5E" and
// "00:1A:2B:3C:4D:5E  (000-026-043-060-077-094)".
[[nodiscard]] QString MacColonText(std::span<const std::uint8_t> buf, int o);
[[nodiscard]] QString MacExtendedText(std::span<const std::uint8_t> buf, int o);

} // namespace kvtx
