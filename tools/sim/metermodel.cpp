/*
 * Simulates a meter's Modbus input-register map and its two relay coils as pure request-to-answer
 * logic. The constructor seeds the drift phases, scales the energy counters and writes the
 * identity, version, relay and network registers once; after that, only refreshDynamic rewrites
 * registers. Each accepted read first advances the energy integration to the request time. It then
 * recomputes the 35 measurements as floats, refreshes the clock, module and unit-information
 * words, and copies the asked range out big-endian. Coil writes only flip bits in the relay mask,
 * which the next read reports.
 */
#include "metermodel.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>

namespace kvtx::sim {

namespace {

// Register map of the meter (0-based input-register addresses).
constexpr int RegMeasured = 6;
// Written only by refreshDynamic for the Kvt1 and Unknown kinds: a float at +0..+1, date and time
// words at +2..+4, inputs at +6, relay bits at +7 and two 32-bit pulse counters at +8..+11.
constexpr int RegBasicInfo = 286;    // KVT1 (and unknown units): 16 registers
// Written only when some slot text contains "QM1.": three date and time words, then the weekday
// and the ClockStatus bytes packed two per word.
constexpr int RegModuleBlock = 496;  // KVT3 clock module: 16 registers
// Relay bits land at +1, and the two readings of module slot s land at +24+2s and +25+2s, so slot
// 1 uses 1312 and 1313.
constexpr int RegModularInfo = 1286; // KVT3: 70 registers
constexpr int RegDescription = 1792; // model text, 8 bytes (16 on a KVT1)
constexpr int RegVersion = 1808;     // version text, 10 bytes
// Module slot s (0-based) starts 8 registers per slot after the model text, at 1896, 1904, 1912
// and 1920.
constexpr int RegModelText = 1888;   // KVT3 model text, 16 bytes, then 4 x 16 bytes module slots
constexpr int RegKvt1Relay1 = 2077;
constexpr int RegKvt1Relay2 = 2086;
// The MAC takes the last three registers, 2101..2103, two bytes each with the high byte first.
constexpr int RegKvt1NetAddr = 2095; // 9 registers, MAC in the last three
constexpr int RegKvt3Relay1 = 2252;
constexpr int RegKvt3Relay2 = 2261;
// Offsets used inside this block: +1 a port word, +2/+10/+18/+26 four 16-byte address texts,
// +34..+36 the MAC, then texts at +38, +63 and +79.
constexpr int RegNetInfo = 2355; // 90 registers

// Status bytes A..D of the clock module.
constexpr std::array<std::uint8_t, 4> ClockStatus = {0x01, 0x00, 0x5A, 0x80};
constexpr std::array<std::uint8_t, 6> Kvt1Mac = {0x02, 0x4B, 0x56, 0x54, 0x31, 0x07};
constexpr std::array<std::uint8_t, 6> NetModuleMac = {0x02, 0x4B, 0x56, 0x54, 0x33, 0x0C};

constexpr double Pi = std::numbers::pi;

// Rounds to four decimals with the current rounding mode, for example 1.0891125 -> 10891.125 ->
// 10891 -> 1.0891, so fixed values carry no digits past the fourth decimal.
double round4(double v)
{
    return std::nearbyint(v * 10000.0) / 10000.0;
}

// Keeps only the low 8 bits of each argument: bytesWord(7, 30) gives 0x071E and bytesWord(300, 0)
// gives 0x2C00.
std::uint16_t bytesWord(int high, int low)
{
    return std::uint16_t(((high & 0xFF) << 8) | (low & 0xFF));
}

// Measurements that grow with the scale of the meter: currents I01..I0N, the powers P, Q and S
// with their totals, and IAV. The energy counters start scaled and grow with the scaled power.
constexpr bool scalesWithLoad(std::size_t index)
{
    // Indices 6..9 are the currents, 10..21 the per-phase powers and their totals, and 29 the mean
    // current. Indices 30..34 stay out because the constructor scales the counters once; scaling
    // them here too would multiply them on every call.
    return (index >= 6 && index <= 21) || index == 29;
}

} // namespace

// Function 4 refused with IllegalDataAddress gives the two bytes 0x84 0x02.
QByteArray exceptionPdu(std::uint8_t function, ExceptionCode code)
{
    QByteArray pdu(2, '\0');
    pdu[0] = char(function | 0x80);
    pdu[1] = char(code);
    return pdu;
}

// Standard Modbus CRC-16: start at 0xFFFF, XOR in each byte and shift right eight times, XORing
// the reflected polynomial 0xA001 whenever a 1 bit falls out. An empty buffer yields 0xFFFF.
std::uint16_t ModbusCrc16(const char* data, qsizetype count)
{
    std::uint16_t crc = 0xFFFF;
    for (qsizetype i = 0; i < count; ++i) {
        crc ^= std::uint8_t(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

Request requestFromPdu(std::uint8_t unit, const QByteArray& pdu)
{
    // Reads past the end become 0, so a 3-byte PDU gets value 0; the size checks in the handlers
    // decide whether that is acceptable.
    auto byteAt = [&pdu](int i) { return i < pdu.size() ? std::uint8_t(pdu[i]) : std::uint8_t(0); };
    Request r;
    r.unit = unit;
    r.function = byteAt(0);
    // Register and value are big-endian: the PDU 04 00 06 00 02 gives function 4, reg 6 and value
    // 2.
    r.reg = std::uint16_t(byteAt(1) << 8 | byteAt(2));
    r.value = std::uint16_t(byteAt(3) << 8 | byteAt(4));
    return r;
}

// m_regs starts as MapSize zero words, so every register not written by buildStaticRegisters or
// refreshDynamic reads as 0.
MeterModel::MeterModel(const MeterConfig& config) : m_config(config), m_regs(MapSize, 0)
{
    // The same seed gives the same sixteen phases and so the same drift; fixed mode keeps every
    // phase at zero.
    QRandomGenerator rng(config.seed);
    for (double& p : m_phase)
        p = config.fixed ? 0.0 : rng.generateDouble() * 2 * Pi;
    // A scale below 1 counts as 1. With scale 3 the import counter starts at 3 x 1234.5 = 3703.5.
    const double scale = std::max(1, config.scale);
    m_importActive *= scale;
    m_exportActive *= scale;
    m_importReactive *= scale;
    m_exportReactive *= scale;
    m_apparent *= scale;
    // Stored after scaling so that the pulse counter in refreshDynamic counts only the energy
    // added since construction.
    m_importAtStart = m_importActive;
    buildStaticRegisters();
}

void MeterModel::setRelay(int index, bool on)
{
    // Index 1 gives mask 0b10; writeSingleCoil only passes 0 or 1 here.
    const int mask = 1 << index;
    m_relays = on ? (m_relays | mask) : (m_relays & ~mask);
}

void MeterModel::putText(int reg, int bytes, const QString& text)
{
    // Text is cut to `bytes` Latin-1 bytes and padded with zero bytes, so "1.23" in 10 bytes fills
    // five registers: '1''.', '2''3' and three zero words.
    QByteArray raw = text.toLatin1().left(bytes);
    raw.resize(bytes, '\0');
    // Each register takes two characters with the first in the high byte; the bounds check matters
    // only for an odd byte count.
    for (int i = 0; i < bytes; i += 2)
        putWord(reg + i / 2, bytesWord(std::uint8_t(raw[i]), i + 1 < bytes ? std::uint8_t(raw[i + 1]) : 0));
}

void MeterModel::putFloat(int reg, float value)
{
    // memcpy takes the IEEE-754 bit pattern without aliasing problems. The high half goes to the
    // lower register, so 1.0f (0x3F800000) becomes 0x3F80 then 0x0000.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    putWord(reg, std::uint16_t(bits >> 16));
    putWord(reg + 1, std::uint16_t(bits & 0xFFFF));
}

void MeterModel::buildStaticRegisters()
{
    // Runs once from the constructor. Nothing rewrites the registers written here, so identity
    // texts and relay words keep these values for the model's lifetime.
    switch (m_config.kind) {
    case MeterKind::Kvt3: {
        putText(RegModelText, 16, QStringLiteral("KVT3 A"));
        // modules.value returns an empty string for a missing slot, which putText writes as eight
        // zero registers.
        for (int slot = 0; slot < 4; ++slot)
            putText(RegModelText + 8 + 8 * slot, 16, m_config.modules.value(slot));
        putText(RegDescription, 8, QStringLiteral("KVT3 A"));
        putText(RegVersion, 10, QStringLiteral("1.23"));
        putWord(RegKvt3Relay1, 1);
        putWord(RegKvt3Relay2, 1);
        // Any slot text containing "QM12." fills the network block; without one, its 90 registers
        // stay zero.
        const bool hasNetModule =
            std::any_of(m_config.modules.cbegin(), m_config.modules.cend(),
                        [](const QString& m) { return m.contains(QLatin1String("QM12.")); });
        if (hasNetModule) {
            // Addresses from the documentation range: these are texts the meter reports, never
            // addresses anyone connects to.
            putWord(RegNetInfo + 1, 502);
            putText(RegNetInfo + 2, 16, QStringLiteral("192.0.2.10"));
            putText(RegNetInfo + 10, 16, QStringLiteral("192.0.2.1"));
            putText(RegNetInfo + 18, 16, QStringLiteral("255.255.255.0"));
            putText(RegNetInfo + 26, 16, QStringLiteral("192.0.2.254"));
            // The six MAC bytes go into three registers, two per word, high byte first.
            for (int i = 0; i < 6; i += 2)
                putWord(RegNetInfo + 34 + i / 2, bytesWord(NetModuleMac[i], NetModuleMac[i + 1]));
            putText(RegNetInfo + 38, 32, QStringLiteral("KVT-Lab"));
            putText(RegNetInfo + 63, 32, QStringLiteral("aux"));
            putText(RegNetInfo + 79, 12, QStringLiteral("FW 3.1.4"));
        }
        break;
    }
    case MeterKind::Kvt1:
        putText(RegDescription, 16, QStringLiteral("KVT1 B"));
        putText(RegVersion, 10, QStringLiteral("2.05"));
        putWord(RegKvt1Relay1, 1);
        putWord(RegKvt1Relay2, 1);
        // Only the last three of the nine address registers are filled; the first six stay zero.
        for (int i = 0; i < 6; i += 2)
            putWord(RegKvt1NetAddr + 6 + i / 2, bytesWord(Kvt1Mac[i], Kvt1Mac[i + 1]));
        break;
    // The Unknown kind gets identity texts only: no relay, network or MAC words.
    case MeterKind::Unknown:
        putText(RegModelText, 16, QStringLiteral("MTR9 C"));
        putText(RegDescription, 8, QStringLiteral("MTR9 C"));
        putText(RegVersion, 10, QStringLiteral("0.90"));
        break;
    }
}

QDateTime MeterModel::clockNow() const
{
    // A configured clock is returned unchanged on every call, so the clock registers stand still;
    // otherwise the host's local time is read on each refresh.
    return m_config.clock ? *m_config.clock : QDateTime::currentDateTime();
}

void MeterModel::advanceEnergy(qint64 nowMs)
{
    // In fixed mode the counters stay at their start values, and only the time mark follows nowMs.
    if (m_config.fixed) {
        m_energyMs = nowMs;
        return;
    }
    // Integrate the drifting power in steps of at most one second.
    while (m_energyMs < nowMs) {
        const qint64 step = std::min<qint64>(1000, nowMs - m_energyMs);
        m_energyMs += step;
        const auto v = measurements(m_energyMs);
        // Powers are in kilo units, so kW x hours gives kWh; a 1000 ms step is 1/3600 h.
        const double hours = double(step) / 3600000.0;
        m_importActive += v[13] * hours;
        m_importReactive += v[17] * hours;
        m_apparent += v[21] * hours;
    }
}

std::array<double, MeasuredCount> MeterModel::measurements(qint64 nowMs)
{
    const bool fixed = m_config.fixed;
    const double t = double(nowMs) / 1000.0;
    // wave gives 0 in fixed mode, so every value there is its base. Otherwise it is a sine with
    // the given amplitude and period in seconds, shifted by one of the sixteen seeded phases.
    auto wave = [&](double amplitude, double period, int phase) {
        return fixed ? 0.0 : amplitude * std::sin(2 * Pi * t / period + m_phase[std::size_t(phase)]);
    };

    constexpr std::array<double, 3> baseVolt = {230.5, 231.25, 229.75};
    constexpr std::array<double, 3> baseAmp = {5.25, 4.75, 5.5};
    constexpr std::array<double, 3> basePf = {0.9, 0.875, 0.925};
    std::array<double, 3> volt{}, amp{}, pf{}, p{}, q{}, s{};
    std::array<std::complex<double>, 3> vPh{}, iPh{};
    // Phase k sits at 0, -120 or -240 degrees, with its current lagging by acos(pf). Fixed phase
    // 1: 230.5 x 5.25 / 1000 = 1.210125 kVA, times 0.9 gives 1.0891125 kW, and q uses
    // sin(acos(pf)).
    for (int k = 0; k < 3; ++k) {
        volt[k] = baseVolt[k] + wave(1.5, 420, k) + wave(0.2, 23, 3 + k);
        amp[k] = baseAmp[k] * (1.0 + wave(0.35, 180, 6 + k) + wave(0.12, 47, 9 + k));
        pf[k] = basePf[k] + wave(0.03, 300, 12 + k);
        const double angle = -2 * Pi / 3 * k;
        const double lag = std::acos(pf[k]);
        vPh[k] = std::polar(volt[k], angle);
        iPh[k] = std::polar(amp[k], angle - lag);
        s[k] = volt[k] * amp[k] / 1000.0;
        p[k] = s[k] * pf[k];
        q[k] = s[k] * std::sin(lag);
    }
    // Rounding the phase powers before the totals makes each total a sum of rounded values: S01 is
    // 1.2101 rather than 1.210125.
    if (fixed) {
        // The fixed set is exact to four decimals so that it reads back exactly.
        for (int k = 0; k < 3; ++k) {
            s[k] = round4(s[k]);
            p[k] = round4(p[k]);
            q[k] = round4(q[k]);
        }
    }

    std::array<double, MeasuredCount> v{};
    for (int k = 0; k < 3; ++k) {
        v[std::size_t(k)] = volt[k];
        // Line voltage k is the magnitude of the phasor difference to the next phase, so three
        // equal 230 V phases give about 398 V.
        v[std::size_t(3 + k)] = std::abs(vPh[k] - vPh[(k + 1) % 3]);
        v[std::size_t(6 + k)] = amp[k];
        v[std::size_t(10 + k)] = p[k];
        v[std::size_t(14 + k)] = q[k];
        v[std::size_t(18 + k)] = s[k];
        v[std::size_t(22 + k)] = pf[k];
    }
    // The neutral current is the magnitude of the three current phasors' sum; it is zero only for
    // a balanced set.
    v[9] = std::abs(iPh[0] + iPh[1] + iPh[2]);
    v[13] = p[0] + p[1] + p[2];
    v[17] = q[0] + q[1] + q[2];
    v[21] = s[0] + s[1] + s[2];
    // A zero apparent power reports a total power factor of 1.0 instead of dividing by zero.
    v[25] = v[21] > 0 ? v[13] / v[21] : 1.0;
    v[26] = 50.0 + wave(0.03, 97, 15);
    v[27] = (volt[0] + volt[1] + volt[2]) / 3;
    v[28] = (v[3] + v[4] + v[5]) / 3;
    v[29] = (amp[0] + amp[1] + amp[2]) / 3;
    // The counters are reported as stored; advanceEnergy is the only code that moves them.
    v[30] = m_importActive;
    v[31] = m_exportActive;
    v[32] = m_importReactive;
    v[33] = m_exportReactive;
    v[34] = m_apparent;
    if (fixed) {
        for (double& x : v)
            x = round4(x);
    }
    // Scaled after the rounding, so that a fixed value is exactly `scale` times the documented one.
    if (m_config.scale > 1) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!scalesWithLoad(i))
                continue;
            v[i] *= m_config.scale;
            if (fixed)
                v[i] = round4(v[i]);
        }
    }
    return v;
}

void MeterModel::refreshDynamic(qint64 nowMs)
{
    // Energy is advanced before the measurements are taken, so the counter registers include power
    // up to nowMs.
    advanceEnergy(nowMs);
    const auto values = measurements(nowMs);
    // 35 floats of two registers each fill registers 6..75, with index i at 6 + 2i.
    for (int i = 0; i < MeasuredCount; ++i)
        putFloat(RegMeasured + 2 * i, float(values[std::size_t(i)]));
    // Written after the measurements, so each listed index overrides its value with NaN.
    // parseSimOptions fills this list through measurementIndex, which yields 0..34.
    for (const int i : m_config.notANumber)
        putFloat(RegMeasured + 2 * i, std::numeric_limits<float>::quiet_NaN());

    const bool fixed = m_config.fixed;
    const double t = double(nowMs) / 1000.0;
    const QDateTime now = clockNow();
    const QDate date = now.date();
    const QTime time = now.time();
    // Year minus 2000 goes in the high byte, so only years 2000..2255 fit.
    const std::uint16_t yearMonth = bytesWord(date.year() - 2000, date.month());
    const std::uint16_t dayHour = bytesWord(date.day(), time.hour());
    const std::uint16_t minuteSecond = bytesWord(time.minute(), time.second());

    if (m_config.kind == MeterKind::Kvt3) {
        // Only the low byte of the relay mask is reported.
        putWord(RegModularInfo + 1, std::uint16_t(m_relays & 0xFF));
        for (int slot = 1; slot <= 4; ++slot) {
            // A slot counts as a temperature module when its text contains "QM4"; other and empty
            // slots write 0 to both of their registers.
            const bool temperatureModule = m_config.modules.value(slot - 1).contains(QLatin1String("QM4"));
            int first = 0, second = 0;
            if (temperatureModule) {
                // Fixed readings are 20+slot and 34+slot, which gives 21 and 35 for slot 1. Drift
                // adds a rounded sine of up to 2 over 900 s and up to 3 over 600 s.
                first = 20 + slot;
                second = 34 + slot;
                if (!fixed) {
                    first += int(std::lround(2.0 * std::sin(2 * Pi * t / 900 + m_phase[std::size_t(slot)])));
                    second +=
                        int(std::lround(3.0 * std::sin(2 * Pi * t / 600 + m_phase[std::size_t(4 + slot)])));
                }
            }
            putWord(RegModularInfo + 24 + 2 * slot, std::uint16_t(first));
            putWord(RegModularInfo + 25 + 2 * slot, std::uint16_t(second));
        }
        // The dot in the pattern keeps a "QM12." text from counting as a clock module.
        const bool clockModule =
            std::any_of(m_config.modules.cbegin(), m_config.modules.cend(),
                        [](const QString& m) { return m.contains(QLatin1String("QM1.")); });
        if (clockModule) {
            // Weekday 0 = Sunday .. 6 = Saturday.
            const int weekday = date.dayOfWeek() % 7;
            putWord(RegModuleBlock + 0, yearMonth);
            putWord(RegModuleBlock + 1, dayHour);
            putWord(RegModuleBlock + 2, minuteSecond);
            putWord(RegModuleBlock + 3, bytesWord(weekday, ClockStatus[0]));
            putWord(RegModuleBlock + 4, bytesWord(ClockStatus[1], ClockStatus[2]));
            putWord(RegModuleBlock + 5, bytesWord(ClockStatus[3], 0));
        }
        // The Kvt3 kind returns here, so its basic unit-information block stays zero.
        return;
    }

    // KVT1 and units of unknown make: the basic unit-information block.
    const double utilization = fixed ? 12.5 : 12.5 + 7.5 * std::sin(2 * Pi * t / 240 + m_phase[0]);
    int inputs = 0x01;
    std::int32_t pulses1 = 12345;
    std::int32_t pulses2 = 678;
    if (!fixed) {
        const auto seconds = qint64(t);
        // Bit 0 toggles every 4 s and bit 1 every 10 s: at t = 13 s, both 13/4 = 3 and 13/10 = 1
        // are odd, giving 0x03.
        inputs = ((seconds / 4) % 2 ? 0x01 : 0) | ((seconds / 10) % 2 ? 0x02 : 0);
        // Importing 0.5 kWh since construction adds 500 pulses, giving 12845.
        pulses1 += std::int32_t((m_importActive - m_importAtStart) * 1000.0); // 1000 pulses per kWh
        pulses2 += std::int32_t(seconds / 5);
    }
    putFloat(RegBasicInfo + 0, float(utilization));
    putWord(RegBasicInfo + 2, yearMonth);
    putWord(RegBasicInfo + 3, dayHour);
    putWord(RegBasicInfo + 4, minuteSecond);
    putWord(RegBasicInfo + 6, std::uint16_t(inputs));
    putWord(RegBasicInfo + 7, std::uint16_t(m_relays & 0xFF));
    // Each 32-bit counter is stored high word first; the unsigned cast keeps the bit pattern.
    putWord(RegBasicInfo + 8, std::uint16_t(std::uint32_t(pulses1) >> 16));
    putWord(RegBasicInfo + 9, std::uint16_t(std::uint32_t(pulses1) & 0xFFFF));
    putWord(RegBasicInfo + 10, std::uint16_t(std::uint32_t(pulses2) >> 16));
    putWord(RegBasicInfo + 11, std::uint16_t(std::uint32_t(pulses2) & 0xFFFF));
}

QByteArray MeterModel::readInputRegisters(const Request& req, qsizetype pduSize, qint64 nowMs)
{
    // A PDU shorter than function, address and count is refused with code 3 before any address
    // check.
    if (pduSize < 5)
        return exceptionPdu(req.function, IllegalDataValue);
    // Count 0, a count over 125, or a range ending past register 2559 gives code 2: reg 2550 with
    // count 20 would reach 2569.
    if (req.value == 0 || req.value > MaxReadCount || int(req.reg) + int(req.value) > MapSize)
        return exceptionPdu(req.function, IllegalDataAddress);
    // Registers are refreshed only for a request that will be answered, so refused reads leave the
    // energy integration untouched.
    refreshDynamic(nowMs);
    QByteArray pdu;
    pdu.reserve(2 + 2 * req.value);
    pdu.append(char(req.function));
    // The byte count fits in one byte because at most 125 registers give 250 bytes.
    pdu.append(char(2 * req.value));
    for (int i = 0; i < req.value; ++i) {
        const std::uint16_t w = m_regs[std::size_t(req.reg + i)];
        pdu.append(char(w >> 8));
        pdu.append(char(w & 0xFF));
    }
    return pdu;
}

QByteArray MeterModel::writeSingleCoil(const Request& req, qsizetype pduSize)
{
    // The value is checked before the address, so a bad value at a bad coil gets code 3.
    if (pduSize < 5 || (req.value != CoilOn && req.value != CoilOff))
        return exceptionPdu(req.function, IllegalDataValue);
    // Only coils 0 and 1 exist, matching relay bits 0 and 1.
    if (req.reg > 1)
        return exceptionPdu(req.function, IllegalDataAddress);
    setRelay(req.reg, req.value == CoilOn);
    // The normal answer echoes the five request bytes.
    QByteArray echo(5, '\0');
    echo[0] = char(req.function);
    echo[1] = char(req.reg >> 8);
    echo[2] = char(req.reg & 0xFF);
    echo[3] = char(req.value >> 8);
    echo[4] = char(req.value & 0xFF);
    return echo;
}

QByteArray MeterModel::answer(const QByteArray& pdu, qint64 nowMs)
{
    // An empty PDU gets an empty answer, since it has no function code to build an exception from.
    if (pdu.isEmpty())
        return {};
    // The unit is 0 because the model answers regardless of unit.
    const Request req = requestFromPdu(0, pdu);
    switch (req.function) {
    // Only function 4 (read input registers) and function 5 (write single coil) are served; every
    // other code gets IllegalFunction.
    case 4:
        return readInputRegisters(req, pdu.size(), nowMs);
    case 5:
        return writeSingleCoil(req, pdu.size());
    default:
        return exceptionPdu(req.function, IllegalFunction);
    }
}

} // namespace kvtx::sim
