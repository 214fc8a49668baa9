#pragma once

#include "control/remotecommand.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>
#include <optional>

namespace kvtx {

struct Settings;
struct PendingCommand;
class Mailbox;
class Clock;

// The shortest time between two switchings of one relay that a command from outside the window
// may cause: a remote client (a home-automation rule gone wrong, a script in a loop, two clients
// fighting) must not make a relay and the load behind it chatter. Any switching counts, a click
// on the relay menu as well as an accepted remote command; the window itself is never held back.
inline constexpr qint64 RemoteRelayMinIntervalMs = 5000;

// Decides whether a relay command from outside the window (the web server, the MQTT broker) is
// let into the mailbox, and takes back one that is still waiting when the poll thread stops.
// A remote command is accepted only
//  - while connected: the current connection's poll thread has reached its running phase and
//    has not stopped;
//  - for a relay this connection reported as switchable (PN_RELAYn_AVAIL with 1);
//  - when the slot holds no request still waiting to be sent (it would silently replace one of
//    the window, or a remote one already answered "accepted");
//  - when the relay was not switched within the last RemoteRelayMinIntervalMs (monotonic ticks
//    of the core's clock).
// An accepted command is the relay menu's quiet coil write (function 5, coil 0 or 1, to
// DeviceId), but absolute: 0xFF00 on, 0x0000 off. Unlike a click it is never kept across a
// disconnect: switching a load hours after the command was given is worse than not switching.
// Widget-free; GUI thread only (the mailbox's request is touched there alone).
class RemoteRelayGate
{
public:
    RemoteRelayGate(const Settings& settings, Mailbox& mailbox, const Clock& clock)
        : m_settings(settings), m_mailbox(mailbox), m_clock(clock)
    {
    }

    void setLogSink(std::function<void(const QString&)> sink) { m_log = std::move(sink); }

    // What the dispatcher learns of the current connection.
    void connectionStarting();                       // PN_STARTING: nothing is known of the meter yet
    void relayAvailability(int relay, qint32 param); // PN_RELAY1_AVAIL / PN_RELAY2_AVAIL
    void running();                                  // PN_RUNNING
    // The poll thread was asked to stop or has stopped (disconnect, supervision trip, the end):
    // not connected any more, and a remote command still waiting in the slot is dropped with one
    // log line. Harmless when called again.
    void stopped();

    // A click on the relay menu has put its request: the relay counts as switched now.
    void relaySwitched(int relay);

    // A request of the window (a relay click, the Send button) is about to replace the remote
    // command still waiting in the slot: one log line says so, and as that command is never
    // sent, its relay counts as switched when it did before the command was accepted. What is
    // published of the relays is what the meter reports and is not touched.
    void replacedByLocal(const PendingCommand& replaced);

    // A command from outside the window for relay 1 or 2: puts it into the mailbox, or says why
    // not.
    [[nodiscard]] RemoteVerdict command(int relay, bool on);

    [[nodiscard]] bool connected() const { return m_running; }

private:
    void log(const QString& text) const;

    const Settings& m_settings;
    Mailbox& m_mailbox;
    const Clock& m_clock;
    std::function<void(const QString&)> m_log;

    bool m_running = false;                                // running phase of the current connection
    std::array<bool, 2> m_available{false, false};         // reported switchable on this connection
    std::array<std::optional<qint64>, 2> m_lastSwitchTick; // tickMs() of the last switching
    // m_lastSwitchTick as it was before the last accepted remote command of each relay
    std::array<std::optional<qint64>, 2> m_tickBeforeRemote;
};

} // namespace kvtx
