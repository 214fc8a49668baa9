#pragma once

#include "history/dayfile.h"

#include <QStringList>

#include <atomic>
#include <optional>

#include <vector>

namespace kvtx::history {

// How to read: the order of day and month, when the user gave one, and the guess for folders
// whose files settle none.
struct LoadOptions
{
    std::optional<DateOrder> dateOrder;
    DateOrder fallbackOrder = DateOrder::DMY;
    // Memory the samples may take (bytes); 0: most of what the system has available.
    qint64 memoryLimit = 0;
};

// Memory a row takes once loaded (its columns and its share of the extremes index) and text a
// row takes in a day file, for the estimate before loading.
inline constexpr qint64 MemoryPerRow = 300;
inline constexpr qint64 TextPerRow = 200;
// A load larger than the memory is read coarser, one row in up to this many; beyond, refused.
inline constexpr int MaxRowStride = 60;

// What the thread that loads and the thread that watches share: atomics only. The watcher
// reads the progress and may ask to stop; the loader stops after the file it is reading.
struct LoadControl
{
    std::atomic<bool> cancel{false};
    std::atomic<int> filesRead{0};
    std::atomic<int> filesTotal{0};
};

// Memory the system has available now (bytes), or 0 when it cannot be told.
[[nodiscard]] qint64 availableMemory();

// The order of day and month of one folder's files and how it was found.
struct FolderDateOrder
{
    QString folder;
    DateOrderChoice choice;
    QStringList files; // file names
};

// Everything read from a set of files: the samples of all of them in time order and what
// could not be read.
struct LoadResult
{
    SampleColumns rows;              // by meter, then time
    std::vector<MeterKey> meters;    // rows.meters indexes this, in order of first appearance
    std::vector<LoadIssue> issues;
    qint64 unreadableRows = 0;
    int files = 0;        // files looked at
    int foreignFiles = 0; // of them not day files (nothing read)
    qint64 bytes = 0;     // size of the files
    int duplicateFiles = 0;  // copies of other files, read once
    qint64 repeatedRows = 0; // rows in more than one file, read once
    QStringList unitTexts; // distinct first header lines ("KVT3 QM01   ")
    std::vector<FolderDateOrder> dateOrders; // per folder of files with dates
    bool cancelled = false;   // stopped on request: nothing loaded
    bool outOfMemory = false; // refused, or memory ran out: nothing loaded
    int rowStride = 1;        // above 1: one row in this many was read (a coarser load)
    qint64 estimatedBytes = 0; // memory the rows were estimated to take, before reading
    QStringList foldersWithoutDayFiles; // folders given in which no day file was found
};

// The files to read for the given paths: a file as it is, a folder as all day files in it and
// below (named "yyyy-MM-dd_hh-mm-ss....txt"), in name order, each file once. A path that does
// not exist gives an issue, and so does a folder without day files (also added to emptyFolders).
[[nodiscard]] QStringList expandInputs(const QStringList& paths, std::vector<LoadIssue>& issues,
                                       QStringList* emptyFolders = nullptr);

// Reads the files, on up to `threads` threads at once (0: one per processor), and merges their
// rows by meter and within a meter in time order (rows of equal time keep the order of the
// files and their lines).
// The order of day and month is decided per folder (see chooseDateOrder), unless given; a
// guess is announced as an issue naming the folder and its files.
// Before reading, the memory the rows will take is estimated from the files' sizes: a load that
// does not fit is read coarser (one row in k, k up to MaxRowStride, announced) or refused with
// a message; running out of memory all the same gives a message, not the end of the program.
// `control` (optional) reports progress per file and stops the load when asked.
[[nodiscard]] LoadResult loadFiles(const QStringList& files, int threads = 0, const LoadOptions& options = {},
                                   LoadControl* control = nullptr);

// expandInputs, then loadFiles; the issues of both.
[[nodiscard]] LoadResult loadPaths(const QStringList& paths, int threads = 0, const LoadOptions& options = {},
                                   LoadControl* control = nullptr);

// "No day files yet in FOLDER[, FOLDER...]" when nothing was read because the folders given hold
// no day file (an empty folder, or one the logger has not saved into yet); otherwise empty.
[[nodiscard]] QString noDayFilesText(const LoadResult& result);

} // namespace kvtx::history
