#pragma once

// Day files for the history tests, written by the logger's own writer (MeasurementWriter) in a
// chosen locale into a temporary folder, and the samples they must read back to.

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "history/historydata.h"
#include "recording/filecolumns.h"
#include "recording/measurementwriter.h"
#include "recording/samplerecord.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace kvtx::test {

// The measured value behind each history column (from the table of the file's columns).
inline int measuredIndexOf(int column)
{
    const int source = FileColumns[std::size_t(column)].source;
    return source >= 0 ? source : -1; // DI1, DI2
}

// A sample at `t` whose values are all different and all exact in hundredths, so that the
// file's two decimals hold them exactly: column c has (c * 1000 + n) / 100 (negative for the
// odd columns), the counters n and 2n.
inline SampleRecord makeSample(const QDateTime& t, int n)
{
    SampleRecord r;
    r.SampleTime = toSampleTime(t);
    for (int i = 0; i < MeasuredCount; ++i)
        r.Values[std::size_t(i)] = double((i + 1) * 100000 + n * 7) / 100.0 * ((i % 2) ? -1 : 1);
    r.DI1 = n;
    r.DI2 = 2 * n;
    return r;
}

// The value a column of the history must hold for a sample.
inline double expectedValue(const SampleRecord& r, int column)
{
    return fileColumnValue(r, column);
}

inline history::WallMs wallMsOf(const QDateTime& t)
{
    return history::wallMsFromJulianDay(t.date().toJulianDay(), t.time().msecsSinceStartOfDay());
}

// One meter's folder, written by a MeasurementWriter in one locale.
class DayFileRig
{
public:
    explicit DayFileRig(const QLocale& locale, const QString& sub = QStringLiteral("KVT3/192.168.7.1"))
    {
        settings.setDeviceId(7);
        folder = tmp.path() + QLatin1Char('/') + sub;
        image.setDataFolder(folder + QLatin1Char('/'));
        image.setUnitIdent(0, QStringLiteral("KVT3"));
        image.setUnitIdent(1, QStringLiteral("QM01"));
        writer = std::make_unique<MeasurementWriter>(settings, image, hub, clock);
        writer->setLocale(locale);
        writer->setMessageSink([this](const QString& m) { messages << m; });
    }

    // One save at `saveAt` of these samples; returns the file written to.
    QString save(const std::vector<SampleRecord>& rows, const QDateTime& saveAt)
    {
        clock.setNow(saveAt);
        writer->StartWriter(rows, qint32(rows.size()) - 1);
        if (!writer->waitForWriter(20000))
            qWarning("writer did not finish");
        return writer->measurementFilePath();
    }

    QTemporaryDir tmp;
    QString folder;
    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    ManualClock clock;
    QStringList messages;
    std::unique_ptr<MeasurementWriter> writer;
};

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace kvtx::test
