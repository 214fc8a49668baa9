#include "app/scanheadless.h"

#include "display/terminalstatusline.h"
#include "line/busscan.h"
#include "line/lineengine.h"
#include "line/lineoptions.h"
#include "shell/commandline.h"
#include "shell/settings.h"
#include "shell/signalwatcher.h"

#include <QCoreApplication>

#include <cstdio>
#include <csignal>
#include <memory>

namespace kvtx {

namespace {

// A line to `f`, above the live line when there is one.
void printLine(TerminalStatusLine* live, std::FILE* f, const QString& text)
{
    if (live)
        live->writeLine(f, text.toLocal8Bit());
    else
        std::fprintf(f, "%s\n", qPrintable(text));
    std::fflush(f);
}

} // namespace

int RunScan(int argc, char** argv)
{
    Settings settings;
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN); // a reader that went away must not end the scan unreported
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvtx-logger"));

    const QStringList params = QCoreApplication::arguments().mid(1);
    // As without a window in general: a typo or a lost value says so instead of scanning
    // another line than the one meant.
    if (SayCommandLineMistakes(params, "scanning"))
        return 2;
    for (const QString& w : ApplyCommandLine(params, settings))
        std::fprintf(stderr, "%s\n", qPrintable(w));
    if (settings.ShowHelp) { // the help is all that was asked for, as headless
        std::fprintf(stdout, "%s\n", qPrintable(CommandLineHelpWithExtras()));
        return 0;
    }
    const ScanOptionsResult options = ReadScanOptions(params, settings);
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(options.error));
        return 2;
    }
    const BusScanRequest request = BusScanRequest::fromSettings(settings, options.units);

    std::unique_ptr<TerminalStatusLine> live;
    if (TerminalStatusLine::usableTerminal(stderr))
        live = std::make_unique<TerminalStatusLine>(stderr, stdout, TerminalStatusLine::isTerminal(stdout));

    const QString where = request.rtu
                              ? QStringLiteral("%1 %2").arg(request.serialPort, request.line.text())
                              : QStringLiteral("%1 port %2").arg(request.host, request.port);
    printLine(live.get(), stderr,
              QStringLiteral("Scanning %1 on %2, at most %3 ms a probe...")
                  .arg(UnitListText(request.units), where)
                  .arg(request.rtu ? RtuProbeTimeoutMs(request.line.baudRate) : TcpProbeWaitMs));

    BusScan scan;
    int exitCode = 1;
    QObject::connect(&scan, &BusScan::progress, &scan, [&](const BusScanProgress& p) {
        if (live)
            live->show(QStringLiteral("scan %1: %2 %3 (%4 of %5), %6 found")
                           .arg(request.rtu ? p.line.text() : where,
                                request.rtu ? QStringLiteral("address") : QStringLiteral("unit"))
                           .arg(p.unit)
                           .arg(p.done)
                           .arg(p.total)
                           .arg(p.found));
    });
    QObject::connect(&scan, &BusScan::found, &scan, [&](const ScanFinding& f) {
        printLine(live.get(), stdout, ScanFindingText(f, request.rtu, request.tryCommonSettings));
    });
    QObject::connect(&scan, &BusScan::notice, &scan,
                     [&](const QString& text) { printLine(live.get(), stderr, text); });
    QObject::connect(&scan, &BusScan::finished, &scan, [&](const BusScanOutcome& o) {
        QList<quint8> units;
        for (const ScanFinding& f : scan.findings())
            if (!f.damaged)
                units << f.unit;
        if (live)
            live->clear();
        if (o.end == BusScanOutcome::End::LinkFailed)
            printLine(live.get(), stderr, QStringLiteral("Scan ended: %1").arg(o.error));
        else if (o.end == BusScanOutcome::End::Cancelled)
            printLine(live.get(), stderr, QStringLiteral("Scan cancelled."));
        const QString took = QStringLiteral("%1 s").arg(double(o.elapsedMs) / 1000.0, 0, 'f', 1);
        if (units.isEmpty())
            printLine(live.get(), stdout, QStringLiteral("No meter answered (%1).").arg(took));
        else
            printLine(live.get(), stdout,
                      QStringLiteral("%1 %2 found (%3): /meters %4")
                          .arg(units.size())
                          .arg(units.size() == 1 ? QStringLiteral("meter") : QStringLiteral("meters"), took,
                               UnitListText(units)));
        exitCode = units.isEmpty() ? 1 : 0;
        QCoreApplication::exit(exitCode);
    });

    // Ctrl-C or a termination signal ends the scan after the probe under way, with what was found.
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &scan, [&](int) { scan.cancel(); });

    if (!scan.start(request)) {
        std::fprintf(stderr, "Option /scan: no address to probe.\n");
        return 2;
    }
    (void)QCoreApplication::exec();
    live.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    return exitCode;
}

} // namespace kvtx
