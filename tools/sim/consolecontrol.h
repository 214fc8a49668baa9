#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <memory>

namespace kvtx::sim {

// Reads command lines from standard input without blocking the event loop.
//
// End of input ends the simulator only when stdin is a terminal (Ctrl-D), a pipe or a socket:
// then whoever controls the simulator has gone. Started with stdin from /dev/null or a file
// (a service, `nohup`, a CI script), it reads what there is and keeps serving.
class ConsoleInput : public QObject
{
    Q_OBJECT
public:
    explicit ConsoleInput(QObject* parent = nullptr);
    // False when stdin is closed or unusable; nothing will be read then.
    [[nodiscard]] bool start();

signals:
    void lineReceived(const QString& line);
    // Only when end of input means that the controller has gone (see above).
    void controllerGone();

private:
    void readAvailable();

    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_retry;
    QByteArray m_pending;
    bool m_endMeansQuit = false;
};

// Turns SIGINT, SIGTERM and SIGHUP into a signal on the event loop (self-pipe), so the
// simulator ends through its normal clean-up.
class TerminationWatcher : public QObject
{
    Q_OBJECT
public:
    explicit TerminationWatcher(QObject* parent = nullptr);
    ~TerminationWatcher() override;
    [[nodiscard]] bool install();

signals:
    void terminationRequested(int signalNumber);

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace kvtx::sim
