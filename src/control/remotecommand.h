#pragma once

#include <QString>

namespace kvtx {

// What became of a relay command that came from outside the window (the web page or the MQTT
// broker). A remote command either goes into the mailbox now, to be sent at the poll thread's
// next pass, or is refused with a reason that the caller passes on (HTTP 409, an MQTT log line).
struct RemoteVerdict
{
    bool accepted = false;
    QString reason; // empty when accepted; otherwise a short English text, e.g. "not connected"
};

} // namespace kvtx
