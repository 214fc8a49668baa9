/*
 * Checks how a list of command-line parameters becomes Settings, and what is said about that list.
 * ApplyCommandLine is the window's reading: it fills a Settings in place, passes over unknown
 * options in silence and returns only warnings, such as one for an out-of-range device address.
 * CommandLineMistakes and ProtectionOptionsWithoutFile are stricter readings of the same list for
 * a logger without a window, each returning messages. ParseOptionNumber, OptionInteger and
 * SavePeriodInRange are the number rules under the options and are tested on their own. snapshot
 * turns a Settings into a name/value map; each row lists only the entries it expects to change,
 * overlaid on the default snapshot, so any other change fails the comparison.
 */
#include "shell/commandline.h"

#include <QtTest>

#include <climits>

using namespace kvtx;

namespace {

// Every setting as a name/value map, so a row names only what it expects to change and every
// other setting is checked to stay at its default.
QVariantMap snapshot(const Settings& s)
{
    // deviceId is read through its accessor and cast to int, and Parity is wrapped in QString, so
    // both compare with the plain ints and one-letter strings the rows write.
    return {
        {"DeviceId", int(s.deviceId())},
        {"BaudRate", s.BaudRate},
        {"DataBits", s.DataBits},
        {"StopBits", s.StopBits},
        {"Parity", QString(s.Parity)},
        {"SerialPort", s.SerialPort},
        {"IpAddress", s.IpAddress},
        {"TcpPort", s.TcpPort},
        {"WindowTitle", s.WindowTitle},
        {"SavePeriod", s.SavePeriod},
        {"RtuMode", s.RtuMode},
        {"ConnectAtStart", s.ConnectAtStart},
        {"MinimizeAtStart", s.MinimizeAtStart},
        {"NoComm", s.NoComm},
        {"ShowHelp", s.ShowHelp},
        {"Headless", s.Headless},
        {"MqttBroker", s.MqttBroker},
        {"MqttTopic", s.MqttTopic},
        {"MqttUser", s.MqttUser},
        {"MqttCaFile", s.MqttCaFile},
        {"MqttControl", s.MqttControl},
        {"HttpListen", s.HttpListen},
        {"HttpControl", s.HttpControl},
        {"HttpHosts", s.HttpHosts},
        {"HttpCertFile", s.HttpCertFile},
        {"HttpKeyFile", s.HttpKeyFile},
    };
}

// /p sets both port settings from a single value, so every row that gives a port expects the same
// text in SerialPort and TcpPort.
QVariantMap ports(const QString& p) { return {{"SerialPort", p}, {"TcpPort", p}}; }

// base is taken by value and the entries of more replace same-named ones, so a row can add flags
// to a ports() map without touching the map it came from.
QVariantMap with(QVariantMap base, const QVariantMap& more)
{
    base.insert(more);
    return base;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void settingsFromOptions_data();
    void settingsFromOptions();
    void mqttCaWithoutValue();
    void mistakes_data();
    void mistakes();
    void protectionOptionsWithoutFile_data();
    void protectionOptionsWithoutFile();
    void deviceAddressOutOfRange_data();
    void deviceAddressOutOfRange();
    void parseNumber_data();
    void parseNumber();
    void lowThirtyTwoBits_data();
    void lowThirtyTwoBits();
    void savePeriodRange_data();
    void savePeriodRange();
    void helpText();
};

// Also pins the defaults every other test builds on. An empty map in the rows below means these
// values, including what a /b value that does not convert falls back to. StopBits 0 is the
// setting's way of holding one stop bit; helpText checks that the help states it as (1).
void TestCommandLine::defaults()
{
    Settings s;
    QVERIFY(ApplyCommandLine({}, s).isEmpty());
    const QVariantMap expected{
        {"DeviceId", 1}, {"BaudRate", 9600}, {"DataBits", 8}, {"StopBits", 0}, {"Parity", "N"},
        {"SerialPort", "COM1"}, {"IpAddress", "192.168.7.1"}, {"TcpPort", "502"},
        {"WindowTitle", "Vorlan KVTx Energy Logger"}, {"SavePeriod", 10}, {"RtuMode", false},
        {"ConnectAtStart", false}, {"MinimizeAtStart", false}, {"NoComm", false}, {"ShowHelp", false},
        {"Headless", false}, {"MqttBroker", ""}, {"MqttTopic", ""}, {"MqttUser", ""}, {"MqttCaFile", ""},
        {"MqttControl", false}, {"HttpListen", ""}, {"HttpControl", false},
        {"HttpHosts", ""}, {"HttpCertFile", ""}, {"HttpKeyFile", ""},
    };
    QCOMPARE(snapshot(s), expected);
}

void TestCommandLine::settingsFromOptions_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QVariantMap>("changed");

    using L = QStringList;
    using M = QVariantMap;

    // The ways to write an option and which occurrence counts.
    QTest::newRow("/d 5") << L{"/d", "5"} << M{{"DeviceId", 5}};
    // Form 1 is the name and its value as two parameters, and form 2 is //name=value in one
    // parameter; /name=value is not recognised. Names, short or long, match in any ASCII case.
    QTest::newRow("/dev 5") << L{"/dev", "5"} << M{{"DeviceId", 5}};
    QTest::newRow("/D 7") << L{"/D", "7"} << M{{"DeviceId", 7}};
    QTest::newRow("/DEV 7") << L{"/DEV", "7"} << M{{"DeviceId", 7}};
    QTest::newRow("//dev=7") << L{"//dev=7"} << M{{"DeviceId", 7}};
    QTest::newRow("//D=7") << L{"//D=7"} << M{{"DeviceId", 7}};
    QTest::newRow("/dev=7 is not recognised") << L{"/dev=7"} << M{};
    // In form 2 a value option needs the =, so the 7 that follows is not taken as its value.
    QTest::newRow("//dev without = has no value") << L{"//dev", "7"} << M{};
    QTest::newRow("//dev= has no value") << L{"//dev="} << M{};
    // Between the one-letter and the long name of an option the one-letter name counts, whatever
    // the order. Among occurrences of the same name the last one counts.
    QTest::newRow("one-letter name wins") << L{"/d", "3", "/dev", "4"} << M{{"DeviceId", 3}};
    QTest::newRow("one-letter name wins, also when first") << L{"/dev", "4", "/d", "3"} << M{{"DeviceId", 3}};
    QTest::newRow("last long occurrence wins") << L{"/dev", "4", "/dev", "7"} << M{{"DeviceId", 7}};
    QTest::newRow("last short occurrence wins") << L{"/d", "3", "/d", "9"} << M{{"DeviceId", 9}};
    // A last occurrence without a value does not fall back to the 3 before it: the option reads as
    // unset and keeps its default.
    QTest::newRow("last occurrence without value hides an earlier one") << L{"/d", "3", "/d"} << M{};
    // /d is followed by the option /c, so /d has no value; being the one-letter name, it still
    // hides /dev 4.
    QTest::newRow("empty one-letter value hides the long name") << L{"/dev", "4", "/d", "/c"}
                                                               << M{{"ConnectAtStart", true}};
    // //d is the one-letter name in form 2 and, coming last, replaces the 3.
    QTest::newRow("form 2 after form 1") << L{"/d", "3", "//d=8"} << M{{"DeviceId", 8}};
    // An empty parameter sets nothing, so WindowTitle keeps its default.
    QTest::newRow("empty parameter as value") << L{"/t", ""} << M{};

    // Integer conversion and its fallbacks.
    QTest::newRow("wraps to the low 32 bits") << L{"/d", "4294967297"} << M{{"DeviceId", 1}};
    // Prefixes: $, 0x and x for hexadecimal, % for binary and & for octal.
    QTest::newRow("hex with $") << L{"/d", "$FF"} << M{{"DeviceId", 255}};
    QTest::newRow("hex with 0x") << L{"/d", "0x10"} << M{{"DeviceId", 16}};
    QTest::newRow("hex with x") << L{"/d", "x1f"} << M{{"DeviceId", 31}};
    QTest::newRow("binary") << L{"/d", "%101"} << M{{"DeviceId", 5}};
    QTest::newRow("octal") << L{"/d", "&17"} << M{{"DeviceId", 15}};
    QTest::newRow("leading blanks and tab, sign") << L{"/d", " \t+42"} << M{{"DeviceId", 42}};
    QTest::newRow("baud") << L{"/baud", "19200"} << M{{"BaudRate", 19200}};
    // A value that does not convert gives the option's fallback, which for /b is the default 9600,
    // not the 115200 given earlier.
    QTest::newRow("baud that does not convert gives the fallback, not the earlier value")
        << L{"/b", "115200", "/b", "fast"} << M{};
    // 9223372036854775808 is one past the 64-bit maximum, so it does not convert at all.
    QTest::newRow("baud beyond 64 bits gives the fallback") << L{"/b", "115200", "/b", "9223372036854775808"} << M{};
    // The 64-bit maximum converts; its low 32 bits are all ones, which read as -1.
    QTest::newRow("baud of 64-bit maximum keeps its low 32 bits") << L{"/b", "9223372036854775807"} << M{{"BaudRate", -1}};
    // Baud has no range rule, so a negative rate passes through unchanged.
    QTest::newRow("negative baud accepted unchanged") << L{"/b", "-300"} << M{{"BaudRate", -300}};
    QTest::newRow("data and stop bits") << L{"/f", "7", "/stopb", "2"} << M{{"DataBits", 7}, {"StopBits", 2}};
    // /s falls back to 1, not to its default 10, so a value that fails to convert shows up as 1.
    QTest::newRow("value with trailing blank does not convert") << L{"/s", "60 "} << M{{"SavePeriod", 1}};

    // Save period: fallback 1 and the range rule.
    QTest::newRow("/s abc") << L{"/s", "abc"} << M{{"SavePeriod", 1}};
    // Below -1 the period becomes 5. -1 turns recording off, 0 takes every cycle, and anything
    // above 3599 is held at 3599.
    QTest::newRow("/s -7") << L{"/s", "-7"} << M{{"SavePeriod", 5}};
    QTest::newRow("/s -2") << L{"/s", "-2"} << M{{"SavePeriod", 5}};
    QTest::newRow("/s -1") << L{"/s", "-1"} << M{{"SavePeriod", -1}};
    QTest::newRow("/s 0") << L{"/s", "0"} << M{{"SavePeriod", 0}};
    QTest::newRow("/s 3599") << L{"/s", "3599"} << M{{"SavePeriod", 3599}};
    QTest::newRow("/s 5000") << L{"/s", "5000"} << M{{"SavePeriod", 3599}};
    // 2147483648 keeps its low 32 bits as INT_MIN, which lies below -1 and so becomes 5. $FFFFFFFF
    // wraps to exactly -1 and turns recording off.
    QTest::newRow("/s wraps below -1") << L{"/s", "2147483648"} << M{{"SavePeriod", 5}};
    QTest::newRow("/s wraps to -1") << L{"/s", "$FFFFFFFF"} << M{{"SavePeriod", -1}};
    QTest::newRow("//saveperiod=75") << L{"//saveperiod=75"} << M{{"SavePeriod", 75}};
    // With no value at all, /s keeps its default 10, unlike a value that does not convert, which
    // gives 1.
    QTest::newRow("/s without value keeps 10") << L{"/s", "/c"} << M{{"ConnectAtStart", true}};

    // Texts, parity and ports.
    QTest::newRow("/k even") << L{"/k", "even"} << M{{"Parity", "E"}};
    QTest::newRow("/k o") << L{"/k", "o"} << M{{"Parity", "O"}};
    QTest::newRow("/pari Mark") << L{"/pari", "Mark"} << M{{"Parity", "M"}};
    // Upper-casing covers only a to z; a non-ASCII first letter is kept as written.
    QTest::newRow("parity: only a to z are upper-cased") << L{"/k", QStringLiteral("\u00e9ven")} << M{{"Parity", QStringLiteral("\u00e9")}};
    QTest::newRow("/p COM4 /r") << L{"/p", "COM4", "/r"} << with(ports("COM4"), {{"RtuMode", true}});
    QTest::newRow("/port 5020") << L{"/port", "5020"} << ports("5020");
    QTest::newRow("serial device path in form 2") << L{"//p=/dev/ttyUSB0", "/r"}
                                                  << with(ports("/dev/ttyUSB0"), {{"RtuMode", true}});
    // A value beginning with / is read as the next option, so /p gets none. That is why a device
    // path needs form 2, as in the row above.
    QTest::newRow("serial device path in form 1 reads as no value") << L{"/p", "/dev/ttyUSB0"} << M{};
    QTest::newRow("address") << L{"/addr", "meter.local"} << M{{"IpAddress", "meter.local"}};
    // Form 2 splits at the first =; any later = belongs to the value.
    QTest::newRow("value after the first =") << L{"//a=10.0.0.5=x"} << M{{"IpAddress", "10.0.0.5=x"}};
    QTest::newRow("title with blanks") << L{"/title", "Meter 3 / Hall"} << M{{"WindowTitle", "Meter 3 / Hall"}};
    // A value is exactly one parameter; the 3 after it is a stray and is ignored.
    QTest::newRow("title takes one parameter") << L{"/t", "Meter", "3"} << M{{"WindowTitle", "Meter"}};
    QTest::newRow("/t as last parameter") << L{"/t"} << M{};
    QTest::newRow("/t /c") << L{"/t", "/c"} << M{{"ConnectAtStart", true}};
    // /g is stop bits and /f data bits, and /k e becomes E.
    QTest::newRow("all values at once")
        << L{"/s", "60", "/t", "T", "/p", "COM9", "/a", "h", "/k", "e", "/g", "1", "/f", "7", "/b", "2400", "/d", "12"}
        << M{{"SavePeriod", 60}, {"WindowTitle", "T"}, {"SerialPort", "COM9"}, {"TcpPort", "COM9"}, {"IpAddress", "h"},
             {"Parity", "E"}, {"StopBits", 1}, {"DataBits", 7}, {"BaudRate", 2400}, {"DeviceId", 12}};

    // Flags.
    QTest::newRow("short flags") << L{"/r", "/c", "/m", "/n", "/?"}
                                 << M{{"RtuMode", true}, {"ConnectAtStart", true}, {"MinimizeAtStart", true},
                                      {"NoComm", true}, {"ShowHelp", true}};
    QTest::newRow("long flags, any case") << L{"/RTU", "/Conn", "/MIN", "/nocomm", "/HELP"}
                                          << M{{"RtuMode", true}, {"ConnectAtStart", true}, {"MinimizeAtStart", true},
                                               {"NoComm", true}, {"ShowHelp", true}};
    // Flags ignore a form-2 value, so //min=0 still switches minimising on. Unlike a value option,
    // a flag in form 2 needs no =.
    QTest::newRow("flags in form 2, value ignored") << L{"//c", "//min=0", "//?"}
                                                    << M{{"ConnectAtStart", true}, {"MinimizeAtStart", true}, {"ShowHelp", true}};
    QTest::newRow("flag in form 3 ignored") << L{"/c=1", "/rtu=yes"} << M{};
    QTest::newRow("/headless") << L{"/headless"} << M{{"Headless", true}};
    QTest::newRow("//HEADLESS") << L{"//HEADLESS"} << M{{"Headless", true}};
    // Only the full name counts: neither /h nor /head matches /headless as a prefix.
    QTest::newRow("/h is not headless") << L{"/h", "/head"} << M{};
    // The MQTT options: long names only, same forms, the last occurrence counts.
    QTest::newRow("MQTT options") << L{"/mqtt", "broker:1884", "/MQTTTOPIC", "site/a", "/mqttuser", "meter",
                                       "/mqttca", "ca.pem", "/mqttcontrol"}
                                  << M{{"MqttBroker", "broker:1884"}, {"MqttTopic", "site/a"}, {"MqttUser", "meter"},
                                       {"MqttCaFile", "ca.pem"}, {"MqttControl", true}};
    // The last of /mqtt a and //mqtt=b:1 counts. Form 2 lets the topic keep its leading /, and
    // //MqttControl=no still switches control on, as any flag's form-2 value does.
    QTest::newRow("MQTT options in form 2, last one counts")
        << L{"/mqtt", "a", "//mqtt=b:1", "//mqtttopic=/x/y", "//MqttControl=no"}
        << M{{"MqttBroker", "b:1"}, {"MqttTopic", "/x/y"}, {"MqttControl", true}};
    // The web server's options: long names only, same forms, the last occurrence counts.
    QTest::newRow("HTTP options") << L{"/HTTP", "8080", "/httpcontrol"}
                                  << M{{"HttpListen", "8080"}, {"HttpControl", true}};
    QTest::newRow("HTTPS and host names")
        << L{"/httphost", "meter.lan,hall2", "//httpcert=/etc/kvtx/cert.pem", "//HTTPKEY=/etc/kvtx/key.pem"}
        << M{{"HttpHosts", "meter.lan,hall2"}, {"HttpCertFile", "/etc/kvtx/cert.pem"},
             {"HttpKeyFile", "/etc/kvtx/key.pem"}};
    QTest::newRow("HTTP address in form 2, last one counts")
        << L{"/http", "8080", "//http=0.0.0.0:9000", "//HttpControl=no"}
        << M{{"HttpListen", "0.0.0.0:9000"}, {"HttpControl", true}};
    // /http=8080 is form 3, /httpcontr and /htt are only prefixes, and the last /http is followed
    // by the option /c, so it has no value. HttpListen stays empty.
    QTest::newRow("HTTP: no value, form 3 and prefixes ignored")
        << L{"/http=8080", "/httpcontr", "/htt", "x", "/http", "/c"} << M{{"ConnectAtStart", true}};
    // /mqttuser as the last parameter has no value, so MqttUser stays empty.
    QTest::newRow("MQTT: no value, form 3 and prefixes ignored")
        << L{"/mqtt=h", "/mqttcontr", "/mqtt", "/c", "/mqttuser"} << M{{"ConnectAtStart", true}};
    // A flag before a value option does not disturb the value that follows it.
    QTest::newRow("flag after a value option") << L{"/c", "/d", "4"} << M{{"ConnectAtStart", true}, {"DeviceId", 4}};

    // What is ignored.
    QTest::newRow("stray parameters and unknown options")
        << L{"7", "-d", "5", "--dev=5", "/", "//", "/x", "9", "/devx", "9", "d"} << M{};
    QTest::newRow("a lone slash is not an option, so not a missing value") << L{"/d", "/"} << M{};
    // A name with a non-ASCII letter matches no option, so SavePeriod keeps 10 and the 75 is
    // unused.
    QTest::newRow("only ASCII letters match without case") << L{QStringLiteral("/\u017f"), "75"} << M{};
}

void TestCommandLine::settingsFromOptions()
{
    QFETCH(QStringList, params);
    QFETCH(QVariantMap, changed);
    Settings defaults;
    QVariantMap expected = snapshot(defaults);
    // A row key that snapshot lacks would otherwise add a new entry and fail as an unclear map
    // difference; QVERIFY2 names the key instead.
    for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
        QVERIFY2(expected.contains(it.key()), qPrintable(it.key()));
        expected[it.key()] = it.value();
    }
    Settings s;
    const QStringList warnings = ApplyCommandLine(params, s);
    // The window's reading gives no warning for any of these rows, including stray parameters and
    // lost values.
    QCOMPARE(warnings, QStringList());
    QCOMPARE(snapshot(s), expected);
}

// A CA file given in form 1 with a path that begins with "/" has no value: publishing then stays
// off with a warning instead of going to the broker without TLS.
void TestCommandLine::mqttCaWithoutValue()
{
    Settings s;
    const QStringList warnings = ApplyCommandLine({"/mqtt", "broker", "/mqttca", "/etc/ca.pem"}, s);
    // There is exactly one warning, and it points at the form-2 spelling that lets a path keep its
    // leading /.
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains("//mqttca="));
    // The broker given with /mqtt is cleared, not only the CA file left empty.
    QCOMPARE(s.MqttBroker, QString());
    Settings t;
    // The same path in form 2 keeps both broker and CA file and gives no warning.
    QVERIFY(ApplyCommandLine({"/mqtt", "broker", "//mqttca=/etc/ca.pem"}, t).isEmpty());
    QCOMPARE(t.MqttBroker, QStringLiteral("broker"));
    QCOMPARE(t.MqttCaFile, QStringLiteral("/etc/ca.pem"));
}

void TestCommandLine::mistakes_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QStringList>("messages"); // what a logger without a window refuses to start with
    QTest::addColumn<QVariantMap>("window");   // the settings the window takes, in silence

    using L = QStringList;
    using M = QVariantMap;
    // Ends every unknown-option message, and only those messages.
    const QString lists = QStringLiteral("; kvtx-logger /headless /? lists the options.");

    // A typo: the window ignores it, a logger without a window names it.
    QTest::newRow("/meter 1-8: one unknown option, its value not named again")
        << L{"/meter", "1-8"} << L{"Unknown option /meter (did you mean /meters?)" + lists} << M{};
    // When a known name is close, it is suggested: /baub is one letter from /baud. /xyz gets no
    // suggestion.
    QTest::newRow("a letter off") << L{"/baub", "19200"} << L{"Unknown option /baub (did you mean /baud?)" + lists}
                                  << M{};
    QTest::newRow("nothing like it") << L{"/xyz"} << L{"Unknown option /xyz" + lists} << M{};
    // /name=value is reported as an unknown option and shown in its form-2 spelling.
    QTest::newRow("form 3") << L{"/dev=5"}
                            << L{"Unknown option /dev=5 (a name and its value in one parameter are written "
                                 "//dev=5)" + lists}
                            << M{};
    // An unknown name in form 2 gets no suggestion.
    QTest::newRow("unknown in form 2") << L{"//metres=1-4"} << L{"Unknown option //metres=1-4" + lists} << M{};
    // The window still takes /t Hall; only the 2 is reported.
    QTest::newRow("a stray parameter") << L{"/t", "Hall", "2"}
                                       << L{"Parameter \"2\" is neither an option nor the value of one."}
                                       << M{{"WindowTitle", "Hall"}};
    // Flags take no value, so whatever follows one is a stray.
    QTest::newRow("a value given to a flag") << L{"/r", "ttyUSB0"}
                                             << L{"Parameter \"ttyUSB0\" is neither an option nor the value of one."}
                                             << M{{"RtuMode", true}};

    // A value read as the next option: the window falls back to the default.
    QTest::newRow("/port /dev/ttyUSB1")
        << L{"/r", "/port", "/dev/ttyUSB1"}
        << L{"Option /port: no value given; \"/dev/ttyUSB1\" begins with \"/\" and is read as the next option "
             "(write //port=/dev/ttyUSB1)."}
        << M{{"RtuMode", true}};
    // When the parameter after a value option is a known option, the message says so and offers
    // //t=VALUE. When it only begins with /, like the device path above, the message offers form 2
    // with that very text.
    QTest::newRow("/t /c") << L{"/t", "/c"}
                           << L{"Option /t: no value given; /c after it is an option of its own (write //t=VALUE "
                                "for a value that begins with \"/\")."}
                           << M{{"ConnectAtStart", true}};
    QTest::newRow("the last parameter") << L{"/a"}
                                        << L{"Option /a: no value given; it is the last parameter (write /a VALUE)."}
                                        << M{};
    // In form 2, both a trailing = with nothing after it and a missing = count as no value, with
    // one message each.
    QTest::newRow("form 2 without a value") << L{"//s=", "//title"}
                                            << L{"Option //s: no value given (write //s=VALUE).",
                                                 "Option //title: no value given (write //title=VALUE)."}
                                            << M{};
    // An empty parameter is reported as an empty value, not as a missing one; the window keeps the
    // default topic.
    QTest::newRow("an empty parameter as value") << L{"/mqtttopic", ""} << L{"Option /mqtttopic: the value is empty."}
                                                 << M{};
    // Messages come in the order of the parameters they are about.
    QTest::newRow("every mistake, in order")
        << L{"/meter", "1-8", "/port", "/dev/ttyUSB1", "/d"}
        << L{"Unknown option /meter (did you mean /meters?)" + lists,
             "Option /port: no value given; \"/dev/ttyUSB1\" begins with \"/\" and is read as the next option "
             "(write //port=/dev/ttyUSB1).",
             "Option /d: no value given; it is the last parameter (write /d VALUE)."}
        << M{};

    // What is right stays quiet; missing files and an empty /meters have their own messages.
    QTest::newRow("every option, right")
        << L{"/a", "h", "/P", "1502", "/r", "/d", "5", "/b", "19200", "/f", "8", "/g", "2", "/k", "E", "/t", "x",
             "/s", "10", "/c", "/m", "/n", "/?", "/HEADLESS", "/mqtt", "b", "/mqtttopic", "t", "/mqttuser", "u",
             "/mqttcontrol", "/http", "0", "/httpcontrol", "/httphost", "h", "/meters", "1-4", "/linegap", "5",
             "//port=/dev/ttyUSB1" /* /P wins */, "//mqttca=/c.pem", "//httpcert=/c.pem", "//httpkey=/k.pem", "//c=1"}
        << L{}
        << M{{"IpAddress", "h"},  {"SerialPort", "1502"},         {"TcpPort", "1502"},            {"RtuMode", true},
             {"DeviceId", 5},     {"BaudRate", 19200},            {"DataBits", 8},                {"StopBits", 2},
             {"Parity", "E"},     {"WindowTitle", "x"},           {"SavePeriod", 10},            {"ConnectAtStart", true},
             {"MinimizeAtStart", true}, {"NoComm", true},         {"ShowHelp", true},            {"Headless", true},
             {"MqttBroker", "b"}, {"MqttTopic", "t"},             {"MqttUser", "u"},             {"MqttCaFile", "/c.pem"},
             {"MqttControl", true}, {"HttpListen", "0"},          {"HttpControl", true},         {"HttpHosts", "h"},
             {"HttpCertFile", "/c.pem"}, {"HttpKeyFile", "/k.pem"}};
    QTest::newRow("no parameters") << L{} << L{} << M{};
    // Missing files are reported by ProtectionOptionsWithoutFile, tested below, not by this
    // function.
    QTest::newRow("protection and /meters without values")
        << L{"/httpcert", "/httpkey", "/mqttca", "/meters"} << L{} << M{};
    // /scan takes its list when one follows, and stands alone otherwise.
    QTest::newRow("/scan with and without a list")
        << L{"/r", "/scan", "/b", "19200", "//scan=1-8", "/scan", "1-4"} << L{}
        << M{{"RtuMode", true}, {"BaudRate", 19200}};
    // /scan takes at most one list, so the 5 after it is a stray.
    QTest::newRow("/scan, its list, then a stray parameter")
        << L{"/scan", "1-4", "5"} << L{"Parameter \"5\" is neither an option nor the value of one."} << M{};
}

// The options table of a logger without a window, and the window's reading of the same command
// line: every unknown option still ignored without a word, every lost value still the default.
void TestCommandLine::mistakes()
{
    QFETCH(QStringList, params);
    QFETCH(QStringList, messages);
    QFETCH(QVariantMap, window);
    // The logger's messages come first; the same list is then read the way the window reads it.
    QCOMPARE(CommandLineMistakes(params), messages);

    QVariantMap expected = snapshot(Settings());
    for (auto it = window.cbegin(); it != window.cend(); ++it) {
        QVERIFY2(expected.contains(it.key()), qPrintable(it.key()));
        expected[it.key()] = it.value();
    }
    Settings s;
    // The window's reading stays silent for every row, whatever the logger reports.
    QCOMPARE(ApplyCommandLine(params, s), QStringList());
    QCOMPARE(snapshot(s), expected);
}

void TestCommandLine::protectionOptionsWithoutFile_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QStringList>("messages");

    using L = QStringList;
    // Each message ends by saying what is not done without the file: serving for the HTTPS files,
    // publishing for the CA.
    const QString cert = QStringLiteral("Option /httpcert: no file given (write //httpcert=/path/cert.pem for a "
                                        "path that begins with \"/\"); nothing is served without it.");
    const QString key = QStringLiteral("Option /httpkey: no file given (write //httpkey=/path/key.pem for a path "
                                       "that begins with \"/\"); nothing is served without it.");
    const QString ca = QStringLiteral("Option /mqttca: no file given (write //mqttca=/path/ca.pem for a path "
                                      "that begins with \"/\"); nothing is published without it.");

    // A full path in the "/n value" form is read as the next option: the file is lost.
    QTest::newRow("/httpcert's path read as an option")
        << L{"/http", "8443", "/httpcert", "/etc/kvtx/cert.pem", "//httpkey=/etc/kvtx/key.pem"} << L{cert};
    QTest::newRow("/httpkey's path read as an option")
        << L{"/http", "8443", "//httpcert=/etc/kvtx/cert.pem", "/httpkey", "/etc/kvtx/key.pem"} << L{key};
    QTest::newRow("/mqttca's path read as an option") << L{"/mqtt", "broker", "/mqttca", "/etc/ca.pem"} << L{ca};
    QTest::newRow("both HTTPS paths lost: both named")
        << L{"/http", "8443", "/httpcert", "/etc/kvtx/cert.pem", "/httpkey", "/etc/kvtx/key.pem"} << L{cert, key};
    // Messages come in a fixed order, CA, certificate, key, not in the order of the parameters.
    QTest::newRow("all three, any case, as the last parameters")
        << L{"/HttpKey", "/MQTTCA", "/c", "/httpcert"} << L{ca, cert, key};
    // Whether anything would have used the file: the command line is wrong either way.
    QTest::newRow("/mqttca without /mqtt") << L{"/mqttca", "/etc/ca.pem"} << L{ca};
    // An empty form-2 value counts as no file; the key given alongside is fine and adds nothing.
    QTest::newRow("empty value in form 2") << L{"//httpcert=", "//httpkey=k.pem"} << L{cert};
    QTest::newRow("form 2 without =") << L{"//httpcert=c.pem", "//httpkey"} << L{key};
    QTest::newRow("empty parameter as value") << L{"/mqtt", "b", "/mqttca", ""} << L{ca};
    // The earlier full path in form 2 does not help: the last /httpcert lost its file by having it
    // read as an option.
    QTest::newRow("the last occurrence counts, also when it lost its file")
        << L{"//httpcert=/etc/kvtx/cert.pem", "/httpcert", "/etc/kvtx/other.pem"} << L{cert};

    // Files given: whether they can be used is found out later, by whoever reads them.
    QTest::newRow("full paths in form 2")
        << L{"//httpcert=/etc/kvtx/cert.pem", "//httpkey=/etc/kvtx/key.pem", "//mqttca=/etc/ca.pem"} << L{};
    QTest::newRow("relative paths in form 1")
        << L{"/httpcert", "cert.pem", "/httpkey", "key.pem", "/mqttca", "ca.pem"} << L{};
    // The reverse also holds for both names: a lost occurrence followed by one with a file is
    // fine.
    QTest::newRow("a later occurrence with a file counts")
        << L{"/httpcert", "/httpcert", "c.pem", "/httpkey", "/etc/k.pem", "//httpkey=/etc/k.pem"} << L{};
    // Whether the file exists is not checked here.
    QTest::newRow("a file that does not exist") << L{"/httpcert", "missing.pem"} << L{};
    QTest::newRow("no such option") << L{} << L{};
    // Misspelled names, /httpkey= in form 3 and options that take no file are ignored.
    QTest::newRow("other names and form 3") << L{"/httpcer", "/mqttcax", "/httpkey=", "/httphost", "/x"} << L{};
}

// A certificate, key or CA file that was asked for but has no value stops the start: running on
// would publish or serve in the clear what was to be protected.
void TestCommandLine::protectionOptionsWithoutFile()
{
    QFETCH(QStringList, params);
    QFETCH(QStringList, messages);
    QCOMPARE(ProtectionOptionsWithoutFile(params), messages);
}

void TestCommandLine::deviceAddressOutOfRange_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<int>("deviceId");
    QTest::addColumn<QStringList>("warnings");

    // Outside 0..255 the address falls back to 1 with a warning that names the option /d, even
    // when it was written /dev.
    QTest::newRow("300") << QStringList{"/d", "300"} << 1
                         << QStringList{"Option /d: device address 300 is outside 0..255; using 1."};
    QTest::newRow("-1") << QStringList{"/dev", "-1"} << 1
                        << QStringList{"Option /d: device address -1 is outside 0..255; using 1."};
    // 4294967552 is 2^32 + 256. The range is checked after the 32-bit wrap, so the warning quotes
    // 256.
    QTest::newRow("256 after the wrap") << QStringList{"/d", "4294967552"} << 1
                                        << QStringList{"Option /d: device address 256 is outside 0..255; using 1."};
    QTest::newRow("255") << QStringList{"/d", "255"} << 255 << QStringList{};
    QTest::newRow("0") << QStringList{"/d", "0"} << 0 << QStringList{};
    // 2^32 wraps to 0, which is in range, so there is no warning.
    QTest::newRow("0 after the wrap") << QStringList{"/d", "4294967296"} << 0 << QStringList{};
    // A value that does not convert falls back to 1 without a warning; only a converted number out
    // of range is warned about.
    QTest::newRow("does not convert: fallback, no warning") << QStringList{"/d", "one"} << 1 << QStringList{};
}

void TestCommandLine::deviceAddressOutOfRange()
{
    QFETCH(QStringList, params);
    QFETCH(int, deviceId);
    QFETCH(QStringList, warnings);
    Settings s;
    // /s 20 comes after the address, so it shows that reading goes on past the warning.
    QCOMPARE(ApplyCommandLine(params << "/s" << "20", s), warnings);
    QCOMPARE(int(s.deviceId()), deviceId);
    QCOMPARE(s.SavePeriod, 20); // the other options are still applied
}

void TestCommandLine::parseNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("converts");
    QTest::addColumn<qint64>("value");

    QTest::newRow("0") << "0" << true << qint64(0);
    QTest::newRow("-0") << "-0" << true << qint64(0);
    // A leading 0 does not mean octal; only & does.
    QTest::newRow("leading zeros are decimal") << "00012" << true << qint64(12);
    QTest::newRow("blanks and tabs, plus") << " \t +5" << true << qint64(5);
    QTest::newRow("minus") << "-12" << true << qint64(-12);
    QTest::newRow("$ff") << "$ff" << true << qint64(255);
    // The sign goes before the prefix.
    QTest::newRow("-$10") << "-$10" << true << qint64(-16);
    QTest::newRow("0x1F") << "0x1F" << true << qint64(31);
    QTest::newRow("0X1f") << "0X1f" << true << qint64(31);
    QTest::newRow("x10") << "x10" << true << qint64(16);
    QTest::newRow("%1011") << "%1011" << true << qint64(11);
    QTest::newRow("&777") << "&777" << true << qint64(511);
    QTest::newRow("64-bit maximum") << "9223372036854775807" << true << std::numeric_limits<qint64>::max();
    QTest::newRow("64-bit minimum") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min();
    QTest::newRow("hex maximum") << "$7FFFFFFFFFFFFFFF" << true << std::numeric_limits<qint64>::max();
    // The magnitude one above the 64-bit maximum is accepted only with a minus sign, as the
    // hex-above-the-maximum row below shows.
    QTest::newRow("hex minimum") << "-$8000000000000000" << true << std::numeric_limits<qint64>::min();
    // Up to 255 characters are taken, blanks included; the 256-character row below fails even
    // though its value is 7.
    QTest::newRow("255 characters") << QString(254, ' ') + "7" << true << qint64(7);

    QTest::newRow("one above the maximum") << "9223372036854775808" << false << qint64(0);
    QTest::newRow("one below the minimum") << "-9223372036854775809" << false << qint64(0);
    QTest::newRow("hex above the maximum") << "$8000000000000000" << false << qint64(0);
    QTest::newRow("far beyond") << "123456789012345678901234567890" << false << qint64(0);
    QTest::newRow("256 characters") << QString(255, ' ') + "7" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
    QTest::newRow("blanks only") << "  " << false << qint64(0);
    QTest::newRow("sign only") << "-" << false << qint64(0);
    QTest::newRow("prefix only $") << "$" << false << qint64(0);
    QTest::newRow("prefix only 0x") << "0x" << false << qint64(0);
    QTest::newRow("prefix only x") << "x" << false << qint64(0);
    // Only leading blanks are skipped.
    QTest::newRow("trailing blank") << "12 " << false << qint64(0);
    QTest::newRow("trailing letter") << "12a" << false << qint64(0);
    QTest::newRow("digit outside binary") << "%102" << false << qint64(0);
    QTest::newRow("digit outside octal") << "&8" << false << qint64(0);
    QTest::newRow("hex digit in decimal") << "1F" << false << qint64(0);
    // A sign after the prefix is refused.
    QTest::newRow("sign after prefix") << "$-1" << false << qint64(0);
    QTest::newRow("two signs") << "--1" << false << qint64(0);
    // 0b is not a binary prefix; % is.
    QTest::newRow("C binary prefix") << "0b101" << false << qint64(0);
    QTest::newRow("decimal point") << "1.5" << false << qint64(0);
    // Only ASCII digits count.
    QTest::newRow("non-ASCII digit") << QStringLiteral("\u0663") << false << qint64(0);
    QTest::newRow("full-width digit") << QStringLiteral("\uff17") << false << qint64(0);
}

void TestCommandLine::parseNumber()
{
    QFETCH(QString, text);
    QFETCH(bool, converts);
    QFETCH(qint64, value);
    const std::optional<qint64> v = ParseOptionNumber(text);
    QCOMPARE(v.has_value(), converts);
    if (converts)
        QCOMPARE(*v, value);
}

void TestCommandLine::lowThirtyTwoBits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("fallback");
    QTest::addColumn<int>("value");

    // OptionInteger keeps the low 32 bits of the converted value as a signed int and returns the
    // fallback only when the text does not convert.
    QTest::newRow("4294967297") << "4294967297" << 9 << 1;
    QTest::newRow("$FFFFFFFF") << "$FFFFFFFF" << 9 << -1;
    // 2^31 wraps to INT_MIN and -2^31 - 1 to INT_MAX. The 64-bit minimum has all its low 32 bits
    // zero, so it gives 0.
    QTest::newRow("2147483648") << "2147483648" << 9 << INT_MIN;
    QTest::newRow("-2147483649") << "-2147483649" << 9 << INT_MAX;
    QTest::newRow("64-bit minimum") << "-9223372036854775808" << 9 << 0;
    QTest::newRow("does not convert") << "abc" << 42 << 42;
}

void TestCommandLine::lowThirtyTwoBits()
{
    QFETCH(QString, text);
    QFETCH(int, fallback);
    QFETCH(int, value);
    QCOMPARE(OptionInteger(text, fallback), value);
}

void TestCommandLine::savePeriodRange_data()
{
    QTest::addColumn<int>("in");
    QTest::addColumn<int>("out");
    // Anything below -1 becomes 5, -1 and 0 to 3599 are kept, and anything above becomes 3599.
    QTest::newRow("INT_MIN") << INT_MIN << 5;
    QTest::newRow("-2") << -2 << 5;
    QTest::newRow("-1") << -1 << -1;
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("3599") << 3599 << 3599;
    QTest::newRow("3600") << 3600 << 3599;
    QTest::newRow("INT_MAX") << INT_MAX << 3599;
}

void TestCommandLine::savePeriodRange()
{
    QFETCH(int, in);
    QFETCH(int, out);
    QCOMPARE(SavePeriodInRange(in), out);

    // The rule also runs on a period that did not come from /s.
    Settings s;
    s.SavePeriod = in;
    (void)ApplyCommandLine({}, s);
    QCOMPARE(s.SavePeriod, out);
}

// What the help must tell: every option with the names the command line takes, and the defaults
// it states. The fourteen lines are the window's help box; the added options follow them.
void TestCommandLine::helpText()
{
    const QString help = CommandLineHelp();
    QVERIFY(!help.contains('\r'));
    QVERIFY(!help.endsWith('\n'));
    const QStringList lines = help.split('\n');
    // One header line and thirteen option lines.
    QCOMPARE(lines.size(), 14);
    QCOMPARE(lines.first(), QStringLiteral("Command line parameters:"));

    // " /x /long : what it does": the options from /a to /n, each with its long form.
    static const QRegularExpression optionLine(QStringLiteral("^ /(\\S+) /(\\S+) : (\\S.*)$"));
    QStringList shortNames, longNames;
    const QVariantMap defaults = snapshot(Settings());
    // mid(1) skips the header, so the loop's n-th line is lines[n + 1], which the defaults check
    // below relies on.
    for (const QString& line : lines.mid(1)) {
        const QRegularExpressionMatch m = optionLine.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        const QString shortName = m.captured(1), longName = m.captured(2);
        shortNames << shortName;
        longNames << longName;
        // Both names are the same option to the command line, and the option does something.
        Settings byShort, byLong;
        (void)ApplyCommandLine({'/' + shortName, "7"}, byShort);
        (void)ApplyCommandLine({'/' + longName.toUpper(), "7"}, byLong);
        // The short name and the upper-cased long name, each given 7, must give the same settings,
        // and settings that differ from the defaults. So every listed name must actually do
        // something. 7 serves every option: a flag leaves it as a stray, which changes nothing.
        QVERIFY2(snapshot(byShort) == snapshot(byLong), qPrintable(line));
        QVERIFY2(snapshot(byShort) != defaults, qPrintable(line));
    }
    QCOMPARE(shortNames.join(' '), QStringLiteral("a p r d b f g k t s c m n"));
    QCOMPARE(longNames.join(' '),
             QStringLiteral("addr port rtu dev baud datab stopb pari title saveperiod conn min nocomm"));

    // The defaults the help states in brackets are the settings' own. Stop bits are stated as
    // the count (1), which the setting holds as 0.
    const Settings s;
    // Keyed by long name to find each help line. StopBits maps to "?" for any stored value other
    // than 0, so the check fails if that default changes without the help changing too.
    const QMap<QString, QString> stated{{"dev", QString::number(s.deviceId())},
                                        {"baud", QString::number(s.BaudRate)},
                                        {"datab", QString::number(s.DataBits)},
                                        {"stopb", s.StopBits == 0 ? "1" : "?"},
                                        {"pari", QString(s.Parity)}};
    for (auto it = stated.cbegin(); it != stated.cend(); ++it) {
        const qsizetype at = longNames.indexOf(it.key());
        // at + 1 because lines has the header before the first option line.
        QVERIFY2(lines[at + 1].endsWith('(' + it.value() + ')'), qPrintable(lines[at + 1]));
    }

    // Without a window: the same fourteen lines, then one line for every option added since.
    const QString withExtras = CommandLineHelpWithExtras();
    // The help without a window must begin with the whole window help and a newline, so the first
    // fourteen lines are identical.
    QVERIFY(withExtras.startsWith(help + '\n'));
    QVERIFY(!withExtras.contains('\r'));
    QVERIFY(!withExtras.endsWith('\n'));
    // Added options have a single name, written in lower case.
    static const QRegularExpression addedLine(QStringLiteral("^ /([a-z]+) : (\\S.*)$"));
    QStringList added;
    // mid(lines.size()) skips the fourteen shared lines.
    for (const QString& line : withExtras.split('\n').mid(lines.size())) {
        const QRegularExpressionMatch m = addedLine.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        added << m.captured(1);
    }
    QCOMPARE(added, (QStringList{"headless", "mqtt", "mqtttopic", "mqttuser", "mqttca", "mqttcontrol", "http",
                                 "httpcontrol", "httphost", "httpcert", "httpkey", "meters", "linegap", "scan"}));
    // Each of them is an option of this command line (the line options are read elsewhere).
    for (const QString& name : std::as_const(added)) {
        if (name == QLatin1String("meters") || name == QLatin1String("linegap") || name == QLatin1String("scan"))
            continue;
        Settings t;
        (void)ApplyCommandLine({"//" + name + "=x.pem"}, t);
        QVERIFY2(snapshot(t) != defaults, qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
