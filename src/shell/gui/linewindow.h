#pragma once

#include "shell/gui/zobrazko.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace kvtx {

class AppCore;
class Clock;
class HttpSession;
class LineRuntime;
class MetersPage;
class MqttSession;
struct LineOptions;
struct Settings;

// A line of meters in the window (/meters, or the meters a bus scan found). The line runs as it
// runs headless (LineRuntime: one worker, every meter a core of its own with its files, MQTT
// topics, web state and metrics); the window shows one chosen meter at a time on its pages, and
// every meter on the Meters page. Connect, Disconnect, the close and the online address change
// act on the line. GUI thread only.
class LineWindow final : public QObject, public LineCommands
{
    Q_OBJECT
public:
    LineWindow(TVorlanKVTx& window, const Clock& clock, QObject* parent = nullptr);
    ~LineWindow() override;

    // Starts logging every meter of a line in the window, the one call for /meters and for a
    // list of found meters: the window's own meter is disconnected (and stays so), a line that
    // runs already is stopped and saved, then the line on `options.units` starts with the link,
    // save period, MQTT and web options of `lineSettings`. The Meters page is shown and the
    // first meter is the chosen one.
    void startLine(const Settings& lineSettings, const LineOptions& options);
    // The same with the default pause between frames for the link (RTU 5 ms, TCP 0): a list of
    // found meters.
    void startLine(const Settings& lineSettings, const QList<quint8>& units);
    // Runs once before a line starts, after the window's own meter was disconnected: what rides
    // along beside the window's own meter (its MQTT connection and web server) ends there, so
    // that the line's take their place.
    void setBeforeLineStarts(std::function<void()> hook) { m_beforeLineStarts = std::move(hook); }
    [[nodiscard]] LineRuntime* line() const { return m_line.get(); }
    [[nodiscard]] MetersPage* page() const { return m_page; }

    // Makes the meter at this index of the line the one the window shows and commands.
    void choose(int index);
    [[nodiscard]] int chosen() const { return m_chosen; }
    // The Meters page's texts, now (also once a second while it is shown).
    void refresh();

    // What went wrong at the close (empty: every meter's measurements reached its files).
    [[nodiscard]] QStringList closeProblems() const { return m_problems; }

    // --- LineCommands ---
    void connectLine() override;
    void disconnectLine() override;
    [[nodiscard]] bool closeQuery() override;
    void closeLine() override;
    void addressChange(bool on, int address) override;
    [[nodiscard]] bool linePolls() const override;

private:
    void stopLine();
    // The chosen meter's view stops showing in the window (it keeps its texts).
    void hideChosen();

    TVorlanKVTx& m_window;
    AppCore& m_ownCore; // the window's own meter, idle while a line runs
    const Clock& m_clock;
    MetersPage* m_page = nullptr; // owned by the window's page control
    std::unique_ptr<LineRuntime> m_line;
    // Declared after the line: they go first, while the cores they listen to are still there.
    std::unique_ptr<MqttSession> m_mqtt;
    std::unique_ptr<HttpSession> m_http;
    QTimer m_refresh;
    int m_chosen = -1;
    int m_chosenBeforeChange = -1; // the online address change restores it when switched off
    bool m_choosing = false;
    QStringList m_problems;
    std::function<void()> m_beforeLineStarts;
};

} // namespace kvtx
