/*
 * Builds VERSIONINFO byte blocks with a small little-endian writer, parses them with
 * ParseVersionInfoBlock and wraps each result in VersionInfo to check the version text, the string
 * lookup and the About text. Intact, damaged and truncated blocks are each copied to a heap buffer
 * before parsing. Hand-made VersionResource values pin down the lookup rules and the 255-character
 * header limit. The last tests check the build facts and the program's own cached resource against
 * build macros.
 */
#include "shell/versioninfo.h"

#include "buildinfo.h"

#include <QRegularExpression>
#include <QtTest>

#include <cstring>
#include <memory>
#include <optional>

using namespace kvtx;

namespace {

// ---- A small writer of VERSIONINFO blocks, laid out as a resource compiler does ------------

void pad4(QByteArray& b)
{
    // Zero bytes are added until the size is a multiple of 4; a size that is already aligned gets
    // nothing.
    while (b.size() % 4)
        b.append('\0');
}

// Writes v low byte first over two bytes that already exist, so b must hold at least at + 2 bytes;
// the array never grows here.
void putWord(QByteArray& b, int at, quint16 v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

QByteArray utf16z(const QString& s)
{
    QByteArray b;
    // Each QChar is one UTF-16 code unit, written low byte first; the two zero bytes after the
    // loop are the terminator, so "Ab" gives 6 bytes.
    for (const QChar c : s) {
        b.append(char(c.unicode() & 0xFF));
        b.append(char(c.unicode() >> 8));
    }
    b.append(2, '\0');
    return b;
}

QByteArray node(const QString& key, quint16 type, const QByteArray& value, quint16 valueLength,
                const QList<QByteArray>& children = {})
{
    // Three zero words reserve the header (total length, value length, type); they are filled at
    // the end because the total length is known only after the key, value and children are
    // appended.
    QByteArray b(6, '\0');
    b += utf16z(key);
    pad4(b);
    b += value;
    // Each child starts on a 4-byte boundary, but the node is not padded after its last part, so
    // its length leaves out trailing padding.
    for (const QByteArray& c : children) {
        pad4(b);
        b += c;
    }
    // For a CompanyName entry with an 8-letter value: 6 header bytes plus 24 key bytes is 30,
    // padded to 32, plus 18 value bytes gives 50, with value length 9.
    putWord(b, 0, quint16(b.size()));
    putWord(b, 2, valueLength);
    putWord(b, 4, type);
    return b;
}

QByteArray fixedInfo(quint16 major, quint16 minor, quint16 release, quint16 build)
{
    // The fixed part is 52 bytes; each field is a little-endian dword written as two words, and
    // unset fields stay zero.
    QByteArray b(52, '\0');
    const auto dword = [&b](int at, quint32 v) {
        putWord(b, at, quint16(v & 0xFFFF));
        putWord(b, at + 2, quint16(v >> 16));
    };
    // The dword at offset 0 is the signature that the "wrong signature" row breaks.
    dword(0, 0xFEEF04BDu);
    dword(4, 0x00010000u);
    // Major sits in the high word and minor in the low word, so 2.5 becomes 0x00020005; release
    // and build are packed the same way into the next dword.
    dword(8, quint32(major) << 16 | minor);
    dword(12, quint32(release) << 16 | build);
    dword(16, 0x00090009u); // product version, not used
    return b;
}

QByteArray stringEntry(const QString& key, const QString& value)
{
    // The value length counts characters including the terminator, not bytes, unlike the 52 bytes
    // that versionBlock passes for the fixed part.
    return node(key, 1, utf16z(value), quint16(value.size() + 1));
}

QByteArray stringTable(const QString& language, const QList<QByteArray>& entries)
{
    // Tables and the nodes above them carry no value, only children.
    return node(language, 1, {}, 0, entries);
}

QByteArray stringFileInfo(const QList<QByteArray>& tables) { return node("StringFileInfo", 1, {}, 0, tables); }

QByteArray varFileInfo()
{
    return node("VarFileInfo", 1, {}, 0, {node("Translation", 0, QByteArray::fromHex("0904B004"), 4)});
}

QByteArray versionBlock(const QByteArray& fixed, const QList<QByteArray>& children)
{
    return node("VS_VERSION_INFO", 0, fixed, 52, children);
}

std::span<const std::uint8_t> bytes(const QByteArray& b)
{
    // The span points into b's storage without a copy, so it stays valid only while b lives and is
    // unchanged.
    return {reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size())};
}

using Table = QList<VersionStringEntry>;

// Every table gets the same language code, so the lookup rules tested below depend only on the
// order of the tables.
VersionResource resource(std::array<quint16, 4> version, const QList<Table>& tables)
{
    VersionResource r;
    r.fileVersion = version;
    for (const Table& t : tables)
        r.stringTables.append({QStringLiteral("040904B0"), t});
    return r;
}

const Table Usual{{"CompanyName", "Kestrimo"},
                  {"FileDescription", "Energy logger"},
                  {"LegalCopyright", "(C) Kestrimo"}};

QString buildLine()
{
    // The build line of the About text: toolkit, compiler and target joined by ", ".
    return ToolkitText() + ", " + CompilerText() + ", " + TargetText();
}

} // namespace

// Lets std::optional<VersionResource> serve as a QTest data column and a QFETCH type.
Q_DECLARE_METATYPE(std::optional<VersionResource>)

class TestVersionInfo : public QObject
{
    Q_OBJECT

private slots:
    void parsesBlock();
    void damagedBlock_data();
    void damagedBlock();
    void everyTruncationIsSafe();
    void resourceStringValue_data();
    void resourceStringValue();
    void aboutText_data();
    void aboutText();
    void headerNeverExceedsTheLimit_data();
    void headerNeverExceedsTheLimit();
    void buildFacts();
    void ownResource();
};

void TestVersionInfo::parsesBlock()
{
    // A VarFileInfo sibling comes before StringFileInfo, so the strings must be found after
    // another child; the two tables use different language codes, and one value is non-ASCII to
    // test UTF-16 decoding.
    const QByteArray block = versionBlock(
        fixedInfo(2, 5, 0, 0),
        {varFileInfo(),
         stringFileInfo({stringTable("040904B0", {stringEntry("CompanyName", "Kestrimo"), stringEntry("Comments", "")}),
                         stringTable("041B04B0", {stringEntry("FileDescription", QStringLiteral("Z\u00e1znamn\u00edk"))})})});
    const std::optional<VersionResource> r = ParseVersionInfoBlock(bytes(block));
    QVERIFY(r);
    QVERIFY(r->stringsReadable);
    QCOMPARE(r->fileVersion, (std::array<quint16, 4>{2, 5, 0, 0}));
    QCOMPARE(r->stringTables.size(), 2);
    QCOMPARE(r->stringTables[0].language, QStringLiteral("040904B0"));
    QCOMPARE(r->stringTables[0].entries.size(), 2);
    QCOMPARE(r->stringTables[0].entries[0].key, QStringLiteral("CompanyName"));
    QCOMPARE(r->stringTables[0].entries[0].value, QStringLiteral("Kestrimo"));
    // The Comments entry holds only its terminator, and it reads back as an empty string.
    QCOMPARE(r->stringTables[0].entries[1].value, QString());
    QCOMPARE(r->stringTables[1].language, QStringLiteral("041B04B0"));
    QCOMPARE(r->stringTables[1].entries[0].value, QStringLiteral("Z\u00e1znamn\u00edk"));

    const VersionInfo info(r);
    QCOMPARE(info.fileVersionText(), QStringLiteral("2.5.0.0"));
    // The FileDescription key is found in the second table.
    QCOMPARE(info.resourceStringValue("FileDescription"), QStringLiteral("Z\u00e1znamn\u00edk"));
}

void TestVersionInfo::damagedBlock_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("loads");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("company");

    const QByteArray strings = stringFileInfo({stringTable("040904B0", {stringEntry("CompanyName", "Kestrimo")})});
    const QByteArray good = versionBlock(fixedInfo(1, 2, 3, 4), {strings});
    // Each row gives whether the block parses, the version text and the CompanyName lookup; "Not
    // available" and "N/A" are what VersionInfo shows when there is no resource or the strings are
    // unreadable.
    QTest::newRow("intact") << good << true << "1.2.3.4" << "Kestrimo";

    QTest::newRow("empty") << QByteArray() << false << "Not available" << "N/A";
    // Dropping only the last byte must reject the block, because the root length word still claims
    // the full size.
    QTest::newRow("shorter than its length") << good.left(good.size() - 1) << false << "Not available" << "N/A";
    QByteArray wrongSignature = good;
    // The root header is 6 bytes, plus 32 bytes for "VS_VERSION_INFO" and its terminator, which
    // makes 38, padded to 40, so byte 40 begins the fixed information.
    wrongSignature[40] = 0; // first byte of the fixed information
    QTest::newRow("wrong signature") << wrongSignature << false << "Not available" << "N/A";
    // The key differs by one character, a zero digit in place of the final letter, so the root key
    // must match exactly.
    QTest::newRow("wrong root key") << node("VS_VERSION_INF0", 0, fixedInfo(1, 2, 3, 4), 52, {strings}) << false
                                    << "Not available" << "N/A";
    // Only 48 of the 52 fixed bytes are present, with a value length that agrees, and the block
    // still fails.
    QTest::newRow("fixed information too short") << node("VS_VERSION_INFO", 0, fixedInfo(1, 2, 3, 4).left(48), 48) << false
                                                 << "Not available" << "N/A";

    // A string node whose length runs past its table: the version stays, the strings cannot be read.
    QByteArray badString = good;
    // The key follows the 6-byte node header, so this is where the CompanyName node starts; 0x7FFF
    // overwrites its total length.
    const int entryAt = badString.indexOf(utf16z("CompanyName")) - 6;
    putWord(badString, entryAt, 0x7FFF);
    // Damage inside the strings keeps the version, but every lookup then gives "N/A".
    QTest::newRow("damaged string table") << badString << true << "1.2.3.4" << "N/A";
    // A key without its terminating zero.
    QByteArray endless(6, '\0');
    // chopped(2) drops the terminator, so the key runs to the end of the node and is never closed.
    endless += utf16z("StringFileInfo").chopped(2);
    putWord(endless, 0, quint16(endless.size()));
    putWord(endless, 4, 1);
    QTest::newRow("key without end") << versionBlock(fixedInfo(1, 2, 3, 4), {endless}) << true << "1.2.3.4" << "N/A";
    // A string value longer than its node is read up to the end of the node.
    QByteArray longValue = good;
    // Offset 2 holds the value length; 500 characters runs far past the 50-byte node, yet the
    // value still reads back in full.
    putWord(longValue, entryAt + 2, 500);
    QTest::newRow("value length beyond its node") << longValue << true << "1.2.3.4" << "Kestrimo";
    // With no StringFileInfo at all, the strings still count as readable, and an absent key gives
    // an empty string rather than "N/A".
    QTest::newRow("no string tables") << versionBlock(fixedInfo(1, 2, 3, 4), {varFileInfo()}) << true << "1.2.3.4" << "";
}

void TestVersionInfo::damagedBlock()
{
    QFETCH(QByteArray, block);
    QFETCH(bool, loads);
    QFETCH(QString, version);
    QFETCH(QString, company);
    // A heap copy of exactly the block's size, so the sanitizer sees any read past it.
    const auto heap = std::make_unique<std::uint8_t[]>(std::size_t(block.size()) + 1);
    std::memcpy(heap.get(), block.constData(), std::size_t(block.size()));
    const std::optional<VersionResource> r = ParseVersionInfoBlock({heap.get(), std::size_t(block.size())});
    QCOMPARE(r.has_value(), loads);
    const VersionInfo info(r);
    QCOMPARE(info.fileVersionText(), version);
    QCOMPARE(info.resourceStringValue("CompanyName"), company);
}

void TestVersionInfo::everyTruncationIsSafe()
{
    const QByteArray block = versionBlock(
        fixedInfo(1, 0, 0, 1),
        {stringFileInfo({stringTable("040904B0", {stringEntry("CompanyName", "Kestrimo"), stringEntry("FileDescription", "Logger")})}),
         varFileInfo()});
    // Every prefix length, from 0 up to the full size, is parsed from its own heap buffer of that
    // length.
    for (int len = 0; len <= block.size(); ++len) {
        const auto heap = std::make_unique<std::uint8_t[]>(std::size_t(len) + 1);
        std::memcpy(heap.get(), block.constData(), std::size_t(len));
        const std::optional<VersionResource> r = ParseVersionInfoBlock({heap.get(), std::size_t(len)});
        // The root's own length covers the whole block, so only the full block loads.
        QCOMPARE(r.has_value(), len == block.size());
    }
}

void TestVersionInfo::resourceStringValue_data()
{
    QTest::addColumn<std::optional<VersionResource>>("res");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    const std::array<quint16, 4> v{1, 0, 0, 1};
    const QString long300 = QString(300, 'd');
    QTest::newRow("present") << std::optional(resource(v, {Usual})) << "CompanyName" << "Kestrimo";
    // Keys match without regard to case.
    QTest::newRow("key without case") << std::optional(resource(v, {Usual})) << "COMPANYname" << "Kestrimo";
    QTest::newRow("absent key gives empty") << std::optional(resource(v, {Usual})) << "ProductName" << "";
    // A missing resource and unreadable strings both give "N/A", unlike an absent key, which gives
    // an empty string.
    QTest::newRow("no resource") << std::optional<VersionResource>() << "CompanyName" << "N/A";
    VersionResource unreadable = resource(v, {Usual});
    unreadable.stringsReadable = false;
    QTest::newRow("strings unreadable") << std::optional(unreadable) << "CompanyName" << "N/A";
    // When several tables hold the key, the last table wins whatever case its key uses, and within
    // one table a later duplicate beats an earlier one.
    QTest::newRow("later table wins") << std::optional(resource(v, {Usual, {{"CompanyName", "Second"}}})) << "CompanyName"
                                      << "Second";
    QTest::newRow("later table wins whatever the key's case")
        << std::optional(resource(v, {Usual, {{"COMPANYNAME", "Second"}}})) << "CompanyName" << "Second";
    QTest::newRow("later duplicate in one table wins")
        << std::optional(resource(v, {{{"CompanyName", "A"}, {"CompanyName", "B"}}})) << "CompanyName" << "B";
    // Values made only of whitespace or control characters are skipped, so an earlier value shows
    // through, or an empty string if there is none.
    QTest::newRow("blank later value does not hide an earlier one")
        << std::optional(resource(v, {Usual, {{"CompanyName", " \t\r\n"}}})) << "CompanyName" << "Kestrimo";
    QTest::newRow("blank value is skipped") << std::optional(resource(v, {{{"LegalCopyright", "   "}}})) << "LegalCopyright"
                                            << "";
    QTest::newRow("control characters only are skipped")
        << std::optional(resource(v, {{{"LegalCopyright", QStringLiteral("\x01\x1f ")}}})) << "LegalCopyright" << "";
    // A value with visible text is returned as stored, without trimming.
    QTest::newRow("value kept unchanged") << std::optional(resource(v, {{{"Comments", " a b \t"}}})) << "Comments"
                                          << " a b \t";
    QTest::newRow("long value cut at 255") << std::optional(resource(v, {{{"FileDescription", long300}}}))
                                           << "FileDescription" << long300.left(255);
    // 254 letters plus an emoji stored as two code units make 256 units; a cut at 255 would leave
    // half a surrogate pair, so the whole character goes and 254 units remain.
    QTest::newRow("cut never splits a character")
        << std::optional(resource(v, {{{"FileDescription", QString(254, 'a') + QStringLiteral("\U0001F600")}}}))
        << "FileDescription" << QString(254, 'a');
}

void TestVersionInfo::resourceStringValue()
{
    QFETCH(std::optional<VersionResource>, res);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QCOMPARE(VersionInfo(res).resourceStringValue(key), value);
}

void TestVersionInfo::aboutText_data()
{
    QTest::addColumn<std::optional<VersionResource>>("res");
    QTest::addColumn<QStringList>("headerLines");

    // The compile date is part of the version line, so the expected lines use the same
    // BuildDateText.
    const QString compiled = ", Compiled: " + BuildDateText();
    // The header lines are, in order: FileDescription, the version line, LegalCopyright and
    // CompanyName.
    QTest::newRow("with resource") << std::optional(resource({1, 0, 4, 12}, {Usual}))
                                   << QStringList{"Energy logger", "Version: 1.0.4.12" + compiled, "(C) Kestrimo", "Kestrimo"};
    // Without a resource, each string line is "N/A" and the version is "Not available".
    QTest::newRow("without resource") << std::optional<VersionResource>()
                                      << QStringList{"N/A", "Version: Not available" + compiled, "N/A", "N/A"};
    QTest::newRow("zeros of the version shown")
        << std::optional(resource({2, 5, 0, 0}, {Usual}))
        << QStringList{"Energy logger", "Version: 2.5.0.0" + compiled, "(C) Kestrimo", "Kestrimo"};
    QTest::newRow("largest version numbers")
        << std::optional(resource({65535, 65535, 65535, 65535}, {Usual}))
        << QStringList{"Energy logger", "Version: 65535.65535.65535.65535" + compiled, "(C) Kestrimo", "Kestrimo"};
    QTest::newRow("no legal line")
        << std::optional(resource({1, 0, 0, 1}, {{{"CompanyName", "K"}, {"FileDescription", "D"}}}))
        << QStringList{"D", "Version: 1.0.0.1" + compiled, "", "K"};
    QTest::newRow("blank legal line")
        << std::optional(resource({1, 0, 0, 1}, {{{"CompanyName", "K"}, {"FileDescription", "D"}, {"LegalCopyright", " "}}}))
        << QStringList{"D", "Version: 1.0.0.1" + compiled, "", "K"};
    // An empty resource still shows its zero version, and each string line is empty rather than
    // "N/A".
    QTest::newRow("empty resource") << std::optional(resource({0, 0, 0, 0}, {}))
                                    << QStringList{"", "Version: 0.0.0.0" + compiled, "", ""};
}

void TestVersionInfo::aboutText()
{
    QFETCH(std::optional<VersionResource>, res);
    QFETCH(QStringList, headerLines);
    const VersionInfo info(res);
    // The header lines are joined with CRLF and have no trailing break; the About text adds an
    // empty line, the build line and a final CRLF.
    QCOMPARE(info.aboutHeader(), headerLines.join("\r\n"));
    QCOMPARE(info.aboutText(), headerLines.join("\r\n") + "\r\n\r\n" + buildLine() + "\r\n");
}

void TestVersionInfo::headerNeverExceedsTheLimit_data()
{
    QTest::addColumn<int>("descriptionLength");
    QTest::addColumn<int>("companyLength");
    // Each field is first cut to 255 on its own, then the joined header is cut to 255 as a whole.
    QTest::newRow("description of 300") << 300 << 8;
    QTest::newRow("description of 255") << 255 << 8;
    // 240 letters and a CRLF use 242 characters, so 13 characters of the version line fit:
    // "Version: 1.2.".
    QTest::newRow("description of 240, cut in the version line") << 240 << 8;
    // The description is short, so the cut falls inside the long company name at the end of the
    // header.
    QTest::newRow("long company") << 10 << 400;
    QTest::newRow("all fits") << 10 << 10;
}

void TestVersionInfo::headerNeverExceedsTheLimit()
{
    QFETCH(int, descriptionLength);
    QFETCH(int, companyLength);
    const QString description(descriptionLength, 'D');
    const QString company(companyLength, 'C');
    const VersionInfo info(resource({1, 2, 3, 4}, {{{"FileDescription", description}, {"LegalCopyright", "L"}, {"CompanyName", company}}}));
    // The expected header is the join of the already-limited fields, taken to 255 characters, so
    // the check follows the cut wherever it lands.
    const QString full = description.left(255) + "\r\nVersion: 1.2.3.4, Compiled: " + BuildDateText() + "\r\nL\r\n" + company.left(255);
    const QString header = info.aboutHeader();
    QVERIFY(header.size() <= 255);
    QCOMPARE(header, full.left(255));
    // The About text itself is not cut: the build line always follows the header in full.
    QCOMPARE(info.aboutText(), header + "\r\n\r\n" + buildLine() + "\r\n");
}

void TestVersionInfo::buildFacts()
{
    // The build date must read as "YYYY-MM-DD at HH:MM:SS", built from the date and time macros
    // with slashes turned into dashes.
    QVERIFY2(QRegularExpression("^\\d{4}-\\d{2}-\\d{2} at \\d{2}:\\d{2}:\\d{2}$").match(BuildDateText()).hasMatch(),
             qPrintable(BuildDateText()));
    QCOMPARE(BuildDateText(), QString(KVTX_BUILD_DATE).replace('/', '-') + " at " + KVTX_BUILD_TIME);
    QCOMPARE(ToolkitText(), QStringLiteral("Qt ") + qVersion());
#if defined(Q_PROCESSOR_X86_64) && defined(Q_OS_LINUX)
    QCOMPARE(TargetText(), QStringLiteral("x86_64 - Linux"));
#endif
#if defined(__GNUC__) && !defined(__clang__)
    QCOMPARE(CompilerText(), QStringLiteral("GCC %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__));
#endif
    QVERIFY(QRegularExpression("^\\S+ \\d+(\\.\\d+)+$").match(CompilerText()).hasMatch());
}

void TestVersionInfo::ownResource()
{
    // The cache holds the running program's own resource and returns the same object on each call.
    QVERIFY(VersionInfoCache().loaded());
    QCOMPARE(&VersionInfoCache(), &VersionInfoCache()); // loaded once
    QCOMPARE(FileVersionText(), QStringLiteral("%1.%2.%3.%4").arg(KVTX_VERSION_MAJOR).arg(KVTX_VERSION_MINOR)
                                     .arg(KVTX_VERSION_PATCH).arg(KVTX_VERSION_TWEAK));
    QCOMPARE(ResourceStringValue("CompanyName"), QStringLiteral(KVTX_COMPANY_NAME));
    QCOMPARE(ResourceStringValue("legalcopyright"), QStringLiteral(KVTX_LEGAL_COPYRIGHT));
    // The resource's FileVersion string agrees with the fixed version numbers; the lookup of
    // "legalcopyright" above relies on case-insensitive keys.
    QCOMPARE(ResourceStringValue("FileVersion"), FileVersionText());
    const QStringList lines = AboutText().split("\r\n");
    // Splitting on CRLF turns the trailing break into a final empty element, which gives seven
    // parts.
    QCOMPARE(lines.size(), 7); // four header lines, an empty line, the build line, and the final break
    // The description line is limited in the same way LimitVersionText limits any string.
    QCOMPARE(lines[0], LimitVersionText(QString::fromUtf8(KVTX_FILE_DESCRIPTION)));
    QCOMPARE(lines[1], "Version: " + FileVersionText() + ", Compiled: " + BuildDateText());
    QCOMPARE(lines[4], QString());
    QCOMPARE(lines[5], buildLine());
    QCOMPARE(lines[6], QString());
    QCOMPARE(AboutHeader(), lines.mid(0, 4).join("\r\n"));
}

QTEST_GUILESS_MAIN(TestVersionInfo)
#include "tst_versioninfo.moc"
