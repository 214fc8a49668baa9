#pragma once

#include "recording/filecolumns.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <vector>

namespace kvtx::history {

// The columns of a day file, in the file's order with V02 once, then the two pulse counters:
// the index into the table of the file's columns (recording/filecolumns.h), named.
enum class Column : int {
    V01, V02, V03, V12, V23, V31, VAN, VAL, I01, I02, I03, I0N, IAV, PFT, FRQ,
    P0T, Q0T, S0T, IAE, EAE, IRE, ERE, AEN, DI1, DI2
};
inline constexpr int ColumnCount = FileColumnCount;

using kvtx::ColumnGroup;
using kvtx::ColumnGroupCount;
using ColumnInfo = FileColumn;

[[nodiscard]] const ColumnInfo& columnInfo(Column c);
[[nodiscard]] inline const ColumnInfo& columnInfo(int c) { return columnInfo(static_cast<Column>(c)); }
[[nodiscard]] QString columnName(Column c);
// The column of a quantity code ("p0t" too); -1 when there is none.
[[nodiscard]] int columnByName(const QString& name);
[[nodiscard]] QString groupTitle(ColumnGroup g);

// The time axis: milliseconds since 1970-01-01 00:00 UTC, the real instant of each row. The
// day files hold local times without a zone; they are placed by this computer's time zone (the
// one the logger ran in, as a rule), so a day of the spring change has 23 hours with no gap
// at 02:00 and a day of the autumn change 25, the repeated hour after the first one. Days,
// midnights and the texts below are local.
using WallMs = qint64;
inline constexpr WallMs MsPerDay = 86400000;
// The instant of a local date and time of day; in the repeated autumn hour the first one,
// or the second with `secondPass`. A time in the skipped spring hour counts as if the clock
// had not been put forward.
[[nodiscard]] WallMs wallMsFromJulianDay(qint64 julianDay, int msOfDay, bool secondPass = false);
// True when a local date and time of day happens twice (the repeated autumn hour).
[[nodiscard]] bool isRepeatedLocalTime(qint64 julianDay, int msOfDay);
// The local date and time of day of an instant.
[[nodiscard]] qint64 julianDayOf(WallMs t);
[[nodiscard]] int msOfDayOf(WallMs t);
// The local wall-clock time of an instant, counted from 1970-01-01 00:00 as if every day had
// 24 hours, and back (the first instant of a repeated time).
[[nodiscard]] qint64 localMsOf(WallMs t);
[[nodiscard]] WallMs instantOfLocalMs(qint64 localMs, bool secondPass = false);
// "yyyy-MM-ddTHH:mm:ss"
[[nodiscard]] QString isoText(WallMs t);

// A meter is what the logger's folders and rows say it is: the family and link folders the
// file lies in ("KVT3/192.168.7.1") and the Device column of the row. The CSV export names the
// folder in its own column, so it reads back as the same meter.
struct MeterKey
{
    QString folder;
    qint32 device = 0;
    friend bool operator==(const MeterKey&, const MeterKey&) = default;
};
// "KVT3/192.168.7.1 #7"
[[nodiscard]] QString meterLabel(const MeterKey& m);
// The meter folder of a day file: its family and link folders ("KVT3/192.168.7.1"), or the one
// folder "KVTx" that the logger writes to before the meter is identified.
[[nodiscard]] QString meterFolderOf(const QString& filePath);

// Marks the memory of a large array that is about to be filled for transparent huge pages
// (Linux; nothing elsewhere): the first write into each 2 MB then costs one page fault rather
// than 512, which on a virtual machine is most of the cost of filling a freshly allocated
// array. Only whole 2 MB pages inside [data, data + bytes) are marked.
void adviseHugePages(void* data, std::size_t bytes);
// Reserves room for n elements, marked as above.
template <typename T>
void reserveLarge(std::vector<T>& v, std::size_t n)
{
    v.reserve(n);
    adviseHugePages(v.data(), v.capacity() * sizeof(T));
}

// Samples as columns: one time, one device number, the meter, the sample period of the file
// it came from and 25 values per row; once loaded, sorted by meter and within a meter by time,
// so that each meter's rows are one contiguous run. The counters DI1 and DI2 are kept as doubles like every other value so that all
// columns plot the same way (they are exact up to 2^53).
class SampleColumns
{
public:
    [[nodiscard]] std::size_t size() const { return times.size(); }
    [[nodiscard]] bool empty() const { return times.empty(); }
    [[nodiscard]] const std::vector<double>& column(Column c) const { return values[std::size_t(c)]; }
    [[nodiscard]] const std::vector<double>& column(int c) const { return values[std::size_t(c)]; }
    void reserve(std::size_t n);
    void clear();
    // Drops rows whose keep flag is false, keeping the order of the others.
    void compact(const std::vector<bool>& keep);
    // The same within rows [begin, begin + keep.size()): the rows kept move to its start, the
    // size stays; returns the number kept.
    std::size_t squeeze(std::size_t begin, const std::vector<bool>& keep);
    // Bytes held by the arrays (their capacity).
    [[nodiscard]] std::size_t memoryBytes() const;

    std::vector<WallMs> times;
    std::vector<qint32> devices;
    std::vector<quint16> meters;  // index into the meter table of whoever holds the rows
    std::vector<qint32> periodMs; // the typical step of the row's file (0: unknown)
    std::array<std::vector<double>, ColumnCount> values;
};

} // namespace kvtx::history
