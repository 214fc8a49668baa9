// kvtx-sim: a KVT3/KVT1 energy meter simulated as a Modbus TCP and Modbus RTU device, for trying
// the logger without hardware and for the integration tests. See tools/sim/README.md.

#include "consolecontrol.h"
#include "metermodel.h"
#include "simoptions.h"
#include "simserver.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>

using namespace kvtx::sim;

namespace {

// 600000 ms is ten minutes; the fault command in runCommand checks the same bound with a literal.
constexpr int MaxLateMs = 600000; // as for the delay of the late fault mode

bool isRelayCommand(const QStringList& words, qsizetype at)
{
    // Matches exactly "relay N on|off" starting at word `at`, with nothing after it. N must be 1
    // or 2, and the keywords ignore case. `at` is 0 for the top-level form and 2 for "unit A
    // relay".
    return words.size() == at + 3 && words[at].toLower() == QLatin1String("relay") &&
           (words[at + 1] == QLatin1String("1") || words[at + 1] == QLatin1String("2")) &&
           (words[at + 2].toLower() == QLatin1String("on") ||
            words[at + 2].toLower() == QLatin1String("off"));
}

void switchRelay(MeterModel& model, const QStringList& words, qsizetype at)
{
    // Relay numbers 1 and 2 become indices 0 and 1. The answer shows the relay bits after the
    // change.
    model.setRelay(words[at + 1].toInt() - 1, words[at + 2].toLower() == QLatin1String("on"));
    printLine(QStringLiteral("RELAYS %1").arg(model.relayBits()));
}

// The SECONDS of a timed command in milliseconds (at least 1); nothing, with an ERROR line
// printed, for a wrong time.
std::optional<int> timedMs(const QString& text)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // The negated comparison rejects NaN as well as zero and negative times; the cap is one day,
    // 86400 s.
    if (!ok || !(seconds > 0) || seconds > 86400) {
        printLine(QStringLiteral("ERROR bad time '%1' (seconds, more than 0)").arg(text));
        return std::nullopt;
    }
    // Rounded to milliseconds with a floor of 1: 0.0004 s rounds to 0 and becomes 1 ms, and 1.5 s
    // gives 1500.
    return std::max(1, int(std::lround(seconds * 1000)));
}

// "unit A silent [SECONDS]", "unit A late MS [SECONDS]", "unit A answer", "unit A state",
// "unit A relay N on|off".
void runUnitCommand(const QString& line, const QStringList& words, SimServer& server)
{
    bool numeric = false;
    const int address = words.value(1).toInt(&numeric);
    // A non-numeric or unknown address leaves model null. Too few words are reported as an unknown
    // command first, before the unknown unit error.
    MeterModel* model = numeric ? server.unitModel(address) : nullptr;
    if (words.size() < 3) {
        printLine(QStringLiteral("ERROR unknown command '%1' (try help)").arg(line));
        return;
    }
    if (!model) {
        printLine(QStringLiteral("ERROR unknown unit %1").arg(words[1]));
        return;
    }
    const QString action = words[2].toLower();
    // Each word-count limit allows only the action's optional trailing argument. A longer line
    // falls through to the relay test and then to the unknown command error.
    if (action == QLatin1String("silent") && words.size() <= 4) {
        int forMs = 0;
        if (words.size() == 4) {
            const auto ms = timedMs(words[3]);
            if (!ms)
                return;
            forMs = *ms;
        }
        server.setUnitSilent(address, true, forMs);
        printLine(QStringLiteral("UNIT %1 SILENT").arg(address));
    } else if (action == QLatin1String("late") && words.size() <= 5) {
        if (words.size() == 3) {
            printLine(QStringLiteral("ERROR missing delay (unit %1 late MS [SECONDS])").arg(address));
            return;
        }
        bool ok = false;
        const int lateMs = words[3].toInt(&ok);
        // Delays run from 1 to MaxLateMs, so "late 0" is refused here; "answer" is the way to put
        // a unit back on time.
        if (!ok || lateMs < 1 || lateMs > MaxLateMs) {
            printLine(
                QStringLiteral("ERROR bad delay '%1' (milliseconds, 1..%2)").arg(words[3]).arg(MaxLateMs));
            return;
        }
        int forMs = 0;
        if (words.size() == 5) {
            const auto ms = timedMs(words[4]);
            if (!ms)
                return;
            forMs = *ms;
        }
        server.setUnitLate(address, lateMs, forMs);
        printLine(QStringLiteral("UNIT %1 LATE %2").arg(address).arg(lateMs));
    } else if (action == QLatin1String("answer") && words.size() == 3) {
        // Answers again, and on time.
        server.setUnitSilent(address, false);
        server.setUnitLate(address, 0);
        printLine(QStringLiteral("UNIT %1 ANSWERS").arg(address));
    } else if ((action == QLatin1String("state") || action == QLatin1String("relay?")) && words.size() == 3) {
        printLine(QStringLiteral("RELAYS %1").arg(model->relayBits()));
    } else if (isRelayCommand(words, 2)) {
        switchRelay(*model, words, 2);
    } else {
        printLine(QStringLiteral("ERROR unknown command '%1' (try help)").arg(line));
    }
}

// Carries out one command line from standard input and prints its answer line.
void runCommand(const QString& line, SimServer& server)
{
    // Only spaces separate words, and repeated spaces are skipped; a tab stays inside a word.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    // state and relay without an address act on the meter with the lowest address.
    MeterModel& model = server.firstModel();
    const QString command = words.first().toLower();
    if (command == QLatin1String("unit")) {
        runUnitCommand(line, words, server);
    } else if (command == QLatin1String("fault") && (words.size() == 2 || words.size() == 3)) {
        const auto mode = faultFromName(words[1]);
        if (!mode) {
            printLine(QStringLiteral("ERROR unknown fault mode '%1' (%2)")
                          .arg(words[1], faultNames().join(QStringLiteral(", "))));
            return;
        }
        if (words.size() == 3) {
            bool ok = false;
            const int ms = words[2].toInt(&ok);
            // A delay is allowed only for the late and split modes, within 0..600000 ms. The delay
            // is stored before the fault mode is switched on.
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
        // Without a delay word only the mode changes, and any late or split delay set earlier
        // stays in force.
        server.setFault(*mode);
        printLine(QStringLiteral("FAULT %1").arg(faultName(*mode)));
    } else if ((command == QLatin1String("state") || command == QLatin1String("relay?")) &&
               words.size() == 1) {
        printLine(QStringLiteral("RELAYS %1").arg(model.relayBits()));
    } else if (isRelayCommand(words, 0)) {
        switchRelay(model, words, 0);
    } else if ((command == QLatin1String("quit") || command == QLatin1String("exit")) && words.size() == 1) {
        printLine(QStringLiteral("BYE"));
        // exit only asks the event loop to end. app.exec then returns in main, and the objects on
        // main's stack are destroyed normally.
        QCoreApplication::exit(0);
    } else if (command == QLatin1String("help") && words.size() == 1) {
        printLine(
            QStringLiteral("COMMANDS fault MODE [MS] | state | relay N on|off | unit A silent [SECONDS] | "
                           "unit A late MS [SECONDS] | unit A answer | unit A state | "
                           "unit A relay N on|off | quit"));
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
        // Exit code 2 marks a bad command line; failing to open TCP or RTU gives 1.
        return 2;
    }
    const SimOptions& options = parsed.options;
    if (options.help) {
        std::fputs(simUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }

    SimServer server;
    // Without a unit list there is one meter, at the RTU unit address when RTU is set up and at 1
    // otherwise. Silent units, duplicates, TCP routing and gateway busy are set only for a unit
    // list.
    if (options.units.empty()) {
        server.addUnit(options.rtu ? options.rtu->unit : std::uint8_t(1), options.meter);
    } else {
        // Each meter of the line its own: its address scales its load and shifts its seed.
        for (const int address : options.units) {
            MeterConfig meter = options.meter;
            // With seed 100, units 1, 2 and 3 get seeds 100, 101 and 102 and scales 1, 2 and 3.
            meter.scale = address;
            meter.seed = options.meter.seed + quint32(address - 1);
            server.addUnit(std::uint8_t(address), meter);
        }
        for (const int address : options.silent)
            server.setUnitSilent(address, true);
        // The second meter at a shared address draws the same load on a seed of its own.
        for (const int address : options.duplicate) {
            MeterConfig twin = options.meter;
            twin.scale = address;
            // The offset of 1000003 sets the twin's seed apart from the other units' seeds: with
            // seed 100, the twin at address 2 gets 1000104 instead of 101.
            twin.seed = options.meter.seed + quint32(address - 1) + 1000003u;
            server.shareUnit(address, twin);
        }
        server.setTcpRouting(options.gateway ? TcpRouting::Gateway : TcpRouting::ByUnit,
                             options.gatewayWaitMs);
        server.setGatewayBusy(options.gatewayBusy);
    }
    // These settings apply to both setups and are made before any port is opened.
    server.setWireTiming(options.wireTiming);
    server.setFault(options.fault);
    server.setLateMs(options.lateMs);
    server.setSplitMs(options.splitMs);
    server.setVerbose(options.verbose);
    server.setSeed(options.meter.seed);

    QString error;
    // TCP is opened before RTU. A failure of either ends the program with code 1 before the TCP
    // and RTU lines are printed.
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
    if (!options.units.empty())
        printLine(QStringLiteral("UNITS %1").arg(unitListText(options.units)));

    QObject::connect(&server, &SimServer::unitAnswersAgain, &app,
                     [](int address) { printLine(QStringLiteral("UNIT %1 ANSWERS").arg(address)); });
    QObject::connect(&server, &SimServer::unitOnTime, &app,
                     [](int address) { printLine(QStringLiteral("UNIT %1 ON TIME").arg(address)); });
    // Losing the RTU line ends the program with code 1 only when no TCP listener is left to serve.
    QObject::connect(&server, &SimServer::rtuLost, &app, [&server] {
        if (!server.tcpListening())
            QCoreApplication::exit(1);
    });

    TerminationWatcher termination;
    // Failing to install is not fatal, since quit and end of input can still end the program.
    if (!termination.install())
        printError(QStringLiteral("cannot watch for termination signals; end with 'quit' or Ctrl-D"));
    QObject::connect(&termination, &TerminationWatcher::terminationRequested, &app,
                     [] { QCoreApplication::exit(0); });

    ConsoleInput console;
    // Commands are read only when reading stdin is enabled and start succeeds. Otherwise only a
    // signal or, without TCP, a lost RTU line ends the run.
    if (options.readStdin && console.start()) {
        QObject::connect(&console, &ConsoleInput::lineReceived, &app,
                         [&server](const QString& line) { runCommand(line, server); });
        QObject::connect(&console, &ConsoleInput::controllerGone, &app, [] { QCoreApplication::exit(0); });
    }

    // Returns the code passed to exit: 0 for quit, end of input and termination signals, and 1 for
    // a lost RTU line without TCP.
    return app.exec();
}
