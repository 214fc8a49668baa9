#pragma once

#include <QChar>
#include <QString>

#include <optional>

namespace kvtx {

// Conversions behind the manual command tool's hexadecimal fields and their decimal partners.
// Pure functions; the widgets only call them.

// Key filter of the hex fields: Backspace (character 8), 0-9, A-F and a-f pass; any other
// typed character is swallowed.
[[nodiscard]] bool IsHexFieldKey(QChar c);

// The text read as a hexadecimal number (either letter case, leading zeros allowed). A text
// that does not give a 32-bit signed integer (empty, a character that is not a hex digit, a
// value above 7FFFFFFF) gives nullopt.
[[nodiscard]] std::optional<qint32> HexTextToInt(const QString& text);

// A decimal field keeps values inside its own range.
[[nodiscard]] int ClampToField(qint64 value, int minimum, int maximum);

// Upper-case hexadecimal text of value with at least minDigits digits (leading zeros).
[[nodiscard]] QString IntToHexText(int value, int minDigits);

// Digits of each hex field: 2 for the device address and function code, 4 for the register
// number and the count or value.
inline constexpr int ShortHexDigits = 2;
inline constexpr int LongHexDigits = 4;

} // namespace kvtx
