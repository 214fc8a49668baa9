#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace kvtx {

// Starts a program without waiting for it; true when it started.
using ProgramStarter = std::function<bool(const QString& program, const QStringList& arguments)>;

// The history viewer kvtx-history: beside the program in `appDir` first (an installed package
// or a build folder), then on the PATH; empty when it is in neither.
[[nodiscard]] QString FindHistoryViewer(const QString& appDir);

// Starts the history viewer on `folder` (the folder is left out when it does not exist yet).
// Returns an empty text when it started, else the message for the user.
[[nodiscard]] QString StartHistoryViewer(const QString& appDir, const QString& folder,
                                         const ProgramStarter& starter = {});

} // namespace kvtx
