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

// What is wrong with the answer to a read of input registers (function 4, or whatever function
// the request carried), checked before anything is decoded from it.
enum class AnswerFault {
    None,             // a complete, well-formed answer to exactly this request
    Short,            // fewer bytes than the answer must have
    Long,             // more bytes than the answer announces
    WrongProtocol,    // TCP: protocol identifier not 0
    WrongLength,      // TCP: the MBAP length field does not fit the bytes that came
    WrongTransaction, // TCP: another request's transaction identifier (a late answer)
    WrongUnit,        // TCP unit identifier or RTU device address not the request's
    Exception,        // an exception answer (function code with bit 7 set)
    WrongFunction,    // another function code
    WrongByteCount,   // the byte count is not 2 x the registers asked for
    BadCrc,           // RTU: the CRC does not match the frame
};

// Checks the answer (exactly the bytes that came, RxLen of them) to the read `request` (unit,
// function, start register, register count) that went out with transaction identifier
// `transaction` (TCP only). TCP: 9 + byte count bytes, protocol identifier 0, MBAP length
// 3 + byte count, transaction identifier, unit and function of the request, byte count
// 2 x registers. RTU: 5 + byte count bytes, address and function of the request, byte count
// 2 x registers, CRC correct. Never reads outside `answer`.
[[nodiscard]] AnswerFault CheckReadAnswer(std::span<const std::uint8_t> answer, LinkKind link,
                                          std::uint16_t transaction, const ModbusRequest& request);
// A short English name of the fault for diagnostics ("bad CRC"); empty for None.
[[nodiscard]] QString AnswerFaultText(AnswerFault fault);

// The length of the RTU frame at the start of `bytes` once it is all there and its CRC is right
// (a read's answer, an exception, a write's echo); 0 while it is not, or not known.
[[nodiscard]] int RtuFrameLength(std::span<const std::uint8_t> bytes);
// A stray frame is a whole, well-formed frame that answers another request than the one in
// flight: another transaction or unit on TCP; another address, function or register count on
// RTU. A late answer and a neighbour's answer look like that. Given the fault CheckReadAnswer
// found in `answer`, returns the length of the stray frame at its start, 0 when the start of
// `answer` is no such frame (the request's own answer, good or damaged, or mere noise).
[[nodiscard]] int StrayFrameLength(std::span<const std::uint8_t> answer, LinkKind link, AnswerFault fault);

// Network-address texts of six bytes: "00:1A:2B:3C:4D:5E" and
// "00:1A:2B:3C:4D:5E  (000-026-043-060-077-094)".
[[nodiscard]] QString MacColonText(std::span<const std::uint8_t> buf, int o);
[[nodiscard]] QString MacExtendedText(std::span<const std::uint8_t> buf, int o);

} // namespace kvtx
