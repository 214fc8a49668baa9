// kvtx-sim: a KVT3/KVT1 energy meter simulated as a Modbus TCP and Modbus RTU device, for trying
// the logger without hardware and for the integration tests. See tools/sim/README.md.

#include "consolecontrol.h"
#include "metermodel.h"
#include "simoptions.h"
#include "simserver.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

using namespace kvtx::sim;

namespace {

// Carries out one command line from standard input and prints its answer line.
void runCommand(const QString& line, SimServer& server, MeterModel& model)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    const QString command = words.first().toLower();
    if (command == QLatin1String("fault") && (words.size() == 2 || words.size() == 3)) {
        const auto mode = faultFromName(words[1]);
        if (!mode) {
            printLine(QStringLiteral("ERROR unknown fault mode '%1' (%2)")
                          .arg(words[1], faultNames().join(QStringLiteral(", "))));
            return;
        }
        if (words.size() == 3) {
            bool ok = false;
            const int ms = words[2].toInt(&ok);
            if (!ok || ms < 0 || ms > 600000 || (*mode != FaultMode::Late && *mode != FaultMode::Split)) {
                printLine(
                    QStringLiteral("ERROR bad delay '%1' for fault %2").arg(words[2], faultName(*mode)));
                return;
            }
            if (*mode == FaultMode::Late)
                server.setLateMs(ms);
            else
                server.setSplitMs(ms);
        }
        server.setFault(*mode);
        printLine(QStringLiteral("FAULT %1").arg(faultName(*mode)));
    } else if ((command == QLatin1String("state") || command == QLatin1String("relay?")) &&
               words.size() == 1) {
        printLine(QStringLiteral("RELAYS %1").arg(model.relayBits()));
    } else if (command == QLatin1String("relay") && words.size() == 3 &&
               (words[1] == QLatin1String("1") || words[1] == QLatin1String("2")) &&
               (words[2].toLower() == QLatin1String("on") || words[2].toLower() == QLatin1String("off"))) {
        model.setRelay(words[1].toInt() - 1, words[2].toLower() == QLatin1String("on"));
        printLine(QStringLiteral("RELAYS %1").arg(model.relayBits()));
    } else if ((command == QLatin1String("quit") || command == QLatin1String("exit")) && words.size() == 1) {
        printLine(QStringLiteral("BYE"));
        QCoreApplication::exit(0);
    } else if (command == QLatin1String("help") && words.size() == 1) {
        printLine(QStringLiteral("COMMANDS fault MODE [MS] | state | relay N on|off | quit"));
    } else {
        printLine(QStringLiteral("ERROR unknown command '%1' (try help)").arg(line));
    }
}

} // namespace

int main(int argc, char* argv[])
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN); // a reader that has gone must not kill the simulator
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvtx-sim"));

    const ParseResult parsed = parseSimOptions(QCoreApplication::arguments().mid(1));
    if (!parsed.error.isEmpty()) {
        printError(parsed.error);
        printError(QStringLiteral("try 'kvtx-sim --help'"));
        return 2;
    }
    const SimOptions& options = parsed.options;
    if (options.help) {
        std::fputs(simUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }

    MeterModel model(options.meter);
    SimServer server(model);
    server.setFault(options.fault);
    server.setLateMs(options.lateMs);
    server.setSplitMs(options.splitMs);
    server.setVerbose(options.verbose);
    server.setSeed(options.meter.seed);

    QString error;
    if (options.serveTcp && !server.listenTcp(options.listen, options.tcpPort, &error)) {
        printError(error);
        return 1;
    }
    if (options.rtu && !server.openRtu(*options.rtu, &error)) {
        printError(error);
        return 1;
    }
    if (options.serveTcp)
        printLine(QStringLiteral("TCP port %1").arg(server.tcpPort()));
    if (options.rtu)
        printLine(QStringLiteral("RTU %1").arg(options.rtu->device));

    QObject::connect(&server, &SimServer::rtuLost, &app, [&server] {
        if (!server.tcpListening())
            QCoreApplication::exit(1);
    });

    TerminationWatcher termination;
    if (!termination.install())
        printError(QStringLiteral("cannot watch for termination signals; end with 'quit' or Ctrl-D"));
    QObject::connect(&termination, &TerminationWatcher::terminationRequested, &app,
                     [] { QCoreApplication::exit(0); });

    ConsoleInput console;
    if (options.readStdin && console.start()) {
        QObject::connect(&console, &ConsoleInput::lineReceived, &app,
                         [&server, &model](const QString& line) { runCommand(line, server, model); });
        QObject::connect(&console, &ConsoleInput::controllerGone, &app, [] { QCoreApplication::exit(0); });
    }

    return app.exec();
}
