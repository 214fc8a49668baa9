#pragma once

#include <QByteArray>

namespace kvtx {

// Reads a secret (a password, a token) from the environment variable `name` and removes the
// variable, so that programs started later from this process (the history viewer) never
// inherit it. Empty when the variable is not set.
[[nodiscard]] QByteArray TakeEnvironmentSecret(const char* name);

} // namespace kvtx
