#include "simoptions.h"

#include <QCommandLineParser>
#include <QRandomGenerator>

namespace kvtx::sim {

namespace {

std::optional<int> intInRange(const QString& text, int low, int high)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (!ok || v < low || v > high)
        return std::nullopt;
    return v;
}

QString badValue(const QString& option, const QString& value, const QString& expected)
{
    return QStringLiteral("invalid value '%1' for --%2 (expected %3)").arg(value, option, expected);
}

// The measurement codes in register order (as in the logger's file header).
int measurementIndex(const QString& code)
{
    static const QStringList codes = QStringLiteral(
        "V01 V02 V03 V12 V23 V31 I01 I02 I03 I0N P01 P02 P03 P0T Q01 Q02 Q03 Q0T S01 S02 "
        "S03 S0T PF1 PF2 PF3 PFT FRQ VAN VAL IAV IAE EAE IRE ERE AEN").split(QLatin1Char(' '));
    return int(codes.indexOf(code.toUpper()));
}

} // namespace

QString simUsage()
{
    return QStringLiteral(
        "Usage: kvtx-sim [options]\n"
        "Simulates a KVT3 or KVT1 energy meter as a Modbus TCP and/or Modbus RTU device.\n"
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
        "  --verbose         print \"REQ unit=<u> fn=<f> reg=<r> val=<v>\" for every request\n"
        "  --no-stdin        do not read commands from standard input\n"
        "  --help            show this text\n"
        "\n"
        "Commands on standard input, one per line (each prints one answer line):\n"
        "  fault MODE [MS]   change the fault mode (MS: delay for late, gap for split)\n"
        "  state             print \"RELAYS <bits>\" (bit 0 relay 1, bit 1 relay 2)\n"
        "  relay N on|off    switch relay N (1 or 2) as a coil write would\n"
        "  quit              end the simulator\n"
        "End of input on a terminal (Ctrl-D) or a pipe also ends it, as do SIGINT and SIGTERM.\n"
        "\n"
        "Exit status: 0 after a clean end, 1 when a link cannot be opened or fails,\n"
        "2 for a bad command line.\n");
}

ParseResult parseSimOptions(const QStringList& arguments)
{
    ParseResult result;
    SimOptions& o = result.options;

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QStringList valued = {"tcp-port", "listen",  "rtu",  "baud",  "parity", "stop-bits", "unit",
                                "model",    "modules", "seed", "clock", "fault",  "late-ms",   "split-ms", "nan"};
    for (const QString& name : valued)
        parser.addOption(QCommandLineOption(name, QString(), QStringLiteral("value")));
    for (const char* flag : {"fixed", "verbose", "no-stdin"})
        parser.addOption(QCommandLineOption(QString::fromLatin1(flag)));
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("help"), QStringLiteral("h")}));

    if (!parser.parse(QStringList{QStringLiteral("kvtx-sim")} + arguments)) {
        result.error = parser.errorText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.error = QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return result;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        o.help = true;
        return result;
    }

    auto fail = [&result](const QString& text) {
        result.error = text;
        return result;
    };
    auto value = [&parser](const char* name) { return parser.value(QString::fromLatin1(name)); };
    auto isSet = [&parser](const char* name) { return parser.isSet(QString::fromLatin1(name)); };

    if (isSet("tcp-port")) {
        const auto port = intInRange(value("tcp-port"), 0, 65535);
        if (!port)
            return fail(badValue("tcp-port", value("tcp-port"), "0..65535"));
        o.tcpPort = quint16(*port);
    }
    if (isSet("listen")) {
        QHostAddress address;
        if (!address.setAddress(value("listen").trimmed()))
            return fail(badValue("listen", value("listen"), "an IPv4 or IPv6 address"));
        o.listen = address;
    }
    if (isSet("rtu")) {
        SerialSettings serial;
        serial.device = value("rtu");
        if (serial.device.isEmpty())
            return fail(badValue("rtu", value("rtu"), "a serial device path"));
        if (isSet("baud")) {
            const auto baud = intInRange(value("baud"), 1, 4000000);
            if (!baud)
                return fail(badValue("baud", value("baud"), "a baud rate such as 9600"));
            serial.baud = *baud;
        }
        if (isSet("parity")) {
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
            const auto unit = intInRange(value("unit"), 1, 255);
            if (!unit)
                return fail(badValue("unit", value("unit"), "1..255"));
            serial.unit = std::uint8_t(*unit);
        }
        o.rtu = serial;
        o.serveTcp = isSet("tcp-port");
    } else {
        for (const char* serialOnly : {"baud", "parity", "stop-bits", "unit"})
            if (isSet(serialOnly))
                return fail(QStringLiteral("--%1 needs --rtu").arg(QString::fromLatin1(serialOnly)));
    }

    if (isSet("model")) {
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
        if (slotTexts.size() > 4)
            return fail(badValue("modules", value("modules"), "at most 4 comma-separated slots"));
        o.meter.modules.clear();
        for (const QString& slot : slotTexts) {
            const QString text = slot.trimmed();
            if (text.size() > 16 || text.toLatin1() != text.toUtf8())
                return fail(badValue("modules", text, "identity texts of at most 16 Latin-1 characters"));
            o.meter.modules << text;
        }
        while (o.meter.modules.size() < 4)
            o.meter.modules << QString();
    }
    if (isSet("nan")) {
        for (const QString& code : value("nan").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int index = measurementIndex(code.trimmed());
            if (index < 0)
                return fail(badValue("nan", code, "measurement codes such as V01, FRQ or IAE"));
            o.meter.notANumber.push_back(index);
        }
    }
    o.meter.fixed = isSet("fixed");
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
        text.replace(QLatin1Char(' '), QLatin1Char('T'));
        const QDateTime clock = QDateTime::fromString(text, Qt::ISODate);
        if (!clock.isValid() || clock.date().year() < 2000 || clock.date().year() > 2255)
            return fail(
                badValue("clock", value("clock"), "a date and time yyyy-MM-ddThh:mm:ss, years 2000..2255"));
        o.meter.clock = clock;
    }
    if (isSet("fault")) {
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
    o.readStdin = !isSet("no-stdin");
    return result;
}

} // namespace kvtx::sim
