// Fuzzes the Modbus codec: every decoder at any offset and length over buffers of any size and
// content, the frame formatters with any received length, the request builders, and the check of
// a read's answer (against an independent reading of its rules, and on answers made good by
// construction and then damaged in one byte).
//
// Input: flags (bit 0 RTU, bit 1 decode from a full receive buffer instead of the bare bytes,
// bit 2/3/4 take offset/length/received length as full 32-bit numbers instead of 16-bit ones),
// offset o, length n and received length (4 bytes each, little-endian), transaction counter
// (2), unit, function, register (2), value (2); then the buffer bytes.

#include "comm/modbuscodec.h"
#include "fuzzinput.h"

#include <cmath>
#include <cstring>
#include <vector>

using namespace kvtx;
using kvtx::fuzz::check;

namespace {

int narrowUnless(bool full, std::int32_t v)
{
    return full ? v : std::int16_t(v);
}

// The byte a decoder must see at index i: outside the buffer reads as 0.
std::uint8_t expectedByte(std::span<const std::uint8_t> buf, qint64 i)
{
    return i >= 0 && i < qint64(buf.size()) ? buf[std::size_t(i)] : 0;
}

void checkNumbers(std::span<const std::uint8_t> buf, int o)
{
    const std::uint16_t w = DecodeWord(buf, o);
    check(w == expectedByte(buf, o) * 256 + expectedByte(buf, qint64(o) + 1), "DecodeWord");

    const std::int32_t v = DecodeInt32(buf, o);
    std::uint32_t bits = std::uint32_t(v);
    for (int k = 0; k < 4; ++k)
        check(((bits >> (24 - 8 * k)) & 0xFF) == expectedByte(buf, qint64(o) + k), "DecodeInt32 byte order");
    if (o <= INT32_MAX - 2)
        check(std::uint16_t(bits >> 16) == w && std::uint16_t(bits) == DecodeWord(buf, o + 2),
              "DecodeInt32 against DecodeWord");

    // The float is the same four bytes, rounded to four decimals or the failure value.
    float f;
    std::memcpy(&f, &bits, sizeof f);
    const double x = f;
    const double d = DecodeFloat(buf, o);
    if (!std::isfinite(x) || std::fabs(x) * 10000.0 >= 9223372036854775808.0) {
        check(d == DecodeFloatFailure, "DecodeFloat failure value", QString::number(x));
    } else {
        check(std::isfinite(d), "DecodeFloat finite");
        check(std::fabs(d - x) <= 0.00005 + std::fabs(x) * 1e-15, "DecodeFloat rounding",
              QString::number(x, 'g', 17) + QStringLiteral(" -> ") + QString::number(d, 'g', 17));
    }
}

void checkTexts(std::span<const std::uint8_t> buf, int o, int n)
{
    const bool inside = o >= 0 && n >= 0 && qint64(o) + qint64(n) < RxFillLimit;

    const QString z = DecodeTextZ(buf, o, n);
    check(inside || z.isEmpty(), "DecodeTextZ outside the fillable part");
    check(z.size() <= std::max(n, 0), "DecodeTextZ length");
    for (qsizetype i = 0; i < z.size(); ++i)
        check(z[i].unicode() != 0 && z[i].unicode() == expectedByte(buf, qint64(o) + i), "DecodeTextZ content");
    if (inside && z.size() < n)
        check(expectedByte(buf, qint64(o) + z.size()) == 0, "DecodeTextZ stops only at a zero byte");

    const QString t = DecodeTextTrim(buf, o, n);
    check(inside || t.isEmpty(), "DecodeTextTrim outside the fillable part");
    check(t.size() <= std::max(n, 0), "DecodeTextTrim length");
    check(t.isEmpty() || t.back().unicode() > 32, "DecodeTextTrim trailing blank");
    for (qsizetype i = 0; i < t.size(); ++i) {
        const std::uint8_t b = expectedByte(buf, qint64(o) + i);
        check(t[i].unicode() == (b < 32 ? 1 : b), "DecodeTextTrim content");
    }
}

void checkFrames(std::span<const std::uint8_t> buf, int rxLen, LinkKind link)
{
    const QString ex = ExceptionText(buf, link);
    check(ex.isEmpty() || ex.startsWith(QLatin1String("Error: ")), "ExceptionText", ex);
    const int d = dataStart(link);
    if (!(expectedByte(buf, d - 2) & 0x80))
        check(ex.isEmpty(), "ExceptionText without the exception bit");

    const QStringList lines = FormatReceivedFrame(buf, rxLen, link);
    check(lines.size() == 3, "FormatReceivedFrame line count");
    const int len = std::clamp(rxLen, 0, RxFillLimit);
    check(lines[0] == QStringLiteral("Received ") + QString::number(len) + QStringLiteral("  ") + ex,
          "FormatReceivedFrame first line", lines[0]);
    check(lines[1].size() == 3 * len, "FormatReceivedFrame hex line length");
    for (int i = 0; i < len; ++i) {
        bool ok = false;
        const uint b = lines[1].mid(3 * i, 2).toUInt(&ok, 16);
        check(ok && b == expectedByte(buf, i) && lines[1][3 * i + 2] == QLatin1Char(' '),
              "FormatReceivedFrame hex line");
    }
    const int chars = link == LinkKind::Tcp ? len : std::max(0, len - 2);
    check(lines[2].size() == chars, "FormatReceivedFrame character line length");
    for (const QChar c : lines[2])
        check(c.unicode() >= 32 && c.unicode() <= 127, "FormatReceivedFrame character line");
}

void checkRequests(std::uint16_t counter, const ModbusRequest& req, std::span<const std::uint8_t> buf)
{
    const auto tcp = BuildTcpRequest(counter, req);
    check(tcp[0] == counter >> 8 && tcp[1] == (counter & 0xFF) && tcp[2] == 0 && tcp[3] == 0 && tcp[4] == 0
              && tcp[5] == 6 && tcp[6] == req.unit && tcp[7] == req.function,
          "BuildTcpRequest header");
    check(DecodeWord(tcp, 8) == req.reg && DecodeWord(tcp, 10) == req.value, "BuildTcpRequest fields");
    check(FormatSentFrame(tcp).size() == 12 * 3 - 1, "FormatSentFrame TCP");

    const auto rtu = BuildRtuRequest(req);
    check(rtu[0] == req.unit && rtu[1] == req.function && DecodeWord(rtu, 2) == req.reg
              && DecodeWord(rtu, 4) == req.value,
          "BuildRtuRequest fields");
    // A frame followed by its CRC, low byte first, leaves a CRC residue of zero: what the
    // device checks.
    check(ModbusCrc16(rtu) == 0, "BuildRtuRequest CRC");

    const std::size_t count = std::min<std::size_t>(buf.size(), 4096);
    std::vector<std::uint8_t> framed(buf.begin(), buf.begin() + std::ptrdiff_t(count));
    const std::uint16_t crc = ModbusCrc16(framed);
    framed.push_back(std::uint8_t(crc & 0xFF));
    framed.push_back(std::uint8_t(crc >> 8));
    check(ModbusCrc16(framed) == 0, "ModbusCrc16 residue");

    check(NextTransCounter(counter) != 0, "NextTransCounter never gives 0");
}

// What the check of a read's answer must say, worked out from the rules directly.
bool answerWellFormed(std::span<const std::uint8_t> a, LinkKind link, std::uint16_t transaction,
                      const ModbusRequest& req)
{
    const std::size_t count = 2 * std::size_t(req.value);
    if (link == LinkKind::Tcp) {
        return a.size() == 9 + count && count <= 255 && a[0] == transaction >> 8 && a[1] == (transaction & 0xFF)
               && a[2] == 0 && a[3] == 0 && std::size_t(a[4] << 8 | a[5]) == 3 + count && a[6] == req.unit
               && a[7] == req.function && (a[7] & 0x80) == 0 && a[8] == count;
    }
    if (a.size() != 5 + count || count > 255 || a[0] != req.unit || a[1] != req.function || (a[1] & 0x80) != 0
        || a[2] != count)
        return false;
    return ModbusCrc16(a) == 0; // a frame followed by its own CRC leaves a residue of zero
}

void checkAnswers(std::span<const std::uint8_t> bytes, LinkKind link, std::uint16_t transaction,
                  const ModbusRequest& req, int o)
{
    // Whatever came: the verdict agrees with the rules, an exception is never good.
    const AnswerFault fault = CheckReadAnswer(bytes, link, transaction, req);
    check((fault == AnswerFault::None) == answerWellFormed(bytes, link, transaction, req), "CheckReadAnswer verdict",
          AnswerFaultText(fault));
    check((fault == AnswerFault::None) == AnswerFaultText(fault).isEmpty(), "AnswerFaultText");

    // An answer built to fit the request is good; any one byte changed makes it bad (on TCP
    // every header byte is checked, on RTU the CRC covers every byte).
    ModbusRequest read = req;
    read.function = std::uint8_t(req.function & 0x7F);
    read.value = std::uint16_t(1 + req.value % 125);
    const std::size_t count = 2 * std::size_t(read.value);
    std::vector<std::uint8_t> answer;
    if (link == LinkKind::Tcp) {
        answer = {std::uint8_t(transaction >> 8), std::uint8_t(transaction & 0xFF), 0, 0,
                  std::uint8_t((3 + count) >> 8), std::uint8_t((3 + count) & 0xFF), read.unit, read.function,
                  std::uint8_t(count)};
    } else {
        answer = {read.unit, read.function, std::uint8_t(count)};
    }
    for (std::size_t i = 0; i < count; ++i)
        answer.push_back(i < bytes.size() ? bytes[i] : std::uint8_t(i));
    if (link == LinkKind::Rtu) {
        const std::uint16_t crc = ModbusCrc16(answer);
        answer.push_back(std::uint8_t(crc & 0xFF));
        answer.push_back(std::uint8_t(crc >> 8));
    }
    check(CheckReadAnswer(answer, link, transaction, read) == AnswerFault::None, "CheckReadAnswer good answer");

    const std::size_t checked = link == LinkKind::Tcp ? 9 : answer.size();
    const std::size_t at = std::size_t(std::uint32_t(o)) % checked;
    const std::uint8_t flip = std::uint8_t(1 + std::uint32_t(o) / checked % 255);
    answer[at] ^= flip;
    check(CheckReadAnswer(answer, link, transaction, read) != AnswerFault::None, "CheckReadAnswer damaged byte",
          QString::number(at));
    answer[at] ^= flip;

    // Cut short or lengthened by one byte: bad.
    answer.pop_back();
    check(CheckReadAnswer(answer, link, transaction, read) == AnswerFault::Short, "CheckReadAnswer short");
    answer.push_back(0);
    answer.push_back(0);
    check(CheckReadAnswer(answer, link, transaction, read) != AnswerFault::None, "CheckReadAnswer long");
}

void checkMac(std::span<const std::uint8_t> buf, int o)
{
    const QString colon = MacColonText(buf, o);
    check(colon.size() == 17, "MacColonText length", colon);
    const QString ext = MacExtendedText(buf, o);
    check(ext.size() == 17 + 3 + 6 * 3 + 5 + 1 && ext.startsWith(colon + QStringLiteral("  (")), "MacExtendedText",
          ext);
    for (int i = 0; i < 6; ++i) {
        const std::uint8_t b = expectedByte(buf, qint64(o) + i);
        check(colon.mid(3 * i, 2) == HexByte(b) && ext.mid(20 + 4 * i, 3) == Dec3Byte(b), "Mac bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kvtx::fuzz::FuzzInput in(data, size);
    const std::uint8_t flags = in.byte();
    const LinkKind link = (flags & 1) ? LinkKind::Rtu : LinkKind::Tcp;
    const int o = narrowUnless(flags & 4, in.i32());
    const int n = narrowUnless(flags & 8, in.i32());
    const int rxLen = narrowUnless(flags & 16, in.i32());
    const std::uint16_t counter = in.u16();
    ModbusRequest req;
    req.unit = in.byte();
    req.function = in.byte();
    req.reg = in.u16();
    req.value = in.u16();
    const std::span<const std::uint8_t> bytes = in.rest();

    // The poll threads decode from their full receive buffer; the decoders also promise to
    // stay inside a shorter span, so the bare bytes are decoded too (ASan sees any overrun of
    // libFuzzer's exactly sized input).
    RxBuffer rx{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), rx.size()), rx.begin());
    const std::span<const std::uint8_t> buf = (flags & 2) ? std::span<const std::uint8_t>(rx) : bytes;

    checkNumbers(buf, o);
    checkTexts(buf, o, n);
    checkFrames(buf, rxLen, link);
    checkRequests(counter, req, buf);
    checkMac(buf, o);
    checkAnswers(bytes, link, counter, req, o);
    return 0;
}
