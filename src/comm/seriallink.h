#pragma once

#include "comm/link.h"

#include <QChar>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class QSerialPort;

namespace kvtx {

struct Settings;

// Modbus RTU link on a serial port (QSerialPort, created on the poll thread when the link
// opens). Line settings are copied from Settings when the link is created; the device address
// is read afresh for every request. Waits: 10 ms until a frame can be written, RxTimeout
// (2000 ms up to 9000 baud, else 500 ms) until a response begins, then packets are collected
// until 50 ms pass with nothing waiting, 512 bytes have come or the collection limit has passed
// since the first byte (then the rest of the burst is dropped); 200 ms pause after opening.
// Lives on the poll thread.
class SerialLink final : public Link
{
public:
    static constexpr int WriteWaitMs = 10;
    static constexpr int PacketWaitMs = 50;
    static constexpr int OpenPauseMs = 200;

    explicit SerialLink(const Settings& settings);
    ~SerialLink() override;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    [[nodiscard]] static const LinkTraits& Traits();
    [[nodiscard]] const LinkTraits& traits() const override { return Traits(); }

    void open() override;
    void configure() override;
    [[nodiscard]] int lastError() const override { return m_lastError; }
    [[nodiscard]] QString connectedText() const override;
    [[nodiscard]] QString linkName() const override;
    [[nodiscard]] std::uint8_t pollUnit() const override;

    [[nodiscard]] SendOutcome send(std::span<const std::uint8_t> frame) override;
    [[nodiscard]] ReceiveOutcome receive(std::span<std::uint8_t> into) override;
    [[nodiscard]] int responseWaitMs() const override { return m_rxTimeoutMs; }
    [[nodiscard]] ReceiveOutcome receiveWithin(std::span<std::uint8_t> into, int waitMs) override;
    void unread(std::span<const std::uint8_t> bytes) override { m_givenBack.unread(bytes); }
    [[nodiscard]] int settleQuietMs() const override { return m_rxTimeoutMs; }
    void drainUntilQuiet(int quietMs) override;
    void discardInput() override;
    void close() override;
    void setSharedLine(bool on) override { m_sharedLine = on; }

    [[nodiscard]] int rxTimeoutMs() const { return m_rxTimeoutMs; }
    // The length of the RTU frame at the start of `bytes` once it is all there and its CRC is
    // right (a read's answer, an exception, a write's echo); 0 while it is not, or not known.
    [[nodiscard]] static int completeFrameLength(std::span<const std::uint8_t> bytes);

    // Helpers, public for tests.
    // "ttyUSB0" -> "/dev/ttyUSB0", "pts/3" -> "/dev/pts/3", "COM1" -> "/dev/ttyS0"; an absolute
    // path as it is, one starting with "./" or "../" from the working folder.
    [[nodiscard]] static QString systemPortPath(const QString& name);
    // 2000 ms up to 9000 baud, 500 ms above.
    [[nodiscard]] static int rxTimeoutFor(qint32 baudRate);
    // How long one receive may collect after its first byte: RxTimeout, or the time the largest
    // Modbus frame takes at this speed (plus 100 ms) when that is longer.
    [[nodiscard]] static int collectLimitFor(qint32 baudRate, int rxTimeoutMs);
    // Stop-bits text of the connected line: 0 "1", 1 "1.5", 2 "2", anything else "".
    [[nodiscard]] static QString stopBitsText(qint32 code);

private:
    void updateError();
    [[nodiscard]] int waitingBytes();
    // Waits up to 50 ms for bytes when none are waiting, then reads at most into.size() of them.
    [[nodiscard]] int packetReceive(std::span<std::uint8_t> into);
    void dropPendingInput();

    const Settings& m_settings;
    const qint32 m_baudRate;
    const qint32 m_dataBits;
    const QChar m_parity;
    const qint32 m_stopBits;
    const QString m_portName;
    const int m_rxTimeoutMs;
    const int m_collectLimitMs;

    std::unique_ptr<QSerialPort> m_port;
    int m_lastError = 0;
    bool m_sharedLine = false;
    GivenBackBytes m_givenBack;
};

} // namespace kvtx
