/*
 * Hosts a line of meters in the application. LineStation gives each meter what a single meter has
 * (settings, image, hub, AppCore, views) but no poll thread. LineRuntime owns the stations, the
 * shared health record and one LineThread that polls them all. Mailbox wake hooks tie each meter's
 * requests to the worker, and the worker's log lines and thread signals come back queued to the
 * GUI thread. start(), connectLine() and disconnectLine() run and pause the worker, while stop()
 * ends it for good and closes every meter's core.
 */
#include "line/linestation.h"

#include "comm/datafolder.h"
#include "display/appcore.h"
#include "display/commlog.h"
#include "display/formatsi.h"
#include "display/meterview.h"
#include "display/terminalstatusline.h"
#include "line/lineengine.h"
#include "recording/filecolumns.h"
#include "shell/clock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocale>
#include <QThread>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvtx {

LineStation::LineStation(const Settings& lineSettings, quint8 unit, const QString& lineName, const Clock& clock)
    : m_unit(unit), m_id(MeterId(lineName, unit)), m_shortName(MeterShortName(unit)), m_settings(lineSettings),
      m_view(m_settings)
{
    // Each station's settings carry its own unit as the device id.
    m_settings.setDeviceId(unit);
    // Until the meter is identified its rows (there are none before) would go to the shared
    // unidentified folder; a folder of its own keeps meters apart even then.
    m_image.setDataFolder(DeviceDataFolder(QStringLiteral("KVTx"), m_id));
    // This meter's log lines get a "[DEV_5] " style prefix in its view.
    m_view.setLinePrefix(QLatin1Char('[') + m_shortName + QStringLiteral("] "));
    m_core = std::make_unique<AppCore>(m_settings, m_image, m_hub, clock);
    m_core->attachView(&m_view);
    m_core->setStartupDeviceId(unit);
    m_core->setSupervised(false);
    m_core->setLineTexts(true);
    m_core->addListener(this);
    // The line's worker makes the connection; the meter's own lifecycle never starts a thread.
    m_core->setPollThreadFactory([](bool, const QString&, const QString&, ConnectionId) { return nullptr; });
}

LineStation::~LineStation()
{
    m_core->removeListener(this);
    m_core->detachView();
}

MeterView& LineStation::useMeterView()
{
    if (!m_meterView) {
        // It is made on first use and kept after that; the core gets it as a view beside the
        // station's own.
        m_meterView = std::make_unique<MeterView>(m_settings);
        m_meterView->setTitleSuffix(QStringLiteral(" - ") + m_id);
        m_core->attachView(m_meterView.get());
    }
    return *m_meterView;
}

void LineStation::notified(int code, qint32 param)
{
    if (code == PN_MEASURED) {
        const double p = m_image.measured()[P0T];
        // No power is kept when the cycle had no answer or the value is NaN or infinite, and the
        // live text then leaves this meter out of the total.
        m_power = param == MeasuredWithoutAnswer || !std::isfinite(p) ? std::nullopt : std::optional<double>(p);
    } else if (code == PN_STOPPED || code == PN_STARTING) {
        // A stopped or starting meter drops its last power, so the live total does not keep a
        // stale value.
        m_power.reset();
    }
}

LineRuntime::LineRuntime(const Settings& lineSettings, const LineOptions& options, const Clock& clock,
                         QObject* parent)
    : QObject(parent), m_clock(clock), m_settings(lineSettings), m_lineName(LineName(lineSettings)),
      m_lineView(m_settings)
{
    m_lineView.setLinePrefix(QLatin1Char('[') + m_lineName + QStringLiteral("] "));
    QList<MeterHealth> meters;
    for (const quint8 unit : options.units) {
        // Stations, their health entries and later their LineMeters are made in the order of
        // options.units, so one index names the same meter in all three.
        m_stations.push_back(std::make_unique<LineStation>(m_settings, unit, m_lineName, clock));
        MeterHealth h;
        h.unit = unit;
        h.id = m_stations.back()->id();
        h.shortName = m_stations.back()->shortName();
        meters.append(h);
    }
    m_health = std::make_unique<LineHealth>(m_lineName, meters);

    LineTiming timing;
    // On TCP no character gap applies, and the extra pause alone separates frames.
    timing.frameGapUs = m_settings.RtuMode ? RtuFrameGapUs(m_settings.BaudRate) : 0;
    timing.extraGapMs = options.gapMs;
    std::vector<LineMeter> lineMeters;
    for (const auto& s : m_stations) {
        const PollContext context{s->core().settings(), s->image(), s->hub(), s->core().mailbox(), 0};
        lineMeters.push_back(LineMeter{context, s->unit(), s->id(), s->shortName()});
    }
    m_thread = std::make_unique<LineThread>(
        m_settings, std::move(lineMeters), *m_health, timing, [this](const QString& text) {
            // On the worker: handed to the GUI thread, never waited for.
            QMetaObject::invokeMethod(this, [this, text] { lineLog(text); }, Qt::QueuedConnection);
        });
    LineThread* thread = m_thread.get();
    // Emitted by the worker; queued to this object's thread.
    connect(thread, &QThread::started, this, [this] { emit runningChanged(true); });
    connect(thread, &QThread::finished, this, [this] { emit runningChanged(false); });
    // A request put into any meter's mailbox raises the worker's wake count, so a sleeping worker
    // serves it without waiting out its deadline.
    for (const auto& s : m_stations)
        s->core().mailbox().setWakeHook([thread] { thread->wake().wake(); });

    // While a status line is attached, the live text is rewritten once a second.
    m_liveTimer.setInterval(1000);
    connect(&m_liveTimer, &QTimer::timeout, this, [this] {
        if (m_liveLine)
            m_liveLine->show(liveText());
    });
}

LineRuntime::~LineRuntime()
{
    // A running worker is asked to stop and given up to 12 s, with events processed meanwhile.
    if (m_thread && m_thread->isRunning()) {
        m_thread->requestLineStop();
        waitForWorker(12000); // its last posts are dropped once the stations go
    }
    // Status lines and wake hooks are detached before the stations go, so no view reaches the
    // status line and no mailbox reaches the thread any more.
    m_lineView.setStatusLine(nullptr);
    for (const auto& s : m_stations) {
        s->view().setStatusLine(nullptr);
        s->core().mailbox().setWakeHook({});
    }
    if (m_thread && m_thread->isRunning())
        std::_Exit(1); // a worker that still runs must not meet its objects being destroyed
}

LineStation* LineRuntime::station(const QString& id) const
{
    for (const auto& s : m_stations) {
        // Either the full id ("ttyUSB0-DEV_5") or the short name ("DEV_5") finds a station, and
        // the first match wins.
        if (s->id() == id || s->shortName() == id)
            return s.get();
    }
    return nullptr;
}

void LineRuntime::lineLog(const QString& text)
{
    // Runs on the GUI thread, posted by the worker's log function. It stamps the text with the
    // clock's time for the view and emits the text unstamped.
    m_lineView.logAppended(CommLog::timeStamp(m_clock.now()) + text, 0);
    emit lineLogged(text);
}

void LineRuntime::waitForWorker(int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    // Events are processed in slices of up to 10 ms with a 2 ms sleep between them, so the
    // worker's queued posts are delivered while waiting. The thread may still be running when the
    // deadline passes.
    while (m_thread->isRunning() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

void LineRuntime::start()
{
    // Each meter writes its first log line before the worker starts.
    for (const auto& s : m_stations)
        s->core().writeFirstLogLine();
    m_thread->start();
}

bool LineRuntime::workerEnded() const
{
    return !m_thread->isRunning();
}

bool LineRuntime::running() const
{
    return m_thread->isRunning();
}

void LineRuntime::disconnectLine(int waitMs)
{
    // Does nothing after stop() or when the worker is not running. A worker that outlasts waitMs
    // is not reported here.
    if (m_stopped || !m_thread->isRunning())
        return;
    m_thread->requestLineStop();
    waitForWorker(waitMs);
    QCoreApplication::processEvents(); // what it posted last: every meter's last cycle recorded
}

void LineRuntime::connectLine()
{
    // After stop() the line cannot be connected again.
    if (m_stopped || m_thread->isRunning())
        return;
    m_thread->start(); // a new start clears the stop request of the last run
}

QStringList LineRuntime::stop(int waitMs)
{
    QStringList problems;
    if (m_stopped)
        return problems;
    // Set first, so a second stop() returns an empty list and connectLine and disconnectLine do
    // nothing from then on.
    m_stopped = true;
    m_liveTimer.stop();
    // Every core is told to begin shutting down before the worker is asked to stop.
    for (const auto& s : m_stations)
        s->core().beginShutdown();
    m_thread->requestLineStop();
    waitForWorker(waitMs);
    QCoreApplication::processEvents(); // what it posted last: the last cycles are recorded
    // A worker still running after waitMs is reported, yet every core is still closed and its
    // close problem added.
    if (m_thread->isRunning())
        problems << QStringLiteral("The line's worker did not end in time.");
    for (const auto& s : m_stations) {
        s->core().FormClose();
        if (!s->core().closeProblem().isEmpty())
            problems << QLatin1Char('[') + s->shortName() + QStringLiteral("] ") + s->core().closeProblem();
    }
    return problems;
}

void LineRuntime::showLiveStatusOn(TerminalStatusLine* line)
{
    m_liveLine = line;
    m_lineView.setStatusLine(line);
    for (const auto& s : m_stations)
        s->view().setStatusLine(line);
    // A null line detaches the views and stops the timer.
    if (line)
        m_liveTimer.start();
    else
        m_liveTimer.stop();
}

QString LineRuntime::liveText() const
{
    const LineHealthSnapshot h = m_health->snapshot();
    // power has one entry per station, in station order, matching the snapshot's meter indices.
    QList<std::optional<double>> power;
    quint64 rows = 0;
    for (const auto& s : m_stations) {
        power.append(s->power());
        rows += s->rowsTaken();
    }
    return LineLiveText(m_clock.now(), h, power, rows);
}

QString LineLiveText(const QDateTime& now, const LineHealthSnapshot& health,
                     const QList<std::optional<double>>& power, quint64 rows, const QLocale& locale)
{
    QList<quint8> identifying;
    QList<quint8> offline;
    double total = 0;
    int known = 0;
    // Example: with units 1-4, where 1 and 2 are online at 100 and 200 W, 3 is identifying and 4
    // is offline, the text reads "2/4 answer  identifying DEV_3  offline DEV_4  P " with 300 W
    // formatted, then " (2 of 4 meters)".
    for (qsizetype i = 0; i < health.meters.size(); ++i) {
        const MeterHealth& m = health.meters[i];
        if (m.state == MeterLineState::Identifying)
            identifying.append(m.unit);
        else if (m.state == MeterLineState::Offline)
            offline.append(m.unit);
        // An online meter's last cycle; one that went offline or is identified again has none.
        if (m.state == MeterLineState::Online && i < power.size() && power[i]) {
            total += *power[i];
            ++known;
        }
    }
    QString text = CommLog::timeStamp(now).trimmed() +
                   QStringLiteral("  %1/%2 answer").arg(health.online()).arg(health.meters.size());
    if (!identifying.isEmpty())
        text += QStringLiteral("  identifying DEV_") + UnitListText(identifying);
    if (!offline.isEmpty())
        text += QStringLiteral("  offline DEV_") + UnitListText(offline);
    // When no online meter has a power, P shows a dash instead of 0 W.
    if (known == 0) {
        text += QStringLiteral("  P \u2014");
    } else {
        text += QStringLiteral("  P ") + FormatQuantity(total, QLatin1String("W"), locale);
        // The partial note appears whenever fewer meters than the line has gave a power, offline
        // ones included.
        if (known < health.meters.size())
            text += QStringLiteral(" (%1 of %2 meters)").arg(known).arg(health.meters.size());
    }
    text += QStringLiteral("  rows ") + QString::number(rows);
    return text;
}

} // namespace kvtx
