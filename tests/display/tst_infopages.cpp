/*
 * Checks the info-page builders that turn raw register blocks into display text. The Block helper
 * writes big-endian words after the header of the given link kind, so each case can run over both
 * Tcp and Rtu framing. UnitInfoText, ModuleInfoTexts, ClockModuleText and NetInfoTexts read those
 * words or network data. The per-module builders return an optional text per slot, where no value
 * means the caption stays as it is. UpdatePageMenus decides which slot menus are listed and
 * available.
 */
#include "display/infopages.h"

#include <QTest>

#include <bit>

using namespace kvtx;

// Registering the metatype lets LinkKind be used as a QTest data column.
Q_DECLARE_METATYPE(kvtx::LinkKind)

namespace {

const QLocale English(QLocale::English, QLocale::UnitedStates);

// A response frame as the poll thread stores it: the link's header, then the register words.
class Block
{
public:
    explicit Block(LinkKind link) : m_link(link) {}
    // Word w starts at dataStart(link) + 2w, with the high byte written first. For example, word 3
    // fills the bytes at offsets 6 and 7 past the header.
    Block& word(int w, quint16 value)
    {
        const int o = dataStart(m_link) + 2 * w;
        bytes[static_cast<size_t>(o)] = static_cast<quint8>(value >> 8);
        bytes[static_cast<size_t>(o + 1)] = static_cast<quint8>(value & 0xFF);
        return *this;
    }
    // The high half goes in word w and the low half in word w + 1.
    Block& int32(int w, qint32 value)
    {
        const auto u = static_cast<quint32>(value);
        return word(w, static_cast<quint16>(u >> 16)).word(w + 1, static_cast<quint16>(u & 0xFFFF));
    }
    // bit_cast copies the float's bit pattern, which is then stored as two words in the same way
    // as an int32.
    Block& float32(int w, float value) { return int32(w, std::bit_cast<qint32>(value)); }
    // Value-initialised with {}, so any word a test does not write reads as zero.
    RawBlock bytes{};

private:
    LinkKind m_link;
};

// hi becomes the first byte of the word, and lo the second.
quint16 hiLo(int hi, int lo)
{
    return static_cast<quint16>((hi << 8) | lo);
}

// KVT1 status words: 31.01.2024 14:05:09, inputs, pulse counts, utilization 12.5 %.
Block kvt1Block(LinkKind link, int inputs)
{
    // The utilization float uses words 0-1, the time and date bytes words 2-4, the input bits the
    // low byte of word 6, and the two pulse counters words 8-9 and 10-11.
    Block b(link);
    b.float32(0, 12.5f)
        .word(2, hiLo(24, 1))
        .word(3, hiLo(31, 14))
        .word(4, hiLo(5, 9))
        .word(6, hiLo(0xAA, inputs));
    b.int32(8, 123456).int32(10, -2);
    return b;
}

// Clock module words: 31.01.2024 14:05:09 with the given weekday and month bytes.
Block clockBlock(LinkKind link, int weekday, int month)
{
    Block b(link);
    // The time and date bytes match kvt1Block, except that the month is taken from the argument.
    b.word(0, hiLo(24, month)).word(1, hiLo(31, 14)).word(2, hiLo(5, 9));
    // The weekday is the high byte of word 3. The next four bytes, 0x00, 0xFF, 0x05 and 0x80, come
    // back as the bit-pattern line of the clock text.
    b.word(3, hiLo(weekday, 0x00)).word(4, hiLo(0xFF, 0x05)).word(5, hiLo(0x80, 0x00));
    return b;
}

} // namespace

class TestInfoPages : public QObject
{
    Q_OBJECT

private slots:
    void unitInfo_data();
    void unitInfo();
    void temperatures_data();
    void temperatures();
    void clockModule_data();
    void clockModule();
    void clockWinsOverTemperature();
    void netInfo();
    void byteBits_data();
    void byteBits();
    void pageMenus_data();
    void pageMenus();
};

void TestInfoPages::unitInfo_data()
{
    QTest::addColumn<LinkKind>("link");
    QTest::addColumn<int>("inputs");
    QTest::addColumn<QString>("di1");
    QTest::addColumn<QString>("di2");
    // Bit 0 of the input byte drives DI 1 and bit 1 drives DI 2; 0xFE clears bit 0 and sets bit 1.
    QTest::newRow("TCP, DI1 on") << LinkKind::Tcp << 0x01 << "ON "
                                 << "off";
    QTest::newRow("RTU, DI1 on") << LinkKind::Rtu << 0x01 << "ON "
                                 << "off";
    QTest::newRow("TCP, DI2 on, higher bits ignored") << LinkKind::Tcp << 0xFE << "off"
                                                      << "ON ";
    QTest::newRow("TCP, both on") << LinkKind::Tcp << 0x03 << "ON "
                                  << "ON ";
}

void TestInfoPages::unitInfo()
{
    QFETCH(LinkKind, link);
    QFETCH(int, inputs);
    QFETCH(QString, di1);
    QFETCH(QString, di2);
    const Block b = kvt1Block(link, inputs);
    // The MAC text is passed in already formatted and is copied into the page unchanged.
    const UnitInfo info =
        UnitInfoText(b.bytes, link, QStringLiteral("KVT1.A1"),
                     QStringLiteral("00:1A:2B:3C:4D:5E  (000-026-043-060-077-094)"), English);
    const QString expected = QStringLiteral("Main unit:   KVT1.A1\n\n"
                                            "Time & Date: 14:05:09   31.01.2024\n\n"
                                            "DI 1 state:  %1        Pulses DI 1:     123456\n"
                                            "DI 2 state:  %2        Pulses DI 2:         -2\n\n"
                                            "Utilization: 12.5 %\n\n"
                                            "MAC Address 00:1A:2B:3C:4D:5E  (000-026-043-060-077-094)\n\n")
                                 .arg(di1, di2);
    QCOMPARE(info.text, expected);
    // The counters are also returned as numbers, and the signed -2 keeps its sign.
    QCOMPARE(info.di1, 123456);
    QCOMPARE(info.di2, -2);
}

void TestInfoPages::temperatures_data()
{
    QTest::addColumn<LinkKind>("link");
    QTest::addColumn<int>("slot");
    QTest::newRow("TCP slot 2") << LinkKind::Tcp << 2;
    QTest::newRow("RTU slot 2") << LinkKind::Rtu << 2;
    QTest::newRow("TCP slot 4") << LinkKind::Tcp << 4;
}

void TestInfoPages::temperatures()
{
    QFETCH(LinkKind, link);
    QFETCH(int, slot);
    Block b(link);
    // The two temperatures of slot s are in words 24 + 2s and 25 + 2s, so slot 2 reads words 28
    // and 29.
    b.word(24 + 2 * slot, 23).word(25 + 2 * slot, 65535); // no sign: 65535 stays 65535
    // For slot 4 the written neighbour is slot 1 (word 26); otherwise it is the next slot.
    b.word(24 + 2 * (slot == 4 ? 1 : slot + 1), 99);      // a neighbour's words are not read
    // ident[0] is the main unit and ident[s] describes slot s, so texts[s - 1] belongs to slot s.
    std::array<QString, 5> ident{QStringLiteral("KVT3")};
    ident[static_cast<size_t>(slot)] = QStringLiteral("QM4.0001");
    // The module block is left empty, so no slot can produce clock text.
    const auto texts = ModuleInfoTexts(ident, b.bytes, RawBlock{}, link, English);
    for (int s = 1; s <= 4; ++s) {
        if (s == slot)
            QCOMPARE(texts[static_cast<size_t>(s - 1)].value_or(QString()),
                     QStringLiteral("23 \u00B0C\n65535 \u00B0C"));
        else
            QVERIFY(!texts[static_cast<size_t>(s - 1)].has_value()); // caption left as it is
    }
}

void TestInfoPages::clockModule_data()
{
    QTest::addColumn<LinkKind>("link");
    QTest::addColumn<int>("weekday");
    QTest::addColumn<int>("month");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("dateLine");
    QTest::newRow("Wednesday") << LinkKind::Tcp << 3 << 1 << English << "Wednesday 31. January 2024 ";
    QTest::newRow("RTU header") << LinkKind::Rtu << 3 << 1 << English << "Wednesday 31. January 2024 ";
    QTest::newRow("0 is Sunday") << LinkKind::Tcp << 0 << 12 << English << "Sunday 31. December 2024 ";
    // Weekday bytes 0..5 give names starting from Sunday, and 6 is treated the same as 0.
    QTest::newRow("6 counts as 0") << LinkKind::Tcp << 6 << 1 << English << "Sunday 31. January 2024 ";
    QTest::newRow("5 is Friday") << LinkKind::Tcp << 5 << 1 << English << "Friday 31. January 2024 ";
    // A weekday or month byte outside the table prints "---" instead of a name.
    QTest::newRow("weekday 7") << LinkKind::Tcp << 7 << 1 << English << "--- 31. January 2024 ";
    QTest::newRow("weekday 255") << LinkKind::Tcp << 255 << 1 << English << "--- 31. January 2024 ";
    QTest::newRow("month 13") << LinkKind::Tcp << 1 << 13 << English << "Monday 31. --- 2024 ";
    QTest::newRow("month 0") << LinkKind::Tcp << 1 << 0 << English << "Monday 31. --- 2024 ";
    // Day and month names come from the given locale.
    QTest::newRow("German names") << LinkKind::Tcp << 3 << 3 << QLocale(QLocale::German, QLocale::Germany)
                                  << "Mittwoch 31. März 2024 ";
}

void TestInfoPages::clockModule()
{
    QFETCH(LinkKind, link);
    QFETCH(int, weekday);
    QFETCH(int, month);
    QFETCH(QLocale, locale);
    QFETCH(QString, dateLine);
    const Block b = clockBlock(link, weekday, month);
    QCOMPARE(ClockModuleText(b.bytes, link, locale),
             QStringLiteral("14:05:09\n") + dateLine +
                 QStringLiteral("\n\n00000000 11111111 00000101 10000000"));
}

void TestInfoPages::clockWinsOverTemperature()
{
    // Words 26-29 hold temperatures for slots 1 and 2. Slot 2 is named as both a clock and a
    // temperature module, and it shows the clock text instead of 23 and 24.
    const Block info = Block(LinkKind::Tcp).word(26, 21).word(27, 22).word(28, 23).word(29, 24);
    const Block module = clockBlock(LinkKind::Tcp, 1, 1);
    const std::array<QString, 5> ident{QStringLiteral("KVT3"), QStringLiteral("QM4.1"),
                                       QStringLiteral("QM1.QM4"), QStringLiteral("QM12.5"), QString()};
    const auto texts = ModuleInfoTexts(ident, info.bytes, module.bytes, LinkKind::Tcp, English);
    QCOMPARE(texts[0].value_or(QString()), QStringLiteral("21 \u00B0C\n22 \u00B0C"));
    QVERIFY(texts[1].value_or(QString()).startsWith(QStringLiteral("14:05:09\nMonday 31. January 2024 ")));
    QVERIFY(!texts[2].has_value()); // a network module ("QM12.") is not a clock module
    QVERIFY(!texts[3].has_value());
}

void TestInfoPages::netInfo()
{
    NetInfoData net;
    net.NetPort = 502;
    net.NetIp = QStringLiteral("192.168.7.1");
    net.NetRemoteIp = QStringLiteral("0.0.0.0");
    net.NetSubnet = QStringLiteral("255.255.255.0");
    net.NetGateway = QStringLiteral("192.168.7.254");
    net.NetMac = QStringLiteral("00:1A:2B:3C:4D:5E");
    net.NetSsid = QStringLiteral("meters");
    // The auxiliary text does not appear in the expected page.
    net.NetAuxText = QStringLiteral("not shown");
    net.NetFirmware = QStringLiteral("1.23");
    const QString expected = QStringLiteral("IP Address:  192.168.7.1:502\n"
                                            "Remote IP:   0.0.0.0\n"
                                            "Subnet:      255.255.255.0\n"
                                            "Gateway:     192.168.7.254\n"
                                            "MAC Address: 00:1A:2B:3C:4D:5E\n"
                                            "SSID:        meters\n\n"
                                            "Firmware:    1.23");
    // Only slots 1 and 3 count as network modules. Slot 3's "xQM12.2" shows that the match does
    // not need the name to start with the pattern, while slot 2's "QM4.1" gets no text.
    const std::array<QString, 5> ident{QStringLiteral("KVT3"), QStringLiteral("QM12.1"),
                                       QStringLiteral("QM4.1"), QStringLiteral("xQM12.2"), QString()};
    const auto texts = NetInfoTexts(ident, net);
    QCOMPARE(texts[0].value_or(QString()), expected);
    QVERIFY(!texts[1].has_value());
    QCOMPARE(texts[2].value_or(QString()), expected); // every network module shows the same data
    QVERIFY(!texts[3].has_value());
}

void TestInfoPages::byteBits_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0") << 0 << "00000000";
    QTest::newRow("255") << 255 << "11111111";
    QTest::newRow("5") << 5 << "00000101";
    QTest::newRow("128") << 128 << "10000000";
}

void TestInfoPages::byteBits()
{
    QFETCH(int, value);
    QFETCH(QString, expected);
    // Bits are printed most significant first, so 5 gives 00000101.
    QCOMPARE(ByteBits(static_cast<quint8>(value)), expected);
}

void TestInfoPages::pageMenus_data()
{
    using Flags = QList<bool>;
    QTest::addColumn<QStringList>("ident");
    QTest::addColumn<int>("n");
    QTest::addColumn<Flags>("listed");
    QTest::addColumn<Flags>("available");
    QTest::addColumn<bool>("cleared");

    QTest::newRow("KVT1") << QStringList{"KVT1-3x230", "Internal", "", "", ""} << 1
                          << Flags{true, false, false, false} << Flags{true, false, false, false} << true;
    // With n = 3, all four slot menus are listed, and only slot 3, whose ident is empty, is
    // unavailable.
    QTest::newRow("KVT3 with three modules")
        << QStringList{"KVT3", "QM4.0", "QM1.0", "", "QM12.0"} << 3 << Flags{true, true, true, true}
        << Flags{true, true, false, true} << false;
    // Not identified yet: the captions still show the old texts, modules 2..4 are cleared.
    QTest::newRow("not identified, stale texts")
        << QStringList{"KVT3", "QM4.0", "QM1.0", "x", "y"} << 0 << Flags{false, false, false, false}
        << Flags{true, false, false, false} << true;
    QTest::newRow("not identified, empty")
        << QStringList{"", "", "", "", ""} << 0 << Flags{false, false, false, false}
        << Flags{false, false, false, false} << true;
}

void TestInfoPages::pageMenus()
{
    QFETCH(QStringList, ident);
    QFETCH(int, n);
    QFETCH(QList<bool>, listed);
    QFETCH(QList<bool>, available);
    QFETCH(bool, cleared);
    std::array<QString, 5> idents;
    for (int i = 0; i < 5; ++i)
        idents[static_cast<size_t>(i)] = ident.at(i);
    const PageMenus m = UpdatePageMenus(idents, n);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(m.captions[static_cast<size_t>(i)], ident.at(i));
    for (int slot = 0; slot < 4; ++slot) {
        QCOMPARE(m.listed[static_cast<size_t>(slot)], listed.at(slot));
        QCOMPARE(m.available[static_cast<size_t>(slot)], available.at(slot));
    }
    // With n = 0, no slot menu is listed and the modules in slots 2..4 are flagged for clearing.
    QCOMPARE(m.clearModules2to4, cleared);
}

QTEST_GUILESS_MAIN(TestInfoPages)
#include "tst_infopages.moc"
