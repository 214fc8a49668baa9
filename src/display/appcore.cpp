#include "display/appcore.h"

#include "comm/deviceimage.h"
#include "comm/modbuscodec.h"
#include "comm/notifyhub.h"
#include "comm/pollthreads.h"
#include "display/commlog.h"
#include "display/formatsi.h"
#include "display/graphhistory.h"
#include "display/infopages.h"
#include "display/view.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/durationtext.h"
#include "shell/settings.h"
#include "shell/waitwithmessages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cmath>

namespace kvtx {

namespace {

// Stands in for the view until one is attached, so no call needs a null check.
class NullView final : public View
{
public:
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
    [[nodiscard]] Page activePage() const override { return Page::Comm; }
    void setPageMenuCaption(int, const QString&) override {}
    void setModulePageListed(int, bool) override {}
    void setModulePageAvailable(int, bool) override {}
    void setModuleText(int, const QString&) override {}
    void setValueLabel(const char*, const QString&) override {}
    void redrawGraph() override {}
    void logAppended(const QString&, int) override {}
    [[nodiscard]] bool askYesNo(const QString&, const QString&) override { return false; }
    void showMessage(const QString&) override {}
    [[nodiscard]] QString addressText() const override { return QString(); }
    [[nodiscard]] QString portText() const override { return QString(); }

private:
    QString m_caption;
    bool m_connectEnabled = true;
};

struct ValueLabel
{
    const char* name;
    int index;
    const char* unit;
};

// Voltages and frequency, shown with "%7.2f".
constexpr std::array<ValueLabel, 9> VoltageLabels{{
    {"L_freq", FRQ, "Hz"},
    {"L_v01", V01, "V"},
    {"L_v02", V02, "V"},
    {"L_v03", V03, "V"},
    {"L_v12", V12, "V"},
    {"L_v23", V23, "V"},
    {"L_v31", V31, "V"},
    {"L_v0A", VAN, "V"},
    {"L_v0P", VAL, "V"},
}};

// Currents, powers and energies, shown with "%7.2f " (a blank before the prefix).
constexpr std::array<ValueLabel, 22> PowerLabels{{
    {"L_a01", I01, "A"},    {"L_a02", I02, "A"},   {"L_a03", I03, "A"},   {"L_a0N", I0N, "A"},
    {"L_a0A", IAV, "A"},    {"L_p01", P01, "W"},   {"L_p02", P02, "W"},   {"L_p03", P03, "W"},
    {"L_p0T", P0T, "W"},    {"L_q01", Q01, "var"}, {"L_q02", Q02, "var"}, {"L_q03", Q03, "var"},
    {"L_q0T", Q0T, "var"},  {"L_s01", S01, "VA"},  {"L_s02", S02, "VA"},  {"L_s03", S03, "VA"},
    {"L_s0T", S0T, "VA"},   {"L_IAE", IAE, "Wh"},  {"L_EAE", EAE, "Wh"},  {"L_IRE", IRE, "varh"},
    {"L_ERE", ERE, "varh"}, {"L_AEN", AEN, "VAh"},
}};

// Power factors, plain "%6.3f".
constexpr std::array<ValueLabel, 4> PowerFactorLabels{{
    {"L_pf01", PF1, ""},
    {"L_pf02", PF2, ""},
    {"L_pf03", PF3, ""},
    {"L_pf0T", PFT, ""},
}};

const QString CommLostText = QStringLiteral("Communication lost!");
const QString DisconnectedTitle = QStringLiteral("KVTx Logger - disconnected");
constexpr qint32 ReconnectSteps = 6000;
constexpr qint32 SocketTimeoutCode = 10060;

} // namespace

AppCore::AppCore(Settings& settings, DeviceImage& image, NotifyHub& hub, const Clock& clock, QObject* parent)
    : QObject(parent), m_settings(settings), m_image(image), m_hub(hub), m_clock(clock),
      m_nullView(std::make_unique<NullView>()), m_view(m_nullView.get()),
      m_log(std::make_unique<CommLog>(clock)),
      m_recorder(std::make_unique<Recorder>(settings, image, hub, clock)),
      m_graph(std::make_unique<GraphHistory>())
{
    m_log->setObserver([this](const QString& entry, int removed) { m_view->logAppended(entry, removed); });
    m_recorder->setStatusSink([this](const QString& text) { setStatus(text); });
    m_recorder->setLogSink([this](const QString& text) { AddLogLine(text); });
    m_recorder->setMessageSink([this](const QString& text) { m_view->showMessage(text); });

    // The real poll threads start in their constructor and free themselves when they end.
    m_factory = [this](bool rtu, const QString& host, const QString& port) -> QThread* {
        const PollContext context{m_settings, m_image, m_hub, m_mailbox};
        if (rtu)
            return new TSerialTh(context);
        return new TClntTcpTh(context, host, port);
    };
}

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
}

void AppCore::attachView(View* view)
{
    m_view = view ? view : m_nullView.get();
    m_hub.setTarget(this);
    m_hub.setLogSink([this](const QString& line) { AddLogLine(line); });
}

void AppCore::setPollThreadFactory(PollThreadFactory factory)
{
    m_factory = std::move(factory);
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
    return QLatin1Char(' ') + QLocale().toString(m_clock.now(), QStringLiteral("dddd hh:mm:ss"));
}

bool AppCore::event(QEvent* e)
{
    if (e->type() == WM_POLL_NOTIFY) {
        const auto* n = static_cast<NotifyEvent*>(e);
        dispatch(n->code(), n->param());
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

void AppCore::dispatch(int code, qint32 param)
{
    switch (code) {
    case PN_MEASURED:
        ShowMeasurements();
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
        m_view->setRelayEnabled(1, param == 1);
        break;
    case PN_RELAY2_AVAIL:
        m_view->setRelayEnabled(2, param == 1);
        break;
    case PN_SAVE_CONFLICT:
        AddLogLine(QStringLiteral("Measurements to file Error: thread conflict..."));
        break;
    case PN_SAVE_STARTED:
        AddLogLine(QStringLiteral("Measurements saved to file: ") + QString::number(param));
        break;
    case PN_ACTIVITY:
        m_view->setActivityChar(QChar(static_cast<char16_t>(param & 0xFF)));
        break;
    case PN_STOPPED:
        m_view->setConnectEnabled(true);
        m_view->setSendEnabled(false);
        m_view->setDisconnectEnabled(false);
        m_view->setApplicationTitle(DisconnectedTitle);
        m_view->setWindowCaption(QStringLiteral("Disconnected..."));
        break;
    case PN_RUNNING:
        m_view->setConnectEnabled(false);
        m_view->setSendEnabled(true);
        m_view->setDisconnectEnabled(true);
        m_view->setWindowCaption(m_settings.WindowTitle);
        break;
    case PN_STARTING:
        m_view->setDisconnectEnabled(true);
        break;
    case PN_SHOW_MAIN:
        mu_mnClick();
        break;
    case PN_RECV_RESULT:
        SuperviseCommResult(true, param);
        break;
    case PN_SEND_RESULT:
        SuperviseCommResult(false, param);
        break;
    case PN_CONNECT:
        ConnectMNClick();
        break;
    case PN_DISCONNECT:
        DisconnectMNClick();
        break;
    case PN_RECONNECT_SECONDS:
        m_view->setWindowCaption(QStringLiteral("Wait to restore communication ... ") +
                                 QString::number(param));
        break;
    case PN_RECONNECT_STEP:
        cancelCountdown(); // this step takes over from any countdown still scheduled
        ReconnectStep(param);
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
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

bool AppCore::pollThreadAlive() const
{
    return m_pollThread && !m_pollThread->isFinished();
}

bool AppCore::endingThreadAlive()
{
    m_endingThreads.removeIf([](const QPointer<QThread>& t) { return !t || t->isFinished(); });
    return !m_endingThreads.isEmpty();
}

void AppCore::ConnectMNClick()
{
    if (m_shuttingDown || pollThreadAlive())
        return;
    if (endingThreadAlive()) {
        // The thread of the previous connection is still finishing its pass and holds the link;
        // the new one starts as soon as it has ended.
        m_connectDeferred = true;
        return;
    }
    createPollThread();
}

void AppCore::createPollThread()
{
    m_connectDeferred = false;
    QThread* thread =
        m_factory ? m_factory(m_settings.RtuMode, m_view->addressText(), m_view->portText()) : nullptr;
    if (!thread)
        return;
    const quint64 serial = ++m_lastSerial;
    m_pollThread = thread;
    m_pollSerial = serial;
    connect(
        thread, &QThread::finished, this, [this, serial] { onPollThreadFinished(serial); },
        Qt::QueuedConnection);
    if (thread->isFinished()) // ended before we listened; handling it twice does no harm
        QMetaObject::invokeMethod(
            this, [this, serial] { onPollThreadFinished(serial); }, Qt::QueuedConnection);
}

void AppCore::onPollThreadFinished(quint64 serial)
{
    if (serial != 0 && serial == m_pollSerial) {
        // The referenced thread ended by itself (failed connection or identification).
        m_pollSerial = 0;
        m_pollThread.clear();
        if (m_retryFailedStart && !m_shuttingDown)
            startReconnectCountdown();
    }
    if (m_connectDeferred && !m_shuttingDown && !pollThreadAlive() && !endingThreadAlive())
        createPollThread();
}

void AppCore::DisconnectMNClick()
{
    m_connectDeferred = false;
    QThread* thread = m_pollThread.data();
    if (!thread || thread->isFinished()) {
        // No thread, or one that has ended by itself: nothing to stop, nothing to save.
        m_pollThread.clear();
        m_pollSerial = 0;
        return;
    }
    RequestPollStop(*thread, m_mailbox);
    m_endingThreads.append(m_pollThread);
    m_hub.postNotify(PN_STOPPED, 0);
    m_pollThread.clear();
    m_pollSerial = 0;
    resetCommErrorCount();
    const qint32 r = m_recorder->SaveMeasurements();
    if (r != SaveStarted)
        setStatus(QStringLiteral(" Writing data to measurement file, result:") + QString::number(r));
}

void AppCore::mu_mnClick()
{
    m_view->showPage(Page::Main);
}

// ---------------------------------------------------------------------------------------------
// Supervision

void AppCore::resetCommErrorCount()
{
    m_commErrorCount = 0;
    cancelCountdown();
}

void AppCore::SuperviseCommResult(bool receive, qint32 code)
{
    if (code == 0 || code == SocketTimeoutCode)
        return;
    if (m_commErrorCount > 1) {
        AddLogLine((receive ? QStringLiteral("Recv Err: ") : QStringLiteral("Send Err: ")) +
                   QString::number(code) + QStringLiteral(" ... ") + QString::number(m_commErrorCount));
        setStatus(weekdayTimeNow() + QStringLiteral(" Communication Error: ") + QString::number(code));
    }
    ++m_commErrorCount;
    QThread::msleep(100);
    if (m_commErrorCount > 9)
        tripConnection();
}

void AppCore::tripConnection()
{
    cancelCountdown();
    DisconnectMNClick();
    QThread::msleep(30);
    QCoreApplication::processEvents(); // handles the PN_STOPPED just posted, among others
    startReconnectCountdown();
}

void AppCore::startReconnectCountdown()
{
    m_commErrorCount = 10;
    m_view->setApplicationTitle(CommLostText);
    AddLogLine(QStringLiteral("Try to restore communication..."));
    m_view->setWindowCaption(CommLostText);
    cancelCountdown(); // at most one countdown runs: a newer trip replaces an older one
    if (!m_shuttingDown)
        scheduleReconnectStep(ReconnectSteps);
}

void AppCore::scheduleReconnectStep(qint32 n)
{
    const quint64 generation = m_reconnectGeneration;
    QTimer::singleShot(m_reconnectStepMs, this, [this, generation, n] {
        if (generation == m_reconnectGeneration)
            ReconnectStep(n);
    });
}

void AppCore::ReconnectStep(qint32 n)
{
    if (m_commErrorCount == 0 || m_shuttingDown)
        return;
    if (n < 5) {
        AddLogLine(QStringLiteral("Re-Connecting."));
        ConnectMNClick();
        resetCommErrorCount();
        return;
    }
    if (n % 100 == 0)
        m_hub.postNotify(PN_RECONNECT_SECONDS, n / 100);
    scheduleReconnectStep(n - 1);
}

void AppCore::beginShutdown()
{
    m_shuttingDown = true;
    m_connectDeferred = false;
    cancelCountdown();
}

// ---------------------------------------------------------------------------------------------
// Main display

void AppCore::ShowMeasurements()
{
    const QLocale locale;
    const MeasuredArray v = m_image.measured();

    const QString voltageFormat = QStringLiteral("%7.2f");
    for (const ValueLabel& l : VoltageLabels)
        m_view->setValueLabel(l.name, FormatSI(v[l.index], voltageFormat, locale) + QLatin1String(l.unit));
    const QString powerFormat = QStringLiteral("%7.2f ");
    for (const ValueLabel& l : PowerLabels)
        m_view->setValueLabel(l.name, FormatSI(v[l.index], powerFormat, locale) + QLatin1String(l.unit));
    const QString pfFormat = QStringLiteral("%6.3f");
    for (const ValueLabel& l : PowerFactorLabels)
        m_view->setValueLabel(l.name, FormatFixed(v[l.index], pfFormat, locale));

    if (m_view->isConnectEnabled()) {
        m_view->setApplicationTitle(DisconnectedTitle);
    } else {
        const QString titleFormat = QStringLiteral("%.2f");
        m_view->setApplicationTitle(FormatSI(v[IAV], titleFormat, locale) + QStringLiteral("A  ") +
                                    FormatSI(v[P0T], titleFormat, locale) + QStringLiteral("W  ") +
                                    FormatFixed(v[PFT], QStringLiteral("%5.2f"), locale));
    }

    const QDateTime now = m_clock.now();
    m_current.Values = v;
    m_current.SampleTime = toSampleTime(now);
    m_current.SampleDeviceId = m_settings.deviceId();

    const qint64 tick = m_clock.tickMs();
    if (m_statusLine) {
        setStatus(QStringLiteral(" Sample time: ") + QString::number(tick - m_lastRefreshTick) +
                  QStringLiteral("   Data rows: ") + QString::number(m_recorder->LastSampleIndex()) +
                  QStringLiteral("  ") + now.toString(QStringLiteral("hh:mm:ss")));
    }

    // Zero test: a cycle without an answer decodes to zeros and must not count as data.
    const double sum = v[FRQ] + v[IAE] + v[VAL] + v[IAV];
    const bool data = !std::isnan(sum) && std::trunc(sum) != 0.0;
    if (data) {
        if (m_settings.SavePeriod >= 0)
            m_recorder->AppendSample(m_current);
        if (m_commErrorCount > 2)
            AddLogLine(QStringLiteral("Communication restored"));
        resetCommErrorCount();
    } else {
        setStatus(weekdayTimeNow() + QStringLiteral(" Too many Zeros..."));
    }

    if (m_commErrorCount == 0) {
        m_graph->append(m_current);
        if (m_view->activePage() == Page::Graph)
            m_view->redrawGraph();
    }
    m_lastRefreshTick = m_clock.tickMs();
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
    for (int i = 0; i < 5; ++i)
        m_view->setPageMenuCaption(i, menus.captions[static_cast<size_t>(i)]);
    for (int slot = 1; slot <= 4; ++slot)
        m_view->setModulePageListed(slot, menus.listed[static_cast<size_t>(slot - 1)]);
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
    const bool on1 = bits & 0x01;
    const bool on2 = bits & 0x02;
    m_view->setRelayCaption(1, on1 ? QStringLiteral("DO&1 ON !") : QStringLiteral("do&1 off !"));
    m_nextCoil[0] = on1 ? 0x0000 : 0xFF00;
    m_view->setRelayCaption(2, on2 ? QStringLiteral("DO&2 ON !") : QStringLiteral("do&2 off !"));
    m_nextCoil[1] = on2 ? 0x0000 : 0xFF00;
}

quint16 AppCore::nextCoilValue(int relay) const
{
    return (relay == 1 || relay == 2) ? m_nextCoil[relay - 1] : 0x0000;
}

void AppCore::DO1mniClick()
{
    m_mailbox.put(m_settings.deviceId(), 5, 0, m_nextCoil[0], 2);
    m_view->focusPages();
}

void AppCore::DO2mniClick()
{
    m_mailbox.put(m_settings.deviceId(), 5, 1, m_nextCoil[1], 2);
    m_view->focusPages();
}

void AppCore::changeDevAddrMNClick(bool nowChecked, int devSpeValue)
{
    if (nowChecked) {
        m_settings.setDeviceId(static_cast<quint8>(std::clamp(devSpeValue, 0, 255)));
        setStatus(QStringLiteral(" RTU device address Changed: ") + QString::number(m_settings.deviceId()));
    } else {
        m_settings.setDeviceId(m_startupDeviceId);
        setStatus(QStringLiteral(" RTU device address Restored: ") + QString::number(m_settings.deviceId()));
    }
}

void AppCore::devSPEChanged(int value, bool changeDevAddrChecked)
{
    if (!changeDevAddrChecked)
        return; // only the manual tool's requests follow the field then
    m_settings.setDeviceId(static_cast<quint8>(std::clamp(value, 0, 255)));
    setStatus(QStringLiteral(" RTU device address: ") + QString::number(m_settings.deviceId()));
}

void AppCore::sendcmdbClick(quint8 unit, quint8 function, quint16 reg, quint16 value)
{
    m_mailbox.put(unit, function, reg, value, 1);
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
    m_startupDeviceId = m_settings.deviceId();
    m_view->showPage(Page::Comm);
}

bool AppCore::FormCloseQuery()
{
    if (m_view->isConnectEnabled())
        return true; // not connected: nothing to ask
    if (!m_view->askYesNo(QStringLiteral("KVTx Logger"), QStringLiteral("Do you want to close?")))
        return false;
    m_hub.postNotify(PN_DISCONNECT, 0);
    WaitWithMessages(800); // the Disconnect command runs during the wait
    return true;
}

void AppCore::FormClose()
{
    const qint32 r = m_recorder->SaveMeasurements();
    setStatus(QStringLiteral(" Writing data to measurement file ") + QString::number(r));
    // The window is gone: a countdown must not start a connection nobody can stop.
    beginShutdown();
    m_hub.setTarget(nullptr); // later notifications of an ending thread are dropped
}

void AppCore::QueryEndSession()
{
    const qint32 r = m_recorder->SaveMeasurements();
    setStatus(QStringLiteral(" Writing data to measurement file, result:") + QString::number(r));
}

void AppCore::EndSession()
{
    m_view->setWindowCaption(QStringLiteral("End Session..."));
    dispatch(PN_DISCONNECT, 0); // sent, not posted: the Disconnect command has run on return
    WaitWithMessages(50);
    m_view->setWindowCaption(QStringLiteral("End Session......."));
}

bool AppCore::waitForThreads(int timeoutMs)
{
    beginShutdown();
    if (m_pollThread)
        RequestPollStop(*m_pollThread, m_mailbox);
    for (const QPointer<QThread>& t : std::as_const(m_endingThreads)) {
        if (t)
            RequestPollStop(*t, m_mailbox);
    }
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (!pollThreadAlive() && !endingThreadAlive() && !m_recorder->IsWriterBusy())
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

} // namespace kvtx
