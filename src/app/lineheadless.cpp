#include "app/lineheadless.h"

#include "app/ridealong.h"
#include "display/terminalstatusline.h"
#include "comm/datafolder.h"
#include "http/httpsetup.h"
#include "line/lineengine.h"
#include "line/linestation.h"
#include "mqtt/mqttsetup.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/settings.h"
#include "shell/signalwatcher.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>

namespace kvtx {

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
    const std::unique_ptr<HttpSession> http = StartLineWebServer(line);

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
