#pragma once

#include <QString>

namespace kvtx {

// A number of seconds as a short text with its two or three largest units, starting with the
// first that is not zero: "1w 0d 2h", "2d 0h", "1h 5m", "0m 10s"; 0 or less gives "0s".
// Lower units are dropped, not rounded.
[[nodiscard]] QString DurationText(qint32 seconds);

} // namespace kvtx
