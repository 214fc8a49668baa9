#include "comm/deviceimage.h"

#include <QMutexLocker>

#include <algorithm>

namespace kvtx {

void DeviceImage::setMeasured(const MeasuredArray& values)
{
    for (int i = 0; i < MeasuredCount; ++i)
        m_measured[i].store(values[i], std::memory_order_relaxed);
}

MeasuredArray DeviceImage::measured() const
{
    MeasuredArray out{};
    for (int i = 0; i < MeasuredCount; ++i)
        out[i] = m_measured[i].load(std::memory_order_relaxed);
    return out;
}

QString DeviceImage::unitIdent(int i) const
{
    QMutexLocker lock(&m_mutex);
    return (i >= 0 && i < 5) ? m_unitIdent[i] : QString();
}

std::array<QString, 5> DeviceImage::unitIdents() const
{
    QMutexLocker lock(&m_mutex);
    return m_unitIdent;
}

void DeviceImage::setUnitIdent(int i, const QString& text)
{
    QMutexLocker lock(&m_mutex);
    if (i >= 0 && i < 5)
        m_unitIdent[i] = text;
}

QString DeviceImage::mainUnitText() const
{
    QMutexLocker lock(&m_mutex);
    return m_mainUnitText;
}

void DeviceImage::setMainUnitText(const QString& text)
{
    QMutexLocker lock(&m_mutex);
    m_mainUnitText = text;
}

QString DeviceImage::mainUnitMac() const
{
    QMutexLocker lock(&m_mutex);
    return m_mainUnitMac;
}

void DeviceImage::setMainUnitMac(const QString& text)
{
    QMutexLocker lock(&m_mutex);
    m_mainUnitMac = text;
}

NetInfoData DeviceImage::netInfo() const
{
    QMutexLocker lock(&m_mutex);
    return m_netInfo;
}

void DeviceImage::setNetInfo(const NetInfoData& info)
{
    QMutexLocker lock(&m_mutex);
    m_netInfo = info;
}

RawBlock DeviceImage::infoBlock() const
{
    QMutexLocker lock(&m_mutex);
    return m_infoBlock;
}

void DeviceImage::setInfoBlock(const quint8* bytes, int count)
{
    QMutexLocker lock(&m_mutex);
    m_infoBlock.fill(0);
    std::copy_n(bytes, std::clamp(count, 0, RawBlockSize), m_infoBlock.begin());
}

RawBlock DeviceImage::moduleBlock() const
{
    QMutexLocker lock(&m_mutex);
    return m_moduleBlock;
}

void DeviceImage::setModuleBlock(const quint8* bytes, int count)
{
    QMutexLocker lock(&m_mutex);
    m_moduleBlock.fill(0);
    std::copy_n(bytes, std::clamp(count, 0, RawBlockSize), m_moduleBlock.begin());
}

QString DeviceImage::dataFolder() const
{
    QMutexLocker lock(&m_mutex);
    return m_dataFolder;
}

void DeviceImage::setDataFolder(const QString& folder)
{
    QMutexLocker lock(&m_mutex);
    m_dataFolder = folder;
}

} // namespace kvtx
