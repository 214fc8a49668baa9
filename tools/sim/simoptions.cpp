/*
 * Turns the simulator's command line into a SimOptions value and supplies its usage text.
 * parseSimOptions registers every option with QCommandLineParser, then checks them in a fixed
 * order, stopping at the first problem and returning its text in ParseResult.error. A set help
 * flag returns before any value is checked. Address lists go through parseUnitList, which returns
 * them sorted so that later subset checks can binary-search them; unitListText formats such a list
 * back into ranges. intInRange, badValue and measurementIndex supply the numeric checks, the
 * uniform error text and the mapping from measurement codes to register-order indices.
 */
#include "simoptions.h"

#include <QCommandLineParser>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace kvtx::sim {

namespace {

// Trims spaces and parses base 10 only, so " 42 " passes but "0x2A" and "4.2" fail; an
// out-of-range number gives nullopt just like non-numeric text.
std::optional<int> intInRange(const QString& text, int low, int high)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (!ok || v < low || v > high)
        return std::nullopt;
    return v;
}

// Builds, for example, "invalid value 'abc' for --baud (expected a baud rate such as 9600)". The
// multi-argument arg fills %1..%3 in one pass, so a % inside the value is not substituted again.
QString badValue(const QString& option, const QString& value, const QString& expected)
{
    return QStringLiteral("invalid value '%1' for --%2 (expected %3)").arg(value, option, expected);
}

// The measurement codes in register order (as in the logger's file header).
int measurementIndex(const QString& code)
{
    // The position in this list is the measurement index: V01 is 0, FRQ is 26 and AEN is 34,
    // matching the array MeterModel::measurements returns.
    static const QStringList codes = QStringLiteral(
        "V01 V02 V03 V12 V23 V31 I01 I02 I03 I0N P01 P02 P03 P0T Q01 Q02 Q03 Q0T S01 S02 "
        "S03 S0T PF1 PF2 PF3 PFT FRQ VAN VAL IAV IAE EAE IRE ERE AEN").split(QLatin1Char(' '));
    // Upper-casing accepts "frq"; an unknown code gives indexOf's -1.
    return int(codes.indexOf(code.toUpper()));
}

// Sizes the seen-table in parseUnitList and bounds every list entry.
constexpr int HighestUnit = 247; // the highest address of a Modbus device

} // namespace

// why must point to a string, because it is written on every failure.
std::optional<std::vector<int>> parseUnitList(const QString& text, QString* why)
{
    // One to three digits, optionally followed by a dash and one to three more. Only the ends of
    // an entry are trimmed, so "1 - 3" is refused.
    static const QRegularExpression entryPattern(QStringLiteral("^(\\d{1,3})(?:-(\\d{1,3}))?$"));
    if (text.trimmed().isEmpty()) {
        *why = QStringLiteral("an empty list");
        return std::nullopt;
    }
    // listed marks addresses across all entries, so an overlap between entries is caught: "1-3,2"
    // fails on 2.
    std::array<bool, HighestUnit + 1> listed{};
    std::vector<int> units;
    for (const QString& raw : text.split(QLatin1Char(','))) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty()) {
            *why = QStringLiteral("an empty entry");
            return std::nullopt;
        }
        const QRegularExpressionMatch match = entryPattern.match(entry);
        if (!match.hasMatch()) {
            *why = QStringLiteral("'%1' is neither an address nor a range such as 1-8").arg(entry);
            return std::nullopt;
        }
        const int first = match.captured(1).toInt();
        // A single address is treated as a range of one.
        const int last = match.capturedLength(2) > 0 ? match.captured(2).toInt() : first;
        // Bounds are checked before direction, so "300-2" reports the address bounds rather than a
        // backwards range; first < 1 refuses address 0.
        if (first < 1 || last > HighestUnit || first > HighestUnit) {
            *why = QStringLiteral("'%1': addresses are 1..%2").arg(entry).arg(HighestUnit);
            return std::nullopt;
        }
        if (last < first) {
            *why = QStringLiteral("the range '%1' runs backwards").arg(entry);
            return std::nullopt;
        }
        for (int unit = first; unit <= last; ++unit) {
            if (listed[std::size_t(unit)]) {
                *why = QStringLiteral("address %1 is listed twice").arg(unit);
                return std::nullopt;
            }
            listed[std::size_t(unit)] = true;
            units.push_back(unit);
        }
    }
    // Sorted at the end so that "5,1-3" returns 1,2,3,5; parseSimOptions relies on this order for
    // binary_search.
    std::sort(units.begin(), units.end());
    return units;
}

// The list is taken by value, so sorting leaves the caller's vector alone. Runs of consecutive
// addresses collapse: 1,2,3,5,7,8 gives "1-3,5,7-8". A repeated address is not consecutive and
// prints twice, and an empty list gives an empty string.
QString unitListText(std::vector<int> units)
{
    std::sort(units.begin(), units.end());
    QStringList parts;
    for (std::size_t i = 0; i < units.size();) {
        std::size_t end = i + 1;
        // end advances while each address is one more than the one before, so [i, end) is one run.
        while (end < units.size() && units[end] == units[end - 1] + 1)
            ++end;
        parts << (end - i > 1 ? QStringLiteral("%1-%2").arg(units[i]).arg(units[end - 1])
                              : QString::number(units[i]));
        i = end;
    }
    return parts.join(QLatin1Char(','));
}

// Returned as one literal that parseSimOptions does not read, so its option list must be kept in
// step by hand with the names registered there.
QString simUsage()
{
    return QStringLiteral(
        "Usage: kvtx-sim [options]\n"
        "Simulates a KVT3 or KVT1 energy meter, or a line of them, as a Modbus TCP and/or\n"
        "Modbus RTU device.\n"
        "\n"
        "Links (TCP is served unless --rtu is given without --tcp-port):\n"
        "  --tcp-port N      Modbus TCP port (default 1502; 0 picks a free port)\n"
        "  --listen ADDR     address to listen on (default 127.0.0.1)\n"
        "  --rtu DEVICE      serve Modbus RTU on this serial device (tty or pty)\n"
        "  --baud N          baud rate of the serial device (default 9600)\n"
        "  --parity P        N, E, O, M or S (default N)\n"
        "  --stop-bits S     1, 1.5 or 2 (default 1)\n"
        "  --unit N          RTU address the meter answers, 1..255 (default 1);\n"
        "                    requests for other addresses are ignored\n"
        "  --wire-timing     RTU: an answer leaves no earlier than the request and the\n"
        "                    answer take on the line (11 bits a character) plus 3.5\n"
        "                    characters of silence\n"
        "\n"
        "A line of meters (instead of --unit):\n"
        "  --units LIST      the addresses served, such as 1-8 or 1,3,5-7 (1..247), each a\n"
        "                    meter of its own; on TCP the unit identifier picks the meter\n"
        "  --silent LIST     these addresses do not answer from the start\n"
        "  --duplicate LIST  two meters share each of these addresses: both answer, and\n"
        "                    their answers collide (a damaged frame on RTU and TCP)\n"
        "  --gateway         TCP: answer as a gateway: exception 10 for an address not\n"
        "                    served, exception 11 for a silent one after --gateway-wait-ms\n"
        "  --gateway-wait-ms N  how long the gateway waits for a silent or late meter\n"
        "                    (default 300)\n"
        "  --gateway-busy    the gateway carries one request at a time per connection;\n"
        "                    later requests wait until the one before has been answered\n"
        "\n"
        "Meter:\n"
        "  --model M         kvt3 (default), kvt1 or unknown\n"
        "  --modules LIST    KVT3 module slots 1..4, comma-separated identity texts, an\n"
        "                    empty entry for an empty slot (default QM4.0100,QM1.0200,QM12.0300,)\n"
        "  --fixed           deterministic values: the documented fixed set, no drift\n"
        "  --seed N          seed of the drift and of garbage answers (default: random,\n"
        "                    1 with --fixed)\n"
        "  --clock DATETIME  clocks stand still at this local time (yyyy-MM-ddThh:mm:ss)\n"
        "                    instead of following the host's clock\n"
        "  --nan CODES       these measurements (comma-separated codes such as IAE,FRQ)\n"
        "                    read as a float that is not a number\n"
        "\n"
        "Faults (apply to every answer on both links):\n"
        "  --fault MODE      none, silence, late, close, garbage, split or oversized;\n"
        "                    damaged answers: short (last 4 bytes missing), wrong-tid (TCP),\n"
        "                    wrong-unit (TCP unit, RTU address), wrong-function, wrong-count,\n"
        "                    bad-crc (RTU), exception (every request fails with code 4);\n"
        "                    babble: random bytes without pause on the serial line and on\n"
        "                    every TCP connection, no answers\n"
        "  --late-ms N       delay of a late answer (default 800)\n"
        "  --split-ms N      gap between the two halves of a split answer (default 150)\n"
        "\n"
        "Control:\n"
        "  --verbose         print \"REQ unit=<u> fn=<f> reg=<r> val=<v>\" for every request,\n"
        "                    \"ANSWER unit=<u> fn=<f> reg=<r>\" for every answer written,\n"
        "                    \"SILENT unit=<u> fn=<f> reg=<r>\" for a request a silent meter drops and\n"
        "                    \"GATEWAY unit=<u> fn=<f> reg=<r> exception=<e>\" for a gateway's\n"
        "                    exception answer\n"
        "  --no-stdin        do not read commands from standard input\n"
        "  --help            show this text\n"
        "\n"
        "Commands on standard input, one per line (each prints one answer line):\n"
        "  fault MODE [MS]   change the fault mode (MS: delay for late, gap for split)\n"
        "  state             print \"RELAYS <bits>\" (bit 0 relay 1, bit 1 relay 2)\n"
        "  relay N on|off    switch relay N (1 or 2) as a coil write would\n"
        "                    (state and relay: the meter with the lowest address)\n"
        "  unit A silent [SECONDS]  meter A stops answering (for SECONDS, then prints\n"
        "                    \"UNIT A ANSWERS\"); prints \"UNIT A SILENT\"\n"
        "  unit A late MS [SECONDS]  meter A answers every request MS milliseconds after\n"
        "                    it arrived (for SECONDS, then prints \"UNIT A ON TIME\");\n"
        "                    prints \"UNIT A LATE MS\"\n"
        "  unit A answer     meter A answers again, on time; prints \"UNIT A ANSWERS\"\n"
        "  unit A state      print \"RELAYS <bits>\" of meter A\n"
        "  unit A relay N on|off  switch relay N of meter A\n"
        "  quit              end the simulator\n"
        "End of input on a terminal (Ctrl-D) or a pipe also ends it, as do SIGINT and SIGTERM.\n"
        "\n"
        "Exit status: 0 after a clean end, 1 when a link cannot be opened or fails,\n"
        "2 for a bad command line.\n");
}

// Nothing throws: the first failed check fills result.error and returns options that are only
// partly filled.
ParseResult parseSimOptions(const QStringList& arguments)
{
    ParseResult result;
    SimOptions& o = result.options;

    QCommandLineParser parser;
    // Single-dash words parse as long options, so "-units 1-8" equals "--units 1-8".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Each name here takes a value; without that, the following word would count as a positional
    // argument and be refused below.
    const QStringList valued = {"tcp-port", "listen",   "rtu",     "baud",  "parity", "stop-bits",
                                "unit",     "model",    "modules", "seed",  "clock",  "fault",
                                "late-ms",  "split-ms", "nan",     "units", "silent", "gateway-wait-ms",
                                "duplicate"};
    for (const QString& name : valued)
        parser.addOption(QCommandLineOption(name, QString(), QStringLiteral("value")));
    // These flags take no value; isSet is the only thing read from them.
    for (const char* flag : {"fixed", "verbose", "no-stdin", "gateway", "gateway-busy", "wire-timing"})
        parser.addOption(QCommandLineOption(QString::fromLatin1(flag)));
    // -h and --help are one option.
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("help"), QStringLiteral("h")}));

    // parse treats the first element as the program name, so a placeholder is prepended; unknown
    // options and missing values come back through errorText.
    if (!parser.parse(QStringList{QStringLiteral("kvtx-sim")} + arguments)) {
        result.error = parser.errorText();
        return result;
    }
    // Only the first stray word is reported.
    if (!parser.positionalArguments().isEmpty()) {
        result.error = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return result;
    }
    // Help wins over every other check, so --help together with bad values still succeeds.
    if (parser.isSet(QStringLiteral("help"))) {
        o.help = true;
        return result;
    }

    // fail returns a copy of result carrying the error text, so each check can end with return
    // fail(...).
    auto fail = [&result](const QString& text) {
        result.error = text;
        return result;
    };
    auto value = [&parser](const char* name) { return parser.value(QString::fromLatin1(name)); };
    auto isSet = [&parser](const char* name) { return parser.isSet(QString::fromLatin1(name)); };

    // --units replaces --unit. Without it, the line-only options are refused, which also keeps the
    // subset checks below from running against an empty list.
    if (isSet("units")) {
        if (isSet("unit"))
            return fail(QStringLiteral("--units and --unit cannot be used together"));
        QString why;
        const auto units = parseUnitList(value("units"), &why);
        if (!units)
            return fail(QStringLiteral("invalid value '%1' for --units (%2)").arg(value("units"), why));
        o.units = *units;
    } else {
        for (const char* lineOnly : {"silent", "gateway", "duplicate"})
            if (isSet(lineOnly))
                return fail(QStringLiteral("--%1 needs --units").arg(QString::fromLatin1(lineOnly)));
    }
    if (isSet("silent")) {
        QString why;
        const auto silent = parseUnitList(value("silent"), &why);
        if (!silent)
            return fail(QStringLiteral("invalid value '%1' for --silent (%2)").arg(value("silent"), why));
        // binary_search needs o.units sorted, which parseUnitList guarantees; "--units 1-4
        // --silent 5" fails on 5.
        for (const int unit : *silent)
            if (!std::binary_search(o.units.cbegin(), o.units.cend(), unit))
                return fail(
                    QStringLiteral("invalid value '%1' for --silent (address %2 is not among --units)")
                        .arg(value("silent"))
                        .arg(unit));
        o.silent = *silent;
    }
    // Same subset rule as --silent; nothing stops an address from appearing in both lists.
    if (isSet("duplicate")) {
        QString why;
        const auto shared = parseUnitList(value("duplicate"), &why);
        if (!shared)
            return fail(QStringLiteral("invalid value '%1' for --duplicate (%2)").arg(value("duplicate"), why));
        for (const int unit : *shared)
            if (!std::binary_search(o.units.cbegin(), o.units.cend(), unit))
                return fail(
                    QStringLiteral("invalid value '%1' for --duplicate (address %2 is not among --units)")
                        .arg(value("duplicate"))
                        .arg(unit));
        o.duplicate = *shared;
    }
    o.gateway = isSet("gateway");
    // A wait without --gateway is an error rather than being ignored; values run from 0 to 600000
    // ms.
    if (isSet("gateway-wait-ms")) {
        if (!o.gateway)
            return fail(QStringLiteral("--gateway-wait-ms needs --gateway"));
        const auto ms = intInRange(value("gateway-wait-ms"), 0, 600000);
        if (!ms)
            return fail(badValue("gateway-wait-ms", value("gateway-wait-ms"), "0..600000"));
        o.gatewayWaitMs = *ms;
    }
    o.gatewayBusy = isSet("gateway-busy");
    // The dependency is checked once both flags have been read.
    if (o.gatewayBusy && !o.gateway)
        return fail(QStringLiteral("--gateway-busy needs --gateway"));
    o.wireTiming = isSet("wire-timing");

    // Port 0 is accepted and passed on unchanged.
    if (isSet("tcp-port")) {
        const auto port = intInRange(value("tcp-port"), 0, 65535);
        if (!port)
            return fail(badValue("tcp-port", value("tcp-port"), "0..65535"));
        o.tcpPort = quint16(*port);
    }
    if (isSet("listen")) {
        QHostAddress address;
        // setAddress accepts IPv4 and IPv6 literals only, not host names.
        if (!address.setAddress(value("listen").trimmed()))
            return fail(badValue("listen", value("listen"), "an IPv4 or IPv6 address"));
        o.listen = address;
    }
    if (isSet("rtu")) {
        SerialSettings serial;
        serial.device = value("rtu");
        // An empty device path is refused.
        if (serial.device.isEmpty())
            return fail(badValue("rtu", value("rtu"), "a serial device path"));
        if (isSet("baud")) {
            const auto baud = intInRange(value("baud"), 1, 4000000);
            if (!baud)
                return fail(badValue("baud", value("baud"), "a baud rate such as 9600"));
            serial.baud = *baud;
        }
        if (isSet("parity")) {
            // Parity letters are case-insensitive, so "e" means even.
            const QString p = value("parity").trimmed().toUpper();
            if (p == "N")
                serial.parity = QSerialPort::NoParity;
            else if (p == "E")
                serial.parity = QSerialPort::EvenParity;
            else if (p == "O")
                serial.parity = QSerialPort::OddParity;
            else if (p == "M")
                serial.parity = QSerialPort::MarkParity;
            else if (p == "S")
                serial.parity = QSerialPort::SpaceParity;
            else
                return fail(badValue("parity", value("parity"), "N, E, O, M or S"));
        }
        if (isSet("stop-bits")) {
            const QString s = value("stop-bits").trimmed();
            // Stop bits must match exactly after trimming, so "1.50" and "one" fail.
            if (s == "1")
                serial.stopBits = QSerialPort::OneStop;
            else if (s == "1.5")
                serial.stopBits = QSerialPort::OneAndHalfStop;
            else if (s == "2")
                serial.stopBits = QSerialPort::TwoStop;
            else
                return fail(badValue("stop-bits", s, "1, 1.5 or 2"));
        }
        if (isSet("unit")) {
            // The RTU address allows 1..255 here.
            const auto unit = intInRange(value("unit"), 1, 255);
            if (!unit)
                return fail(badValue("unit", value("unit"), "1..255"));
            serial.unit = std::uint8_t(*unit);
        }
        o.rtu = serial;
        // TCP runs alongside RTU only when --tcp-port is given explicitly, even as 0.
        o.serveTcp = isSet("tcp-port");
    } else {
        // Serial settings without --rtu are errors, and that includes --unit.
        for (const char* serialOnly : {"baud", "parity", "stop-bits", "unit"})
            if (isSet(serialOnly))
                return fail(QStringLiteral("--%1 needs --rtu").arg(QString::fromLatin1(serialOnly)));
    }

    if (isSet("model")) {
        // Model names are case-insensitive.
        const QString m = value("model").trimmed().toLower();
        if (m == "kvt3")
            o.meter.kind = MeterKind::Kvt3;
        else if (m == "kvt1")
            o.meter.kind = MeterKind::Kvt1;
        else if (m == "unknown")
            o.meter.kind = MeterKind::Unknown;
        else
            return fail(badValue("model", value("model"), "kvt3, kvt1 or unknown"));
    }
    if (isSet("modules")) {
        const QStringList slotTexts = value("modules").split(QLatin1Char(','));
        // Five or more slots fail; fewer slots are padded below.
        if (slotTexts.size() > 4)
            return fail(badValue("modules", value("modules"), "at most 4 comma-separated slots"));
        // The default slots are dropped once --modules is given, so "QM4.0100" yields that text in
        // slot 1 and three empty slots.
        o.meter.modules.clear();
        for (const QString& slot : slotTexts) {
            const QString text = slot.trimmed();
            // At most 16 characters, because putText gives each slot 16 bytes. The text must also
            // encode to the same bytes in Latin-1 and UTF-8; empty entries stay as empty slots.
            if (text.size() > 16 || text.toLatin1() != text.toUtf8())
                return fail(badValue("modules", text, "identity texts of at most 16 Latin-1 characters"));
            o.meter.modules << text;
        }
        while (o.meter.modules.size() < 4)
            o.meter.modules << QString();
    }
    if (isSet("nan")) {
        // Empty parts are skipped, so "IAE,,FRQ" gives 30 and 26; a repeated code is stored twice.
        for (const QString& code : value("nan").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int index = measurementIndex(code.trimmed());
            if (index < 0)
                return fail(badValue("nan", code, "measurement codes such as V01, FRQ or IAE"));
            o.meter.notANumber.push_back(index);
        }
    }
    o.meter.fixed = isSet("fixed");
    // Without --seed, a fixed run uses 1 and a drifting run a fresh random seed, so only an
    // explicit seed repeats a drift.
    if (isSet("seed")) {
        bool ok = false;
        const uint seed = value("seed").trimmed().toUInt(&ok);
        if (!ok)
            return fail(badValue("seed", value("seed"), "an unsigned number"));
        o.meter.seed = seed;
    } else {
        o.meter.seed = o.meter.fixed ? 1u : QRandomGenerator::global()->generate();
    }
    if (isSet("clock")) {
        QString text = value("clock").trimmed();
        // A space between date and time is accepted by turning it into the ISO 'T'.
        text.replace(QLatin1Char(' '), QLatin1Char('T'));
        const QDateTime clock = QDateTime::fromString(text, Qt::ISODate);
        // Years run from 2000 to 2255 because the meter stores year minus 2000 in one byte, so
        // 2255 gives 255.
        if (!clock.isValid() || clock.date().year() < 2000 || clock.date().year() > 2255)
            return fail(
                badValue("clock", value("clock"), "a date and time yyyy-MM-ddThh:mm:ss, years 2000..2255"));
        o.meter.clock = clock;
    }
    if (isSet("fault")) {
        // faultFromName decides which names are valid; the error lists faultNames joined with
        // commas.
        const auto mode = faultFromName(value("fault").trimmed());
        if (!mode)
            return fail(badValue("fault", value("fault"), faultNames().join(QStringLiteral(", "))));
        o.fault = *mode;
    }
    if (isSet("late-ms")) {
        const auto ms = intInRange(value("late-ms"), 0, 600000);
        if (!ms)
            return fail(badValue("late-ms", value("late-ms"), "0..600000"));
        o.lateMs = *ms;
    }
    if (isSet("split-ms")) {
        const auto ms = intInRange(value("split-ms"), 0, 600000);
        if (!ms)
            return fail(badValue("split-ms", value("split-ms"), "0..600000"));
        o.splitMs = *ms;
    }
    o.verbose = isSet("verbose");
    // Commands are read from standard input unless --no-stdin is given.
    o.readStdin = !isSet("no-stdin");
    return result;
}

} // namespace kvtx::sim
