#pragma once

namespace kvtx {

// /scan [LIST] without a window: probes every address of the list on the line of the usual
// options and prints one line per meter found on standard output, the progress on the
// terminal's live line (standard error). Creates its own QCoreApplication. Exit code: 0 when a
// meter was found, 1 when none was (or the line could not be used), 2 for a wrong list.
int RunScan(int argc, char** argv);

} // namespace kvtx
