#pragma once

#include "history/historyloader.h"
#include "history/historyset.h"
#include "history/loadprofile.h"
#include "history/report.h"

#include <QHash>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace kvtx::history {

// What the command line of kvtx-history asks for.
struct HistoryOptions
{
    enum class Mode { Window, Csv, Energy, Png, Report, LoadProfile, Help, Version };
    Mode mode = Mode::Window;
    QString output;                // --csv / --png target ("-" for standard output with --csv)
    std::vector<int> columns;      // --columns, as Column numbers; default P0T, S0T
    QSize size{1200, 500};         // --size WxH
    QStringList inputs;            // files and folders
    std::optional<DateOrder> dateOrder; // --date-order; otherwise decided per folder
    std::optional<ReportPeriod> period; // --report yyyy-mm or yyyy
    QString pdf;                   // --pdf with --report; without it the report is printed
    LoadProfileOptions profile;    // --load-profile (output), --interval, --layout
    QString tariffFile;            // --tariffs
    double nominalVoltage = 230.0; // --nominal-voltage
    QHash<QString, QString> labels; // --label METER=NAME, by meterLabel() or folder
    QString error;                 // a wrong option; empty when all was understood
};

[[nodiscard]] HistoryOptions parseHistoryArguments(const QStringList& arguments); // without argv[0]
[[nodiscard]] QString historyUsage();
[[nodiscard]] std::vector<int> defaultColumns();

// Draws the plot of `set` into a PNG file; false with `error` set when it cannot be written.
using PngRenderer = std::function<bool(const HistorySet& set, const HistoryOptions& options, QString& error)>;

// Runs a form without a window (--csv, --energy, --png): loads the inputs, reports what could
// not be read on `err` (file and line), writes the result, returns the exit code (0 done, also
// when some lines could not be read; 1 when nothing could be done).
// How the inputs are read: the order given, or decided per folder with the system's regional
// order as the announced guess.
[[nodiscard]] LoadOptions loadOptionsOf(const HistoryOptions& options);

// Writes the report pages into a PDF file; false with `error` set when it cannot be written.
using PdfWriter = std::function<bool(const std::vector<MeterReport>& reports, const QString& path, QString& error)>;

// Reads --tariffs and puts the report options together; nullopt with `error` when the tariff
// file is wrong (its message names the line).
[[nodiscard]] std::optional<ReportOptions> reportOptionsOf(const HistoryOptions& options, QString* error);

// The figures of a report as text (what --report prints without --pdf).
[[nodiscard]] QByteArray reportText(const MeterReport& report);

int runWithoutWindow(const HistoryOptions& options, std::FILE* out, std::FILE* err, const PngRenderer& png = {},
                     const PdfWriter& pdf = {});

} // namespace kvtx::history
