// The report page and its PDF, read back with the poppler tools: the figures a reader looks for
// are in the text, every page renders, the fonts travel with the file, the rows of the tariff
// split add up to their total, and an export that fails or is cancelled leaves no file.

#include "popplertools.h"
#include "reportfixture.h"

#include "history/plot/reportpainter.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::test;

namespace {

const MeterKey kMeterA{QStringLiteral("KVT3/192.168.7.1"), 7};
const MeterKey kMeterB{QStringLiteral("KVT3/192.168.7.2"), 3};

} // namespace

class TstReportPdf : public QObject
{
    Q_OBJECT

private slots:
    void twoMetersReadBack();
    void tariffRowsAddUpToTotal();
    void yearSummarisesVoltageWeeks();
    void pageSaysWhatItWasMadeFrom();
    void failedExportLeavesNoFile_data();
    void failedExportLeavesNoFile();
    void pageImageHasPageShape();
};

void TstReportPdf::twoMetersReadBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("november.pdf"));
    QList<int> calls;
    QString error;
    QVERIFY2(writeReportPdf({novemberReport(kMeterA), novemberReport(kMeterB, 0.6)}, path, &error,
                            [&](int done, int total) {
                                calls << done;
                                return total == 2;
                            }),
             qPrintable(error));
    QCOMPARE(calls, (QList<int>{0, 1, 2}));

    QString why;
    const std::optional<QString> text =
        runPopplerTool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")}, &why);
    QVERIFY2(text, qPrintable(why));
    const QString flat = text->simplified();
    const QStringList pages = text->split(QLatin1Char('\f'), Qt::SkipEmptyParts);
    QCOMPARE(pages.size(), 2);
    QVERIFY(pages[0].contains(meterLabel(kMeterA)));
    QVERIFY(pages[1].contains(meterLabel(kMeterB)));
    for (const QString& expected :
         {QStringLiteral("Energy report"), QStringLiteral("November 2026"), QStringLiteral("48.37"),
          QStringLiteral("29.02"), // the second meter's peak
          QStringLiteral("10:15\u201310:30"), QStringLiteral("Page 1 / 2"), QStringLiteral("Page 2 / 2"),
          // 2776 of 2880 intervals: 96.38 %, never rounded up
          QStringLiteral("Completeness 96.3 %"),
          QStringLiteral("104 intervals are missing (M); the maximum demand may be underestimated."),
          QStringLiteral("Indicative: computed from polled samples, not a class A measurement."),
          QStringLiteral("Not assigned to a day"), QStringLiteral("unallocated (missing intervals)"),
          // the widest reading, whole: all five decimals of kWh
          QStringLiteral("1234567.89000")})
        QVERIFY2(flat.contains(expected), qPrintable(expected));

    const std::optional<QString> meta = runPopplerTool(QStringLiteral("pdfinfo"), {path}, &why);
    QVERIFY2(meta, qPrintable(why));
    QVERIFY(meta->contains(QRegularExpression(QStringLiteral("Creator:\\s+kvtx-history"))));
    QVERIFY(meta->contains(QRegularExpression(QStringLiteral("Page size:.*\\(A4\\)"))));

    const QString prefix = dir.filePath(QStringLiteral("page"));
    QVERIFY2(runPopplerTool(
                 QStringLiteral("pdftoppm"),
                 {QStringLiteral("-r"), QStringLiteral("50"), QStringLiteral("-png"), path, prefix}, &why),
             qPrintable(why));
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("page*.png")}, QDir::Files),
             (QStringList{QStringLiteral("page-1.png"), QStringLiteral("page-2.png")}));
    for (const QString& png : {QStringLiteral("page-1.png"), QStringLiteral("page-2.png")}) {
        const QImage image(dir.filePath(png));
        QVERIFY2(!image.isNull(), qPrintable(png));
        // A4 at 50 dpi: 413.4 x 584.6 pixels, rounded either way.
        QVERIFY2(qAbs(image.width() - 413) <= 1 && qAbs(image.height() - 585) <= 1, qPrintable(png));
    }

    const std::optional<QString> fonts = runPopplerTool(QStringLiteral("pdffonts"), {path}, &why);
    QVERIFY2(fonts, qPrintable(why));
    // name, type, encoding, emb, sub, uni, object, id: every font embedded.
    const QStringList lines = fonts->split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
    QVERIFY2(!lines.isEmpty(), qPrintable(*fonts));
    for (const QString& line : lines) {
        QVERIFY2(line.contains(QStringLiteral("DejaVu")), qPrintable(line));
        QVERIFY2(line.contains(QRegularExpression(
                     QStringLiteral("\\s+yes\\s+(yes|no)\\s+(yes|no)\\s+\\d+\\s+\\d+\\s*$"))),
                 qPrintable(*fonts));
    }
}

// Two zones of 1.005 kWh each: with all five decimals they add up to the total exactly, and their
// shares to 100 %.
void TstReportPdf::tariffRowsAddUpToTotal()
{
    MeterReport r = novemberReport(kMeterA);
    r.zoneEnergy = {{100500, 0, 0, 0}, {100500, 0, 0, 0}};
    r.unallocated = {};
    r.energy[0] = 201000;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("split.pdf"));
    QString error;
    QVERIFY2(writeReportPdf({r}, path, &error), qPrintable(error));
    QString why;
    const std::optional<QString> text = runPopplerTool(
        QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")}, &why);
    QVERIFY2(text, qPrintable(why));

    // kWh in units of 0.00001 (the counters' 0.01 Wh), and the share.
    auto figures = [&](const QString& name) {
        const QRegularExpression re(QStringLiteral("\\b%1\\s+(\\d+\\.\\d{5})\\s+(\\d+\\.\\d) %").arg(name));
        const QRegularExpressionMatch m = re.match(*text);
        return m.hasMatch()
                   ? std::pair{m.captured(1).remove(QLatin1Char('.')).toDouble(), m.captured(2).toDouble()}
                   : std::pair{-1.0, -1.0};
    };
    const auto ht = figures(QStringLiteral("HT"));
    const auto nt = figures(QStringLiteral("NT"));
    const auto none = figures(QStringLiteral("intervals\\)"));
    const auto total = figures(QStringLiteral("Total"));
    QVERIFY2(ht.first >= 0 && nt.first >= 0 && none.first >= 0 && total.first >= 0, qPrintable(*text));
    QCOMPARE(total.first, 201000.0);
    QCOMPARE(ht.first + nt.first + none.first, total.first);
    QCOMPARE(qRound((ht.second + nt.second + none.second) * 10), 1000);
}

// A year has 53 voltage weeks: the page shows how many pass and the worst one, not 53 rows.
void TstReportPdf::yearSummarisesVoltageWeeks()
{
    const MeterReport r = periodReport(kMeterA, QDate(2026, 1, 1), QDate(2026, 12, 31));
    QCOMPARE(r.voltage.size(), std::size_t(53));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("2026.pdf"));
    QString error;
    QVERIFY2(writeReportPdf({r}, path, &error), qPrintable(error));
    QString why;
    const std::optional<QString> text =
        runPopplerTool(QStringLiteral("pdftotext"), {path, QStringLiteral("-")}, &why);
    QVERIFY2(text, qPrintable(why));
    const QString flat = text->simplified();
    QCOMPARE(text->split(QLatin1Char('\f'), Qt::SkipEmptyParts).size(), 1);
    for (const QString& expected :
         {QStringLiteral("Energy report 2026"), QStringLiteral("2026-01-01 \u2013 2026-12-31"),
          QStringLiteral("48.37"), QStringLiteral("The worst week"), QStringLiteral("52 / 53"),
          QStringLiteral("2026-11-16"),
          QStringLiteral("Indicative: computed from polled samples, not a class A measurement.")})
        QVERIFY2(flat.contains(expected), qPrintable(expected + QStringLiteral("\n") + *text));
    // A Monday of a passing week far from the peaks has no row.
    QVERIFY(!flat.contains(QStringLiteral("2026-03-02")));
}

// The page names the meter by the user's label, the tariff file and the hours of its zones, the
// time zone of "Created"; a voltage week with fewer than 80 % of its windows counted says
// "incomplete" with its count and has no verdict.
void TstReportPdf::pageSaysWhatItWasMadeFrom()
{
    MeterReport r = novemberReport(kMeterA);
    r.label = QStringLiteral("Main distribution");
    r.tariffFile = QStringLiteral("ht-nt.ini");
    r.zoneHours = QStringList{QStringLiteral("NT: at all other times"),
                              QStringLiteral("HT: Mon-Fri Jan-Dec 06:00-22:00")};
    r.voltage[1].counted = 432; // the week from 2 November
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("made-from.pdf"));
    QString error;
    QVERIFY2(writeReportPdf({r}, path, &error), qPrintable(error));
    QString why;
    const std::optional<QString> text = runPopplerTool(
        QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")}, &why);
    QVERIFY2(text, qPrintable(why));
    const QString flat = text->simplified();
    for (const QString& expected :
         {QStringLiteral("Main distribution (KVT3/192.168.7.1 #7)"), QStringLiteral("Tariff file ht-nt.ini:"),
          QStringLiteral("NT: at all other times"), QStringLiteral("HT: Mon-Fri Jan-Dec 06:00-22:00"),
          QStringLiteral("Energy in kWh and kvarh")})
        QVERIFY2(flat.contains(expected), qPrintable(expected + QStringLiteral("\n") + *text));
    QVERIFY2(flat.contains(QRegularExpression(
                 QStringLiteral("Created \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC[+-]\\d\\d:\\d\\d \\(.+\\)"))),
             qPrintable(*text));
    const QStringList lines = text->split(QLatin1Char('\n'));
    const auto week = std::find_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.trimmed().startsWith(QLatin1String("2026-11-02"));
    });
    QVERIFY2(week != lines.end(), qPrintable(*text));
    QVERIFY2(week->contains(QLatin1String("432/1008")) &&
                 week->contains(QLatin1String("incomplete, no verdict")),
             qPrintable(*week));
    QVERIFY2(!week->contains(QLatin1String("pass")) && !week->contains(QLatin1String("fail")),
             qPrintable(*week));
    // A complete week keeps its verdict.
    const auto next = std::find_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.trimmed().startsWith(QLatin1String("2026-11-09"));
    });
    QVERIFY(next != lines.end() && next->contains(QLatin1String("pass")));
}

void TstReportPdf::failedExportLeavesNoFile_data()
{
    QTest::addColumn<int>("reports");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("cancelAt"); // the call of progress that answers false; -1 none
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing to report")
        << 0 << QStringLiteral("r.pdf") << -1 << QStringLiteral("nothing to report");
    QTest::newRow("folder missing") << 2 << QStringLiteral("missing/r.pdf") << -1
                                    << QStringLiteral("cannot write");
    QTest::newRow("cancelled at once") << 2 << QStringLiteral("r.pdf") << 0 << QStringLiteral("cancelled");
    QTest::newRow("cancelled after a page")
        << 2 << QStringLiteral("r.pdf") << 1 << QStringLiteral("cancelled");
    QTest::newRow("cancelled at the end") << 2 << QStringLiteral("r.pdf") << 2 << QStringLiteral("cancelled");
}

void TstReportPdf::failedExportLeavesNoFile()
{
    QFETCH(int, reports);
    QFETCH(QString, file);
    QFETCH(int, cancelAt);
    QFETCH(QString, message);
    QTemporaryDir dir;
    std::vector<MeterReport> list;
    for (int i = 0; i < reports; ++i)
        list.push_back(novemberReport(i == 0 ? kMeterA : kMeterB));
    int calls = 0;
    QString error;
    QVERIFY(!writeReportPdf(list, dir.filePath(file), &error, [&](int, int) { return calls++ != cancelAt; }));
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void TstReportPdf::pageImageHasPageShape()
{
    const QImage image = renderReportPage(novemberReport(kMeterA), 840);
    QCOMPARE(image.size(), QSize(840, 1188));
    // Something is drawn, and the page's corner stays white.
    QCOMPARE(image.pixelColor(2, 2), QColor(Qt::white));
    int dark = 0;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
    QVERIFY(dark > 500);
}

QTEST_MAIN(TstReportPdf)
#include "gtst_reportpdf.moc"
