/*
 * Runs the GUI-thread core behind the main window or the headless front end. Notifications posted
 * by poll threads arrive as events, go through dispatch, and from there to the View, the
 * ConnectionLifecycle, the RemoteRelayGate and then every registered CoreListener.
 * ShowMeasurements turns each measured cycle into label texts, a title, a recorded sample and a
 * graph point, and tells supervision that data arrived. Relay clicks go through DeviceControl and
 * also mark the relay as switched for the remote gate. Every poll-thread stop goes through the
 * lifecycle's stop request, which first drops any waiting remote command. FormClose runs the
 * bounded shutdown once and clears the notification target.
 */
#include "display/appcore.h"

#include "comm/deviceimage.h"
#include "comm/modbuscodec.h"
#include "comm/notifyhub.h"
#include "comm/pollthreads.h"
#include "control/devicecontrol.h"
#include "control/remoterelaygate.h"
#include "display/commlog.h"
#include "display/corelistener.h"
#include "display/formatsi.h"
#include "display/graphhistory.h"
#include "display/infopages.h"
#include "display/view.h"
#include "recording/measurementwriter.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/durationtext.h"
#include "shell/settings.h"
#include "shell/waitwithmessages.h"

#include <QCoreApplication>
#include <QLocale>

#include <array>
#include <cmath>

namespace kvtx {

namespace {

// Stands in for the view until one is attached, so no call needs a null check.
class NullView final : public View
{
public:
    // Only the caption and the connect-enabled flag are kept, because the core reads them back
    // (isConnectEnabled in ShowMeasurements and FormCloseQuery); every other setter discards its
    // argument.
    void setWindowCaption(const QString& text) override { m_caption = text; }
    [[nodiscard]] QString windowCaption() const override { return m_caption; }
    void setApplicationTitle(const QString&) override {}
    void setStatusText(const QString&) override {}
    void setActivityChar(QChar) override {}
    void setConnectEnabled(bool on) override { m_connectEnabled = on; }
    [[nodiscard]] bool isConnectEnabled() const override { return m_connectEnabled; }
    void setDisconnectEnabled(bool) override {}
    void setSendEnabled(bool) override {}
    void disableCommunication() override {}
    void minimize() override {}
    void setRelayEnabled(int, bool) override {}
    void setRelayCaption(int, const QString&) override {}
    void focusPages() override {}
    void showPage(Page) override {}
    // Always Comm, so ShowMeasurements never asks for a graph redraw while no view is attached.
    [[nodiscard]] Page activePage() const override { return Page::Comm; }
    void setPageMenuCaption(int, const QString&) override {}
    void setModulePageListed(int, bool) override {}
    void setModulePageAvailable(int, bool) override {}
    void setModuleText(int, const QString&) override {}
    void setValueLabel(const char*, const QString&) override {}
    void redrawGraph() override {}
    void logAppended(const QString&, int) override {}
    // Answers no: after PN_RUNNING has set connect-enabled to false on this view, FormCloseQuery
    // refuses to close.
    [[nodiscard]] bool askYesNo(const QString&, const QString&) override { return false; }
    void showMessage(const QString&) override {}
    [[nodiscard]] QString addressText() const override { return QString(); }
    [[nodiscard]] QString portText() const override { return QString(); }

private:
    QString m_caption;
    // Starts true, so before any PN_RUNNING the core counts as disconnected: ShowMeasurements
    // shows DisconnectedTitle and FormCloseQuery allows closing without asking.
    bool m_connectEnabled = true;
};

// Pairs the label name handed to View::setValueLabel with the index of its value in the
// MeasuredArray.
struct ValueLabel
{
    const char* name;
    int index;
};

// The value labels of the main display, shown as FormatMeasured shows their values.
constexpr std::array<ValueLabel, 35> ValueLabels{{
    {"L_freq", FRQ}, {"L_v01", V01}, {"L_v02", V02}, {"L_v03", V03}, {"L_v12", V12},  {"L_v23", V23},
    {"L_v31", V31},  {"L_v0A", VAN}, {"L_v0P", VAL}, {"L_a01", I01}, {"L_a02", I02},  {"L_a03", I03},
    {"L_a0N", I0N},  {"L_a0A", IAV}, {"L_p01", P01}, {"L_p02", P02}, {"L_p03", P03},  {"L_p0T", P0T},
    {"L_q01", Q01},  {"L_q02", Q02}, {"L_q03", Q03}, {"L_q0T", Q0T}, {"L_s01", S01},  {"L_s02", S02},
    {"L_s03", S03},  {"L_s0T", S0T}, {"L_IAE", IAE}, {"L_EAE", EAE}, {"L_IRE", IRE},  {"L_ERE", ERE},
    {"L_AEN", AEN},  {"L_pf01", PF1}, {"L_pf02", PF2}, {"L_pf03", PF3}, {"L_pf0T", PFT},
}};

// Set as the application title on PN_STOPPED and by ShowMeasurements while Connect is enabled.
const QString DisconnectedTitle = QStringLiteral("KVTx Logger - disconnected");

} // namespace

// Members are built in declaration order, so m_mailbox and *m_recorder already exist when the
// gate, the lifecycle and the control receive references to them.
AppCore::AppCore(Settings& settings, DeviceImage& image, NotifyHub& hub, const Clock& clock, QObject* parent)
    : QObject(parent), m_settings(settings), m_image(image), m_hub(hub), m_clock(clock),
      m_nullView(std::make_unique<NullView>()), m_view(m_nullView.get()),
      m_log(std::make_unique<CommLog>(clock)),
      m_recorder(std::make_unique<Recorder>(settings, image, hub, clock)),
      m_graph(std::make_unique<GraphHistory>()),
      m_remote(std::make_unique<RemoteRelayGate>(settings, m_mailbox, clock)),
      m_lifecycle(std::make_unique<ConnectionLifecycle>(settings, hub, *m_recorder, clock)),
      m_control(std::make_unique<DeviceControl>(settings, m_mailbox))
{
    // Each supervision trip is counted in the device image's line statistics.
    m_lifecycle->setTripObserver([this] { m_image.lineStats().recordTrip(); });
    m_log->setObserver([this](const QString& entry, int removed) { m_view->logAppended(entry, removed); });
    m_recorder->setStatusSink([this](const QString& text) { setStatus(text); });
    m_recorder->setLogSink([this](const QString& text) { AddLogLine(text); });
    m_recorder->setMessageSink([this](const QString& text) { m_view->showMessage(text); });
    // Every sample the recorder takes is passed to all listeners; std::as_const keeps the range
    // loop from detaching the QList.
    m_recorder->setSampleObserver([this](const SampleRecord& sample) {
        for (CoreListener* l : std::as_const(m_listeners))
            l->sampleTaken(sample);
    });
    // The lifecycle starts with the null view; attachView and detachView keep its view the same as
    // m_view.
    m_lifecycle->setView(m_view);
    m_lifecycle->setLogSink([this](const QString& text) { AddLogLine(text); });
    m_remote->setLogSink([this](const QString& text) { AddLogLine(text); });
    // A relay click or the Send button replacing a remote command the poll thread has not taken.
    m_control->setRemoteReplacedSink([this](const PendingCommand& replaced) { m_remote->replacedByLocal(replaced); });
    // Every stop of a poll thread (Disconnect, supervision trip, the end) goes through here:
    // a remote relay command that it has not taken yet is dropped before it could take it.
    m_lifecycle->setStopRequest([this](QThread& thread) {
        // The gate is stopped before the thread is asked to stop, so a remote command still in the
        // slot is taken back before the thread could read and send it.
        m_remote->stopped();
        RequestPollStop(thread, m_mailbox);
    });

    // The real poll threads start in their constructor and free themselves when they end.
    m_lifecycle->setPollThreadFactory(
        [this](bool rtu, const QString& host, const QString& port, ConnectionId connection) -> QThread* {
            // The connection id travels with the context, so the notifications of this thread can
            // later be tested with isCurrent.
            const PollContext context{m_settings, m_image, m_hub, m_mailbox, connection};
            if (rtu)
                return new TSerialTh(context);
            return new TClntTcpTh(context, host, port);
        });
}

// The hub is cleared only while it still points here, so a target set elsewhere, or the null
// target left by FormClose, is not overwritten.
AppCore::~AppCore()
{
    if (m_hub.target() == this) {
        m_hub.setTarget(nullptr);
        m_hub.setLogSink({});
    }
}

void AppCore::detachView()
{
    // The window is going away: calls go to the null view; the notification target stays
    // whatever FormClose left (normally none).
    m_view = m_nullView.get();
    m_lifecycle->setView(m_view);
}

void AppCore::attachView(View* view)
{
    // A null view falls back to the null view, keeping the no-null-check rule.
    m_view = view ? view : m_nullView.get();
    m_lifecycle->setView(m_view);
    // From here on, events posted by the hub reach event() and log lines reach the CommLog.
    m_hub.setTarget(this);
    m_hub.setLogSink([this](const QString& line) { AddLogLine(line); });
}

void AppCore::setPollThreadFactory(PollThreadFactory factory)
{
    m_lifecycle->setPollThreadFactory(std::move(factory));
}

void AppCore::setReconnectStepMs(int ms)
{
    m_lifecycle->setReconnectStepMs(ms);
}

void AppCore::setRetryFailedStart(bool on)
{
    m_lifecycle->setRetryFailedStart(on);
}

qint32 AppCore::commErrorCount() const
{
    return m_lifecycle->commErrorCount();
}

void AppCore::addListener(CoreListener* listener)
{
    // Null and duplicate listeners are ignored, so each listener is told once per notification or
    // sample.
    if (listener && !m_listeners.contains(listener))
        m_listeners.append(listener);
}

void AppCore::removeListener(CoreListener* listener)
{
    m_listeners.removeAll(listener);
}

CommLog& AppCore::log()
{
    return *m_log;
}

Recorder& AppCore::recorder()
{
    return *m_recorder;
}

GraphHistory& AppCore::graph()
{
    return *m_graph;
}

void AppCore::AddLogLine(const QString& text)
{
    m_log->AddLogLine(text);
}

void AppCore::setStatus(const QString& text)
{
    m_view->setStatusText(text);
}

QString AppCore::weekdayTimeNow() const
{
    // On a line the status is stamped like the log lines; otherwise with the local weekday name
    // and time. Both start with a space.
    if (m_lineTexts)
        return QLatin1Char(' ') + CommLog::timeStamp(m_clock.now()).trimmed();
    return QLatin1Char(' ') + QLocale().toString(m_clock.now(), QStringLiteral("dddd hh:mm:ss"));
}

// Only the two custom event types are handled here: a NotifyEvent is dispatched with the
// connection that posted it, and a SyncCallEvent runs its call on the GUI thread. Any other event
// goes to QObject.
bool AppCore::event(QEvent* e)
{
    if (e->type() == WM_POLL_NOTIFY) {
        const auto* n = static_cast<NotifyEvent*>(e);
        dispatch(n->code(), n->param(), n->connection());
        return true;
    }
    if (e->type() == SYNC_CALL_EVENT) {
        static_cast<SyncCallEvent*>(e)->run();
        return true;
    }
    return QObject::event(e);
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

void AppCore::dispatch(int code, qint32 param, ConnectionId connection)
{
    // View updates are made for every connection, but the remote gate is told only when the
    // notification comes from the current connection. A late PN_RUNNING or PN_STOPPED of an older
    // thread therefore cannot change whether remote commands are accepted.
    switch (code) {
    case PN_MEASURED:
        // Remembered for ShowMeasurements, which words its no-data status after it when line texts
        // are on.
        m_measuredWithoutAnswer = param == MeasuredWithoutAnswer;
        ShowMeasurements(connection);
        break;
    case PN_MODULE_INFO:
        ShowRelayStates(param);
        ShowModuleInfo();
        break;
    case PN_UNIT_INFO:
        ShowRelayStates(param);
        ShowUnitInfo();
        break;
    case PN_IDENTIFIED:
        UpdatePageMenus(param);
        break;
    case PN_NET_INFO:
        ShowNetInfo();
        break;
    case PN_RELAY1_AVAIL:
        // Only a parameter of 1 enables the relay; any other value disables it, in the menu and in
        // the gate.
        m_view->setRelayEnabled(1, param == 1);
        if (m_lifecycle->isCurrent(connection))
            m_remote->relayAvailability(1, param);
        break;
    case PN_RELAY2_AVAIL:
        m_view->setRelayEnabled(2, param == 1);
        if (m_lifecycle->isCurrent(connection))
            m_remote->relayAvailability(2, param);
        break;
    case PN_SAVE_CONFLICT:
        AddLogLine(QStringLiteral("Measurements to file Error: thread conflict..."));
        break;
    case PN_SAVE_STARTED:
        // The parameter is the last row's index: one less than the rows handed over.
        if (m_lineTexts)
            AddLogLine(QStringLiteral("Measurements saved to file: ") + QString::number(qint64(param) + 1) +
                       QStringLiteral(" rows"));
        else
            AddLogLine(QStringLiteral("Measurements saved to file: ") + QString::number(param));
        break;
    case PN_ACTIVITY:
        // Only the low byte is shown as the character; for example 0x12D shows 0x2D.
        m_view->setActivityChar(QChar(static_cast<char16_t>(param & 0xFF)));
        break;
    case PN_STOPPED:
        // Connect enabled again is what ShowMeasurements and FormCloseQuery read as "not
        // connected".
        m_view->setConnectEnabled(true);
        m_view->setSendEnabled(false);
        m_view->setDisconnectEnabled(false);
        m_view->setApplicationTitle(DisconnectedTitle);
        m_view->setWindowCaption(QStringLiteral("Disconnected..."));
        if (m_lifecycle->isCurrent(connection))
            m_remote->stopped(); // also a thread that ended by itself
        break;
    case PN_RUNNING:
        m_view->setConnectEnabled(false);
        m_view->setSendEnabled(true);
        m_view->setDisconnectEnabled(true);
        m_view->setWindowCaption(m_settings.WindowTitle);
        if (m_lifecycle->isCurrent(connection))
            m_remote->running();
        break;
    case PN_STARTING:
        m_view->setDisconnectEnabled(true);
        if (m_lifecycle->isCurrent(connection))
            m_remote->connectionStarting();
        break;
    case PN_SHOW_MAIN:
        mu_mnClick();
        break;
    case PN_RECV_RESULT:
        // Unsupervised results are not counted, but they still reach the listeners after the
        // switch.
        if (m_supervised)
            SuperviseCommResult(true, param, connection);
        break;
    case PN_SEND_RESULT:
        if (m_supervised)
            SuperviseCommResult(false, param, connection);
        break;
    case PN_CONNECT:
        ConnectMNClick();
        break;
    case PN_DISCONNECT:
        DisconnectMNClick();
        break;
    case PN_RECONNECT_SECONDS:
        // The parameter is the number of seconds left in the countdown.
        m_view->setWindowCaption(QStringLiteral("Wait to restore communication ... ") +
                                 QString::number(param));
        break;
    case PN_RECONNECT_STEP:
        m_lifecycle->reconnectStepNotified(param);
        break;
    case PN_MINIMIZE:
        m_view->minimize();
        break;
    case PN_NO_COMM:
        m_view->disableCommunication();
        break;
    default:
        break; // codes not in the table are ignored
    }
    // Listeners are called after the core's own handling, for every code, including codes the
    // switch ignores, so they see the state the notification has already changed.
    for (CoreListener* l : std::as_const(m_listeners))
        l->notified(code, param);
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

bool AppCore::pollThreadAlive() const
{
    return m_lifecycle->pollThreadAlive();
}

void AppCore::ConnectMNClick()
{
    m_lifecycle->Connect();
}

void AppCore::DisconnectMNClick()
{
    m_lifecycle->Disconnect();
}

void AppCore::mu_mnClick()
{
    m_view->showPage(Page::Main);
}

// ---------------------------------------------------------------------------------------------
// Supervision

void AppCore::SuperviseCommResult(bool receive, qint32 code, ConnectionId connection)
{
    m_lifecycle->SuperviseCommResult(receive, code, connection);
}

void AppCore::ReconnectStep(qint32 n)
{
    m_lifecycle->ReconnectStep(n);
}

void AppCore::beginShutdown()
{
    m_lifecycle->beginShutdown();
}

// ---------------------------------------------------------------------------------------------
// Main display

void AppCore::ShowMeasurements(ConnectionId connection)
{
    const QLocale locale;
    const MeasuredArray v = m_image.measured();

    for (const ValueLabel& l : ValueLabels)
        m_view->setValueLabel(l.name, FormatMeasured(l.index, v[l.index], locale));

    // Connect enabled means no poll thread is running: the title shows disconnected instead of
    // values.
    if (m_view->isConnectEnabled()) {
        m_view->setApplicationTitle(DisconnectedTitle);
    } else {
        const QString titleFormat = QStringLiteral("%.2f");
        // While connected, the title shows the average current, the total active power and the
        // total power factor.
        m_view->setApplicationTitle(FormatSI(v[IAV], titleFormat, locale) + QStringLiteral("A  ") +
                                    FormatSI(v[P0T], titleFormat, locale) + QStringLiteral("W  ") +
                                    FormatFixed(v[PFT], QStringLiteral("%5.2f"), locale));
    }

    const QDateTime now = m_clock.now();
    m_current.Values = v;
    m_current.SampleTime = toSampleTime(now);
    m_current.SampleDeviceId = m_settings.deviceId();

    // The sample time is the milliseconds since the previous refresh ended. For example, with the
    // last refresh at tick 10000 and this one at 11000, it shows " Sample time: 1000". The first
    // cycle counts from 0.
    const qint64 tick = m_clock.tickMs();
    if (m_statusLine) {
        setStatus(QStringLiteral(" Sample time: ") + QString::number(tick - m_lastRefreshTick) +
                  QStringLiteral("   Data rows: ") + QString::number(m_recorder->LastSampleIndex()) +
                  QStringLiteral("  ") + now.toString(QStringLiteral("hh:mm:ss")));
    }

    // Zero test: a cycle without an answer decodes to zeros and must not count as data.
    const double sum = v[FRQ] + v[IAE] + v[VAL] + v[IAV];
    // Worked cases: a frequency of 50.0 with the rest zero gives sum 50, which counts as data; a
    // sum of 0.4 truncates to 0 and does not count; any NaN does not count.
    const bool data = !std::isnan(sum) && std::trunc(sum) != 0.0;
    m_lastCycleHadData = data;
    if (data) {
        // A negative save period records nothing, so the listeners are given the sample directly
        // and still see every cycle with data.
        if (m_settings.SavePeriod >= 0) {
            m_recorder->AppendSample(m_current); // tells the listeners when it takes the sample
        } else {
            for (CoreListener* l : std::as_const(m_listeners))
                l->sampleTaken(m_current);
        }
        m_lifecycle->dataArrived(connection); // "Communication restored", count cleared
    } else {
        setStatus(weekdayTimeNow() + (m_lineTexts && m_measuredWithoutAnswer ? QStringLiteral(" No answer")
                                                                             : QStringLiteral(" Too many Zeros...")));
    }

    // The graph grows only while the lifecycle counts no communication errors; a cycle without
    // data is still appended when that count is zero.
    if (m_lifecycle->commErrorCount() == 0) {
        m_graph->append(m_current);
        if (m_view->activePage() == Page::Graph)
            m_view->redrawGraph();
    }
    // The tick is read again after the work, so the next sample time is measured from the end of
    // this refresh.
    m_lastRefreshTick = m_clock.tickMs();
    // Emitted last, so receivers find currentSample() complete for this cycle.
    emit measurementsShown();
}

void AppCore::toggleStatusLine()
{
    m_statusLine = !m_statusLine;
}

void AppCore::toggleVoltageMode()
{
    m_voltageMode = !m_voltageMode;
}

QString AppCore::graphPointerText(int width, int x) const
{
    return GraphPointerText(*m_graph, width, x, m_voltageMode, QLocale());
}

// ---------------------------------------------------------------------------------------------
// Information pages

void AppCore::UpdatePageMenus(int n)
{
    const PageMenus menus = kvtx::UpdatePageMenus(m_image.unitIdents(), n);
    // Five page-menu captions; the four module slots 1 to 4 map to array indexes 0 to 3.
    for (int i = 0; i < 5; ++i)
        m_view->setPageMenuCaption(i, menus.captions[static_cast<size_t>(i)]);
    for (int slot = 1; slot <= 4; ++slot)
        m_view->setModulePageListed(slot, menus.listed[static_cast<size_t>(slot - 1)]);
    // Unit idents 2 to 4 are cleared in the image before module availability is set.
    if (menus.clearModules2to4) {
        for (int i = 2; i <= 4; ++i)
            m_image.setUnitIdent(i, QString());
    }
    for (int slot = 1; slot <= 4; ++slot)
        m_view->setModulePageAvailable(slot, menus.available[static_cast<size_t>(slot - 1)]);
}

void AppCore::ShowUnitInfo()
{
    const RawBlock block = m_image.infoBlock();
    const UnitInfo info = UnitInfoText(block, m_settings.RtuMode ? LinkKind::Rtu : LinkKind::Tcp,
                                       m_image.mainUnitText(), m_image.mainUnitMac(), QLocale());
    // Kept in the current sample. ShowMeasurements overwrites only the values, time and device id,
    // so later samples carry these inputs until the next unit info.
    m_current.DI1 = info.di1;
    m_current.DI2 = info.di2;
    m_view->setModuleText(1, info.text);
}

void AppCore::ShowModuleInfo()
{
    const RawBlock info = m_image.infoBlock();
    const RawBlock module = m_image.moduleBlock();
    const auto texts = ModuleInfoTexts(m_image.unitIdents(), info, module,
                                       m_settings.RtuMode ? LinkKind::Rtu : LinkKind::Tcp, QLocale());
    for (int slot = 1; slot <= 4; ++slot) {
        // A slot without text keeps what it showed before.
        if (const auto& t = texts[static_cast<size_t>(slot - 1)])
            m_view->setModuleText(slot, *t);
    }
}

void AppCore::ShowNetInfo()
{
    const auto texts = NetInfoTexts(m_image.unitIdents(), m_image.netInfo());
    for (int slot = 1; slot <= 4; ++slot) {
        if (const auto& t = texts[static_cast<size_t>(slot - 1)])
            m_view->setModuleText(slot, *t);
    }
}

// ---------------------------------------------------------------------------------------------
// Relays, device address, manual requests

void AppCore::ShowRelayStates(qint32 bits)
{
    const std::array<QString, 2> captions = m_control->ShowRelayStates(bits);
    // Relay 1 takes caption index 0 and relay 2 index 1.
    m_view->setRelayCaption(1, captions[0]);
    m_view->setRelayCaption(2, captions[1]);
}

quint16 AppCore::nextCoilValue(int relay) const
{
    return m_control->nextCoilValue(relay);
}

void AppCore::DO1mniClick()
{
    // relaySwitched comes after relayClick. If the click replaces a waiting remote command, the
    // replaced sink resets that relay's last switching to its earlier tick, and only then is the
    // click's own time set. A remote command for this relay within RemoteRelayMinIntervalMs is
    // then refused.
    m_control->relayClick(1);
    m_remote->relaySwitched(1);
    m_view->focusPages();
}

void AppCore::DO2mniClick()
{
    m_control->relayClick(2);
    m_remote->relaySwitched(2);
    m_view->focusPages();
}

void AppCore::changeDevAddrMNClick(bool nowChecked, int devSpeValue)
{
    // The status text DeviceControl returns is always shown, even when empty.
    setStatus(m_control->changeDevAddr(nowChecked, devSpeValue));
}

void AppCore::devSPEChanged(int value, bool changeDevAddrChecked)
{
    const QString status = m_control->devSPEChanged(value, changeDevAddrChecked);
    // An empty text leaves the current status as it is.
    if (!status.isEmpty())
        setStatus(status);
}

void AppCore::setStartupDeviceId(quint8 id)
{
    m_control->setStartupDeviceId(id);
}

quint8 AppCore::startupDeviceId() const
{
    return m_control->startupDeviceId();
}

void AppCore::sendcmdbClick(quint8 unit, quint8 function, quint16 reg, quint16 value)
{
    m_control->sendcmdb(unit, function, reg, value);
}

RemoteVerdict AppCore::remoteRelay(int relay, bool on)
{
    return m_remote->command(relay, on);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void AppCore::writeFirstLogLine()
{
    m_log->appendRaw(QStringLiteral("Save period: ") + DurationText(m_settings.SavePeriod));
}

void AppCore::FormShow()
{
    writeFirstLogLine();
    m_control->setStartupDeviceId(m_settings.deviceId());
    m_view->showPage(Page::Comm);
}

bool AppCore::FormCloseQuery()
{
    // Connect enabled means no connection is open, so there is nothing to confirm.
    if (m_view->isConnectEnabled())
        return true; // not connected: nothing to ask
    if (!m_view->askYesNo(QStringLiteral("KVTx Logger"), QStringLiteral("Do you want to close?")))
        return false;
    // Posted, not dispatched: the Disconnect command runs from the event loop during the 800 ms
    // wait.
    m_hub.postNotify(PN_DISCONNECT, 0);
    WaitWithMessages(800); // the Disconnect command runs during the wait
    return true;
}

void AppCore::FormClose()
{
    if (m_closeStarted)
        return; // a second close, a signal or the end of the session while this one waits
    m_closeStarted = true;
    // The progress callback shows the number it is given in the status line while the closing save
    // runs.
    const ConnectionLifecycle::CloseOutcome out = m_lifecycle->close(m_closeWaitMs, [this](qint32 r) {
        setStatus(QStringLiteral(" Writing data to measurement file ") + QString::number(r));
    });
    // Unwritten rows take precedence over a thread time-out; only one problem is recorded and
    // shown.
    if (out.unwrittenRows > 0) {
        m_closeProblem = QStringLiteral("Measurements to file Error: ") + QString::number(out.unwrittenRows) +
                         QStringLiteral(" rows could not be written at exit");
        const QString path = m_recorder->writer().measurementFilePath();
        // The file path is added only when the writer has one.
        if (!path.isEmpty())
            m_closeProblem += QLatin1Char('\n') + path;
    } else if (!out.threadsEnded) {
        m_closeProblem = QStringLiteral("A background thread did not end in time; exiting anyway.");
    }
    if (!m_closeProblem.isEmpty())
        m_view->showMessage(m_closeProblem);
    m_hub.setTarget(nullptr); // later notifications of a thread that did not end are dropped
}

void AppCore::QueryEndSession()
{
    // The save result is shown as a number, whatever its value.
    const qint32 r = m_recorder->SaveMeasurements();
    setStatus(QStringLiteral(" Writing data to measurement file, result:") + QString::number(r));
}

void AppCore::EndSession()
{
    m_view->setWindowCaption(QStringLiteral("End Session..."));
    dispatch(PN_DISCONNECT, 0); // sent, not posted: the Disconnect command has run on return
    // The 50 ms wait lets already posted events run before the caption changes again.
    WaitWithMessages(50);
    m_view->setWindowCaption(QStringLiteral("End Session......."));
}

bool AppCore::waitForThreads(int timeoutMs)
{
    return m_lifecycle->waitForThreads(timeoutMs);
}

} // namespace kvtx
