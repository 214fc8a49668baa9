#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvtx::sim {

// The simulated meter: its register map, its measurements and its relays. Pure logic without
// I/O; the servers hand it request PDUs and send back what it answers.

enum class MeterKind
{
    Kvt3,
    Kvt1,
    Unknown
};

// Input registers 0 .. MapSize-1 exist; a read that reaches past them is refused.
inline constexpr int MapSize = 2560;
inline constexpr int MaxReadCount = 125;
inline constexpr int MeasuredCount = 35;

// Modbus exception codes the meter answers with.
enum ExceptionCode : std::uint8_t
{
    IllegalFunction = 1,
    IllegalDataAddress = 2,
    IllegalDataValue = 3,
    SlaveDeviceFailure = 4,
    GatewayPathUnavailable = 0x0A,
    GatewayTargetFailed = 0x0B,
};

inline constexpr std::uint16_t CoilOn = 0xFF00;
inline constexpr std::uint16_t CoilOff = 0x0000;

struct MeterConfig
{
    MeterKind kind = MeterKind::Kvt3;
    // Deterministic values: no drift, the documented fixed set.
    bool fixed = false;
    quint32 seed = 0;
    // Identity texts of module slots 1..4 (KVT3 only); empty = no module.
    QStringList modules = {QStringLiteral("QM4.0100"), QStringLiteral("QM1.0200"),
                           QStringLiteral("QM12.0300"), QString()};
    // When set, the unit and module clocks stand still at this time instead of following the
    // host's local clock.
    std::optional<QDateTime> clock;
    // Measurements (indices in register order) whose registers hold a float that is no number,
    // as a meter shows a value it cannot give.
    std::vector<int> notANumber;
    // Currents, powers and energy counters are this many times those of the documented meter,
    // so that the meters of one line read apart (there it is the meter's address).
    int scale = 1;
};

[[nodiscard]] std::uint16_t ModbusCrc16(const char* data, qsizetype count);

// The fields of a request as far as this meter cares about them.
struct Request
{
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::uint16_t reg = 0;
    std::uint16_t value = 0;
};

// Reads the request fields out of a PDU (function code first); missing bytes read as 0.
[[nodiscard]] Request requestFromPdu(std::uint8_t unit, const QByteArray& pdu);

// The exception answer PDU to a request with this function code.
[[nodiscard]] QByteArray exceptionPdu(std::uint8_t function, ExceptionCode code);

class MeterModel
{
public:
    explicit MeterModel(const MeterConfig& config);

    // Answers one request PDU (function code first) and returns the answer PDU: the normal
    // answer or function|0x80 with an exception code. `nowMs` is a monotonic time in
    // milliseconds; it drives the drift and the energy counters.
    [[nodiscard]] QByteArray answer(const QByteArray& pdu, qint64 nowMs);

    // Relay outputs: bit 0 relay 1 (coil 0), bit 1 relay 2 (coil 1).
    [[nodiscard]] int relayBits() const { return m_relays; }
    void setRelay(int index, bool on);

    // The 35 measured values in register order (power and energy in kilo units) at `nowMs`.
    [[nodiscard]] std::array<double, MeasuredCount> measurements(qint64 nowMs);

    [[nodiscard]] const MeterConfig& config() const { return m_config; }

private:
    void buildStaticRegisters();
    void putText(int reg, int bytes, const QString& text);
    void putWord(int reg, std::uint16_t value) { m_regs[std::size_t(reg)] = value; }
    void putFloat(int reg, float value);
    void refreshDynamic(qint64 nowMs);
    void advanceEnergy(qint64 nowMs);
    [[nodiscard]] QDateTime clockNow() const;
    [[nodiscard]] QByteArray readInputRegisters(const Request& req, qsizetype pduSize, qint64 nowMs);
    [[nodiscard]] QByteArray writeSingleCoil(const Request& req, qsizetype pduSize);

    MeterConfig m_config;
    std::vector<std::uint16_t> m_regs;
    int m_relays = 0;

    // Drift: phases of the slow oscillations, chosen once from the seed.
    std::array<double, 16> m_phase{};
    // Energy counters in kWh/kvarh/kVAh, integrated from the drifting power.
    double m_importActive = 1234.5;
    double m_exportActive = 0.25;
    double m_importReactive = 345.75;
    double m_exportReactive = 12.125;
    double m_apparent = 1456.375;
    double m_importAtStart = 1234.5;
    qint64 m_energyMs = 0;
};

} // namespace kvtx::sim
