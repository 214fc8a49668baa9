#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace kvtx {

// Turns SIGINT and SIGTERM into a Qt signal on the thread that created the watcher, so the
// program can disconnect, save and wait for its file writer like a user closing the window.
// The handler itself only writes one byte into a pipe (async-signal-safe); a second signal
// while the first is being handled ends the process at once with exit code 1.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

signals:
    void terminationRequested(int signalNumber);

private:
    void onReadable();
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace kvtx
