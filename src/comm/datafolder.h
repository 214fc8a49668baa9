#pragma once

#include <QChar>
#include <QString>

namespace kvtx {

// Folders below the user's Documents folder where measurement files go:
//   <profile>/Documents/Kestrimo/KVTx/                 before the device is identified
//   <profile>/Documents/Kestrimo/<family>/<link name>/ after it
// Nothing is checked or created here; the writer creates the folder when it first saves.
// The data folders always end with the path separator; the company folder does not.

// The separator of this platform's paths: "\" on Windows, "/" elsewhere.
[[nodiscard]] QChar PathSeparator();

// The current user's profile (home) folder without a trailing separator, or an empty text when
// the system does not know one.
[[nodiscard]] QString ProfileFolder();

// ".../Documents/Kestrimo" (no trailing separator).
[[nodiscard]] QString CompanyFolder();
// ".../Documents/Kestrimo/KVTx/".
[[nodiscard]] QString DefaultDataFolder();
// ".../Documents/Kestrimo/<family>/<link>/" where link is the host text of a TCP connection or
// "DEV_<address>" on a serial line; see SafeLinkName().
[[nodiscard]] QString DeviceDataFolder(const QString& family, const QString& linkName);

// The same, from a given profile folder (empty: relative to the working folder) and separator.
[[nodiscard]] QString CompanyFolder(const QString& profile, QChar sep);
[[nodiscard]] QString DefaultDataFolder(const QString& profile, QChar sep);
[[nodiscard]] QString DeviceDataFolder(const QString& profile, QChar sep, const QString& family, const QString& linkName);

// The link name as one harmless folder name: a host text comes from the user and must not lead
// out of the family folder, so "/" and "\" become "_", and a name that is empty or made only of
// dots ("." or "..") has each of its characters (or, when empty, one "_") replaced by "_".
[[nodiscard]] QString SafeLinkName(const QString& linkName);

// A name for topics, folders and labels: letters, digits, "_" and "-" kept, every other
// character "_"; an empty text gives "_".
[[nodiscard]] QString NodeName(const QString& text);

} // namespace kvtx
