// The history viewer with a month of one-second samples (about 2.6 million rows, generated
// here into a temporary folder with the logger's own file format):
//   load   rows per second of loadPaths (reading, recognising the formats, merging) and of
//          building the plotting index;
//   memory the arrays held (samples and index) and the growth of the peak resident set,
//          against the samples in binary form (time 8, device 4, 23 values of 8, two counters
//          of 4 bytes: 204 bytes a row);
//   redraw paintPlot of P0T and S0T into a 1600 x 500 image (as the window draws into its own
//          image) at zooms from the month to a minute, panned across the month in steps of a
//          tenth of the view; the whole month, which cannot be panned, 30 times; and the
//          decimation alone (the pixel columns of both curves) at each zoom.
//   open   loading, the energy per day and the plotting index together: what opening a
//          folder in the window costs before the first picture.
// Usage: kvtx-bench-history [days] [locale] [period]   (default 30 de_DE 1; a year at the
//        logger's default: 365 de_DE 10)

#include "benchstats.h"
#include "daygen.h"

#include "history/dailyenergy.h"
#include "history/historyloader.h"
#include "history/historyset.h"
#include "history/plot/plotpainter.h"
#include "recording/samplerecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::bench;

namespace {

// VmHWM or VmRSS of this process in bytes (Linux).
qint64 statusBytes(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// Resets the peak resident set to the current one (Linux 4.0 and later).
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// A day of one-second samples: a daily load curve with noise that changes every second, the
// worst case for drawing (every pixel column spans the whole noise).
std::vector<SampleRecord> noisyDay(const QDate& day, double& energy, int period)
{
    std::vector<SampleRecord> rows(std::size_t(86400 / period));
    const double base = toSampleTime(QDateTime(day, QTime(0, 0)));
    for (int s = 0; s < 86400; s += period) {
        SampleRecord& r = rows[std::size_t(s / period)];
        r.SampleTime = base + s / 86400.0;
        const double load = 3000 + 2000 * std::sin(s / 86400.0 * 6.283) + (s * 7919 % 1000);
        for (int i = 0; i < MeasuredCount; ++i)
            r.Values[std::size_t(i)] = 230.0 + i + (s % 97) * 0.01;
        r.Values[P0T] = load;
        r.Values[S0T] = load * 1.1;
        energy += load * period / 3600.0;
        r.Values[IAE] = energy;
        r.DI1 = s;
    }
    return rows;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int days = argc > 1 ? std::atoi(argv[1]) : 30;
    const QLocale locale(argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("de_DE"));
    const int period = std::max(1, argc > 3 ? std::atoi(argv[3]) : 1);

    QTemporaryDir tmp;
    const QString folder = tmp.path() + QStringLiteral("/KVT3_7");
    QDir().mkpath(folder);
    qint64 bytes = 0;
    double energy = 1e6;
    const std::int64_t g0 = nowNs();
    for (int d = 0; d < days; ++d) {
        QString error;
        const QString path =
            daygen::writeDayFile(folder, noisyDay(QDate(2026, 1, 1).addDays(d), energy, period), locale, &error);
        if (path.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        bytes += QFileInfo(path).size();
    }
    note("generated " + std::to_string(days) + " days at /s " + std::to_string(period) + ", " +
         std::to_string(bytes / 1000000) + " MB in " + std::to_string((nowNs() - g0) / 1000000) + " ms, locale " +
         locale.name().toStdString());

    // Load, three times (the files are in the page cache after generating them).
    std::vector<double> loadRates, indexRates, openSeconds, cpuRates;
    double heldRatio = 0, peakRatio = 0;
    for (int run = 0; run < 3; ++run) {
        resetPeak();
        const qint64 rssBefore = statusBytes("VmRSS:");
        const std::int64_t t0 = nowNs();
        const std::clock_t c0 = std::clock();
        LoadResult loaded = loadPaths({tmp.path()});
        const std::int64_t t1 = nowNs();
        // Processor time of all threads: less at the mercy of other work on a shared machine.
        cpuRates.push_back(double(loaded.rows.size()) / (double(std::clock() - c0) / CLOCKS_PER_SEC));
        const double rows = double(loaded.rows.size());
        if (loaded.unreadableRows != 0 || !loaded.issues.empty()) {
            std::fprintf(stderr, "unexpected issues while loading\n");
            return 1;
        }
        const EnergyReport energyReport = dailyEnergy(loaded.rows, loaded.meters);
        const HistorySet set(std::move(loaded.rows), std::move(loaded.meters));
        const std::int64_t t2 = nowNs();
        if (energyReport.dayCount() != days) {
            std::fprintf(stderr, "%d days of energy, %d expected\n", energyReport.dayCount(), days);
            return 1;
        }
        openSeconds.push_back(double(t2 - t0) / 1e9);
        const double binary = rows * 204.0;
        const qint64 peak = statusBytes("VmHWM:");
        loadRates.push_back(rows / (double(t1 - t0) / 1e9));
        indexRates.push_back(rows / (double(t2 - t0) / 1e9));
        heldRatio = double(set.memoryBytes()) / binary;
        peakRatio = double(peak - rssBefore) / binary;
        note("run " + std::to_string(run) + ": " + std::to_string(std::int64_t(rows)) + " rows, load " +
             std::to_string((t1 - t0) / 1000000) + " ms, with index " + std::to_string((t2 - t0) / 1000000) +
             " ms, held " + std::to_string(set.memoryBytes() / 1000000) + " MB, peak growth " +
             std::to_string((peak - rssBefore) / 1000000) + " MB");
        if (run < 2)
            continue;

        result("history_load_rows_per_s", median(loadRates), "rows/s");
        result("history_load_and_index_rows_per_s", median(indexRates), "rows/s");
        result("history_open_s", median(openSeconds), "s");
        result("history_load_rows_per_cpu_s", median(cpuRates), "rows/s");
        result("history_load_mb_per_s", double(bytes) / 1e6 / (double(t1 - t0) / 1e9), "MB/s");
        result("history_memory_held_vs_binary", heldRatio, "x");
        result("history_memory_peak_growth_vs_binary", peakRatio, "x");

        // Redraw while panning, at every zoom.
        QImage image(1600, 500, QImage::Format_RGB32);
        PlotView view;
        view.columns = {int(Column::P0T), int(Column::S0T)};
        const WallMs first = set.firstTime(), last = set.lastTime();
        const struct
        {
            const char* name;
            WallMs span;
        } zooms[] = {{"month", last - first}, {"week", 7 * MsPerDay}, {"day", MsPerDay},
                     {"hour", 3600000},        {"minute", 60000}};
        double worst = 0;
        {
            // The first text drawn in the process loads the font: the window has done that
            // before the user moves the view.
            QPainter p(&image);
            p.drawText(10, 10, QStringLiteral("0123456789"));
        }
        for (const auto& z : zooms) {
            std::vector<double> ms;
            std::vector<double> decimateMs;
            // The whole month cannot be panned: it is drawn 30 times instead.
            for (WallMs t = first, k = 0; (t + z.span <= last + 1 || k < 30) && ms.size() < 400;
                 t += std::max<WallMs>(z.span / 10, (last - first) / 400), ++k) {
                view.t0 = std::min(t, last + 1 - z.span);
                view.t1 = view.t0 + z.span;
                const std::int64_t a = nowNs();
                QPainter p(&image);
                paintPlot(p, image.rect(), set, view, PlotStyle());
                p.end();
                ms.push_back(double(nowNs() - a) / 1e6);
                // The decimation alone: the pixel columns of both curves.
                const std::int64_t d = nowNs();
                for (int c : view.columns)
                    if (set.pixelColumns(c, view.t0, view.t1, image.width() - 8).empty())
                        return 1;
                decimateMs.push_back(double(nowNs() - d) / 1e6);
            }
            const double mx = *std::max_element(ms.begin(), ms.end());
            worst = std::max(worst, mx);
            result(std::string("history_redraw_") + z.name + "_median_ms", median(ms), "ms");
            result(std::string("history_redraw_") + z.name + "_max_ms", mx, "ms");
            result(std::string("history_decimate_") + z.name + "_median_ms", median(decimateMs), "ms");
        }
        result("history_redraw_worst_ms", worst, "ms");
    }
    return 0;
}
