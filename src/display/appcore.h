#pragma once

#include "comm/pendingcommand.h"
#include "recording/samplerecord.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>

namespace kvtx {

struct Settings;
class DeviceImage;
class NotifyHub;
class Clock;
class View;
class CommLog;
class Recorder;
class GraphHistory;
class CoreListener;

// The window's brain without the window: the notification dispatcher, connection supervision,
// the measurement display logic, the information-page texts, the relay and device-address
// commands, the mailbox, the sample recorder and the graph history. It lives on the GUI thread,
// is the NotifyHub target, and shows everything through a View (the main window, or the
// headless front end). All members are touched on the GUI thread only.
class AppCore : public QObject
{
    Q_OBJECT
public:
    // Creates the poll thread of a Connect command, already running (TSerialTh when rtu,
    // otherwise TClntTcpTh with the host and port texts). The thread must free itself when it
    // ends; AppCore only asks it to stop. Tests put a fake thread in its place.
    using PollThreadFactory = std::function<QThread*(bool rtu, const QString& host, const QString& port)>;

    AppCore(Settings& settings, DeviceImage& image, NotifyHub& hub, const Clock& clock,
            QObject* parent = nullptr);
    ~AppCore() override;

    // Attaches the view and makes this object the NotifyHub target and log sink (FormCreate).
    void attachView(View* view);
    // Detaches the view without touching the notification target (the window is destroyed).
    void detachView();
    void setPollThreadFactory(PollThreadFactory factory);
    // Components that ride along (the MQTT publisher); not owned, removed before they go.
    void addListener(CoreListener* listener);
    void removeListener(CoreListener* listener);

    // Dispatches one notification (the WM_POLL_NOTIFY handler).
    void dispatch(int code, qint32 param);

    // Commands of the shell.
    void ConnectMNClick();    // ignored while a poll thread is alive
    void DisconnectMNClick(); // does nothing when no poll thread is referenced
    void mu_mnClick();

    // Supervision.
    void SuperviseCommResult(bool receive, qint32 code);
    void ReconnectStep(qint32 n);
    [[nodiscard]] qint32 commErrorCount() const { return m_commErrorCount; }
    // Pause between two countdown steps (10 ms, so the countdown from 6000 lasts about 60 s).
    void setReconnectStepMs(int ms) { m_reconnectStepMs = ms; }
    // Without a window nobody can click Connect: when set, a poll thread that ends by itself
    // (failed connection, initialization error) starts the same countdown as a supervision trip.
    void setRetryFailedStart(bool on) { m_retryFailedStart = on; }
    // The program is ending: no further connection is made and a running countdown stops.
    void beginShutdown();

    // Display refreshes.
    void ShowMeasurements();
    void UpdatePageMenus(int n);
    void ShowUnitInfo();
    void ShowModuleInfo();
    void ShowNetInfo();
    void toggleStatusLine(); // double click on L_freq
    [[nodiscard]] bool statusLineOn() const { return m_statusLine; }
    void toggleVoltageMode(); // click on L_v0A
    [[nodiscard]] bool voltageMode() const { return m_voltageMode; }
    // Status text for the pointer over the graph (width W, column X).
    [[nodiscard]] QString graphPointerText(int width, int x) const;

    // Relays and device address.
    void ShowRelayStates(qint32 bits);
    [[nodiscard]] quint16 nextCoilValue(int relay) const; // 0xFF00 or 0x0000
    void DO1mniClick();
    void DO2mniClick();
    void changeDevAddrMNClick(bool nowChecked, int devSpeValue);
    void devSPEChanged(int value, bool changeDevAddrChecked); // second half of devSPEChange
    void setStartupDeviceId(quint8 id) { m_startupDeviceId = id; }
    [[nodiscard]] quint8 startupDeviceId() const { return m_startupDeviceId; }
    void sendcmdbClick(quint8 unit, quint8 function, quint16 reg, quint16 value);

    // Lifecycle.
    void writeFirstLogLine(); // "Save period: ..." (FormShow)
    // The core's part of FormShow: the first log line, StartupDeviceId := DeviceId, and the
    // communication page made active.
    void FormShow();
    [[nodiscard]] bool FormCloseQuery(); // true: closing allowed
    void FormClose();                    // save, status text, handle 0; no further connection
    void QueryEndSession();
    void EndSession();
    // Asks every poll thread that is still alive to stop and waits, processing events, until the
    // poll threads and the writer have ended; false on time-out.
    bool waitForThreads(int timeoutMs);
    [[nodiscard]] bool pollThreadAlive() const;

    [[nodiscard]] CommLog& log();
    [[nodiscard]] Recorder& recorder();
    [[nodiscard]] GraphHistory& graph();
    [[nodiscard]] Mailbox& mailbox() { return m_mailbox; }
    [[nodiscard]] SampleRecord& currentSample() { return m_current; }
    [[nodiscard]] Settings& settings() { return m_settings; }
    [[nodiscard]] DeviceImage& image() { return m_image; }
    [[nodiscard]] const Clock& clock() const { return m_clock; }
    void AddLogLine(const QString& text);

signals:
    // ShowMeasurements has shown one measurement cycle; currentSample() holds its values and time.
    void measurementsShown();

protected:
    bool event(QEvent* e) override;

private:
    void createPollThread();
    void onPollThreadFinished(quint64 serial);
    [[nodiscard]] bool endingThreadAlive();
    void tripConnection();
    void startReconnectCountdown();
    void scheduleReconnectStep(qint32 n);
    void cancelCountdown() { ++m_reconnectGeneration; }
    void resetCommErrorCount();
    void setStatus(const QString& text);
    [[nodiscard]] QString weekdayTimeNow() const; // " DDDD hh:nn:ss"

    Settings& m_settings;
    DeviceImage& m_image;
    NotifyHub& m_hub;
    const Clock& m_clock;
    std::unique_ptr<View> m_nullView; // used until a view is attached
    View* m_view = nullptr;

    std::unique_ptr<CommLog> m_log;
    std::unique_ptr<Recorder> m_recorder;
    std::unique_ptr<GraphHistory> m_graph;
    QList<CoreListener*> m_listeners;
    Mailbox m_mailbox;
    SampleRecord m_current; // CurrentSample: stamped by ShowMeasurements, DI1/DI2 by ShowUnitInfo

    PollThreadFactory m_factory;
    QPointer<QThread> m_pollThread; // TcpThread or SerialThread; guarded, cleared by Disconnect
    quint64 m_pollSerial = 0;       // serial of the referenced thread, 0 when none
    quint64 m_lastSerial = 0;
    QList<QPointer<QThread>> m_endingThreads; // asked to stop, maybe still finishing their pass
    bool m_connectDeferred = false;           // a Connect waits for an ending thread to finish
    bool m_retryFailedStart = false;
    bool m_shuttingDown = false;

    qint32 m_commErrorCount = 0;
    qint64 m_lastRefreshTick = 0;
    bool m_statusLine = false;  // Tag of L_freq
    bool m_voltageMode = false; // Tag of L_v0A
    quint16 m_nextCoil[2] = {0x0000, 0x0000};
    quint8 m_startupDeviceId = 1;
    quint64 m_reconnectGeneration = 0; // a new trip cancels the countdown of an earlier one
    int m_reconnectStepMs = 10;
};

} // namespace kvtx
