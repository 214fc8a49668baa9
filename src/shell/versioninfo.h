#pragma once

#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kvtx {

// The program's version resource and the About text built from it.
//
// On Windows the resource is the VERSIONINFO resource (name 1) linked into the executable; on
// other systems it is a table compiled into the program from the build facts. Either way it
// gives a file version and one or more string tables (one per language) of key/value texts.

struct VersionStringEntry
{
    QString key;
    QString value;
};

struct VersionStringTable
{
    QString language; // e.g. "040904B0"
    QList<VersionStringEntry> entries;
};

struct VersionResource
{
    std::array<quint16, 4> fileVersion{}; // major, minor, release, build
    QList<VersionStringTable> stringTables;
    bool stringsReadable = true; // false when the string tables could not be read
};

// Parses a VERSIONINFO block as stored in a Windows executable (little-endian, UTF-16 texts,
// 32-bit aligned nodes). Returns nothing when the block or its fixed file information is damaged;
// a damaged string part leaves the file version and marks the strings unreadable.
[[nodiscard]] std::optional<VersionResource> ParseVersionInfoBlock(std::span<const std::uint8_t> block);

// This program's own version resource, or nothing when it is absent.
[[nodiscard]] std::optional<VersionResource> LoadOwnVersionResource();

// The length limit of every text of the About box but the whole text: longer texts are cut.
inline constexpr int VersionTextLimit = 255;
[[nodiscard]] QString LimitVersionText(const QString& text);

// The texts of the About box for a given resource (none: the resource could not be loaded).
class VersionInfo
{
public:
    explicit VersionInfo(std::optional<VersionResource> resource);

    [[nodiscard]] bool loaded() const { return m_resource.has_value(); }
    // The value under key (matched without case) from all string tables, later tables winning and
    // blank values skipped; empty when there is none, "N/A" when the resource cannot be read.
    [[nodiscard]] QString resourceStringValue(const QString& key) const;
    // "major.minor.release.build" or "Not available".
    [[nodiscard]] QString fileVersionText() const;
    // Description, version and build date, legal line, company: four lines, 255 characters at most.
    [[nodiscard]] QString aboutHeader() const;
    // The header, an empty line, toolkit, compiler and target, and a final line break.
    [[nodiscard]] QString aboutText() const;

private:
    std::optional<VersionResource> m_resource;
};

// The program's own version information, loaded once on first use (thread-safe).
[[nodiscard]] const VersionInfo& VersionInfoCache();

[[nodiscard]] QString ResourceStringValue(const QString& key);
[[nodiscard]] QString FileVersionText();
// "2023-06-16 at 15:26:01": the build date with "-" and the build time.
[[nodiscard]] QString BuildDateText();
// Compiler name and version, e.g. "GCC 12.2.0".
[[nodiscard]] QString CompilerText();
// Target processor and operating system, e.g. "x86_64 - Linux".
[[nodiscard]] QString TargetText();
// GUI toolkit and version, e.g. "Qt 6.4.2".
[[nodiscard]] QString ToolkitText();
[[nodiscard]] QString AboutHeader();
[[nodiscard]] QString AboutText();

} // namespace kvtx
