#include "app/ridealong.h"

#include "http/httpsetup.h"
#include "mqtt/mqttpublisher.h"
#include "mqtt/mqttsetup.h"

#include <QStringList>

#include <cstdio>

namespace kvtx {

RideAlong::RideAlong() = default;
RideAlong::RideAlong(RideAlong&&) noexcept = default;
RideAlong::~RideAlong() = default;

RideAlong StartRideAlong(AppCore& core)
{
    RideAlong out;
    QStringList warnings;
    out.mqtt = StartMqtt(core, warnings); // with /mqtt only
    out.http = StartHttp(core, warnings); // with /http only
    if (out.http && out.mqtt)
        out.http->setMqttQueue([&session = *out.mqtt] { return session.queuedStates(); });
    for (const QString& warning : std::as_const(warnings))
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    std::fflush(stderr);
    return out;
}

} // namespace kvtx
