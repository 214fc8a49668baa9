// The report page over a year of one meter at the logger's default period (one row every 10 s,
// about 3.15 million rows, generated in memory: a workshop's load on working days, counters
// that add it up, voltages and frequency):
//   build   buildReports() of November and of the year;
//   pdf     one page written as a PDF (fonts embedded) for November and for the year;
//   image   the November page as a 1240-pixel image (the window's preview at its widest).
// Usage: kvtx-bench-report [rounds] [OUT.pdf]   (default 5 rounds; OUT.pdf keeps the November page)

#include "benchstats.h"

#include "history/plot/reportpainter.h"
#include "history/report.h"

#include <QDir>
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
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const QString keep = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();

    SampleColumns rows;
    const WallMs from = wallMsFromJulianDay(QDate(2026, 1, 1).toJulianDay(), 0);
    const WallMs to = wallMsFromJulianDay(QDate(2027, 1, 1).toJulianDay(), 0);
    const std::size_t n = std::size_t((to - from) / 10000);
    rows.reserve(n);
    for (auto& v : rows.values)
        v.assign(n, std::numeric_limits<double>::quiet_NaN());
    QRandomGenerator rng(7);
    double iae = 1.25e6, ire = 3.1e5;
    for (std::size_t i = 0; i < n; ++i) {
        const WallMs t = from + WallMs(i) * 10000;
        const QDate day = QDate::fromJulianDay(julianDayOf(t));
        const int minute = msOfDayOf(t) / 60000;
        const bool working = day.dayOfWeek() <= 5 && minute >= 7 * 60 && minute < 17 * 60;
        const double p = (working ? 18000.0 : 2000.0) + rng.bounded(3000.0);
        iae += p * 10.0 / 3600.0;
        ire += 0.45 * p * 10.0 / 3600.0;
        rows.times.push_back(t);
        rows.devices.push_back(7);
        rows.meters.push_back(0);
        rows.periodMs.push_back(10000);
        auto set = [&](Column c, double v) { rows.values[std::size_t(c)][i] = v; };
        set(Column::P0T, p);
        set(Column::IAE, std::round(iae * 100.0) / 100.0);
        set(Column::EAE, 0.0);
        set(Column::IRE, std::round(ire * 100.0) / 100.0);
        set(Column::ERE, 0.0);
        for (Column c : {Column::V01, Column::V02, Column::V03})
            set(c, 230.0 + rng.bounded(20.0) - 10.0);
        for (Column c : {Column::V12, Column::V23, Column::V31})
            set(c, 400.0 + rng.bounded(16.0) - 8.0);
        set(Column::FRQ, 50.0 + rng.bounded(0.2) - 0.1);
    }
    note(std::to_string(n) + " rows");
    const std::vector<MeterKey> meters = {{QStringLiteral("KVT3/192.168.7.1"), 7}};
    const ReportPeriod november{QDate(2026, 11, 1), QDate(2026, 11, 30), false};
    const ReportPeriod year{QDate(2026, 1, 1), QDate(2026, 12, 31), true};

    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("page.pdf"));
    for (const auto& [name, period] : {std::pair{"month", november}, std::pair{"year", year}}) {
        std::vector<double> build, pdf;
        std::vector<MeterReport> reports;
        for (int r = 0; r < rounds; ++r) {
            std::int64_t t0 = nowNs();
            reports = buildReports(rows, meters, period, ReportOptions());
            build.push_back(double(nowNs() - t0) / 1e6);
            t0 = nowNs();
            QString error;
            if (!writeReportPdf(reports, path, &error))
                note("not written: " + error.toStdString());
            pdf.push_back(double(nowNs() - t0) / 1e6);
        }
        result(std::string("report.build.") + name, median(build), "ms");
        result(std::string("report.pdf.") + name, median(pdf), "ms");
        if (!keep.isEmpty() && !period.year) {
            QFile::remove(keep);
            QFile::copy(path, keep);
        }
        if (!period.year) {
            std::vector<double> image;
            for (int r = 0; r < rounds; ++r) {
                const std::int64_t t0 = nowNs();
                const QImage page = renderReportPage(reports.front(), 1240);
                image.push_back(double(nowNs() - t0) / 1e6);
                if (page.isNull())
                    note("no image");
            }
            result("report.image.month", median(image), "ms");
        }
    }
    return 0;
}
