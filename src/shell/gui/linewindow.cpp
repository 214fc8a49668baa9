#include "shell/gui/linewindow.h"

#include "app/ridealong.h"
#include "control/gui/commpage.h"
#include "display/appcore.h"
#include "display/gui/meterspage.h"
#include "display/meterview.h"
#include "http/httpsetup.h"
#include "line/lineengine.h"
#include "line/lineoptions.h"
#include "line/lineoverview.h"
#include "line/linestation.h"
#include "mqtt/mqttsetup.h"
#include "shell/clock.h"
#include "shell/gui/uistyle.h"
#include "shell/settings.h"

#include <QSpinBox>
#include <QTabWidget>

#include <cstdio>

namespace kvtx {

LineWindow::LineWindow(TVorlanKVTx& window, const Clock& clock, QObject* parent)
    : QObject(parent), m_window(window), m_ownCore(window.core()), m_clock(clock)
{
    m_refresh.setInterval(1000);
    connect(&m_refresh, &QTimer::timeout, this, [this] {
        // A hidden page costs nothing: its texts are made only while it is on screen.
        if (m_window.metersPageShown() && m_window.isVisible() && !m_window.isMinimized())
            refresh();
    });
}

LineWindow::~LineWindow()
{
    if (!m_page)
        return; // no line was ever started: the window never left its own core
    stopLine();
    // The window goes on with its own core; the meters' cores go with the line.
    m_window.setLineCommands(nullptr);
    m_window.showCore(m_ownCore);
    m_ownCore.attachView(&m_window);
}

void LineWindow::stopLine()
{
    if (!m_line)
        return;
    const QStringList problems = m_line->stop();
    if (m_mqtt)
        m_mqtt->stop(3000); // every meter has had its end: "offline" for each, then for the logger
    m_problems += problems;
    for (const QString& p : problems)
        std::fprintf(stderr, "%s\n", qPrintable(p));
    std::fflush(stderr);
    hideChosen();
    m_window.showCore(m_ownCore);
    m_http.reset();
    m_mqtt.reset();
    m_line.reset();
    m_chosen = -1;
    m_refresh.stop();
}

void LineWindow::hideChosen()
{
    if (m_chosen >= 0 && m_chosen < int(m_line->stations().size())) {
        if (MeterView* view = m_line->stations()[std::size_t(m_chosen)]->meterView())
            view->setShown(nullptr);
    }
}

void LineWindow::startLine(const Settings& lineSettings, const LineOptions& options)
{
    stopLine();
    // The window's own meter is idle from now on: disconnected, and no longer shown.
    if (m_ownCore.pollThreadAlive()) {
        m_ownCore.DisconnectMNClick();
        (void)m_ownCore.waitForThreads(3000);
    }
    m_ownCore.detachView();
    if (m_beforeLineStarts) {
        m_beforeLineStarts();
        m_beforeLineStarts = nullptr;
    }

    m_line = std::make_unique<LineRuntime>(lineSettings, options, m_clock);
    for (const auto& station : m_line->stations())
        station->useMeterView();
    m_mqtt = StartLineMqtt(*m_line); // before the worker: no meter's first notices are missed

    if (!m_page) {
        m_page = new MetersPage(uiScale(&m_window));
        m_window.addMetersPage(m_page);
        connect(m_page, &MetersPage::meterChosen, this, [this](int row) {
            choose(row);
            m_window.mu_mnClick(); // the chosen meter's values at once
        });
        connect(m_window.pages(), &QTabWidget::currentChanged, this, [this] {
            if (m_window.metersPageShown())
                refresh();
        });
    }
    m_window.setLineCommands(this);
    // The line's own texts (its start, connection, supervision and countdown) in the status bar.
    connect(m_line.get(), &LineRuntime::lineLogged, this, [this](const QString& text) { m_window.setStatusText(text); });
    connect(m_line.get(), &LineRuntime::runningChanged, this, [this](bool running) {
        m_window.setConnectEnabled(!running);
        m_window.setDisconnectEnabled(running);
    });
    m_window.setConnectEnabled(false);
    m_window.setDisconnectEnabled(true);

    m_line->start();
    m_http = StartLineWebServer(*m_line);
    choose(0);
    refresh();
    m_window.showMetersPage();
    m_refresh.start();
}

void LineWindow::startLine(const Settings& lineSettings, const QList<quint8>& units)
{
    LineOptions options;
    options.units = units;
    options.gapMs = lineSettings.RtuMode ? DefaultRtuLineGapMs : 0;
    startLine(lineSettings, options);
}

void LineWindow::choose(int index)
{
    if (!m_line || index < 0 || index >= int(m_line->stations().size()))
        return;
    hideChosen();
    m_chosen = index;
    LineStation& station = *m_line->stations()[std::size_t(index)];
    m_window.showCore(station.core());
    station.useMeterView().setShown(&m_window);
    m_window.setMeterName(station.id());
    if (m_page)
        m_page->setChosen(index);
    // The request tool's address field starts at the chosen meter; not an address change.
    const bool was = m_choosing;
    m_choosing = true;
    m_window.commPage()->devSPE->setValue(station.unit());
    m_choosing = was;
}

void LineWindow::refresh()
{
    if (m_line && m_page)
        m_page->setOverview(MakeLineOverview(*m_line, QDateTime::currentDateTimeUtc()));
}

void LineWindow::connectLine()
{
    if (m_line)
        m_line->connectLine();
}

void LineWindow::disconnectLine()
{
    if (m_line)
        m_line->disconnectLine();
}

bool LineWindow::linePolls() const
{
    return m_line && m_line->running();
}

bool LineWindow::closeQuery()
{
    if (!m_line || !m_line->running())
        return true;
    return m_window.askYesNo(QStringLiteral("KVTx Logger"), QStringLiteral("Do you want to close?"));
}

void LineWindow::closeLine()
{
    // As a termination signal does without a window: every meter's last cycle recorded, its
    // writer done, its closing save made.
    stopLine();
}

void LineWindow::addressChange(bool on, int address)
{
    if (!m_line || m_choosing)
        return;
    if (!on) {
        if (m_chosenBeforeChange >= 0)
            choose(m_chosenBeforeChange);
        m_chosenBeforeChange = -1;
        if (m_chosen >= 0)
            m_window.setStatusText(QStringLiteral(" RTU device address Restored: ") +
                                   QString::number(m_line->stations()[std::size_t(m_chosen)]->unit()));
        return;
    }
    if (m_chosenBeforeChange < 0)
        m_chosenBeforeChange = m_chosen;
    // Only a meter of the line can be chosen; the polled set never changes.
    QList<quint8> units;
    for (std::size_t i = 0; i < m_line->stations().size(); ++i) {
        const quint8 unit = m_line->stations()[i]->unit();
        units << unit;
        if (unit == address) {
            choose(int(i)); // sets the address field to the address it already shows
            m_window.setStatusText(QStringLiteral(" RTU device address Changed: ") + QString::number(address));
            return;
        }
    }
    m_window.setStatusText(QStringLiteral(" Address %1 is not on this line; it serves %2")
                               .arg(address)
                               .arg(UnitListText(units)));
}

} // namespace kvtx
