// The reports over a year of one meter at the logger's default period (one row every 10 s,
// about 3.15 million rows, generated in memory and so "already loaded"):
//   report.month   building one month's report (intervals, days, peaks, tariff split, voltage
//                  weeks) with a two-zone tariff, median and slowest of the twelve months;
//   profile.year   the year's load profile in the long layout (15-minute intervals, four
//                  counters, 140,160 rows) written to a file;
//   report.year    the year's report (365 days, 35,040 intervals, 53 voltage weeks);
//   pdf.month      one month's report page written as a PDF file (fonts embedded);
//   pdf.year       the year's page as a PDF file.
// Usage: kvtx-bench-report [rounds]   (default 3)

#include "benchstats.h"

#include "history/loadprofile.h"
#include "history/plot/reportpainter.h"
#include "history/report.h"
#include "history/tariffs.h"

#include <QFile>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::bench;

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    // 2026 at 10 s: a workshop's load on working days, the counters adding up what it drew.
    SampleColumns rows;
    const WallMs from = wallMsFromJulianDay(QDate(2026, 1, 1).toJulianDay(), 0);
    const WallMs to = wallMsFromJulianDay(QDate(2027, 1, 1).toJulianDay(), 0) + 10000;
    const std::size_t n = std::size_t((to - from) / 10000);
    rows.reserve(n);
    for (auto& v : rows.values)
        v.assign(n, std::numeric_limits<double>::quiet_NaN());
    QRandomGenerator rng(7);
    double iae = 1.25e6, eae = 100.0, ire = 3.1e5, ere = 10.0;
    for (std::size_t i = 0; i < n; ++i) {
        const WallMs t = from + WallMs(i) * 10000;
        rows.times.push_back(t);
        rows.devices.push_back(1);
        rows.meters.push_back(0);
        rows.periodMs.push_back(10000);
        const int hour = msOfDayOf(t) / 3600000;
        const bool working = QDate::fromJulianDay(julianDayOf(t)).dayOfWeek() <= 5 && hour >= 7 && hour < 17;
        const double p = (working ? 18000.0 : 2000.0) + rng.bounded(3000.0);
        iae += p / 360.0;
        ire += 0.4 * p / 360.0;
        eae += hour == 12 ? 0.5 : 0.0;
        ere += 0.01;
        auto set = [&](Column c, double v) { rows.values[std::size_t(c)][i] = v; };
        set(Column::P0T, p);
        set(Column::IAE, std::round(iae * 100.0) / 100.0);
        set(Column::EAE, std::round(eae * 100.0) / 100.0);
        set(Column::IRE, std::round(ire * 100.0) / 100.0);
        set(Column::ERE, std::round(ere * 100.0) / 100.0);
        for (Column c : {Column::V01, Column::V02, Column::V03})
            set(c, 230.0 + rng.bounded(20.0) - 10.0);
        for (Column c : {Column::V12, Column::V23, Column::V31})
            set(c, 400.0 + rng.bounded(16.0) - 8.0);
        set(Column::FRQ, 50.0 + rng.bounded(0.2) - 0.1);
    }
    note(std::to_string(n) + " rows");
    const std::vector<MeterKey> meters{{QStringLiteral("KVT3/192.168.7.1"), 1}};
    ReportOptions options;
    QString error;
    options.tariffs = *parseTariffs("default = NT\nwindow = Mon-Fri all 06:00-22:00 HT\n", QStringLiteral("bench"), &error);

    std::vector<double> month;
    std::vector<MeterReport> november;
    for (int r = 0; r < rounds; ++r)
        for (int m = 1; m <= 12; ++m) {
            const QDate first(2026, m, 1);
            const std::int64_t t0 = nowNs();
            std::vector<MeterReport> reports =
                buildReports(rows, meters, {first, first.addMonths(1).addDays(-1), false}, options);
            month.push_back(double(nowNs() - t0) / 1e6);
            if (m == 11)
                november = std::move(reports);
        }
    result("report.month.median", median(month), "ms");
    result("report.month.max", *std::max_element(month.begin(), month.end()), "ms");
    std::vector<double> year;
    std::vector<MeterReport> yearReport;
    for (int r = 0; r < rounds; ++r) {
        const std::int64_t t0 = nowNs();
        yearReport = buildReports(rows, meters, {QDate(2026, 1, 1), QDate(2026, 12, 31), true}, options);
        year.push_back(double(nowNs() - t0) / 1e6);
    }
    result("report.year.median", median(year), "ms");

    QTemporaryDir dir;
    std::vector<double> profile;
    for (int r = 0; r < rounds; ++r) {
        QFile f(dir.filePath(QStringLiteral("year.csv")));
        const std::int64_t t0 = nowNs();
        LoadProfileOptions o;
        o.firstDay = QDate(2026, 1, 1);
        o.lastDay = QDate(2026, 12, 31);
        if (!f.open(QIODevice::WriteOnly) || !writeLoadProfile(rows, meters, o, f, &error))
            note("load profile failed: " + error.toStdString());
        f.close();
        profile.push_back(double(nowNs() - t0) / 1e6);
        if (r == 0)
            note("year.csv: " + std::to_string(f.size()) + " bytes");
    }
    result("profile.year.median", median(profile), "ms");

    std::vector<double> pdf;
    for (int r = 0; r < rounds; ++r) {
        const std::int64_t t0 = nowNs();
        if (!writeReportPdf(november, dir.filePath(QStringLiteral("november.pdf")), &error))
            note("PDF failed: " + error.toStdString());
        pdf.push_back(double(nowNs() - t0) / 1e6);
    }
    result("pdf.month.median", median(pdf), "ms");
    result("pdf.month.max", *std::max_element(pdf.begin(), pdf.end()), "ms");
    std::vector<double> pdfYear;
    for (int r = 0; r < rounds; ++r) {
        const std::int64_t t0 = nowNs();
        if (!writeReportPdf(yearReport, dir.filePath(QStringLiteral("year.pdf")), &error))
            note("PDF failed: " + error.toStdString());
        pdfYear.push_back(double(nowNs() - t0) / 1e6);
    }
    result("pdf.year.median", median(pdfYear), "ms");
    return 0;
}
