#include "shell/environmentsecret.h"

#include <QtGlobal>

namespace kvtx {

QByteArray TakeEnvironmentSecret(const char* name)
{
    const QByteArray secret = qgetenv(name);
    qunsetenv(name);
    return secret;
}

} // namespace kvtx
