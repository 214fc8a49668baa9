// The report tab of the history window, on the offscreen platform: the periods of the loaded
// files to choose from, the page of the chosen month and meter built in the background only while
// the tab is shown, the tariff file, and the report and the load profile exported on the export
// thread, also when the window closes while they are being written.

#include "daygen.h"
#include "popplertools.h"

#include "history/gui/historywindow.h"
#include "history/gui/reportview.h"

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::test;

namespace {

// Two meters of a workshop, one sample a minute, from Saturday 28 November to Wednesday
// 2 December 2026.
class TwoMeters
{
public:
    TwoMeters()
    {
        daygen::Workshop a, b(4.0e5, 1.0e5);
        const QString folderA = tmp.path() + QStringLiteral("/KVT3/192.168.7.1");
        const QString folderB = tmp.path() + QStringLiteral("/KVT3/192.168.7.2");
        ok = QDir().mkpath(folderA) && QDir().mkpath(folderB);
        for (int d = 0; d < 5 && ok; ++d) {
            const QDate day = QDate(2026, 11, 28).addDays(d);
            ok = !daygen::writeDayFile(folderA, a.day(day, 60), QLocale::c()).isEmpty() &&
                 !daygen::writeDayFile(folderB, b.day(day, 60), QLocale::c()).isEmpty();
        }
    }

    QTemporaryDir tmp;
    QTemporaryDir out;
    bool ok = false;
};

bool load(HistoryWindow& w, const QString& path)
{
    QSignalSpy loaded(&w, &HistoryWindow::loaded);
    w.openPaths({path});
    return loaded.wait(30000) && w.history() && w.history()->size() > 0;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TstReportView : public QObject
{
    Q_OBJECT

private slots:
    void chosenMonthAndMeterShown();
    void exportsWrittenInTheBackground();
    void tariffFile();
    void closeWhileBuildingAndExporting();
};

void TstReportView::chosenMonthAndMeterShown()
{
    TwoMeters data;
    QVERIFY(data.ok);
    HistoryWindow w;
    w.resize(900, 700);
    w.show();
    QVERIFY(load(w, data.tmp.path()));
    ReportView* view = w.reportView();
    QCOMPARE(view->periods(), (QStringList{"2026-11", "2026-12", "2026"}));
    QCOMPARE(view->period(), QStringLiteral("2026-12")); // the latest month
    // Nothing is built while the plot is shown.
    QVERIFY(!view->isBuilding());
    QVERIFY(!view->report());

    w.showReport(true);
    QVERIFY(view->choosePeriod(QStringLiteral("2026-11")));
    QTRY_VERIFY_WITH_TIMEOUT(view->report() != nullptr, 30000);
    const MeterReport* r = view->report();
    QCOMPARE(r->periodText(), QStringLiteral("November 2026"));
    QCOMPARE(r->meter, w.history()->meter(0));
    QCOMPARE(r->days.size(), std::size_t(30));
    QVERIFY(view->page()->note().isEmpty());
    QVERIFY(view->page()->width() > 0 && view->page()->height() > view->page()->width());
    const QImage page = view->page()->grab().toImage();
    QVERIFY(page.pixelColor(page.width() / 2, page.height() / 2) != page.pixelColor(1, 1) ||
            page.pixelColor(page.width() / 3, page.height() / 10) != page.pixelColor(1, 1));

    // Another meter: its page from the same build, at once.
    view->chooseMeter(1);
    QVERIFY(!view->isBuilding());
    QVERIFY(view->report());
    QCOMPARE(view->report()->meter, w.history()->meter(1));

    // Another nominal voltage builds again.
    view->findChild<QDoubleSpinBox*>(QStringLiteral("reportVoltage"))->setValue(400);
    QVERIFY(!view->report());
    QTRY_VERIFY_WITH_TIMEOUT(view->report() != nullptr, 30000);
    QCOMPARE(view->report()->nominalVoltage, 400.0);

    // The year: every day of 2026, the loaded ones with their energy.
    QVERIFY(view->choosePeriod(QStringLiteral("2026")));
    QTRY_VERIFY_WITH_TIMEOUT(view->report() != nullptr, 30000);
    QVERIFY(view->report()->year);
    QCOMPARE(view->report()->days.size(), std::size_t(365));
}

void TstReportView::exportsWrittenInTheBackground()
{
    TwoMeters data;
    QVERIFY(data.ok);
    HistoryWindow w;
    QString error;
    // Nothing loaded: nothing to write.
    QVERIFY(!w.exportReportPdf(data.out.filePath(QStringLiteral("none.pdf")), &error));
    QVERIFY2(error.contains(QStringLiteral("nothing to report")), qPrintable(error));
    QVERIFY(!w.exportLoadProfile(data.out.filePath(QStringLiteral("none.csv")), &error));
    QVERIFY(QDir(data.out.path()).isEmpty());

    QVERIFY(load(w, data.tmp.path()));
    QVERIFY(w.reportView()->choosePeriod(QStringLiteral("2026-11")));

    // The report is built by the export itself when the view has not built it.
    const QString pdf = data.out.filePath(QStringLiteral("november.pdf"));
    QSignalSpy reported(&w, &HistoryWindow::reportExported);
    QVERIFY2(w.exportReportPdf(pdf, &error), qPrintable(error));
    QVERIFY(w.isExporting());
    // One export at a time.
    QVERIFY(!w.exportLoadProfile(data.out.filePath(QStringLiteral("second.csv")), &error));
    QVERIFY2(error.contains(QStringLiteral("still being written")), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(reported.count() == 1, 30000);
    QVERIFY2(reported.at(0).at(0).toBool(), qPrintable(reported.at(0).at(1).toString()));
    QVERIFY(!w.isExporting());
    QString why;
    const std::optional<QString> text =
        runPopplerTool(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")}, &why);
    QVERIFY2(text, qPrintable(why));
    const QStringList pages = text->split(QLatin1Char('\f'), Qt::SkipEmptyParts);
    QCOMPARE(pages.size(), 2);
    for (int m = 0; m < 2; ++m) {
        QVERIFY(pages[m].contains(QStringLiteral("November 2026")));
        QVERIFY2(pages[m].contains(meterLabel(w.history()->meter(m))), qPrintable(pages[m]));
    }

    // The load profile of the chosen month, in the long layout.
    const QString csv = data.out.filePath(QStringLiteral("november.csv"));
    QSignalSpy profiled(&w, &HistoryWindow::loadProfileExported);
    QVERIFY2(w.exportLoadProfile(csv, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(profiled.count() == 1, 30000);
    QVERIFY2(profiled.at(0).at(0).toBool(), qPrintable(profiled.at(0).at(1).toString()));
    const QList<QByteArray> lines = readAll(csv).split('\n');
    QCOMPARE(lines.first(), QByteArray("start,end,meter,channel,Wh,W,status,run_Wh"));
    int measured = 0;
    for (const QByteArray& line : lines.mid(1)) {
        if (line.isEmpty())
            continue;
        QVERIFY2(line.startsWith("2026-11-"), line.constData());
        measured += line.contains(",A,") ? 1 : 0;
    }
    // Three days of two meters and four counters at 96 intervals, a few at the ends missing.
    QVERIFY2(measured > 2 * 4 * 3 * 90 && measured <= 2 * 4 * 3 * 96,
             QByteArray::number(measured).constData());

    // A year's document: each meter's year page, then its months with samples (November and December).
    QVERIFY(w.reportView()->choosePeriod(QStringLiteral("2026")));
    const QString yearPdf = data.out.filePath(QStringLiteral("2026.pdf"));
    QVERIFY2(w.exportReportPdf(yearPdf, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(reported.count() == 2, 30000);
    QVERIFY2(reported.at(1).at(0).toBool(), qPrintable(reported.at(1).at(1).toString()));
    const std::optional<QString> yearText =
        runPopplerTool(QStringLiteral("pdftotext"), {yearPdf, QStringLiteral("-")}, &why);
    QVERIFY2(yearText, qPrintable(why));
    const QStringList yearPages = yearText->split(QLatin1Char('\f'), Qt::SkipEmptyParts);
    QCOMPARE(yearPages.size(), 6);
    for (int m = 0; m < 2; ++m) {
        const QString label = meterLabel(w.history()->meter(m));
        QVERIFY(yearPages[3 * m].contains(label) && !yearPages[3 * m].contains(QStringLiteral("November")));
        QVERIFY(yearPages[3 * m + 1].contains(label) && yearPages[3 * m + 1].contains(QStringLiteral("November 2026")));
        QVERIFY(yearPages[3 * m + 2].contains(label) && yearPages[3 * m + 2].contains(QStringLiteral("December 2026")));
    }
}

void TstReportView::tariffFile()
{
    TwoMeters data;
    QVERIFY(data.ok);
    const QString bad = data.out.filePath(QStringLiteral("bad.ini"));
    const QString good = data.out.filePath(QStringLiteral("ht-nt.ini"));
    {
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("default = NT\nwindow = Mon-Fri all 06:00-25:00 HT\n");
    }
    {
        QFile f(good);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("default = NT\nwindow = Mon-Fri all 06:00-22:00 HT\n");
    }
    HistoryWindow w;
    QVERIFY(load(w, data.tmp.path()));
    w.showReport(true);
    QVERIFY(w.reportView()->choosePeriod(QStringLiteral("2026-12")));
    QTRY_VERIFY_WITH_TIMEOUT(w.reportView()->report() != nullptr, 30000);
    QCOMPARE(w.reportView()->report()->zones, QStringList{QStringLiteral("all")});

    QString error;
    QVERIFY(!w.setTariffFile(bad, &error));
    QVERIFY2(error.contains(QStringLiteral("bad.ini line 2")), qPrintable(error));
    QVERIFY(w.tariffFile().isEmpty());
    QVERIFY(!w.setTariffFile(data.out.filePath(QStringLiteral("missing.ini")), &error));

    QVERIFY2(w.setTariffFile(good, &error), qPrintable(error));
    QCOMPARE(w.tariffFile(), good);
    QTRY_VERIFY_WITH_TIMEOUT(w.reportView()->report() != nullptr, 30000);
    const MeterReport* r = w.reportView()->report();
    QCOMPARE(r->zones, (QStringList{QStringLiteral("NT"), QStringLiteral("HT")}));
    // Tuesday and Wednesday 06:00-22:00 are HT: the working day of the workshop.
    QVERIFY(r->zoneEnergy[1][0] > r->zoneEnergy[0][0]);
}

// Closing the window while the report is built and an export is written returns; the export
// leaves its file whole or not at all.
void TstReportView::closeWhileBuildingAndExporting()
{
    TwoMeters data;
    QVERIFY(data.ok);
    const QString pdf = data.out.filePath(QStringLiteral("year.pdf"));
    {
        auto w = std::make_unique<HistoryWindow>();
        QVERIFY(load(*w, data.tmp.path()));
        w->showReport(true);
        QVERIFY(w->reportView()->choosePeriod(QStringLiteral("2026")));
        QVERIFY(w->reportView()->isBuilding());
        QString error;
        QVERIFY2(w->exportReportPdf(pdf, &error), qPrintable(error));
        w.reset();
    }
    const QStringList left = QDir(data.out.path()).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(left.isEmpty() || (left == QStringList{QStringLiteral("year.pdf")} &&
                                readAll(pdf).trimmed().endsWith("%%EOF")),
             qPrintable(left.join(QLatin1Char(' '))));
}

QTEST_MAIN(TstReportView)
#include "gtst_reportview.moc"
