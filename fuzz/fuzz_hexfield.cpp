// Fuzzes the conversions behind the hexadecimal fields of the command tool.
//
// Input: a 32-bit number (little-endian), a digit count byte, then the field text (UTF-8).

#include "control/hexfield.h"
#include "fuzzinput.h"

#include <algorithm>
#include <array>

using namespace kvtx;
using kvtx::fuzz::check;

namespace {

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f');
}

void checkText(const QString& text)
{
    bool allDigits = !text.isEmpty();
    for (const QChar c : text) {
        check(IsHexFieldKey(c) == (isHexDigit(c) || c.unicode() == 8), "IsHexFieldKey",
              QString::number(c.unicode()));
        allDigits = allDigits && isHexDigit(c);
    }
    qsizetype firstNonZero = 0;
    while (firstNonZero < text.size() && text[firstNonZero] == QLatin1Char('0'))
        ++firstNonZero;
    const QString significant = text.mid(firstNonZero).toUpper();
    // Up to seven significant digits always fit; eight fit when the first is below 8.
    const bool fits = allDigits
        && (significant.size() < 8 || (significant.size() == 8 && significant[0].unicode() < '8'));

    const std::optional<qint32> v = HexTextToInt(text);
    check(v.has_value() == fits, "HexTextToInt accepts exactly the hex texts of 0..7FFFFFFF", text);
    if (v) {
        check(*v >= 0, "HexTextToInt sign");
        check(IntToHexText(*v, 1) == (significant.isEmpty() ? QStringLiteral("0") : significant),
              "HexTextToInt value", text);
    }
}

void checkNumber(qint32 value, int minDigits)
{
    const QString hex = IntToHexText(value, minDigits);
    check(hex.size() >= minDigits && hex == hex.toUpper(), "IntToHexText shape", hex);
    if (value >= 0)
        check(HexTextToInt(hex) == value, "IntToHexText round trip", hex);
    else
        check(hex.size() == std::max(8, minDigits) && !HexTextToInt(hex), "IntToHexText of a negative number", hex);

    // The decimal fields of the tool: 0..255 and 0..65535.
    constexpr std::array<int, 2> maxima{255, 65535};
    for (const int max : maxima) {
        const int c = ClampToField(value, 0, max);
        check(c >= 0 && c <= max && (value < 0 || value > max || c == value), "ClampToField",
              QString::number(value));
    }
    // Wider numbers as they come from a 32-bit hex text or beyond.
    const qint64 wide = qint64(value) * 65536;
    check(ClampToField(wide, 0, 255) == (wide < 0 ? 0 : wide > 255 ? 255 : int(wide)), "ClampToField wide");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kvtx::fuzz::FuzzInput in(data, size);
    const qint32 value = in.i32();
    const int minDigits = in.byte() % 10;
    const std::span<const std::uint8_t> rest = in.rest();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(rest.data()), qsizetype(rest.size()));

    checkText(text);
    // The same bytes as UTF-16, so that any character code reaches the conversion.
    QString utf16;
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2)
        utf16.append(QChar(char16_t(rest[i] | (rest[i + 1] << 8))));
    checkText(utf16);
    checkNumber(value, minDigits);
    return 0;
}
