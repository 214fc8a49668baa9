#pragma once

#include "comm/notifyhub.h"
#include "comm/pendingcommand.h"
#include "control/remotecommand.h"
#include "display/connectionlifecycle.h"
#include "recording/samplerecord.h"

#include <QObject>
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
class DeviceControl;
class RemoteRelayGate;

// The window's brain without the window: the notification dispatcher, the measurement display
// logic, the information-page texts, the mailbox, the sample recorder and the graph history.
// The connection lifecycle (Connect, Disconnect, supervision, countdown, the end of the program)
// is a ConnectionLifecycle, the relay and device-address commands a DeviceControl, relay
// commands from outside the window a RemoteRelayGate; the dispatcher routes to them. It lives on the GUI
// thread, is the NotifyHub target, and shows everything through a View (the main window, or the headless
// front end). All members are touched on the GUI thread only.
class AppCore : public QObject
{
    Q_OBJECT
public:
    // Creates the poll thread of a Connect command, already running (TSerialTh when rtu,
    // otherwise TClntTcpTh with the host and port texts). The thread must free itself when it
    // ends; AppCore only asks it to stop. Tests put a fake thread in its place.
    using PollThreadFactory = ConnectionLifecycle::PollThreadFactory;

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

    // Dispatches one notification (the WM_POLL_NOTIFY handler). `connection` names the poll
    // thread that posted it (0: not a poll thread; counts as the current connection).
    void dispatch(int code, qint32 param, ConnectionId connection = 0);

    // Commands of the shell.
    void ConnectMNClick();    // ignored while a poll thread is alive
    void DisconnectMNClick(); // does nothing when no poll thread is referenced
    void mu_mnClick();

    // Supervision.
    void SuperviseCommResult(bool receive, qint32 code, ConnectionId connection = 0);
    void ReconnectStep(qint32 n);
    [[nodiscard]] qint32 commErrorCount() const;
    // Pause between two countdown steps (10 ms, so the countdown from 6000 lasts about 60 s).
    void setReconnectStepMs(int ms);
    // Without a window nobody can click Connect: when set, a poll thread that ends by itself
    // (failed connection, initialization error) starts the same countdown as a supervision trip.
    void setRetryFailedStart(bool on);
    // The program is ending: no further connection is made and a running countdown stops.
    void beginShutdown();
    // A meter of a line: its send and receive results reach the listeners but are not counted
    // (the line's worker supervises the link and takes a silent meter offline itself).
    void setSupervised(bool on) { m_supervised = on; }
    // A meter of a line, read beside the line's log on a terminal or in a journal: its status
    // texts are stamped like the log lines ("yymmdd_hhnnss"), a cycle that got no answer says so
    // instead of " Too many Zeros..." (which is for a meter that answers zeros), and a save
    // names the rows it hands to the writer. The window keeps its own texts.
    void setLineTexts(bool on) { m_lineTexts = on; }
    // Whether the last cycle shown passed the zero test (no answer, or all zeros, did not).
    [[nodiscard]] bool lastCycleHadData() const { return m_lastCycleHadData; }

    // Display refreshes. A measurement of a connection that is no longer current is shown and
    // recorded, but does not tell supervision that the link is healthy.
    void ShowMeasurements(ConnectionId connection = 0);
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
    void setStartupDeviceId(quint8 id);
    [[nodiscard]] quint8 startupDeviceId() const;
    void sendcmdbClick(quint8 unit, quint8 function, quint16 reg, quint16 value);
    // A relay command from outside the window (the web server, the MQTT broker): relay 1 or 2,
    // absolute. Either put into the mailbox now or refused with a reason; see RemoteRelayGate
    // for the rules. GUI thread, like everything here: callers on other threads hand it over.
    [[nodiscard]] RemoteVerdict remoteRelay(int relay, bool on);

    // Lifecycle.
    void writeFirstLogLine(); // "Save period: ..." (FormShow)
    // The core's part of FormShow: the first log line, StartupDeviceId := DeviceId, and the
    // communication page made active.
    void FormShow();
    [[nodiscard]] bool FormCloseQuery(); // true: closing allowed
    // The end of the program; runs once, whatever arrives while it waits. Stops every poll
    // thread and waits (bounded) until it has ended, records what it still measured, waits for a
    // running writer, makes the closing save (one or two rows included), shows its result, waits
    // for that writer, and clears the notification target. Rows that could not be written are
    // reported as a message (closeProblem()).
    void FormClose();
    [[nodiscard]] bool closeStarted() const { return m_closeStarted; }
    // After FormClose: empty when everything measured reached the files and every thread ended;
    // otherwise what went wrong, already shown as a message. The program then exits with 1.
    [[nodiscard]] QString closeProblem() const { return m_closeProblem; }
    // How long FormClose waits for the poll threads and for each writer.
    void setCloseWaitMs(int ms) { m_closeWaitMs = ms; }
    void QueryEndSession();
    void EndSession();
    // Asks every poll thread that is still alive to stop and waits, processing events, until the
    // poll threads and the writer have ended; false on time-out.
    bool waitForThreads(int timeoutMs);
    [[nodiscard]] bool pollThreadAlive() const;

    [[nodiscard]] ConnectionLifecycle& lifecycle() { return *m_lifecycle; }
    [[nodiscard]] DeviceControl& deviceControl() { return *m_control; }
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
    void setStatus(const QString& text);
    [[nodiscard]] QString weekdayTimeNow() const; // " DDDD hh:nn:ss"; on a line " yymmdd_hhnnss"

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
    // Before the lifecycle: its stop request calls it, so it must outlive it.
    std::unique_ptr<RemoteRelayGate> m_remote;
    std::unique_ptr<ConnectionLifecycle> m_lifecycle;
    std::unique_ptr<DeviceControl> m_control;

    qint64 m_lastRefreshTick = 0;
    bool m_supervised = true;
    bool m_lineTexts = false;
    bool m_measuredWithoutAnswer = false; // the cycle being shown got no answer (a line's meter)
    bool m_lastCycleHadData = false;
    bool m_statusLine = false;  // Tag of L_freq
    bool m_voltageMode = false; // Tag of L_v0A
    bool m_closeStarted = false;
    QString m_closeProblem;
    int m_closeWaitMs = 12000;
};

} // namespace kvtx
