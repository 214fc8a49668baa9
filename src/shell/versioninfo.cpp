#include "shell/versioninfo.h"

#include "buildinfo.h"
#include "shell/buildstamp.h"

#include <QtGlobal>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kvtx {

namespace {

// ---- Reading a VERSIONINFO block -----------------------------------------------------------
//
// Every node is: wLength, wValueLength, wType (16 bits each), a zero-terminated UTF-16 key,
// padding to 32 bits, the value (wValueLength bytes for binary values, that many UTF-16 units
// for texts), padding to 32 bits, then the child nodes, each 32-bit aligned. Offsets are from
// the start of the block, which the system keeps 32-bit aligned.

constexpr quint32 FixedInfoSignature = 0xFEEF04BDu;
constexpr qsizetype FixedInfoSize = 52;

[[nodiscard]] constexpr qsizetype align4(qsizetype p) { return (p + 3) & ~qsizetype(3); }

class BlockReader
{
public:
    explicit BlockReader(std::span<const std::uint8_t> data) : m_data(data) {}
    [[nodiscard]] qsizetype size() const { return qsizetype(m_data.size()); }
    [[nodiscard]] quint16 word(qsizetype p) const // callers check the range
    {
        return quint16(m_data[std::size_t(p)] | (m_data[std::size_t(p) + 1] << 8));
    }
    [[nodiscard]] quint32 dword(qsizetype p) const { return quint32(word(p)) | (quint32(word(p + 2)) << 16); }

private:
    std::span<const std::uint8_t> m_data;
};

struct Node
{
    qsizetype end = 0;
    quint16 type = 0;
    QString key;
    qsizetype valueStart = 0;
    qsizetype valueEnd = 0;
    qsizetype childrenStart = 0;
};

// The node at pos, which must lie within limit.
[[nodiscard]] std::optional<Node> readNode(const BlockReader& r, qsizetype pos, qsizetype limit)
{
    if (pos < 0 || pos + 6 > limit || limit > r.size())
        return std::nullopt;
    const quint16 length = r.word(pos);
    const quint16 valueLength = r.word(pos + 2);
    Node n;
    n.type = r.word(pos + 4);
    if (length < 6 || pos + length > limit)
        return std::nullopt;
    n.end = pos + length;
    qsizetype p = pos + 6;
    for (;;) {
        if (p + 2 > n.end)
            return std::nullopt; // key without its terminating zero
        const quint16 c = r.word(p);
        p += 2;
        if (c == 0)
            break;
        n.key.append(QChar(c));
    }
    n.valueStart = std::min(align4(p), n.end);
    const qsizetype valueBytes = n.type == 1 ? qsizetype(valueLength) * 2 : qsizetype(valueLength);
    n.valueEnd = std::min(n.valueStart + valueBytes, n.end);
    n.childrenStart = std::min(align4(n.valueStart + valueBytes), n.end);
    return n;
}

// Calls f for each child of parent; false when a child is damaged or f says so.
template<typename F>
[[nodiscard]] bool forEachChild(const BlockReader& r, const Node& parent, F&& f)
{
    qsizetype p = parent.childrenStart;
    for (;;) {
        p = align4(p);
        // Padding after the last child, or a zero length where a node would start, ends the list.
        if (p + 6 > parent.end || r.word(p) == 0)
            return true;
        const std::optional<Node> child = readNode(r, p, parent.end);
        if (!child || !f(*child))
            return false;
        p = child->end;
    }
}

// A text value: UTF-16 units up to the first zero or the end of the value.
[[nodiscard]] QString textValue(const BlockReader& r, const Node& n)
{
    QString text;
    for (qsizetype p = n.valueStart; p + 2 <= n.valueEnd; p += 2) {
        const quint16 c = r.word(p);
        if (c == 0)
            break;
        text.append(QChar(c));
    }
    return text;
}

[[nodiscard]] bool readStringFileInfo(const BlockReader& r, const Node& info, QList<VersionStringTable>& tables)
{
    return forEachChild(r, info, [&](const Node& tableNode) {
        VersionStringTable table;
        table.language = tableNode.key;
        const bool ok = forEachChild(r, tableNode, [&](const Node& s) {
            table.entries.append({s.key, textValue(r, s)});
            return true;
        });
        tables.append(table);
        return ok;
    });
}

// ---- Helpers of the texts ------------------------------------------------------------------

// Blanks and control characters only (or nothing at all).
[[nodiscard]] bool isBlank(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() > 32)
            return false;
    }
    return true;
}

[[nodiscard]] QString joinLimited(const QString& a, const QString& b) { return LimitVersionText(a + b); }

const QString CrLf = QStringLiteral("\r\n");

#define KVTX_STR2(x) #x
#define KVTX_STR(x) KVTX_STR2(x)
#define KVTX_VERSION_TEXT                                                                          \
    KVTX_STR(KVTX_VERSION_MAJOR) "." KVTX_STR(KVTX_VERSION_MINOR) "." KVTX_STR(KVTX_VERSION_PATCH) "." KVTX_STR(KVTX_VERSION_TWEAK)

#ifndef _WIN32
// The version resource of this build, compiled into the program.
struct EmbeddedString
{
    const char* key;
    const char* value;
};
constexpr EmbeddedString EmbeddedStrings[] = {
    {"CompanyName", KVTX_COMPANY_NAME},
    {"FileDescription", KVTX_FILE_DESCRIPTION},
    {"FileVersion", KVTX_VERSION_TEXT},
    {"InternalName", "kvtx-logger"},
    {"LegalCopyright", KVTX_LEGAL_COPYRIGHT},
    {"OriginalFilename", "kvtx-logger"},
    {"ProductVersion", KVTX_VERSION_TEXT},
};
constexpr std::array<quint16, 4> EmbeddedFileVersion = {KVTX_VERSION_MAJOR, KVTX_VERSION_MINOR, KVTX_VERSION_PATCH,
                                                        KVTX_VERSION_TWEAK};
#endif

} // namespace

std::optional<VersionResource> ParseVersionInfoBlock(std::span<const std::uint8_t> block)
{
    const BlockReader r(block);
    const std::optional<Node> root = readNode(r, 0, r.size());
    if (!root || root->key != QLatin1String("VS_VERSION_INFO") || root->valueEnd - root->valueStart < FixedInfoSize
        || r.dword(root->valueStart) != FixedInfoSignature)
        return std::nullopt;

    VersionResource res;
    const quint32 ms = r.dword(root->valueStart + 8);
    const quint32 ls = r.dword(root->valueStart + 12);
    res.fileVersion = {quint16(ms >> 16), quint16(ms & 0xFFFF), quint16(ls >> 16), quint16(ls & 0xFFFF)};

    const bool ok = forEachChild(r, *root, [&](const Node& child) {
        if (child.key == QLatin1String("StringFileInfo"))
            return readStringFileInfo(r, child, res.stringTables);
        return true; // VarFileInfo and anything else are not needed
    });
    if (!ok)
        res.stringsReadable = false;
    return res;
}

std::optional<VersionResource> LoadOwnVersionResource()
{
#ifdef _WIN32
    // Resource name 1 of the version type (RT_VERSION) in the program's own module.
    HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    if (!info)
        return std::nullopt;
    HGLOBAL handle = LoadResource(nullptr, info);
    const DWORD size = SizeofResource(nullptr, info);
    const void* data = handle ? LockResource(handle) : nullptr;
    if (!data || size == 0)
        return std::nullopt;
    return ParseVersionInfoBlock(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
#else
    VersionResource res;
    res.fileVersion = EmbeddedFileVersion;
    VersionStringTable table;
    table.language = QStringLiteral("040904B0"); // US English, Unicode
    for (const EmbeddedString& s : EmbeddedStrings)
        table.entries.append({QString::fromUtf8(s.key), QString::fromUtf8(s.value)});
    res.stringTables.append(table);
    return res;
#endif
}

QString LimitVersionText(const QString& text)
{
    if (text.size() <= VersionTextLimit)
        return text;
    QString cut = text.left(VersionTextLimit);
    if (cut.back().isHighSurrogate())
        cut.chop(1); // never leave half a character
    return cut;
}

VersionInfo::VersionInfo(std::optional<VersionResource> resource) : m_resource(std::move(resource)) {}

QString VersionInfo::resourceStringValue(const QString& key) const
{
    const QString na = QStringLiteral("N/A");
    if (!m_resource || !m_resource->stringsReadable)
        return na;
    // All tables in their order; a later table overrides a key of an earlier one.
    QList<VersionStringEntry> values;
    for (const VersionStringTable& table : m_resource->stringTables) {
        for (const VersionStringEntry& e : table.entries) {
            if (isBlank(e.value))
                continue;
            auto it = std::find_if(values.begin(), values.end(), [&](const VersionStringEntry& v) {
                return v.key.compare(e.key, Qt::CaseInsensitive) == 0;
            });
            if (it != values.end())
                it->value = e.value;
            else
                values.append(e);
        }
    }
    for (const VersionStringEntry& v : values) {
        if (v.key.compare(key, Qt::CaseInsensitive) == 0)
            return LimitVersionText(v.value);
    }
    return {};
}

QString VersionInfo::fileVersionText() const
{
    if (!m_resource)
        return QStringLiteral("Not available");
    const auto& v = m_resource->fileVersion;
    return QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

QString VersionInfo::aboutHeader() const
{
    // Cut at every join, so the header never exceeds the limit.
    QString h = resourceStringValue(QStringLiteral("FileDescription"));
    h = joinLimited(h, CrLf);
    h = joinLimited(h, QStringLiteral("Version: "));
    h = joinLimited(h, fileVersionText());
    h = joinLimited(h, QStringLiteral(", Compiled: "));
    h = joinLimited(h, BuildDateText());
    h = joinLimited(h, CrLf);
    h = joinLimited(h, resourceStringValue(QStringLiteral("LegalCopyright")));
    h = joinLimited(h, CrLf);
    h = joinLimited(h, resourceStringValue(QStringLiteral("CompanyName")));
    return h;
}

QString VersionInfo::aboutText() const
{
    return aboutHeader() + CrLf + CrLf + ToolkitText() + QStringLiteral(", ") + CompilerText() + QStringLiteral(", ")
        + TargetText() + CrLf;
}

const VersionInfo& VersionInfoCache()
{
    static const VersionInfo cache(LoadOwnVersionResource());
    return cache;
}

QString ResourceStringValue(const QString& key) { return VersionInfoCache().resourceStringValue(key); }

QString FileVersionText() { return VersionInfoCache().fileVersionText(); }

QString BuildDateText()
{
    // "yyyy/mm/dd hh:mm:ss"
    const QString stamp = QString::fromLatin1(BuildStamp());
    QString date = stamp.section(QLatin1Char(' '), 0, 0);
    date.replace(QLatin1Char('/'), QLatin1Char('-'));
    return joinLimited(joinLimited(date, QStringLiteral(" at ")), stamp.section(QLatin1Char(' '), 1));
}

QString CompilerText()
{
    QString name = QStringLiteral(KVTX_COMPILER_NAME);
    if (name == QLatin1String("GNU"))
        name = QStringLiteral("GCC"); // the build tool's name for the GNU C++ compiler
    return joinLimited(joinLimited(name, QStringLiteral(" ")), QStringLiteral(KVTX_COMPILER_VERSION));
}

QString TargetText()
{
    return joinLimited(joinLimited(QStringLiteral(KVTX_TARGET_CPU), QStringLiteral(" - ")), QStringLiteral(KVTX_TARGET_OS));
}

QString ToolkitText() { return joinLimited(QStringLiteral("Qt "), QStringLiteral(QT_VERSION_STR)); }

QString AboutHeader() { return VersionInfoCache().aboutHeader(); }

QString AboutText() { return VersionInfoCache().aboutText(); }

} // namespace kvtx
