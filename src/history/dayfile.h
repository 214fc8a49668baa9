#pragma once

#include "history/historydata.h"

#include <QByteArrayView>
#include <QDate>
#include <QLocale>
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

// The order of day, month and year in numeric dates.
enum class DateOrder { DMY, MDY, YMD };
// "dmy", "mdy", "ymd"
[[nodiscard]] QString dateOrderCode(DateOrder order);
[[nodiscard]] std::optional<DateOrder> dateOrderFromCode(const QString& code);
// "day-month-year", ...
[[nodiscard]] QString dateOrderText(DateOrder order);
// The order of the locale's short date format.
[[nodiscard]] DateOrder dateOrderOfLocale(const QLocale& locale);

// The distinct date texts of a file and the rows that carry them, while the order of day and
// month is not decided yet.
struct PendingDates
{
    struct Entry
    {
        QByteArray text;
        qint64 firstLine = 0;
        qint64 rows = 0;
    };
    std::vector<Entry> entries;
    std::vector<quint32> rowDate; // index into entries per row
};
// One input file, read: its samples in file order, the unit text of its first header line and
// what could not be read. A row that cannot be read is counted in unreadableRows and named in
// an issue (up to MaxIssuesPerFile per file), never dropped silently.
struct ParsedFile
{
    QString path;
    SampleColumns rows;       // rows.meters index `meters`; empty when the rows are shared
    // Rows placed in columns shared with other files (as the loader reads them): rows
    // [sharedBegin, sharedBegin + sharedCount) of *shared, room for sharedCapacity.
    SampleColumns* shared = nullptr;
    std::size_t sharedBegin = 0;
    std::size_t sharedCount = 0;
    std::size_t sharedCapacity = 0;
    std::vector<MeterKey> meters;
    qint32 periodMs = 0;      // the median step between rows (0: fewer than two rows)
    QString unitText;
    std::vector<LoadIssue> issues;
    qint64 unreadableRows = 0;
    bool foreign = false; // not a day file (nor the CSV export): nothing read
    bool incompleteLastLine = false; // a last line without its line end (being written): not read
    // Until the dates are resolved, rows.times holds the time of day only.
    PendingDates pending;
    qint64 droppedIssues = 0; // issues beyond MaxIssuesPerFile

    void addIssue(qint64 line, const QString& text);
    // The columns that hold the rows, the index of the first row there and the number of rows.
    [[nodiscard]] SampleColumns& columns() { return shared ? *shared : rows; }
    [[nodiscard]] const SampleColumns& columns() const { return shared ? *shared : rows; }
    [[nodiscard]] std::size_t firstRow() const { return shared ? sharedBegin : 0; }
    [[nodiscard]] std::size_t rowCount() const { return shared ? sharedCount : rows.size(); }
    void clearRows();
};

// How the order of day and month of a folder's files was decided.
enum class DateOrderBasis { Given, Rows, FileNames, Guess };
struct DateOrderChoice
{
    DateOrder order = DateOrder::DMY;
    DateOrderBasis basis = DateOrderBasis::Guess;
};

// Decides the order of day and month for files written alike (one folder: one PC writes all
// its files in one format): first the order under which the most rows of all of them read;
// where several read alike, the one that puts every file's dates on the date in its name or
// the day before (a file may begin with the rows of the evening before its first save); and
// only then `fallback`, a guess the caller must announce.
[[nodiscard]] DateOrderChoice chooseDateOrder(const std::vector<const ParsedFile*>& files, DateOrder fallback);
// The shape of a file's dates, as "n/n/n" or "n. a n": files of one folder with different
// shapes were written by different PCs and are decided apart.
[[nodiscard]] QString dateShape(const ParsedFile& file);
// Places the rows of a file read with parseDayFileRows on their dates in `order`; rows whose
// date does not read are dropped and named. Also finds the file's sample period.
void resolveDayFile(ParsedFile& file, DateOrder order);

// The date in a day file's name ("2024-12-14_13-45-07.txt", also with something after the
// time, as in copies): the date of the first save into that file.
[[nodiscard]] std::optional<QDate> dateFromFileName(const QString& path);
// True for names of that form.
[[nodiscard]] bool isDayFileName(const QString& fileName);

// Reads the rows of a day file (or the CSV this program exports) from its bytes, leaving the
// dates pending. The regional formats are recognised from the rows themselves: the time
// separator and the decimal separator. The header names the columns.
// With a rowStride above 1 only every rowStride-th data line is read (a coarser load).
[[nodiscard]] ParsedFile parseDayFileRows(const QString& path, QByteArrayView bytes, int rowStride = 1);
// The same, reading the file (into `scratch` when given, a buffer to reuse for the next file);
// a file that cannot be opened gives one issue.
[[nodiscard]] ParsedFile readDayFileRows(const QString& path, int rowStride = 1, QByteArray* scratch = nullptr);

// Reading many files into one set of columns, in two passes: the first reads a file and counts
// the lines that can hold a row, so that room for all files can be made at once; the second
// reads the same bytes again and parses them straight into that room. A file the first pass
// cannot count (UTF-16 text, a file that cannot be opened) comes back read whole.
struct FileSurvey
{
    qint64 bytes = 0;          // bytes read
    std::size_t rowBound = 0;  // at least the rows the second pass reads
    std::optional<ParsedFile> whole;
};
[[nodiscard]] FileSurvey surveyDayFile(const QString& path, int rowStride, QByteArray& scratch);
// The second pass: the first survey.bytes bytes, parsed into rows [begin, begin + rowBound) of
// `shared` (the result's sharedCount tells how many were taken).
[[nodiscard]] ParsedFile readDayFileInto(const QString& path, const FileSurvey& survey, int rowStride,
                                         SampleColumns& shared, std::size_t begin, QByteArray& scratch);
// A file on its own: its rows, the order of day and month decided from the file alone (an
// order neither its rows nor its name settle is day-month-year, or `order` when given).
[[nodiscard]] ParsedFile parseDayFile(const QString& path, QByteArrayView bytes,
                                      std::optional<DateOrder> order = std::nullopt);
[[nodiscard]] ParsedFile readDayFile(const QString& path, std::optional<DateOrder> order = std::nullopt);

} // namespace kvtx::history
