#pragma once

#include "comm/modbuscodec.h"

#include <QSerialPort>
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace kvtx {

// The few ways in which the two links differ beyond their I/O, as constants the poll engine
// reads. Everything else the engine does is the same for both links.
struct LinkTraits
{
    LinkKind kind = LinkKind::Tcp;
    int measurementPeriodMs = 850;
    QString startText;  // "TCP Start..." / "RTU Start..."
    QString endingText; // "Ending ModbusTCP..." / "Ending ModbusRTU..."
    // TCP sets "KVT?" and posts PN_IDENTIFIED 0 (after logging its start text) before it
    // connects; RTU opens the port, logs its start text, configures, pauses and only then does.
    bool announceBeforeOpen = true;
    bool clearModuleIdentsAtStart = true;       // TCP clears UnitIdent[1..4] when it starts
    bool clearLineBeforeIdentification = false; // RTU: one receive without a request first
    bool readKvt1NetworkAddress = true;         // TCP reads a KVT1's network address
    bool measuredBeforeUnitInfo = false;        // RTU posts PN_MEASURED before the unit-information read
    bool runPhaseAfterConnectionError = true;   // TCP still logs "Running..." and posts 71, 73
    // Result of a receive when nothing became readable in time: TCP -(2000000 + counter), RTU 1.
    bool noAnswerGivesCounterCode = true;
};

// A send attempt: written is false when the link did not become writable within its wait
// (nothing was sent); otherwise error is the link's error number after the write, 0 = success.
struct SendOutcome
{
    bool written = false;
    int error = 0;
};

enum class ReceiveStatus {
    Data,             // a receive was made: count bytes (0..512) are at the start of the buffer
    NothingReadable,  // nothing became readable within the link's response wait
    ReadableButEmpty, // the link signalled data but none could be read
};

struct ReceiveOutcome
{
    ReceiveStatus status = ReceiveStatus::NothingReadable;
    int count = 0;
    int error = 0; // the link's error number; for Data 0 normally
};

// Bytes the poll engine gave back after a stray frame (Link::unread): a link's next receive
// returns them first, one whole frame at a time. Part of a link, on the poll thread only.
class GivenBackBytes
{
public:
    void unread(std::span<const std::uint8_t> bytes) { m_bytes.insert(m_bytes.begin(), bytes.begin(), bytes.end()); }
    void clear() { m_bytes.clear(); }

    struct Taken
    {
        int count = 0;      // bytes moved to the start of the buffer
        bool whole = false; // they are one whole frame
    };
    // Moves them to the start of `into`, at most `room` bytes; when they begin with a whole
    // frame (frameLength gives its length, 0 while it is not whole) only that frame, and the
    // rest stays for the next take.
    [[nodiscard]] Taken take(std::span<std::uint8_t> into, int room,
                             int (*frameLength)(std::span<const std::uint8_t>));

private:
    std::vector<std::uint8_t> m_bytes;
};

// One link to the device (a TCP socket or a serial port), as the poll engine uses it. Created,
// used and destroyed on the poll thread only. No operation throws on a link error: failures are
// error numbers (see the mapping functions below).
class Link
{
public:
    virtual ~Link() = default;

    [[nodiscard]] virtual const LinkTraits& traits() const = 0;

    // Opening in two steps, so that the engine can log between them: connect (TCP) or open the
    // port (RTU), then configure (RTU: line settings and the pause after opening; TCP: nothing).
    // The outcome of both is lastError(); configure() does nothing after a failed open().
    virtual void open() = 0;
    virtual void configure() = 0;
    // 0 after success, otherwise the error number of the last failed operation.
    [[nodiscard]] virtual int lastError() const = 0;

    // The whole "Connected... " line of this link.
    [[nodiscard]] virtual QString connectedText() const = 0;
    // The last component of the device's data folder: host text, or "DEV_" + device address.
    [[nodiscard]] virtual QString linkName() const = 0;
    // Unit of identification and polling requests (TCP 1; RTU the device address, read now).
    [[nodiscard]] virtual std::uint8_t pollUnit() const = 0;

    // Waits briefly for the link to take the frame and sends it.
    [[nodiscard]] virtual SendOutcome send(std::span<const std::uint8_t> frame) = 0;
    // Waits for a response and copies at most into.size() (512) bytes to the start of `into`;
    // bytes past the count are left as they are.
    [[nodiscard]] virtual ReceiveOutcome receive(std::span<std::uint8_t> into) = 0;
    // Reads and drops pending input, waiting at most about 50 ms.
    virtual void discardInput() = 0;
    // Releases the socket or port; the link is not used again afterwards.
    virtual void close() = 0;
    // How long receive() waits for an answer to begin, in milliseconds.
    [[nodiscard]] virtual int responseWaitMs() const { return 0; }
    // receive() with a wait of its own: the rest of an answer's time after a stray frame.
    [[nodiscard]] virtual ReceiveOutcome receiveWithin(std::span<std::uint8_t> into, int waitMs)
    {
        (void)waitMs;
        return receive(into);
    }
    // Gives bytes back: the next receive returns them first, before anything that comes later
    // (what followed a stray frame in the same read).
    virtual void unread(std::span<const std::uint8_t> bytes) { (void)bytes; }
    // How long the line must have been quiet after an exchange that ended without its answer
    // before the same unit is asked again, as its late answer may still come. RTU frames carry
    // nothing that tells one answer from another: the response wait. TCP answers carry their
    // transaction identifier, so nothing needs to be waited for.
    [[nodiscard]] virtual int settleQuietMs() const { return 0; }
    // Drops what has come (and what was given back), then reads and drops until nothing came for
    // quietMs; bounded, so that a line that never falls silent cannot hold the thread. With 0 it
    // only drops what is there.
    virtual void drainUntilQuiet(int quietMs) { (void)quietMs; }
    // Several meters share this link (a line): an answer ends as soon as it holds a whole frame,
    // rather than after a pause, and dropping stale input does not wait for more. Before open().
    virtual void setSharedLine(bool on) { (void)on; }
};

// The one place that turns platform errors into the numbers we log and post.
//
// Socket errors: the platform's own socket error number (errno on Linux, so a refused connection
// is 111), except that the platform's time-out number (ETIMEDOUT) becomes 10060, the time-out
// number the window does not count. On Windows the Winsock numbers pass unchanged.
inline constexpr int TimeoutErrorNumber = 10060;

// An answer came but failed its checks (short, long, another request's, another unit's, wrong
// function or byte count, bad CRC, an exception): the receive result of such a read. The number
// is EBADMSG ("bad message") of Linux, used on every platform, so the logs read the same.
inline constexpr int BadMessageErrorNumber = 74;
[[nodiscard]] int socketErrorNumber(int platformError);

// Host-name lookup failures (getaddrinfo codes) have no errno of their own; they get the
// resolver numbers of Winsock, which no errno value uses: 11001 host not found, 11002 temporary
// failure (try again), 11003 unrecoverable resolver failure, 10109 unknown service (port text).
// A system error during the lookup gives its errno; out of memory gives ENOMEM.
inline constexpr int HostNotFoundErrorNumber = 11001;
inline constexpr int TryAgainErrorNumber = 11002;
inline constexpr int ResolverFailureErrorNumber = 11003;
inline constexpr int UnknownServiceErrorNumber = 10109;
[[nodiscard]] int resolverErrorNumber(int gaiCode, int savedErrno);

// Serial-port errors of the port layer as errno-style numbers:
// NoError 0, DeviceNotFound ENOENT (2), Permission EACCES (13), Open EBUSY (16),
// Write/Read EIO (5), Resource ENODEV (19, the device went away), UnsupportedOperation
// EINVAL (22), Timeout 10060, NotOpen EBADF (9), Unknown EIO (5).
[[nodiscard]] int serialErrorNumber(QSerialPort::SerialPortError error);

} // namespace kvtx
