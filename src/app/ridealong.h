#pragma once

#include <memory>

namespace kvtx {

class AppCore;
class HttpSession;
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

} // namespace kvtx
