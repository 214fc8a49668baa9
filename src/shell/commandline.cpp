#include "shell/commandline.h"

#include <cstdio>
#include <limits>

namespace kvtx {

namespace {

constexpr int MaxNumberLength = 255;

[[nodiscard]] QChar asciiUpper(QChar c)
{
    const char16_t u = c.unicode();
    return u >= u'a' && u <= u'z' ? QChar(char16_t(u - (u'a' - u'A'))) : c;
}

// Option names are compared without regard to the case of ASCII letters only, so that no
// other character (a long s, a dotless i) can pass for a letter of a name.
[[nodiscard]] bool sameName(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiUpper(a[i]) != asciiUpper(b[i]))
            return false;
    }
    return true;
}

struct OptionMatch
{
    bool found = false;
    QString value;
};

// Searches the parameters from the last to the first for the name in one of the two accepted
// forms and stops at the first match.
[[nodiscard]] OptionMatch findOption(const QStringList& params, QStringView name)
{
    const QLatin1Char slash('/');
    for (qsizetype i = params.size() - 1; i >= 0; --i) {
        const QString& p = params[i];
        if (p.size() < 2 || p[0] != slash)
            continue; // not an option
        const QStringView rest = QStringView(p).mid(1);
        if (sameName(rest, name)) {
            // "/n value": a missing next parameter or one that is itself an option means no value.
            if (i + 1 < params.size() && !params[i + 1].startsWith(slash))
                return {true, params[i + 1]};
            return {true, {}};
        }
        if (rest.startsWith(slash)) {
            // "//n=value": everything after the first "=" is the value.
            const QStringView body = rest.mid(1);
            const qsizetype eq = body.indexOf(QLatin1Char('='));
            if (sameName(eq < 0 ? body : body.left(eq), name))
                return {true, eq < 0 ? QString() : body.mid(eq + 1).toString()};
        }
    }
    return {};
}

// The options whose file is what protects a connection: without it the logger would publish or
// serve in the clear what was asked to go over TLS. A later option of that kind goes here.
struct ProtectionOption
{
    QStringView name;
    QStringView examplePath; // shown in the //name=path form
    QStringView withoutIt;   // what the logger would not do without the file
};
constexpr ProtectionOption ProtectionOptions[] = {
    {u"mqttca", u"/path/ca.pem", u"nothing is published without it"},
    {u"httpcert", u"/path/cert.pem", u"nothing is served without it"},
    {u"httpkey", u"/path/key.pem", u"nothing is served without it"},
};

// Every option the program knows, with its kind. An option added later goes here too, or a
// logger without a window refuses it as unknown.
struct KnownOption
{
    QStringView shortName; // empty: long name only
    QStringView longName;
    bool takesValue;
    bool valueOptional = false; // a value may follow; without one the option stands alone
};
constexpr KnownOption KnownOptions[] = {
    {u"d", u"dev", true},       {u"b", u"baud", true},         {u"f", u"datab", true},
    {u"g", u"stopb", true},     {u"k", u"pari", true},         {u"a", u"addr", true},
    {u"p", u"port", true},      {u"t", u"title", true},        {u"s", u"saveperiod", true},
    {u"r", u"rtu", false},      {u"c", u"conn", false},        {u"m", u"min", false},
    {u"n", u"nocomm", false},   {u"?", u"help", false},        {{}, u"headless", false},
    {{}, u"mqtt", true},        {{}, u"mqtttopic", true},      {{}, u"mqttuser", true},
    {{}, u"mqttca", true},      {{}, u"mqttcontrol", false},   {{}, u"http", true},
    {{}, u"httpcontrol", false}, {{}, u"httphost", true},      {{}, u"httpcert", true},
    {{}, u"httpkey", true},     {{}, u"meters", true},         {{}, u"linegap", true},
    {{}, u"scan", true, true},
};

[[nodiscard]] const KnownOption* knownOption(QStringView name)
{
    for (const KnownOption& o : KnownOptions) {
        if ((!o.shortName.isEmpty() && sameName(name, o.shortName)) || sameName(name, o.longName))
            return &o;
    }
    return nullptr;
}

// Options whose missing value has a message of its own: the protection options
// (ProtectionOptionsWithoutFile) and /meters, whose empty list the line's options refuse.
[[nodiscard]] bool missingValueSaidElsewhere(const KnownOption& option)
{
    if (option.longName == u"meters")
        return true;
    for (const ProtectionOption& p : ProtectionOptions) {
        if (p.name == option.longName)
            return true;
    }
    return false;
}

// The name an option parameter gives: "d" for "/d" and for "//d=5", "dev=5" for "/dev=5".
[[nodiscard]] QStringView optionName(QStringView param)
{
    if (param.startsWith(u"//")) {
        const QStringView body = param.mid(2);
        const qsizetype eq = body.indexOf(QLatin1Char('='));
        return eq < 0 ? body : body.left(eq);
    }
    return param.mid(1);
}

// A known long name that a mistyped one was probably meant to be: one that begins with the
// other (/meter, /mqt), or differs from it in one letter (/baub).
[[nodiscard]] QString likelyMeant(QStringView typed)
{
    if (typed.size() < 2)
        return {};
    const QString lower = typed.toString().toLower();
    for (const KnownOption& o : KnownOptions) {
        const QString name = o.longName.toString();
        if (name.startsWith(lower) || lower.startsWith(name))
            return name;
        if (name.size() == lower.size()) {
            int differ = 0;
            for (qsizetype i = 0; i < name.size(); ++i)
                differ += name[i] != lower[i] ? 1 : 0;
            if (differ == 1)
                return name;
        }
    }
    return {};
}

[[nodiscard]] int digitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'z')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'Z')
        return u - u'A' + 10;
    return -1;
}

} // namespace

QString OptionValue(const QStringList& params, const QString& shortName, const QString& longName)
{
    OptionMatch m = findOption(params, shortName);
    if (!m.found)
        m = findOption(params, longName);
    return m.value;
}

QStringList ProtectionOptionsWithoutFile(const QStringList& params)
{
    QStringList messages;
    for (const ProtectionOption& option : ProtectionOptions) {
        const OptionMatch m = findOption(params, option.name);
        if (m.found && m.value.isEmpty())
            messages << QStringLiteral("Option /%1: no file given (write //%1=%2 for a path that begins "
                                       "with \"/\"); %3.")
                            .arg(option.name.toString(), option.examplePath.toString(),
                                 option.withoutIt.toString());
    }
    return messages;
}

QStringList CommandLineMistakes(const QStringList& params)
{
    QStringList mistakes;
    const QLatin1Char slash('/');
    for (qsizetype i = 0; i < params.size(); ++i) {
        const QString& p = params[i];
        if (p.size() < 2 || p[0] != slash) {
            mistakes << QStringLiteral("Parameter \"%1\" is neither an option nor the value of one.").arg(p);
            continue;
        }
        const bool oneParameter = p[1] == slash; // "//n=value"
        const QString body = p.mid(oneParameter ? 2 : 1);
        const qsizetype eq = oneParameter ? body.indexOf(QLatin1Char('=')) : -1;
        const QString name = optionName(p).toString();
        const KnownOption* option = knownOption(name);
        if (!option) {
            QString message = QStringLiteral("Unknown option %1").arg(p);
            const qsizetype bodyEq = body.indexOf(QLatin1Char('='));
            if (!oneParameter && bodyEq > 0 && knownOption(QStringView(body).left(bodyEq)))
                message += QStringLiteral(" (a name and its value in one parameter are written //%1)").arg(body);
            else if (const QString meant = likelyMeant(name); !meant.isEmpty())
                message += QStringLiteral(" (did you mean /%1?)").arg(meant);
            mistakes << message + QStringLiteral("; kvtx-logger /headless /? lists the options.");
            // The parameter after it was most likely meant as its value.
            if (!oneParameter && i + 1 < params.size() && !params[i + 1].startsWith(slash))
                ++i;
            continue;
        }
        if (!option->takesValue) {
            continue; // a flag; a value given as //n=value means nothing and is passed over
        }
        if (option->valueOptional) {
            if (!oneParameter && i + 1 < params.size() && !params[i + 1].startsWith(slash))
                ++i; // its value
            continue;
        }
        if (oneParameter) {
            if ((eq < 0 || body.mid(eq + 1).isEmpty()) && !missingValueSaidElsewhere(*option))
                mistakes << QStringLiteral("Option //%1: no value given (write //%1=VALUE).").arg(name);
            continue;
        }
        const bool hasNext = i + 1 < params.size();
        if (hasNext && !params[i + 1].startsWith(slash)) {
            ++i; // its value
            if (params[i].isEmpty() && !missingValueSaidElsewhere(*option))
                mistakes << QStringLiteral("Option /%1: the value is empty.").arg(name);
            continue;
        }
        if (missingValueSaidElsewhere(*option))
            continue;
        if (!hasNext) {
            mistakes << QStringLiteral("Option /%1: no value given; it is the last parameter (write /%1 VALUE).")
                            .arg(name);
            continue;
        }
        const QString& next = params[i + 1];
        const bool nextIsOption = knownOption(optionName(next)) != nullptr;
        if (nextIsOption) {
            mistakes << QStringLiteral("Option /%1: no value given; %2 after it is an option of its own "
                                       "(write //%1=VALUE for a value that begins with \"/\").")
                            .arg(name, next);
        } else {
            mistakes << QStringLiteral("Option /%1: no value given; \"%2\" begins with \"/\" and is read as "
                                       "the next option (write //%1=%2).")
                            .arg(name, next);
            ++i; // the lost value itself is not reported again as an unknown option
        }
    }
    return mistakes;
}

bool SayCommandLineMistakes(const QStringList& params, const char* doing)
{
    const QStringList mistakes = CommandLineMistakes(params);
    if (mistakes.isEmpty())
        return false;
    for (const QString& m : mistakes)
        std::fprintf(stderr, "%s\n", qPrintable(m));
    std::fprintf(stderr, "Not %s: %s.\n", doing,
                 mistakes.size() == 1 ? "correct the command line" : "correct these parameters");
    return true;
}

LongOptionMatch FindLongOption(const QStringList& params, const QString& name)
{
    const OptionMatch m = findOption(params, name);
    return {m.found, m.value};
}

bool HasOption(const QStringList& params, const QString& shortName, const QString& longName)
{
    return findOption(params, shortName).found || findOption(params, longName).found;
}

std::optional<qint64> ParseOptionNumber(const QString& text)
{
    if (text.size() > MaxNumberLength)
        return std::nullopt;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i < n) {
        const QChar c = text[i];
        if (c == QLatin1Char('$') || c == QLatin1Char('x') || c == QLatin1Char('X')) {
            base = 16;
            ++i;
        } else if (c == QLatin1Char('0') && i + 1 < n && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
            base = 16;
            i += 2;
        } else if (c == QLatin1Char('%')) {
            base = 2;
            ++i;
        } else if (c == QLatin1Char('&')) {
            base = 8;
            ++i;
        }
    }
    if (i >= n)
        return std::nullopt; // no digits

    // The magnitude may reach 2^63 only for a negative number.
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1u : 0u);
    quint64 magnitude = 0;
    for (; i < n; ++i) {
        const int d = digitValue(text[i]);
        if (d < 0 || d >= base)
            return std::nullopt;
        if (magnitude > (limit - quint64(d)) / quint64(base))
            return std::nullopt; // outside the 64-bit range
        magnitude = magnitude * quint64(base) + quint64(d);
    }
    if (!negative)
        return qint64(magnitude);
    return magnitude == limit ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
}

qint32 OptionInteger(const QString& text, qint32 fallback)
{
    const std::optional<qint64> v = ParseOptionNumber(text);
    if (!v)
        return fallback;
    // The low 32 bits, two's complement: 4294967297 gives 1.
    return qint32(quint32(quint64(*v) & 0xFFFFFFFFu));
}

qint32 SavePeriodInRange(qint32 seconds)
{
    if (seconds < -1)
        return 5;
    if (seconds > 3599)
        return 3599;
    return seconds;
}

QStringList ApplyCommandLine(const QStringList& params, Settings& settings)
{
    QStringList warnings;
    const auto valueOf = [&params](const char* shortName, const char* longName) {
        return OptionValue(params, QLatin1String(shortName), QLatin1String(longName));
    };

    // Value options, in this fixed order whatever their order on the command line.
    if (const QString v = valueOf("d", "dev"); !v.isEmpty()) {
        const qint32 id = OptionInteger(v, 1);
        if (id >= 0 && id <= 255)
            settings.setDeviceId(quint8(id));
        else
            warnings << QStringLiteral("Option /d: device address %1 is outside 0..255; using %2.")
                            .arg(id)
                            .arg(settings.deviceId());
    }
    if (const QString v = valueOf("b", "baud"); !v.isEmpty())
        settings.BaudRate = OptionInteger(v, 9600);
    if (const QString v = valueOf("f", "datab"); !v.isEmpty())
        settings.DataBits = OptionInteger(v, 8);
    if (const QString v = valueOf("g", "stopb"); !v.isEmpty())
        settings.StopBits = OptionInteger(v, 0);
    if (const QString v = valueOf("k", "pari"); !v.isEmpty())
        settings.Parity = asciiUpper(v[0]);
    if (const QString v = valueOf("a", "addr"); !v.isEmpty())
        settings.IpAddress = v;
    if (const QString v = valueOf("p", "port"); !v.isEmpty()) {
        settings.TcpPort = v;
        settings.SerialPort = v;
    }
    if (const QString v = valueOf("t", "title"); !v.isEmpty())
        settings.WindowTitle = v;
    if (const QString v = valueOf("s", "saveperiod"); !v.isEmpty())
        settings.SavePeriod = OptionInteger(v, 1); // 1, not the default 10

    // Flags, in the order the window later carries them out.
    const auto has = [&params](const char* shortName, const char* longName) {
        return HasOption(params, QLatin1String(shortName), QLatin1String(longName));
    };
    if (has("r", "rtu"))
        settings.RtuMode = true;
    if (has("c", "conn"))
        settings.ConnectAtStart = true;
    if (has("m", "min"))
        settings.MinimizeAtStart = true;
    if (has("n", "nocomm"))
        settings.NoComm = true;
    if (has("?", "help"))
        settings.ShowHelp = true;
    if (findOption(params, u"headless").found)
        settings.Headless = true;

    // Options of the MQTT publisher: long names only, the same forms and rules as the others.
    const auto longValue = [&params](QStringView name) { return findOption(params, name).value; };
    if (const QString v = longValue(u"mqtt"); !v.isEmpty())
        settings.MqttBroker = v;
    if (const QString v = longValue(u"mqtttopic"); !v.isEmpty())
        settings.MqttTopic = v;
    if (const QString v = longValue(u"mqttuser"); !v.isEmpty())
        settings.MqttUser = v;
    if (const OptionMatch ca = findOption(params, u"mqttca"); !ca.value.isEmpty()) {
        settings.MqttCaFile = ca.value;
    } else if (ca.found && !settings.MqttBroker.isEmpty()) {
        // Publishing without the TLS that was asked for would send the password in the clear.
        // The program refuses to start in this case (ProtectionOptionsWithoutFile); this keeps
        // any other caller from publishing without TLS.
        warnings << QStringLiteral("Option /mqttca: no file given (write //mqttca=/path/ca.pem for a path "
                                   "that begins with \"/\"); not publishing to MQTT.");
        settings.MqttBroker.clear();
    }
    if (findOption(params, u"mqttcontrol").found)
        settings.MqttControl = true;

    // Options of the web server: long names only, the same forms and rules.
    if (const QString v = longValue(u"http"); !v.isEmpty())
        settings.HttpListen = v;
    if (findOption(params, u"httpcontrol").found)
        settings.HttpControl = true;
    if (const QString v = longValue(u"httphost"); !v.isEmpty())
        settings.HttpHosts = v;
    if (const QString v = longValue(u"httpcert"); !v.isEmpty())
        settings.HttpCertFile = v;
    if (const QString v = longValue(u"httpkey"); !v.isEmpty())
        settings.HttpKeyFile = v;

    // Also when /s is absent; the default 10 is unaffected.
    settings.SavePeriod = SavePeriodInRange(settings.SavePeriod);
    return warnings;
}

QString CommandLineHelp()
{
    return QStringLiteral(
        "Command line parameters:\n"
        " /a /addr : IP address of device\n"
        " /p /port : port of device (Serial or TCP port no.)\n"
        " /r /rtu : use ModbuRTU - Serial mode (default is ModbusTCP)\n"
        " /d /dev : Modbus Device ID (1)\n"
        " /b /baud : Serial port speed (9600)\n"
        " /f /datab : Data bits (8)\n"
        " /g /stopb : Stop bits (1)\n"
        " /k /pari : Parity (N)\n"
        " /t /title : Application window title\n"
        " /s /saveperiod : pause in seconds between saving of measured values (-1 : disable saving)\n"
        " /c /conn : connect to device on startup\n"
        " /m /min : minimize on startup\n"
        " /n /nocomm : disable Communication tab");
}

QString CommandLineHelpWithExtras()
{
    return CommandLineHelp() + QStringLiteral(
                                   "\n /headless : run without a window, log to standard output"
                                   "\n /mqtt : publish to this MQTT broker, host[:port] (1883, 8883 with /mqttca)"
                                   "\n /mqtttopic : MQTT topic prefix (kvtx/<address or DEV_<id>>)"
                                   "\n /mqttuser : MQTT user name (password from KVTX_MQTT_PASSWORD)"
                                   "\n /mqttca : CA certificate file (PEM): TLS to the broker"
                                   "\n /mqttcontrol : accept relay commands over MQTT"
                                   "\n /http : serve the live page, JSON and metrics on [address:]port (a bare port: loopback only)"
                                   "\n /httpcontrol : relays switchable from the page (token from KVTX_HTTP_TOKEN, 32 characters or more)"
                                   "\n /httphost : host names the web server answers to, besides IP addresses and localhost"
                                   "\n /httpcert : certificate file (PEM): serve HTTPS (with /httpkey)"
                                   "\n /httpkey : private key file (PEM) of the certificate"
                                   "\n /meters : several meters on one line, headless or in the window: RTU addresses or TCP unit ids (1-4,7)"
                                   "\n /linegap : extra pause between two frames on a line of meters, ms (RTU 5, TCP 0)"
                                   "\n /scan : find the meters on the line, without a window: RTU addresses or TCP unit ids (1-247)");
}

} // namespace kvtx
