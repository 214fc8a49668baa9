#include "control/hexfield.h"

#include <algorithm>

namespace kvtx {

bool IsHexFieldKey(QChar c)
{
    const char16_t u = c.unicode();
    return u == 8 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f');
}

std::optional<qint32> HexTextToInt(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        int digit = 0;
        if (u >= '0' && u <= '9')
            digit = u - '0';
        else if (u >= 'A' && u <= 'F')
            digit = u - 'A' + 10;
        else if (u >= 'a' && u <= 'f')
            digit = u - 'a' + 10;
        else
            return std::nullopt;
        value = value * 16 + digit;
        if (value > 0x7FFFFFFF)
            return std::nullopt;
    }
    return static_cast<qint32>(value);
}

int ClampToField(qint64 value, int minimum, int maximum)
{
    return static_cast<int>(std::clamp<qint64>(value, minimum, maximum));
}

QString IntToHexText(int value, int minDigits)
{
    return QStringLiteral("%1").arg(static_cast<uint>(value), minDigits, 16, QLatin1Char('0')).toUpper();
}

} // namespace kvtx
