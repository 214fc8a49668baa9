#pragma once

#include "comm/link.h"

#include <QString>

#include <cstdint>

namespace kvtx {

// Modbus TCP link: a blocking-style client on the platform socket API. Every wait is bounded:
// host-name lookup and connect together 5 s, 50 ms until a frame can be written, 600 ms for a
// response (read on until the length its header announces has come, at most 512 bytes), 50 ms
// for dropping stale input. The socket lingers 0 s: a close resets the connection at once and
// never waits. Lives on the poll thread only.
class TcpLink final : public Link
{
public:
    static constexpr int ConnectTimeoutMs = 5000;
    static constexpr int WriteWaitMs = 50;
    static constexpr int ResponseWaitMs = 600;
    static constexpr int DiscardWaitMs = 50;
    static constexpr int LingerSeconds = 0;

    // host and port are the texts of the address and port fields.
    TcpLink(QString host, QString port);
    ~TcpLink() override;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    [[nodiscard]] static const LinkTraits& Traits();
    [[nodiscard]] const LinkTraits& traits() const override { return Traits(); }

    void open() override;
    void configure() override {}
    [[nodiscard]] int lastError() const override { return m_lastError; }
    [[nodiscard]] QString connectedText() const override;
    [[nodiscard]] QString linkName() const override { return m_host; }
    [[nodiscard]] std::uint8_t pollUnit() const override { return 1; }

    [[nodiscard]] SendOutcome send(std::span<const std::uint8_t> frame) override;
    [[nodiscard]] ReceiveOutcome receive(std::span<std::uint8_t> into) override;
    [[nodiscard]] int responseWaitMs() const override { return ResponseWaitMs; }
    [[nodiscard]] ReceiveOutcome receiveWithin(std::span<std::uint8_t> into, int waitMs) override;
    void unread(std::span<const std::uint8_t> bytes) override { m_givenBack.unread(bytes); }
    void drainUntilQuiet(int quietMs) override;
    void discardInput() override;
    void close() override;
    void setSharedLine(bool on) override { m_sharedLine = on; }

private:
#ifdef _WIN32
    using Handle = std::uintptr_t;
#else
    using Handle = int;
#endif
    static constexpr Handle NoSocket = Handle(-1);

    // Waits until the socket is ready for `events` (or in error); false on time-out.
    [[nodiscard]] bool waitFor(short events, int timeoutMs);
    [[nodiscard]] int connectOne(const void* addr, unsigned addrLen, int family, qint64 deadline);

    QString m_host;
    QString m_port;
    Handle m_socket = NoSocket;
    int m_lastError = 0;
    bool m_sharedLine = false;
    GivenBackBytes m_givenBack;
};

} // namespace kvtx
