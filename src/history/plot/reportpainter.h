#pragma once

#include "history/report.h"

#include <QDateTime>
#include <QImage>
#include <QRectF>
#include <QString>

#include <functional>
#include <vector>

class QPainter;

namespace kvtx::history {

// Where a page stands in its document and when the document was made (the footer).
struct ReportPageInfo
{
    int number = 1;
    int count = 1;
    QDateTime created = QDateTime::currentDateTime();
};

// Paints the report of one meter and one period as an A4 portrait page into `page` (device
// coordinates; the page keeps its proportions and is centred there). The layout is made in
// tenths of a millimetre of the sheet and scaled, so the page looks the same on a PDF and on
// the screen. Figures have dot decimals, dates are yyyy-MM-dd and times HH:mm; a value not
// given is shown as a dash, never as a number.
void paintReportPage(QPainter& p, const QRectF& page, const MeterReport& r, const ReportPageInfo& info = {});

// The page as an image `widthPx` wide (previews, the README).
[[nodiscard]] QImage renderReportPage(const MeterReport& r, int widthPx, const ReportPageInfo& info = {});

// Writes one A4 page per report into a PDF at `path` (fonts embedded). The file appears whole or
// not at all: a failed or cancelled export leaves nothing behind. `progress` is called with 0
// before the first page and after each page with the pages done and their count; false cancels. False with
// `error` set when nothing was written (no reports, the file cannot be written, cancelled).
bool writeReportPdf(const std::vector<MeterReport>& reports, const QString& path, QString* error,
                    const std::function<bool(int done, int total)>& progress = {});

} // namespace kvtx::history
