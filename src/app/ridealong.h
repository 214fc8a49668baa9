#pragma once

#include <memory>

namespace kvtx {

class AppCore;
class HttpSession;
class LineRuntime;
class MqttSession;

// What rides along beside the core as the command line asks: the MQTT publisher (/mqtt) and the
// web server (/http). The members end in reverse order, the web server first: it reads the
// publisher's queue length.
struct RideAlong
{
    RideAlong();
    RideAlong(RideAlong&&) noexcept;
    ~RideAlong();

    std::unique_ptr<MqttSession> mqtt;
    std::unique_ptr<HttpSession> http;
};

// Starts what the core's settings ask for; warnings go to standard error. GUI thread.
[[nodiscard]] RideAlong StartRideAlong(AppCore& core);

// A line of meters, headless and in the window alike. With /mqtt: one connection for the line,
// each meter under <prefix>/<meter id>; the prefix is /mqtttopic or "kvtx/<line name>". The
// connection's events go to the line's log. Attach it before the line starts, so that no
// meter's first notices are missed. Warnings go to standard error.
[[nodiscard]] std::unique_ptr<MqttSession> StartLineMqtt(LineRuntime& line);
// With /http: the web server for every meter of the line, started once the line runs.
[[nodiscard]] std::unique_ptr<HttpSession> StartLineWebServer(LineRuntime& line);

} // namespace kvtx
