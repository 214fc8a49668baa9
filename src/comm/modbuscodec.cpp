#include "comm/modbuscodec.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kvtx {

namespace {

// One byte of the buffer; anything outside it reads as 0, so no decoder can run off the end
// whatever offset a caller computes.
[[nodiscard]] std::uint8_t byteAt(std::span<const std::uint8_t> buf, qint64 i)
{
    if (i < 0 || i >= qint64(buf.size()))
        return 0;
    return buf[std::size_t(i)];
}

// A text field must lie inside the part of the buffer that one response can fill.
[[nodiscard]] bool textFieldValid(int o, int n)
{
    return o >= 0 && n >= 0 && qint64(o) + qint64(n) < RxFillLimit;
}

[[nodiscard]] std::uint32_t bigEndian32(std::span<const std::uint8_t> buf, int o)
{
    const qint64 p = o;
    return (std::uint32_t(byteAt(buf, p)) << 24) | (std::uint32_t(byteAt(buf, p + 1)) << 16)
        | (std::uint32_t(byteAt(buf, p + 2)) << 8) | std::uint32_t(byteAt(buf, p + 3));
}

const QLatin1Char Blank(' ');

} // namespace

std::array<std::uint8_t, 12> BuildTcpRequest(std::uint16_t transCounter, const ModbusRequest& req)
{
    return {std::uint8_t(transCounter >> 8), std::uint8_t(transCounter & 0xFF),
            0, 0, // protocol identifier
            0, 6, // length of what follows
            req.unit, req.function,
            std::uint8_t(req.reg >> 8), std::uint8_t(req.reg & 0xFF),
            std::uint8_t(req.value >> 8), std::uint8_t(req.value & 0xFF)};
}

std::array<std::uint8_t, 8> BuildRtuRequest(const ModbusRequest& req)
{
    std::array<std::uint8_t, 8> f{req.unit, req.function,
                                  std::uint8_t(req.reg >> 8), std::uint8_t(req.reg & 0xFF),
                                  std::uint8_t(req.value >> 8), std::uint8_t(req.value & 0xFF), 0, 0};
    const std::uint16_t crc = ModbusCrc16(std::span<const std::uint8_t>(f.data(), 6));
    f[6] = std::uint8_t(crc & 0xFF); // low byte goes first on the wire
    f[7] = std::uint8_t(crc >> 8);
    return f;
}

std::uint16_t ModbusCrc16(std::span<const std::uint8_t> bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            const bool out = crc & 1u;
            crc >>= 1;
            if (out)
                crc ^= 0xA001;
        }
    }
    return crc;
}

std::uint16_t DecodeWord(std::span<const std::uint8_t> buf, int o)
{
    return std::uint16_t(byteAt(buf, o) * 256 + byteAt(buf, qint64(o) + 1));
}

std::int32_t DecodeInt32(std::span<const std::uint8_t> buf, int o)
{
    return std::bit_cast<std::int32_t>(bigEndian32(buf, o));
}

double DecodeFloat(std::span<const std::uint8_t> buf, int o)
{
    const double x = double(std::bit_cast<float>(bigEndian32(buf, o)));
    if (!std::isfinite(x))
        return DecodeFloatFailure;
    const double scaled = x * 10000.0;
    // The signed 64-bit range is [-2^63, 2^63); both limits are exact doubles.
    constexpr double limit = 9223372036854775808.0;
    if (!(scaled >= -limit && scaled < limit))
        return DecodeFloatFailure;
    // Nearest integer, ties to even (the default rounding mode), then a multiplication so the
    // result is bit-for-bit what the device's own software shows.
    const auto rounded = static_cast<std::int64_t>(std::nearbyint(scaled));
    return double(rounded) * 0.0001;
}

QString DecodeTextZ(std::span<const std::uint8_t> buf, int o, int n)
{
    QString text;
    if (!textFieldValid(o, n))
        return text;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t b = byteAt(buf, o + i);
        if (b == 0)
            break;
        text.append(QChar(b));
    }
    return text;
}

QString DecodeTextTrim(std::span<const std::uint8_t> buf, int o, int n)
{
    QString text;
    if (!textFieldValid(o, n))
        return text;
    text.reserve(n);
    for (int i = 0; i < n; ++i) {
        const std::uint8_t b = byteAt(buf, o + i);
        text.append(QChar(b < 32 ? 1 : b));
    }
    qsizetype len = text.size();
    while (len > 0 && text.at(len - 1).unicode() <= 32)
        --len;
    text.truncate(len);
    return text;
}

QString HexByte(std::uint8_t b)
{
    return QStringLiteral("%1").arg(uint(b), 2, 16, QLatin1Char('0')).toUpper();
}

QString Dec3Byte(std::uint8_t b)
{
    return QStringLiteral("%1").arg(uint(b), 3, 10, QLatin1Char('0'));
}

QString ExceptionText(std::span<const std::uint8_t> buf, LinkKind link)
{
    const int d = dataStart(link);
    if ((byteAt(buf, d - 2) & 0x80) == 0)
        return {};
    switch (byteAt(buf, d - 1)) {
    case 1: return QStringLiteral("Error: Illegal function");
    case 2: return QStringLiteral("Error: Illegal data address");
    case 3: return QStringLiteral("Error: Illegal data value");
    case 4: return QStringLiteral("Error: Slave device failure");
    case 5: return QStringLiteral("Error: Acknowledge");
    case 6: return QStringLiteral("Error: Slave device busy");
    case 8: return QStringLiteral("Error: Memory parity error");
    case 10: return QStringLiteral("Error: Gateway path unavailable");
    case 11: return QStringLiteral("Error: Gateway target device failed to respond");
    default: return {};
    }
}

QString FormatSentFrame(std::span<const std::uint8_t> frame)
{
    QString line;
    line.reserve(qsizetype(frame.size()) * 3);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        if (i > 0)
            line.append(Blank);
        line.append(HexByte(frame[i]));
    }
    return line;
}

QStringList FormatReceivedFrame(std::span<const std::uint8_t> buf, int rxLen, LinkKind link)
{
    const int len = std::clamp(rxLen, 0, RxFillLimit);

    QString header = QStringLiteral("Received ") + QString::number(len) + QStringLiteral("  ")
        + ExceptionText(buf, link);

    QString hex;
    hex.reserve(len * 3);
    for (int i = 0; i < len; ++i) {
        hex.append(HexByte(byteAt(buf, i)));
        hex.append(Blank);
    }

    // The RTU character line leaves out the two CRC bytes.
    const int charCount = link == LinkKind::Tcp ? len : std::max(0, len - 2);
    QString chars;
    chars.reserve(charCount);
    for (int i = 0; i < charCount; ++i) {
        const std::uint8_t b = byteAt(buf, i);
        chars.append(b >= 32 && b <= 127 ? QChar(b) : QChar(Blank));
    }

    return {header, hex, chars};
}

AnswerFault CheckReadAnswer(std::span<const std::uint8_t> answer, LinkKind link, std::uint16_t transaction,
                            const ModbusRequest& request)
{
    const qint64 len = qint64(answer.size());
    const auto at = [&answer](int i) { return byteAt(answer, i); };
    const int expectedCount = 2 * int(request.value);
    const int d = dataStart(link);

    if (link == LinkKind::Tcp) {
        if (len < d - 1) // not even the function code came
            return AnswerFault::Short;
        if (at(2) != 0 || at(3) != 0)
            return AnswerFault::WrongProtocol;
        if (DecodeWord(answer, 0) != transaction)
            return AnswerFault::WrongTransaction;
        if (at(6) != request.unit)
            return AnswerFault::WrongUnit;
    } else {
        if (len < 5) // address, function, one byte, CRC: the shortest frame there is
            return AnswerFault::Short;
        if (at(0) != request.unit)
            return AnswerFault::WrongUnit;
    }

    const std::uint8_t function = at(d - 2);
    if (function == (request.function | 0x80))
        return AnswerFault::Exception;
    if (function != request.function)
        return AnswerFault::WrongFunction;
    if (len < d)
        return AnswerFault::Short;
    if (at(d - 1) != expectedCount)
        return AnswerFault::WrongByteCount;

    const qint64 frameLength = d + expectedCount + (link == LinkKind::Rtu ? 2 : 0);
    if (len < frameLength)
        return AnswerFault::Short;
    if (len > frameLength)
        return AnswerFault::Long;

    if (link == LinkKind::Tcp) {
        // Unit, function, byte count and the data follow the length field.
        if (DecodeWord(answer, 4) != 3 + expectedCount)
            return AnswerFault::WrongLength;
    } else {
        const std::uint16_t crc = ModbusCrc16(answer.first(std::size_t(frameLength - 2)));
        if (at(int(frameLength - 2)) != (crc & 0xFF) || at(int(frameLength - 1)) != (crc >> 8))
            return AnswerFault::BadCrc;
    }
    return AnswerFault::None;
}

int RtuFrameLength(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 5)
        return 0;
    const std::uint8_t function = bytes[1];
    std::size_t length = 0;
    if (function & 0x80)
        length = 5; // address, function, exception code, CRC
    else if (function == 3 || function == 4)
        length = 5 + std::size_t(bytes[2]);
    else if (function == 5 || function == 6)
        length = 8;
    else
        return 0;
    if (bytes.size() < length)
        return 0;
    const std::uint16_t crc = ModbusCrc16(bytes.first(length - 2));
    if (bytes[length - 2] != (crc & 0xFF) || bytes[length - 1] != (crc >> 8))
        return 0;
    return int(length);
}

int StrayFrameLength(std::span<const std::uint8_t> answer, LinkKind link, AnswerFault fault)
{
    if (link == LinkKind::Tcp) {
        if (fault != AnswerFault::WrongTransaction && fault != AnswerFault::WrongUnit)
            return 0;
        if (answer.size() < 8)
            return 0;
        const int length = 6 + int(DecodeWord(answer, 4));
        return length >= 8 && length <= int(answer.size()) ? length : 0;
    }
    if (fault != AnswerFault::WrongUnit && fault != AnswerFault::WrongFunction && fault != AnswerFault::WrongByteCount)
        return 0;
    return RtuFrameLength(answer);
}

QString AnswerFaultText(AnswerFault fault)
{
    switch (fault) {
    case AnswerFault::None: return {};
    case AnswerFault::Short: return QStringLiteral("short answer");
    case AnswerFault::Long: return QStringLiteral("long answer");
    case AnswerFault::WrongProtocol: return QStringLiteral("wrong protocol identifier");
    case AnswerFault::WrongLength: return QStringLiteral("wrong length field");
    case AnswerFault::WrongTransaction: return QStringLiteral("wrong transaction identifier");
    case AnswerFault::WrongUnit: return QStringLiteral("wrong unit or address");
    case AnswerFault::Exception: return QStringLiteral("exception answer");
    case AnswerFault::WrongFunction: return QStringLiteral("wrong function code");
    case AnswerFault::WrongByteCount: return QStringLiteral("wrong byte count");
    case AnswerFault::BadCrc: return QStringLiteral("bad CRC");
    }
    return {};
}

QString MacColonText(std::span<const std::uint8_t> buf, int o)
{
    QString text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            text.append(QLatin1Char(':'));
        text.append(HexByte(byteAt(buf, qint64(o) + i)));
    }
    return text;
}

QString MacExtendedText(std::span<const std::uint8_t> buf, int o)
{
    QString text = MacColonText(buf, o) + QStringLiteral("  (");
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            text.append(QLatin1Char('-'));
        text.append(Dec3Byte(byteAt(buf, qint64(o) + i)));
    }
    text.append(QLatin1Char(')'));
    return text;
}

} // namespace kvtx
