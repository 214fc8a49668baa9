#pragma once

// The columns of the measurement file, defined once: their quantity codes, units, readable
// names, groups and where each value comes from in a sample. The file writer, the history
// viewer's reader, its CSV header and plot, and whatever else names the file's columns derive
// from this table.

#include "comm/deviceimage.h"
#include "recording/samplerecord.h"

#include <array>
#include <string_view>

namespace kvtx {

// What kind of quantity a column holds (the groups of the history viewer's column tree).
enum class ColumnGroup : int { Voltages, Currents, Powers, PowerFactors, Frequency, Energies, DigitalInputs };
inline constexpr int ColumnGroupCount = 7;

// The source of a column that is no measured value: the two pulse counters.
inline constexpr int SourceDI1 = -1;
inline constexpr int SourceDI2 = -2;

struct FileColumn
{
    const char* name;  // the quantity code of the file header ("P0T")
    const char* unit;  // "W", "V", "" for counts and the power factor
    const char* title; // a readable name ("Total active power")
    ColumnGroup group;
    int source;        // index into SampleRecord::Values (MeasuredIndex), or SourceDI1 / SourceDI2
    int repeats;       // how often the file writes it in a row (V02 twice)
};

inline constexpr int FileColumnCount = 25;

// In the order of the file's columns after "date time" and "Device" (V02 once here, written
// twice), the pulse counters last.
inline constexpr std::array<FileColumn, FileColumnCount> FileColumns = {{
    {"V01", "V", "Voltage L1-N", ColumnGroup::Voltages, V01, 1},
    {"V02", "V", "Voltage L2-N", ColumnGroup::Voltages, V02, 2},
    {"V03", "V", "Voltage L3-N", ColumnGroup::Voltages, V03, 1},
    {"V12", "V", "Voltage L1-L2", ColumnGroup::Voltages, V12, 1},
    {"V23", "V", "Voltage L2-L3", ColumnGroup::Voltages, V23, 1},
    {"V31", "V", "Voltage L3-L1", ColumnGroup::Voltages, V31, 1},
    {"VAN", "V", "Mean voltage L-N", ColumnGroup::Voltages, VAN, 1},
    {"VAL", "V", "Mean voltage L-L", ColumnGroup::Voltages, VAL, 1},
    {"I01", "A", "Current L1", ColumnGroup::Currents, I01, 1},
    {"I02", "A", "Current L2", ColumnGroup::Currents, I02, 1},
    {"I03", "A", "Current L3", ColumnGroup::Currents, I03, 1},
    {"I0N", "A", "Current N", ColumnGroup::Currents, I0N, 1},
    {"IAV", "A", "Mean current", ColumnGroup::Currents, IAV, 1},
    {"PFT", "", "Total power factor", ColumnGroup::PowerFactors, PFT, 1},
    {"FRQ", "Hz", "Frequency", ColumnGroup::Frequency, FRQ, 1},
    {"P0T", "W", "Total active power", ColumnGroup::Powers, P0T, 1},
    {"Q0T", "var", "Total reactive power", ColumnGroup::Powers, Q0T, 1},
    {"S0T", "VA", "Total apparent power", ColumnGroup::Powers, S0T, 1},
    {"IAE", "Wh", "Imported active energy", ColumnGroup::Energies, IAE, 1},
    {"EAE", "Wh", "Exported active energy", ColumnGroup::Energies, EAE, 1},
    {"IRE", "varh", "Imported reactive energy", ColumnGroup::Energies, IRE, 1},
    {"ERE", "varh", "Exported reactive energy", ColumnGroup::Energies, ERE, 1},
    {"AEN", "VAh", "Apparent energy", ColumnGroup::Energies, AEN, 1},
    {"DI1", "", "Pulses of digital input 1", ColumnGroup::DigitalInputs, SourceDI1, 1},
    {"DI2", "", "Pulses of digital input 2", ColumnGroup::DigitalInputs, SourceDI2, 1},
}};

// The value of file column `column` in a sample (the counters as doubles).
[[nodiscard]] inline double fileColumnValue(const SampleRecord& sample, int column)
{
    const int source = FileColumns[static_cast<std::size_t>(column)].source;
    if (source == SourceDI1)
        return sample.DI1;
    if (source == SourceDI2)
        return sample.DI2;
    return sample.Values[static_cast<std::size_t>(source)];
}

// The file column of a quantity code (exact case), or -1.
[[nodiscard]] constexpr int fileColumnOf(std::string_view name)
{
    for (int i = 0; i < FileColumnCount; ++i)
        if (name == FileColumns[static_cast<std::size_t>(i)].name)
            return i;
    return -1;
}

namespace filecolumns_detail {

inline constexpr std::string_view HeaderStart = "# date time\tDevice";

constexpr std::size_t headerLength()
{
    std::size_t n = HeaderStart.size();
    for (const FileColumn& c : FileColumns)
        n += static_cast<std::size_t>(c.repeats) * (1 + std::string_view(c.name).size());
    return n;
}

constexpr std::array<char, headerLength() + 1> makeHeader()
{
    std::array<char, headerLength() + 1> out{};
    std::size_t n = 0;
    for (char ch : HeaderStart)
        out[n++] = ch;
    for (const FileColumn& c : FileColumns)
        for (int r = 0; r < c.repeats; ++r) {
            out[n++] = '\t';
            for (char ch : std::string_view(c.name))
                out[n++] = ch;
        }
    out[n] = '\0';
    return out;
}

constexpr std::size_t measuredWrittenCount()
{
    std::size_t n = 0;
    for (const FileColumn& c : FileColumns)
        if (c.source >= 0)
            n += static_cast<std::size_t>(c.repeats);
    return n;
}

constexpr std::array<int, measuredWrittenCount()> makeMeasuredOrder()
{
    std::array<int, measuredWrittenCount()> out{};
    std::size_t n = 0;
    for (const FileColumn& c : FileColumns)
        if (c.source >= 0)
            for (int r = 0; r < c.repeats; ++r)
                out[n++] = c.source;
    return out;
}

inline constexpr auto HeaderText = makeHeader();

} // namespace filecolumns_detail

// The second header line of the file: "# date time", "Device" and the columns as written
// (V02 twice), tab-separated, without its line end.
inline constexpr const char* FileColumnsHeader = filecolumns_detail::HeaderText.data();

// The measured values of a row in the order the file writes them after "Device" (V02 twice),
// as indices into SampleRecord::Values; the pulse counters follow them.
inline constexpr auto FileMeasuredOrder = filecolumns_detail::makeMeasuredOrder();

} // namespace kvtx
