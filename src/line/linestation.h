#pragma once

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "display/commlog.h"
#include "display/corelistener.h"
#include "display/headlessview.h"
#include "line/linehealth.h"
#include "line/lineoptions.h"
#include "shell/settings.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace kvtx {

class AppCore;
class Clock;
class MeterView;
class LineThread;
class TerminalStatusLine;

// One meter of a line on the GUI thread: everything a single meter has (its settings with its
// own address, its image, hub and core with recorder, relays and remote gate, its view), so
// that every part that serves one meter serves it as it is. Its log lines go to standard output
// behind "[DEV_5] ".
class LineStation final : public CoreListener
{
public:
    LineStation(const Settings& lineSettings, quint8 unit, const QString& lineName, const Clock& clock);
    ~LineStation() override;
    LineStation(const LineStation&) = delete;
    LineStation& operator=(const LineStation&) = delete;

    [[nodiscard]] quint8 unit() const { return m_unit; }
    [[nodiscard]] const QString& id() const { return m_id; }               // "ttyUSB0-DEV_5"
    [[nodiscard]] const QString& shortName() const { return m_shortName; } // "DEV_5"
    [[nodiscard]] AppCore& core() { return *m_core; }
    [[nodiscard]] DeviceImage& image() { return m_image; }
    [[nodiscard]] NotifyHub& hub() { return m_hub; }
    [[nodiscard]] HeadlessView& view() { return m_view; }
    // In the window: the meter's core shows through a MeterView from now on (its log lines and
    // status texts no longer go to the standard streams); the same view on every call.
    MeterView& useMeterView();
    [[nodiscard]] MeterView* meterView() const { return m_meterView.get(); }
    // Rows taken into this meter's sample table since the start.
    [[nodiscard]] quint64 rowsTaken() const { return m_rows; }

    // Total active power of its last measurement cycle; nothing before the first, after a cycle
    // without an answer and once its cycles stopped.
    [[nodiscard]] std::optional<double> power() const { return m_power; }

    void notified(int code, qint32 param) override;
    void sampleTaken(const SampleRecord&) override { ++m_rows; }

private:
    const quint8 m_unit;
    const QString m_id;
    const QString m_shortName;
    Settings m_settings;
    DeviceImage m_image;
    NotifyHub m_hub;
    HeadlessView m_view;
    std::unique_ptr<MeterView> m_meterView; // before the core: the core goes first
    std::unique_ptr<AppCore> m_core;
    quint64 m_rows = 0; // GUI thread
    std::optional<double> m_power; // GUI thread
};

// The live line of a line of meters: "261217_211408  6/8 answer  identifying DEV_2  offline DEV_5
// P 114.37 kW (6 of 8 meters)  rows 1234". Stamped like the line's log lines; meters being
// identified and offline meters by name (DEV_2-4 for a run); the total active power of the
// meters whose last cycle gave it, with how many those are when not all; the rows taken.
// `power` holds one entry per meter of the snapshot.
[[nodiscard]] QString LineLiveText(const QDateTime& now, const LineHealthSnapshot& health,
                                   const QList<std::optional<double>>& power, quint64 rows,
                                   const QLocale& locale = QLocale());

// A line of meters on the GUI thread: its stations, its health and its worker. Owns them all;
// the worker is stopped and waited for (bounded) before anything it uses goes.
class LineRuntime final : public QObject
{
    Q_OBJECT
public:
    LineRuntime(const Settings& lineSettings, const LineOptions& options, const Clock& clock,
                QObject* parent = nullptr);
    ~LineRuntime() override;

    [[nodiscard]] const QString& lineName() const { return m_lineName; }
    [[nodiscard]] const std::vector<std::unique_ptr<LineStation>>& stations() const { return m_stations; }
    [[nodiscard]] LineStation* station(const QString& id) const; // by id or short name
    [[nodiscard]] LineHealth& health() { return *m_health; }
    [[nodiscard]] LineHealthSnapshot healthSnapshot() const { return m_health->snapshot(); }
    [[nodiscard]] const Settings& lineSettings() const { return m_settings; }

    // Starts the worker (the first log line of every meter is written first).
    void start();
    // The end: the worker stops and every meter has had its last cycle recorded; then every
    // meter's closing save. Returns the problems (empty: everything measured reached the files
    // and every thread ended). Runs once.
    [[nodiscard]] QStringList stop(int waitMs = 12000);
    // Whether the worker ended within the wait of stop().
    [[nodiscard]] bool workerEnded() const;
    // Disconnect and Connect of the window: the worker ends (every meter has had its PN_STOPPED,
    // nothing is saved yet) and starts again on the same meters. Neither does anything after
    // stop(); connectLine() nothing while the worker runs.
    void disconnectLine(int waitMs = 12000);
    void connectLine();
    // The worker runs (from start() or connectLine() until it ended).
    [[nodiscard]] bool running() const;

    // The live line on a terminal: how many answer, the silent ones, total power, rows taken.
    [[nodiscard]] QString liveText() const;
    void showLiveStatusOn(TerminalStatusLine* line);

    // A line of the line's own log on standard output, behind "[<line name>] " and the time
    // stamp of the communication log ("yymmdd_hhnnss "). GUI thread.
    void lineLog(const QString& text);
    // A status text of the line on standard error, behind "[<line name>] ". GUI thread.
    void lineNotice(const QString& text) { m_lineView.setStatusText(text); }

signals:
    // A line of the line's own log, without its stamp (the window's status bar shows it).
    void lineLogged(const QString& text);
    // The worker started or ended.
    void runningChanged(bool running);

private:
    // Processes events (the worker waits for the meters' log lines) until the worker has ended.
    void waitForWorker(int waitMs);

    const Clock& m_clock; // stamps the line's own log lines and live line, as the meters' cores do
    Settings m_settings;
    QString m_lineName;
    HeadlessView m_lineView; // the line's own log lines, behind "[<line name>] "
    std::vector<std::unique_ptr<LineStation>> m_stations;
    std::unique_ptr<LineHealth> m_health;
    std::unique_ptr<LineThread> m_thread;
    QTimer m_liveTimer;
    TerminalStatusLine* m_liveLine = nullptr;
    bool m_stopped = false;
};

} // namespace kvtx
