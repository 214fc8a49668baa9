// The power graph: drawing, extreme labels, the mode switch on L_v0A, the pointer text, and
// the hover and double-click behaviour of the value labels.

#include "guirig.h"

#include "comm/deviceimage.h"
#include "display/graphhistory.h"
#include "display/gui/graphpage.h"
#include "display/gui/graphpainter.h"
#include "recording/samplerecord.h"
#include "shell/gui/uistyle.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QTest>

using namespace kvtx;
using kvtx::test::GuiRig;

namespace {

SampleRecord sample(double p0t, double s0t, double van = 230.0, int device = 1,
                    QDateTime time = QDateTime(QDate(2024, 1, 31), QTime(14, 25, 3)))
{
    SampleRecord r;
    r.Values[P0T] = p0t;
    r.Values[S0T] = s0t;
    r.Values[VAN] = van;
    r.SampleDeviceId = device;
    r.SampleTime = toSampleTime(time);
    return r;
}

const QColor Background(0xF0, 0xF0, 0xF0);

} // namespace

class TstGraph : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void labelsOfTheExtremes_data();
    void labelsOfTheExtremes();
    void curveRowsRoundHalfToEven();
    void curveSpansTheImageHeight();
    void curvesAreDrawnInTheirColours();
    void wideImageGetsOnlyTheBackground();

    void windowRedrawsOnlyTheGraphPage();
    void backgroundIsTheColourOfTextFields();
    void clickOnAverageVoltageSwitchesMode();
    void pointerOverTheGraphShowsTheSample();
    void valueLabelsReactToTheMouse();
    void doubleClickCountsOnce_data();
    void doubleClickCountsOnce();
};

void TstGraph::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TstGraph::labelsOfTheExtremes_data()
{
    QTest::addColumn<QList<double>>("p0t"); // oldest first
    QTest::addColumn<QList<double>>("s0t");
    QTest::addColumn<bool>("voltage");
    QTest::addColumn<QStringList>("labels"); // max, min (and apparent max, min in power mode)

    QTest::newRow("power 1000 and 2000 W")
        << QList<double>{1000, 2000} << QList<double>{1100, 2200} << false
        << QStringList{"    2.000KW", "    1.000KW", "    2.200KVA", "    1.100KVA"};
    QTest::newRow("no positive power")
        << QList<double>{0, -50} << QList<double>{10, 20} << false
        << QStringList{"-1000.000ZW", " 1000.000ZW", "-1000.000ZVA", " 1000.000ZVA"};
    QTest::newRow("voltage mode") << QList<double>{1000, 2000} << QList<double>{1100, 2200} << true
                                  << QStringList{"  235.500 V", "  228.000 V"};
}

void TstGraph::labelsOfTheExtremes()
{
    QFETCH(QList<double>, p0t);
    QFETCH(QList<double>, s0t);
    QFETCH(bool, voltage);
    QFETCH(QStringList, labels);
    GraphHistory history;
    for (int i = 0; i < p0t.size(); ++i)
        history.append(sample(p0t[i], s0t[i], i == 0 ? 228.0 : 235.5));
    QImage image(725, 154, QImage::Format_RGB32);
    const std::optional<GraphLabelTexts> texts = DrawGraph(image, history, voltage, Background);
    QVERIFY(texts);
    QCOMPARE(texts->voltageMode, voltage);
    if (voltage) {
        QCOMPARE(QStringList({texts->uMax, texts->uMin}), labels);
        QVERIFY(texts->pMax.isEmpty());
    } else {
        QCOMPARE(QStringList({texts->pMax, texts->pMin, texts->sMax, texts->sMin}), labels);
        QVERIFY(texts->uMax.isEmpty());
    }
}

void TstGraph::curveRowsRoundHalfToEven()
{
    // With lo 0 and hi 7.99999 the scale is exactly 1 on a 10-pixel-high image, so the values
    // 3.5 .. 0.5 land on the half rows 6.5, 7.5, 8.5 and 9.5.
    GraphHistory history;
    for (double v : {0.5, 1.5, 2.5, 3.5})
        history.append(sample(v, 0));
    const std::vector<QPoint> points = GraphCurvePoints(history, P0T, 0.0, 7.99999, 4, 10);
    const std::vector<QPoint> expected = {{3, 6}, {2, 5}, {1, 7}, {0, 7}, {-1, 9}};
    QCOMPARE(points, expected);
}

void TstGraph::curveSpansTheImageHeight()
{
    GraphHistory history;
    history.append(sample(1000, 0));
    history.append(sample(2000, 0));
    const int w = 725, h = 154;
    const GraphHistory::Extremes e = history.extremes(w);
    const std::vector<QPoint> points = GraphCurvePoints(history, P0T, e.minP, e.maxP, w, h);
    QCOMPARE(int(points.size()), w + 1);
    QCOMPARE(points[0], QPoint(w - 1, 2));     // the start is limited to the image
    QCOMPARE(points[1], QPoint(w - 2, 1));     // the maximum on row 1
    QCOMPARE(points[2], QPoint(w - 3, h - 1)); // the minimum on the bottom row
    // Unfilled slots hold 0, far below a curve whose minimum is positive.
    QVERIFY(points[3].y() > h);
    QCOMPARE(points.back().x(), -1);
}

void TstGraph::curvesAreDrawnInTheirColours()
{
    GraphHistory history;
    history.append(sample(1000, 2200, 228.0));
    history.append(sample(2000, 1100, 235.5)); // newest: the power maximum, the apparent minimum
    QImage image(725, 154, QImage::Format_RGB32);
    image.fill(Qt::black);
    QVERIFY(DrawGraph(image, history, false, Background));
    QCOMPARE(image.pixelColor(10, 10), Background);
    QCOMPARE(image.pixelColor(723, 1), QColor(0x00, 0x80, 0x00));   // power: green, on top
    QCOMPARE(image.pixelColor(724, 153), QColor(0x00, 0x80, 0x80)); // apparent power: teal

    QVERIFY(DrawGraph(image, history, true, Background));
    QCOMPARE(image.pixelColor(723, 1), QColor(0x40, 0x00, 0x80)); // mean voltage: 0x800040
    QCOMPARE(image.pixelColor(722, 153), QColor(0x40, 0x00, 0x80));
    QCOMPARE(image.pixelColor(724, 153), Background); // no power curves in this mode
}

void TstGraph::wideImageGetsOnlyTheBackground()
{
    GraphHistory history;
    history.append(sample(1000, 1000));
    history.append(sample(2000, 2000));
    QImage image(3600, 20, QImage::Format_RGB32);
    image.fill(Qt::black);
    QVERIFY(!DrawGraph(image, history, false, Background));
    for (int x = 0; x < image.width(); x += 97)
        for (int y = 0; y < image.height(); ++y)
            QCOMPARE(image.pixelColor(x, y), Background);
}

void TstGraph::windowRedrawsOnlyTheGraphPage()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.core->graph().append(sample(1000, 1100));
    rig.core->graph().append(sample(2000, 2200));
    auto* pMax = rig.find<QLabel>("L_p0T_max");
    const QString design = pMax->text();

    rig.window->showPage(Page::Main);
    rig.window->redrawGraph();
    QCOMPARE(pMax->text(), design);

    rig.window->showPage(Page::Graph);
    rig.window->redrawGraph();
    QCOMPARE(pMax->text(), QStringLiteral("    2.000KW"));
    QCOMPARE(rig.find<QLabel>("L_p0T_min")->text(), QStringLiteral("    1.000KW"));
    QCOMPARE(rig.find<QLabel>("L_s0T_max")->text(), QStringLiteral("    2.200KVA"));
    QCOMPARE(rig.find<QLabel>("L_S0T_min")->text(), QStringLiteral("    1.100KVA"));
    // The picture is as large as GrafIM and shows the newest sample at its right edge.
    auto* grafIM = rig.find<GraphImage>("GrafIM");
    QCOMPARE(grafIM->picture().size(), grafIM->size());
    QCOMPARE(grafIM->picture().pixelColor(grafIM->width() - 2, 1), QColor(0x00, 0x80, 0x00));
    QCOMPARE(grafIM->cursor().shape(), Qt::CrossCursor);
}

void TstGraph::backgroundIsTheColourOfTextFields()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    const QColor base = QApplication::palette().color(QPalette::Base);
    // Otherwise the test could not tell the two apart.
    QVERIFY(base != QApplication::palette().color(QPalette::Window));
    rig.core->graph().append(sample(1000, 1100));
    rig.core->graph().append(sample(2000, 2200));
    rig.window->showPage(Page::Graph);
    rig.window->redrawGraph();
    auto* grafIM = rig.find<GraphImage>("GrafIM");
    // Away from the two samples at the right edge, as the user sees it on the screen.
    const QImage shown = grafIM->grab().toImage();
    for (const QPoint p : {QPoint(2, 2), QPoint(shown.width() / 2, shown.height() / 2),
                           QPoint(shown.width() / 3, shown.height() - 3)})
        QCOMPARE(shown.pixelColor(p), base);
}

void TstGraph::clickOnAverageVoltageSwitchesMode()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.core->graph().append(sample(1000, 1100, 228.0));
    rig.core->graph().append(sample(2000, 2200, 235.5));
    rig.window->showPage(Page::Main);
    auto* v0a = rig.find<QLabel>("L_v0A");
    auto* uMax = rig.find<QLabel>("L_U0T_max");
    auto* uMin = rig.find<QLabel>("L_U0T_min");
    QVERIFY(uMax->isHidden());

    QTest::mouseClick(v0a, Qt::LeftButton);
    QVERIFY(rig.core->voltageMode());
    QVERIFY(v0a->font().italic());
    QVERIFY(!uMax->isHidden() && !uMin->isHidden());
    rig.window->showPage(Page::Graph);
    const QString pMaxBefore = rig.find<QLabel>("L_p0T_max")->text();
    rig.window->redrawGraph();
    QCOMPARE(uMax->text(), QStringLiteral("  235.500 V"));
    QCOMPARE(uMin->text(), QStringLiteral("  228.000 V"));
    QCOMPARE(rig.find<QLabel>("L_p0T_max")->text(), pMaxBefore); // the other mode's labels stay

    rig.window->showPage(Page::Main);
    QTest::mouseClick(v0a, Qt::LeftButton);
    QVERIFY(!rig.core->voltageMode());
    QVERIFY(!v0a->font().italic());
    QVERIFY(uMax->isHidden() && uMin->isHidden());
}

void TstGraph::pointerOverTheGraphShowsTheSample()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.core->graph().append(sample(1000, 1100, 228.0, 3, QDateTime(QDate(2024, 1, 31), QTime(14, 25, 2))));
    rig.core->graph().append(sample(2000, 2200, 235.5, 3, QDateTime(QDate(2024, 1, 31), QTime(14, 25, 3))));
    rig.window->showPage(Page::Graph);
    rig.window->redrawGraph();
    auto* grafIM = rig.find<GraphImage>("GrafIM");
    const int w = grafIM->picture().width();
    QTest::mouseMove(grafIM, QPoint(w - 1, 20)); // the right-most column shows slot 0
    QTRY_COMPARE(rig.window->statusText(), QStringLiteral(" Dev:3  14:25:03      2.000KW      2.200KVA"));
    QTest::mouseMove(grafIM, QPoint(w - 2, 30));
    QTRY_COMPARE(rig.window->statusText(), QStringLiteral(" Dev:3  14:25:02      1.000KW      1.100KVA"));
}

void TstGraph::valueLabelsReactToTheMouse()
{
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.window->showPage(Page::Main);
    for (const char* name : {"L_freq", "L_v0A"}) {
        auto* label = rig.find<QLabel>(name);
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), label->mapToGlobal(QPointF(2, 2)));
        QCoreApplication::sendEvent(label, &enter);
        QVERIFY2(label->font().bold(), name);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(label, &leave);
        QVERIFY2(!label->font().bold(), name);
    }
    // A double click on the frequency switches the status line on and off.
    auto* freq = rig.find<QLabel>("L_freq");
    QVERIFY(!rig.core->statusLineOn());
    QTest::mouseDClick(freq, Qt::LeftButton);
    QVERIFY(rig.core->statusLineOn());
    QTest::mouseDClick(freq, Qt::LeftButton);
    QVERIFY(!rig.core->statusLineOn());
}

void TstGraph::doubleClickCountsOnce_data()
{
    QTest::addColumn<QString>("label");
    QTest::newRow("L_v0A switches the graph mode once") << "L_v0A";
    QTest::newRow("L_freq switches the status line once") << "L_freq";
}

void TstGraph::doubleClickCountsOnce()
{
    QFETCH(QString, label);
    GuiRig rig;
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.window->showPage(Page::Main);
    auto* target = rig.find<QLabel>(qPrintable(label));
    auto state = [&] { return label == QLatin1String("L_v0A") ? rig.core->voltageMode() : rig.core->statusLineOn(); };
    const QPoint at = target->mapTo(rig.window.get(), target->rect().center());
    // Through the window system, as a real double click comes: press, release, press, release
    // in quick succession (the second press arrives as a double click).
    QTest::mouseDClick(rig.window->windowHandle(), Qt::LeftButton, {}, at);
    QTRY_VERIFY(state());
    QTest::qWait(50);
    QVERIFY(state());
    if (label == QLatin1String("L_v0A")) {
        QVERIFY(target->font().italic());
        QVERIFY(!rig.find<QLabel>("L_U0T_max")->isHidden());
    }
    // A single click later (not part of a double click) switches L_v0A back; L_freq ignores it.
    QTest::mouseClick(rig.window->windowHandle(), Qt::LeftButton, {}, at, 1000);
    QTRY_COMPARE(state(), label != QLatin1String("L_v0A"));
}

QTEST_MAIN(TstGraph)
#include "gtst_graph.moc"
