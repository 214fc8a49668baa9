#pragma once

// Shared fixture of the recording tests: a recorder on a ManualClock, writing into a temporary
// folder, with its notifications, status texts, log lines and messages collected.

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "recording/measurementwriter.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QFile>
#include <QList>
#include <QSemaphore>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <utility>

namespace kvtx::test {

// Stands in for the main window: records WM_POLL_NOTIFY and runs the writer's synchronous calls.
class NotifySpy final : public QObject
{
public:
    QList<std::pair<int, qint32>> events;

    [[nodiscard]] QList<qint32> params(int code) const
    {
        QList<qint32> out;
        for (const auto& [c, p] : events)
            if (c == code)
                out << p;
        return out;
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == WM_POLL_NOTIFY) {
            const auto* n = static_cast<NotifyEvent*>(e);
            events.append({n->code(), n->param()});
            return true;
        }
        if (e->type() == SYNC_CALL_EVENT) {
            static_cast<SyncCallEvent*>(e)->run();
            return true;
        }
        return QObject::event(e);
    }
};

// Holds a writer on its thread, before it opens the file, until the test opens the gate.
class WriterGate
{
public:
    [[nodiscard]] std::function<QString(const QString&)> hook()
    {
        return [this](const QString& path) {
            m_entered.release();
            m_go.acquire();
            return path;
        };
    }
    bool waitEntered(int ms = 5000) { return m_entered.tryAcquire(1, ms); }
    void open() { m_go.release(1000); }
    void close() { m_go.tryAcquire(m_go.available()); }

private:
    QSemaphore m_entered;
    QSemaphore m_go;
};

struct RecordingRig
{
    QTemporaryDir tmp;
    Settings settings;
    DeviceImage image;
    NotifyHub hub;
    ManualClock clock; // 2024-01-31 14:25:03
    NotifySpy spy;
    WriterGate gate;
    QStringList status;
    QStringList log;
    QStringList messages;
    std::unique_ptr<Recorder> recorder;

    RecordingRig()
    {
        settings.StartTime = clock.now().addSecs(-3600);
        settings.SavePeriod = 0;
        settings.setDeviceId(7);
        image.setDataFolder(tmp.path() + QStringLiteral("/KVT3_7/"));
        image.setUnitIdent(0, QStringLiteral("KVT3"));
        image.setUnitIdent(1, QStringLiteral("QM01"));
        hub.setTarget(&spy);
        recorder = std::make_unique<Recorder>(settings, image, hub, clock);
        recorder->setStatusSink([this](const QString& s) { status << s; });
        recorder->setLogSink([this](const QString& s) { log << s; });
        recorder->setMessageSink([this](const QString& s) { messages << s; });
        recorder->writer().setLocale(QLocale::c());
    }

    ~RecordingRig()
    {
        gate.open();
        recorder.reset();
        hub.setTarget(nullptr);
    }

    // A sample stamped with the clock's now; every value, and DI1, is `number`.
    [[nodiscard]] SampleRecord sample(int number) const
    {
        SampleRecord r;
        r.SampleTime = toSampleTime(clock.now());
        r.SampleDeviceId = settings.deviceId();
        r.Values.fill(number);
        r.DI1 = number;
        r.DI2 = -number;
        return r;
    }

    // Hands n samples to the recorder, numbered from `first`, one every stepMs.
    void append(int n, int first = 1, qint64 stepMs = 1)
    {
        for (int i = 0; i < n; ++i) {
            recorder->AppendSample(sample(first + i));
            clock.advance(stepMs);
        }
    }

    bool waitWriter(int ms = 20000) { return recorder->waitForWriter(ms); }

    [[nodiscard]] QString filePath() const { return recorder->writer().measurementFilePath(); }

    [[nodiscard]] static QByteArray bytesOf(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The file's lines without their CRLF; a last line without CRLF comes out as "<partial>".
    [[nodiscard]] static QList<QByteArray> linesOf(const QString& path)
    {
        QByteArray all = bytesOf(path);
        QList<QByteArray> lines = all.split('\n');
        const QByteArray tail = lines.takeLast();
        if (!tail.isEmpty())
            lines << QByteArray("<partial>");
        for (QByteArray& l : lines) {
            if (l.endsWith('\r'))
                l.chop(1);
            else
                l = "<no CR>" + l;
        }
        return lines;
    }

    // The V01 column (the sample number) of every data line.
    [[nodiscard]] static QList<int> numbersOf(const QString& path)
    {
        QList<int> out;
        for (const QByteArray& l : linesOf(path)) {
            if (l.startsWith('#'))
                continue;
            const QList<QByteArray> f = l.split('\t');
            out << (f.size() > 2 ? qRound(f[2].toDouble()) : -1);
        }
        return out;
    }
};

[[nodiscard]] inline QList<int> range(int first, int count)
{
    QList<int> out;
    for (int i = 0; i < count; ++i)
        out << first + i;
    return out;
}

} // namespace kvtx::test
