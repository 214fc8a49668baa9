#pragma once

namespace kvtx {

// True when the command line asks for the headless mode (/headless or //headless).
[[nodiscard]] bool WantsHeadless(int argc, char** argv);

// Runs the logger without a window: the same core (poll thread, dispatcher, supervision and
// reconnect, recording) with the communication log on standard output and status texts and
// messages on standard error. Creates its own QCoreApplication; returns the exit code. With /?
// it prints the help with the added options on standard output and ends (code 0): nothing
// starts.
int RunHeadless(int argc, char** argv);

} // namespace kvtx
