// The plot and the window of the history viewer, on the offscreen platform: a known data set
// drawn where it must be (curve rows, gaps empty), the window opening a folder and showing it,
// zoom, pan and hover, and the program's forms without a window.

#include "dayfilerig.h"

#include "history/gui/energywidget.h"
#include "history/gui/historywindow.h"
#include "history/gui/plotwidget.h"
#include "history/historyloader.h"
#include "history/plot/plotpainter.h"

#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

using namespace kvtx;
using namespace kvtx::history;
using namespace kvtx::test;

namespace {

const QColor kGreen(0x00, 0x80, 0x00);
const QColor kTeal(0x00, 0x80, 0x80);

// The test day: P0T 1000 W from 00:00 to 02:00, 2000 W from 02:00 to 04:00, no samples from
// 04:00 to 06:00, 1000 W again from 06:00 to 08:00; S0T is P0T + 500. One sample a minute.
std::vector<SampleRecord> knownDay(const QDate& day)
{
    std::vector<SampleRecord> rows;
    for (int m = 0; m < 8 * 60; ++m) {
        if (m >= 4 * 60 && m < 6 * 60)
            continue;
        SampleRecord r = makeSample(QDateTime(day, QTime(0, 0)).addSecs(60 * m), m);
        r.Values[P0T] = (m >= 2 * 60 && m < 4 * 60) ? 2000.0 : 1000.0;
        r.Values[S0T] = r.Values[P0T] + 500.0;
        rows.push_back(r);
    }
    return rows;
}

// Rows of pixel column x within `area` that have colour c.
QList<int> rowsOf(const QImage& image, const QRect& area, int x, const QColor& c)
{
    QList<int> out;
    for (int y = area.top(); y <= area.bottom(); ++y)
        if (image.pixelColor(x, y) == c)
            out << y;
    return out;
}

int xOf(const QRect& area, const PlotView& v, WallMs t)
{
    return area.left() + int(double(t - v.t0) * area.width() / double(v.t1 - v.t0));
}

} // namespace

class TstHistoryView : public QObject
{
    Q_OBJECT

private slots:
    void plotOfKnownData();
    void curvesStoredInPixelsAsPainterDrawsThem_data();
    void curvesStoredInPixelsAsPainterDrawsThem();
    void windowOpensFolderAndShowsPlot();
    void folderWithoutDayFilesSaysSo();
    void programWithoutWindow();
    void windowShowsEachMeter();
    void dateOrderFromViewMenu();
    void closeWhileLoading();

private:
    QDate m_day{2026, 5, 6};
};

void TstHistoryView::plotOfKnownData()
{
    DayFileRig rig{QLocale(QStringLiteral("de_DE"))};
    const QString path = rig.save(knownDay(m_day), QDateTime(m_day, QTime(8, 0)));
    const LoadResult loaded = loadPaths({path});
    QCOMPARE(loaded.rows.size(), std::size_t(6 * 60));
    const HistorySet set(SampleColumns(loaded.rows));

    const PlotStyle style;
    const QSize size(800, 300);
    PlotView view;
    view.t0 = wallMsOf(QDateTime(m_day, QTime(0, 0)));
    view.t1 = wallMsOf(QDateTime(m_day, QTime(8, 0)));
    view.columns = {int(Column::P0T), int(Column::S0T)};
    const QImage image = renderPlot(set, view, size, style);
    const QRect area = plotArea(QRect(QPoint(0, 0), size), style.font);
    const int top = plotRow(area, 2000, 1000, 2000);
    const int bottom = plotRow(area, 1000, 1000, 2000);
    QCOMPARE(bottom, area.bottom());
    QCOMPARE(top, area.top() + 1);

    auto at = [&](int h, int m) { return xOf(area, view, wallMsOf(QDateTime(m_day, QTime(h, m)))); };
    // P0T lies on top of S0T (each scaled between its own extremes, so both on the same rows).
    for (int x : {at(0, 30), at(1, 30), at(6, 30), at(7, 30)})
        QCOMPARE(rowsOf(image, area, x, kGreen), QList<int>{bottom});
    for (int x : {at(2, 30), at(3, 30)})
        QCOMPARE(rowsOf(image, area, x, kGreen), QList<int>{top});
    // The step at 02:00 is a vertical line from one level to the other.
    QList<int> step;
    for (int x = at(1, 59) - 1; x <= at(2, 0) + 1; ++x)
        step += rowsOf(image, area, x, kGreen);
    for (int y = top; y <= bottom; ++y)
        QVERIFY2(step.contains(y), qPrintable(QString::number(y)));
    // The gap from 04:00 to 06:00 is empty: no curve at all in its columns.
    for (int x = at(4, 5); x <= at(5, 55); ++x) {
        QVERIFY2(rowsOf(image, area, x, kGreen).isEmpty(), qPrintable(QString::number(x)));
        QVERIFY(rowsOf(image, area, x, kTeal).isEmpty());
    }

    // Only S0T: it alone is drawn, in teal.
    view.columns = {int(Column::S0T)};
    const QImage teal = renderPlot(set, view, size, style);
    QCOMPARE(rowsOf(teal, area, at(3, 0), kTeal), QList<int>{top});
    QVERIFY(rowsOf(teal, area, at(3, 0), kGreen).isEmpty());

    // Zoomed in so far that samples are pixels apart: the samples are joined by lines.
    view.columns = {int(Column::P0T)};
    view.t0 = wallMsOf(QDateTime(m_day, QTime(1, 58)));
    view.t1 = wallMsOf(QDateTime(m_day, QTime(2, 3)));
    const QImage near = renderPlot(set, view, size, style);
    for (int x = area.left() + 2; x < area.right() - 2; x += 7)
        QCOMPARE(rowsOf(near, area, x, kGreen).size() > 0, true);
}

// A day of ten-second samples with noise, one phase dropped at noon and a gap of an hour.
const HistorySet& noisyDay()
{
    static const HistorySet set = [] {
        SampleColumns rows;
        const WallMs midnight = wallMsFromJulianDay(QDate(2026, 5, 6).toJulianDay(), 0);
        for (int s = 0; s < 86400; s += 10) {
            if (s >= 15 * 3600 && s < 16 * 3600)
                continue;
            rows.times.push_back(midnight + WallMs(s) * 1000);
            rows.devices.push_back(7);
            for (auto& column : rows.values)
                column.push_back(0.0);
            const double load = 3000 + 2000 * std::sin(s / 86400.0 * 6.283) + (s * 7919 % 1000);
            rows.values[std::size_t(Column::P0T)].back() = s >= 12 * 3600 && s < 13 * 3600 ? 100.0 : load;
            rows.values[std::size_t(Column::S0T)].back() = load * 1.1;
        }
        return HistorySet(std::move(rows));
    }();
    return set;
}

void TstHistoryView::curvesStoredInPixelsAsPainterDrawsThem_data()
{
    QTest::addColumn<int>("fromMinute");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<qreal>("density");
    // More samples than pixel columns, about as many, and fewer (joined by lines); with the
    // phase drop and the gap in view, and cut at both ends; on a plain and on a
    // high-resolution screen.
    QTest::newRow("whole day") << 0 << 24 * 60 << 1.0;
    QTest::newRow("drop and gap") << 11 * 60 << 6 * 60 << 1.0;
    QTest::newRow("two hours") << 14 * 60 + 30 << 120 << 1.0;
    QTest::newRow("ten minutes") << 12 * 60 - 5 << 10 << 1.0;
    QTest::newRow("before the data") << -30 << 40 << 1.0;
    QTest::newRow("whole day, density 2") << 0 << 24 * 60 << 2.0;
    QTest::newRow("ten minutes, density 2") << 12 * 60 - 5 << 10 << 2.0;
}

// A plot drawn on a 32-bit image stores its curves into the pixels itself; on any other
// device the same curves are drawn by Qt. Both must show the same curve pixels.
void TstHistoryView::curvesStoredInPixelsAsPainterDrawsThem()
{
    QFETCH(int, fromMinute);
    QFETCH(int, minutes);
    QFETCH(qreal, density);
    const HistorySet& set = noisyDay();
    PlotView view;
    view.t0 = set.firstTime() + WallMs(fromMinute) * 60000;
    view.t1 = view.t0 + WallMs(minutes) * 60000;
    view.columns = {int(Column::P0T), int(Column::S0T)};
    const QSize size(700, 260);
    const PlotStyle style;
    auto render = [&](QImage::Format format) {
        QImage image(size * density, format);
        image.setDevicePixelRatio(density);
        QPainter painter(&image);
        paintPlot(painter, QRect(QPoint(0, 0), size), set, view, style);
        painter.end();
        return image.convertToFormat(QImage::Format_RGB32);
    };
    const QImage direct = render(QImage::Format_RGB32);
    const QImage drawn = render(QImage::Format_RGB888);
    // Inside the plot area (the texts are smoothed differently on the two formats).
    const QRect area = plotArea(QRect(QPoint(0, 0), size), style.font);
    const QRect pixels(QPoint(int(area.left() * density), int(area.top() * density)),
                       QPoint(int((area.right() + 1) * density) - 1, int((area.bottom() + 1) * density) - 1));
    auto isCurve = [](QRgb c) { return QColor(c) == kGreen || QColor(c) == kTeal; };
    // Within one device pixel of x, y, a pixel of colour c in `image`.
    auto near = [&](const QImage& image, int x, int y, QRgb c) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (pixels.contains(x + dx, y + dy) && image.pixel(x + dx, y + dy) == c)
                    return true;
        return false;
    };
    int curve = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QRgb a = direct.pixel(x, y), b = drawn.pixel(x, y);
            curve += isCurve(a) ? 1 : 0;
            // One pixel for one pixel; at a higher density Qt widens the ends of its lines by
            // a device pixel (square caps of a wider pen), the stored runs do not.
            const bool same = density == 1.0 ? a == b : (isCurve(a) ? a == b : !isCurve(b) || near(direct, x, y, b));
            if (!same)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2: %3 against %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(a, 8, 16)
                                     .arg(b, 8, 16)));
        }
    QVERIFY2(curve > 100, qPrintable(QString::number(curve)));
}

void TstHistoryView::windowOpensFolderAndShowsPlot()
{
    DayFileRig rig{QLocale(QStringLiteral("fr_FR"))};
    rig.save(knownDay(m_day), QDateTime(m_day, QTime(8, 0)));
    rig.save(knownDay(m_day.addDays(1)), QDateTime(m_day.addDays(1), QTime(8, 0)));
    // A damaged file in the folder: reported, the rest shown.
    QVERIFY(writeBytes(rig.folder + QStringLiteral("/2026-05-08_00-00-00.txt"), "garbage\n"));

    HistoryWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy loaded(&w, &HistoryWindow::loaded);
    w.openPaths({rig.tmp.path()});
    QVERIFY(loaded.wait(30000));
    QVERIFY(w.history());
    QCOMPARE(w.history()->size(), std::size_t(2 * 6 * 60));
    QCOMPARE(w.messages().size(), 1);
    QVERIFY(w.messages()[0].contains(QStringLiteral("2026-05-08_00-00-00.txt:1: not a measurement file")));
    QCOMPARE(w.energy()->report().dayCount(), 2);
    QCOMPARE(w.chosenColumns(), (std::vector<int>{int(Column::P0T), int(Column::S0T)}));

    // The plot shows the curve.
    PlotWidget* plot = w.plot();
    const QImage shown = plot->grab().toImage();
    int green = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            green += shown.pixelColor(x, y) == kGreen ? 1 : 0;
    QVERIFY2(green > 50, qPrintable(QString::number(green)));

    // Keys zoom and pan; Home shows everything again.
    const PlotView all = plot->view();
    plot->setFocus();
    QTest::keyClick(plot, Qt::Key_Plus);
    QVERIFY(plot->view().t1 - plot->view().t0 < all.t1 - all.t0);
    QVERIFY(plot->grab().toImage() != shown); // the picture follows the view
    const WallMs t0 = plot->view().t0;
    QTest::keyClick(plot, Qt::Key_Right);
    QVERIFY(plot->view().t0 > t0);
    QTest::keyClick(plot, Qt::Key_Home);
    QCOMPARE(plot->view().t0, all.t0);
    QCOMPARE(plot->view().t1, all.t1);
    QCOMPARE(plot->grab().toImage(), shown);
    // The wheel zooms around the pointer.
    const QPoint middle = plot->rect().center();
    QWheelEvent wheel(middle, plot->mapToGlobal(middle), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(plot, &wheel);
    QVERIFY(plot->view().t1 - plot->view().t0 < all.t1 - all.t0);
    QTest::keyClick(plot, Qt::Key_Home);

    // Hovering over 01:00 of the first day reads out that sample.
    const QRect area = plotArea(plot->rect(), plot->font());
    const int x = xOf(area, all, wallMsOf(QDateTime(m_day, QTime(1, 0))));
    QTest::mouseMove(plot, QPoint(x, area.center().y()));
    QTRY_VERIFY(plot->hoverText().startsWith(QStringLiteral("2026-05-06 0")));
    QVERIFY(plot->hoverText().contains(QStringLiteral("P0T 1.000 kW")));
    QVERIFY(plot->hoverText().contains(QStringLiteral("S0T 1.500 kVA")));
    // In the status bar, next to what is loaded.
    auto* readout = w.findChild<QLabel*>(QStringLiteral("hover"));
    QVERIFY(readout && readout->isVisible());
    QCOMPARE(readout->text(), plot->hoverText());
    QCOMPARE(w.findChild<QLabel*>(QStringLiteral("summary"))->text(),
             QStringLiteral("720 samples of 1 meter(s) from 3 file(s), 2 day(s)"));

    // Another column from the tree.
    w.setChosenColumns({int(Column::FRQ)});
    QCOMPARE(plot->view().columns, std::vector<int>{int(Column::FRQ)});
    const QImage frequency = plot->grab().toImage();
    bool anyGreen = false;
    for (int y = 0; y < frequency.height() && !anyGreen; ++y)
        for (int x = 0; x < frequency.width() && !anyGreen; ++x)
            anyGreen = frequency.pixelColor(x, y) == kGreen;
    QVERIFY(!anyGreen);

    // Export of the view and of the samples.
    const QString png = rig.tmp.path() + QStringLiteral("/view.png");
    const QString csv = rig.tmp.path() + QStringLiteral("/all.csv");
    QVERIFY(w.exportPng(png));
    QCOMPARE(QImage(png).size(), plot->size());
    // The CSV is written on a thread of its own; the window says when it is done.
    QSignalSpy exported(&w, &HistoryWindow::csvExported);
    QVERIFY(w.exportCsv(csv));
    QVERIFY(exported.wait(30000));
    QCOMPARE(exported.at(0).at(0).toBool(), true);
    QVERIFY(!w.isExporting());
    QCOMPARE(readBytes(csv).count('\n'), 1 + 2 * 6 * 60);

    // A dropped file opens instead (what the drop handler calls); web addresses are left alone.
    QVERIFY(!w.openUrls({QUrl(QStringLiteral("https://example.invalid/a.txt"))}));
    QVERIFY(w.openUrls({QUrl::fromLocalFile(csv)}));
    QVERIFY(loaded.wait(30000));
    QCOMPARE(w.history()->size(), std::size_t(2 * 6 * 60));
    QVERIFY(w.messages().isEmpty());
}

// A folder opened before the logger's first save: a message naming it instead of an empty plot;
// once a day file is there, the plot.
void TstHistoryView::folderWithoutDayFilesSaysSo()
{
    DayFileRig rig{QLocale(QStringLiteral("en_GB"))};
    HistoryWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy loaded(&w, &HistoryWindow::loaded);
    w.openPaths({rig.tmp.path()});
    QVERIFY(loaded.wait(30000));
    auto* note = w.findChild<QLabel*>(QStringLiteral("nothingToShow"));
    QVERIFY(note);
    QVERIFY(note->isVisible());
    QCOMPARE(note->text(), QStringLiteral("No day files yet in ") + rig.tmp.path());
    QVERIFY(!w.plot()->isVisible());
    QVERIFY(!w.energy()->isVisible());

    rig.save(knownDay(m_day), QDateTime(m_day, QTime(8, 0)));
    w.openPaths({rig.tmp.path()});
    QVERIFY(loaded.wait(30000));
    QCOMPARE(w.history()->size(), std::size_t(6 * 60));
    QVERIFY(w.plot()->isVisible());
    QVERIFY(!note->isVisible());
}

void TstHistoryView::programWithoutWindow()
{
    const QString program = qEnvironmentVariable("KVTX_HISTORY");
    if (program.isEmpty())
        QSKIP("KVTX_HISTORY is not set");
    DayFileRig rig{QLocale(QStringLiteral("en_US"))};
    const QString day = rig.save(knownDay(m_day), QDateTime(m_day, QTime(8, 0)));
    const QString png = rig.tmp.path() + QStringLiteral("/out.png");

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(env);
    p.start(program, {QStringLiteral("--png"), png, QStringLiteral("--columns"), QStringLiteral("P0T"),
                      QStringLiteral("--size"), QStringLiteral("640x240"), day});
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    const QImage image(png);
    QCOMPARE(image.size(), QSize(640, 240));
    const QRect area = plotArea(image.rect(), PlotStyle().font);
    const LoadResult loaded = loadPaths({day});
    const HistorySet set(SampleColumns(loaded.rows));
    const PlotView whole = wholeView(set, {int(Column::P0T)});
    QCOMPARE(rowsOf(image, area, xOf(area, whole, wallMsOf(QDateTime(m_day, QTime(3, 0)))), kGreen),
             QList<int>{area.top() + 1});

    p.start(program, {QStringLiteral("--energy"), day, rig.tmp.path() + QStringLiteral("/missing.txt")});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().startsWith("2026-05-06\t"));
    QVERIFY(p.readAllStandardError().contains("missing.txt: no such file or folder"));

    p.start(program, {QStringLiteral("--png"), png, QStringLiteral("--columns"), QStringLiteral("XYZ"), day});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().contains("unknown column \"XYZ\""));
}

// Two meters' folders: each is an entry of the tree's "Meters" group with its own curves and
// bars; unticking one takes its curves away.
void TstHistoryView::windowShowsEachMeter()
{
    DayFileRig a{QLocale(QStringLiteral("de_DE")), QStringLiteral("KVT3/10.0.0.1")};
    a.save(knownDay(m_day), QDateTime(m_day, QTime(8, 0)));
    const QString other = a.tmp.path() + QStringLiteral("/KVT3/10.0.0.2");
    QVERIFY(QDir().mkpath(other));
    QVERIFY(QFile::copy(a.writer->measurementFilePath(),
                        other + QLatin1Char('/') + QFileInfo(a.writer->measurementFilePath()).fileName()));

    HistoryWindow w;
    QSignalSpy loaded(&w, &HistoryWindow::loaded);
    w.openPaths({a.tmp.path()});
    QVERIFY(loaded.wait(30000));
    QCOMPARE(w.history()->meterCount(), 2);
    QCOMPARE(w.chosenMeters(), (std::vector<int>{0, 1}));
    QCOMPARE(w.energy()->report().meters.size(), std::size_t(2));
    QVERIFY(w.energy()->dayText(0).contains(QStringLiteral("KVT3/10.0.0.2 #7:")));
    const QImage both = w.plot()->renderImage(QSize(600, 300));

    auto* tree = w.findChild<QTreeWidget*>(QStringLiteral("columns"));
    QTreeWidgetItem* meters = tree->topLevelItem(0);
    QCOMPARE(meters->text(0), QStringLiteral("Meters"));
    QCOMPARE(meters->child(1)->text(0), QStringLiteral("KVT3/10.0.0.2 #7"));
    meters->child(1)->setCheckState(0, Qt::Unchecked);
    QCOMPARE(w.plot()->view().meters, std::vector<int>{0});
    QVERIFY(w.plot()->renderImage(QSize(600, 300)) != both); // its labels are gone
    QCOMPARE(w.chosenColumns(), (std::vector<int>{int(Column::P0T), int(Column::S0T)}));
}

// Renamed US files: the guess is in the messages; View > Date Order > Month-Day-Year reads
// them again as written, without the message.
void TstHistoryView::dateOrderFromViewMenu()
{
    DayFileRig rig{QLocale(QStringLiteral("en_US"))};
    const QDate day(2026, 3, 4);
    QVERIFY(QFile::rename(rig.save(knownDay(day), QDateTime(day, QTime(8, 0))),
                          rig.folder + QStringLiteral("/renamed.txt")));
    HistoryWindow w;
    LoadOptions options;
    options.fallbackOrder = DateOrder::DMY;
    w.setLoadOptions(options);
    QSignalSpy loaded(&w, &HistoryWindow::loaded);
    w.openPaths({rig.folder + QStringLiteral("/renamed.txt")});
    QVERIFY(loaded.wait(30000));
    QVERIFY(w.messages().join(QLatin1Char('\n')).contains(QStringLiteral("is a guess, day-month-year")));
    QCOMPARE(QDate::fromJulianDay(julianDayOf(w.history()->firstTime())), QDate(2026, 4, 3));

    QAction* mdy = nullptr;
    for (QAction* a : w.findChildren<QAction*>())
        if (a->text() == QStringLiteral("&Month-Day-Year"))
            mdy = a;
    QVERIFY(mdy && mdy->isCheckable() && !mdy->isChecked());
    mdy->trigger();
    QVERIFY(loaded.wait(30000));
    QVERIFY(mdy->isChecked());
    QCOMPARE(*w.loadOptions().dateOrder, DateOrder::MDY);
    QVERIFY(w.messages().isEmpty());
    QCOMPARE(QDate::fromJulianDay(julianDayOf(w.history()->firstTime())), day);
}

// Closing the window while a load runs stops it and returns; so does a load that was cancelled,
// which leaves what was shown.
void TstHistoryView::closeWhileLoading()
{
    DayFileRig rig{QLocale(QStringLiteral("de_DE"))};
    for (int d = 0; d < 8; ++d)
        rig.save(knownDay(m_day.addDays(d)), QDateTime(m_day.addDays(d), QTime(8, 0)));
    {
        auto w = std::make_unique<HistoryWindow>();
        w->openPaths({rig.tmp.path()});
        QVERIFY(w->isLoading());
        w.reset(); // stops the load after the file each thread is reading
    }
    HistoryWindow w;
    QSignalSpy loaded(&w, &HistoryWindow::loaded);
    w.openPaths({rig.tmp.path()});
    QVERIFY(w.findChild<QPushButton*>(QStringLiteral("cancelLoad"))->isVisibleTo(&w));
    w.cancelLoad();
    QVERIFY(loaded.wait(30000));
    QVERIFY(!w.isLoading());
    QVERIFY(!w.findChild<QPushButton*>(QStringLiteral("cancelLoad"))->isVisibleTo(&w));
    // Cancelled in time, nothing is shown; if the load was done first, all of it is.
    QVERIFY(!w.history() || w.history()->size() == std::size_t(8 * 6 * 60));
}

QTEST_MAIN(TstHistoryView)
#include "gtst_historyview.moc"
