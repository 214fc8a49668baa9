#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace kvtx {

// Turns SIGINT and SIGTERM into a Qt signal on the thread that created the watcher, so the
// program can disconnect, save and wait for its file writer like a user closing the window.
// The handler itself only reads the monotonic clock and writes one byte into a pipe (both
// async-signal-safe). Further signals within SameRequestWindowMs of the first are the same
// request and change nothing; a signal after that, while the first is still being handled,
// ends the process at once with exit code 1.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int SameRequestWindowMs = 2000;

    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

signals:
    void terminationRequested(int signalNumber);

private:
    void onReadable();
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace kvtx
