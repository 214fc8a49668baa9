#include "app/lineheadless.h"

#include "display/terminalstatusline.h"
#include "comm/datafolder.h"
#include "http/httpsetup.h"
#include "line/lineengine.h"
#include "line/linestation.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqttsetup.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/commandline.h"
#include "shell/environmentsecret.h"
#include "shell/settings.h"
#include "shell/signalwatcher.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>

namespace kvtx {

namespace {

// With /mqtt: one connection for the line, each meter under <prefix>/<meter id>; the prefix is
// /mqtttopic or "kvtx/<line name>". The connection's events go to the line's log.
std::unique_ptr<MqttSession> StartLineMqtt(LineRuntime& line)
{
    QStringList warnings;
    std::optional<MqttConfig> config =
        MqttConfigFromSettings(line.lineSettings(), TakeEnvironmentSecret(MqttPasswordVariable), warnings,
                               QStringLiteral("kvtx/") + line.lineName());
    for (const QString& warning : std::as_const(warnings))
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    std::fflush(stderr);
    if (!config)
        return nullptr;
    std::vector<MqttMeter> meters;
    for (const auto& station : line.stations())
        meters.push_back({&station->core(), LineMeterTopics(config->prefix, station->id())});
    // As many states kept for every meter as for a single one.
    config->queueLimit *= int(meters.size());
    return std::make_unique<MqttSession>(std::move(*config), meters,
                                         [&line](const QString& text) { line.lineLog(text); });
}

} // namespace

int RunHeadlessLine(Settings& settings, const LineOptions& options)
{
    LineRuntime line(settings, options, SystemClock::instance());
    // Declared after the line: it goes first, while the cores it listens to are still there.
    std::unique_ptr<MqttSession> mqtt;
    // On a terminal: how the line stands, on one line below the log.
    std::unique_ptr<TerminalStatusLine> liveLine;
    if (TerminalStatusLine::usableTerminal(stderr)) {
        liveLine = std::make_unique<TerminalStatusLine>(stderr, stdout, TerminalStatusLine::isTerminal(stdout));
        line.showLiveStatusOn(liveLine.get());
    }
    // Attached before the worker starts: no meter's first notices are missed.
    mqtt = StartLineMqtt(line);
    line.start();
    // Where the files go: a folder per meter, under its family once it is identified.
    QList<quint8> units;
    for (const auto& station : line.stations())
        units.append(station->unit());
    const QString folder = DeviceDataFolder(QStringLiteral("KVT3"), MeterId(line.lineName(), 0));
    line.lineNotice(DataFilesNotice(
        QDir::toNativeSeparators(folder.left(folder.size() - 2)) + QStringLiteral("<n>") + QDir::separator() +
            QStringLiteral(" for <n> = ") + UnitListText(units) + QStringLiteral(" (KVT1 in place of KVT3 for a KVT1)"),
        settings.SavePeriod));
    // The web server for every meter of the line, with /http only; it goes before the line.
    QStringList warnings;
    const std::unique_ptr<HttpSession> http = StartLineHttp(line, warnings);
    for (const QString& warning : std::as_const(warnings))
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    std::fflush(stderr);

    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &line, [&](int) {
        // Every meter's last cycle recorded, its writer done, its closing save made.
        const QStringList problems = line.stop();
        // Every meter has had its end: "offline" for each, then for the logger.
        if (mqtt)
            mqtt->stop(3000);
        for (const QString& p : problems)
            std::fprintf(stderr, "%s\n", qPrintable(p));
        line.showLiveStatusOn(nullptr);
        liveLine.reset();
        std::fflush(stdout);
        std::fflush(stderr);
        if (!line.workerEnded())
            std::_Exit(1); // a thread that is still running must not meet its objects destroyed
        QCoreApplication::exit(problems.isEmpty() ? 0 : 1);
    });
    const int code = QCoreApplication::exec();
    line.showLiveStatusOn(nullptr);
    return code;
}

} // namespace kvtx
