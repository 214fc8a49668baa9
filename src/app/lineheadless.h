#pragma once

namespace kvtx {

struct Settings;
struct LineOptions;

// The headless logger for several meters on one line (/meters): one worker polls them all, each
// meter records, publishes and is served as a meter of its own. Needs the QCoreApplication;
// returns the exit code.
int RunHeadlessLine(Settings& settings, const LineOptions& options);

} // namespace kvtx
