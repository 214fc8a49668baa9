#pragma once

#include "comm/linestats.h"
#include "comm/modbuscodec.h"

#include <QMutex>
#include <QString>

#include <array>
#include <atomic>

namespace kvtx {

inline constexpr int MeasuredCount = 35;
using MeasuredArray = std::array<double, MeasuredCount>;

// Indices of the 35 measured values, in register order (registers 6 + 2i and 7 + 2i).
enum MeasuredIndex : int {
    V01, V02, V03, V12, V23, V31, I01, I02, I03, I0N,
    P01, P02, P03, P0T, Q01, Q02, Q03, Q0T, S01, S02,
    S03, S0T, PF1, PF2, PF3, PFT, FRQ, VAN, VAL, IAV,
    IAE, EAE, IRE, ERE, AEN
};

// Quantity codes in index order, as in the measurement file header.
inline constexpr std::array<const char*, MeasuredCount> MeasuredNames = {
    "V01", "V02", "V03", "V12", "V23", "V31", "I01", "I02", "I03", "I0N",
    "P01", "P02", "P03", "P0T", "Q01", "Q02", "Q03", "Q0T", "S01", "S02",
    "S03", "S0T", "PF1", "PF2", "PF3", "PFT", "FRQ", "VAN", "VAL", "IAV",
    "IAE", "EAE", "IRE", "ERE", "AEN"};

// Power comes in kW, kvar, kVA and energy in kWh, kvarh, kVAh; the image holds them in W, var,
// VA, Wh, varh, VAh.
[[nodiscard]] constexpr bool IsKiloValue(int i) { return (i >= P01 && i <= S0T) || (i >= IAE && i <= AEN); }
inline constexpr double KiloFactor = 1000.0;
// The decimals a measured value keeps in the image's units: the codec rounds to four decimals
// of the meter's unit, which leaves one for a kilo value.
[[nodiscard]] constexpr int MeasuredDecimals(int i) { return IsKiloValue(i) ? 1 : 4; }
// A value the codec could not decode: its failure value, scaled as the value is. No decoded
// value is as small and not zero, so nothing measured is taken for one.
[[nodiscard]] constexpr bool IsDecodeFailure(int i, double v)
{
    return v == (IsKiloValue(i) ? DecodeFloatFailure * KiloFactor : DecodeFloatFailure);
}

struct NetInfoData
{
    int NetPort = 0;
    QString NetIp, NetRemoteIp, NetSubnet, NetGateway, NetMac, NetSsid, NetAuxText, NetFirmware;
};

inline constexpr int RawBlockSize = 256;
using RawBlock = std::array<quint8, RawBlockSize>;

// The device data image: what the running poll thread has learnt about the device. One
// instance, owned by main() (or a test), shared by reference.
//
// Sharing rule: the poll thread writes, the GUI thread and the file writer read. Each measured
// value is a single atomic 64-bit store and load, so a reader sees every value whole (a set may
// mix two cycles). Texts, NetInfo and the raw blocks are replaced and copied under m_mutex, so
// a reader always gets a whole text or block. The poll thread writes a part before it posts the
// notification that announces it.
class DeviceImage
{
public:
    DeviceImage() = default;
    DeviceImage(const DeviceImage&) = delete;
    DeviceImage& operator=(const DeviceImage&) = delete;

    void setMeasured(const MeasuredArray& values);
    [[nodiscard]] MeasuredArray measured() const;
    [[nodiscard]] double measured(int index) const { return m_measured[index].load(std::memory_order_relaxed); }

    [[nodiscard]] QString unitIdent(int i) const; // i = 0..4
    [[nodiscard]] std::array<QString, 5> unitIdents() const;
    void setUnitIdent(int i, const QString& text);

    [[nodiscard]] QString mainUnitText() const;
    void setMainUnitText(const QString& text);
    [[nodiscard]] QString mainUnitMac() const;
    void setMainUnitMac(const QString& text);

    [[nodiscard]] NetInfoData netInfo() const;
    void setNetInfo(const NetInfoData& info);

    [[nodiscard]] RawBlock infoBlock() const;
    void setInfoBlock(const quint8* bytes, int count); // the rest keeps zero
    [[nodiscard]] RawBlock moduleBlock() const;
    void setModuleBlock(const quint8* bytes, int count);

    // Always ends with the path separator "/".
    [[nodiscard]] QString dataFolder() const;
    void setDataFolder(const QString& folder);

    // The health of the line to this device (its own sharing rule, see LineStats).
    [[nodiscard]] LineStats& lineStats() { return m_lineStats; }
    [[nodiscard]] const LineStats& lineStats() const { return m_lineStats; }

private:
    std::array<std::atomic<double>, MeasuredCount> m_measured{};
    mutable QMutex m_mutex;
    std::array<QString, 5> m_unitIdent;
    QString m_mainUnitText;
    QString m_mainUnitMac;
    NetInfoData m_netInfo;
    RawBlock m_infoBlock{};
    RawBlock m_moduleBlock{};
    QString m_dataFolder;
    LineStats m_lineStats;
};

} // namespace kvtx
