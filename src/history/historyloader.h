#pragma once

#include "history/dayfile.h"

#include <QStringList>

#include <optional>

#include <vector>

namespace kvtx::history {

// How to read: the order of day and month, when the user gave one, and the guess for folders
// whose files settle none.
struct LoadOptions
{
    std::optional<DateOrder> dateOrder;
    DateOrder fallbackOrder = DateOrder::DMY;
};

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
};

// The files to read for the given paths: a file as it is, a folder as all day files in it and
// below (named "yyyy-MM-dd_hh-mm-ss....txt"), in name order, each file once. A path that does
// not exist gives an issue.
[[nodiscard]] QStringList expandInputs(const QStringList& paths, std::vector<LoadIssue>& issues);

// Reads the files, on up to `threads` threads at once (0: one per processor), and merges their
// rows by meter and within a meter in time order (rows of equal time keep the order of the
// files and their lines).
// The order of day and month is decided per folder (see chooseDateOrder), unless given; a
// guess is announced as an issue naming the folder and its files.
[[nodiscard]] LoadResult loadFiles(const QStringList& files, int threads = 0, const LoadOptions& options = {});

// expandInputs, then loadFiles; the issues of both.
[[nodiscard]] LoadResult loadPaths(const QStringList& paths, int threads = 0, const LoadOptions& options = {});

} // namespace kvtx::history
