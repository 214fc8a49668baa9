#include "app/ridealong.h"

#include "http/httpsetup.h"
#include "line/linestation.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqttpublisher.h"
#include "mqtt/mqttsetup.h"
#include "shell/environmentsecret.h"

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

std::unique_ptr<MqttSession> StartLineMqtt(LineRuntime& line)
{
    QStringList warnings;
    std::optional<MqttConfig> config =
        MqttConfigFromSettings(line.lineSettings(), TakeEnvironmentSecret(MqttPasswordVariable), warnings,
                               QStringLiteral("kvtx/") + line.lineName());
    for (const QString& warning : std::as_const(warnings))
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    std::fflush(stderr);
    if (!config)
        return nullptr;
    std::vector<MqttMeter> meters;
    for (const auto& station : line.stations())
        meters.push_back({&station->core(), LineMeterTopics(config->prefix, station->id())});
    // As many states kept for every meter as for a single one.
    config->queueLimit *= int(meters.size());
    return std::make_unique<MqttSession>(std::move(*config), meters,
                                         [&line](const QString& text) { line.lineLog(text); });
}

std::unique_ptr<HttpSession> StartLineWebServer(LineRuntime& line)
{
    QStringList warnings;
    std::unique_ptr<HttpSession> http = StartLineHttp(line, warnings);
    for (const QString& warning : std::as_const(warnings))
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    std::fflush(stderr);
    return http;
}

} // namespace kvtx
