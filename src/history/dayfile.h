#pragma once

#include "history/historydata.h"

#include <QByteArrayView>
#include <QDate>
#include <QString>

#include <optional>
#include <vector>

namespace kvtx::history {

// Something in an input file that could not be read, with the file and its line (0 when it
// concerns the whole file).
struct LoadIssue
{
    QString file;
    qint64 line = 0;
    QString text;
    // "FILE:LINE: text", or "FILE: text" for the whole file.
    [[nodiscard]] QString toString() const;
};

// Most issues kept per file; the rest are counted in one closing message.
inline constexpr int MaxIssuesPerFile = 20;

// One input file, read: its samples in file order, the unit text of its first header line and
// what could not be read. A row that cannot be read is counted in unreadableRows and named in
// an issue (up to MaxIssuesPerFile per file), never dropped silently.
struct ParsedFile
{
    QString path;
    SampleColumns rows;       // rows.meters index `meters`
    std::vector<MeterKey> meters;
    qint32 periodMs = 0;      // the median step between rows (0: fewer than two rows)
    QString unitText;
    std::vector<LoadIssue> issues;
    qint64 unreadableRows = 0;
    bool foreign = false; // not a day file (nor the CSV export): nothing read
};

// The date in a day file's name ("2024-12-14_13-45-07.txt", also with something after the
// time, as in copies): the date of the first save into that file.
[[nodiscard]] std::optional<QDate> dateFromFileName(const QString& path);
// True for names of that form.
[[nodiscard]] bool isDayFileName(const QString& fileName);

// Reads a day file (or the CSV this program exports) from its bytes. The regional formats are
// recognised from the rows themselves: the order of day, month and year of the dates (the date
// in the file name settles an order the rows leave open, and the century of two-digit years),
// the time separator and the decimal separator. The header names the columns.
[[nodiscard]] ParsedFile parseDayFile(const QString& path, QByteArrayView bytes);
// The same, reading the file; a file that cannot be opened gives one issue.
[[nodiscard]] ParsedFile readDayFile(const QString& path);

} // namespace kvtx::history
