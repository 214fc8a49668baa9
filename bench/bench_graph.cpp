// DrawGraph of a full history (3601 samples) into the graph page's 725 x 154 picture, in power
// and in voltage mode, alternating; median and p99 of many drawings. Also the append of one
// sample to the full history.
//
//   kvtx-bench-graph [--draws N]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include "benchstats.h"

#include "display/graphhistory.h"
#include "display/gui/graphpainter.h"

#include <QGuiApplication>
#include <QImage>
#include <QPalette>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kvtx;
using namespace kvtx::bench;

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int draws = 3000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--draws") == 0)
            draws = std::atoi(argv[i + 1]);

    // A full history: every slot the graph can show holds a sample with drifting values.
    GraphHistory history;
    for (int i = 0; i < 3601; ++i) {
        SampleRecord s;
        s.SampleTime = 45000.0 + i / 86400.0;
        s.SampleDeviceId = 1;
        const double phase = i * 0.013;
        s.Values[P0T] = 3219.1 + 1500.0 * std::sin(phase);
        s.Values[S0T] = 3572.1 + 1400.0 * std::sin(phase + 0.3);
        s.Values[VAN] = 230.5 + 1.7 * std::sin(phase * 0.2);
        history.append(s);
    }

    QImage image(725, 154, QImage::Format_RGB32);
    const QColor background = QGuiApplication::palette().color(QPalette::Window);
    std::vector<double> power, voltage;
    power.reserve(size_t(draws));
    voltage.reserve(size_t(draws));
    int drawn = 0;
    for (int i = 0; i < draws + 50; ++i) {
        const bool voltageMode = (i % 2) == 1;
        const std::int64_t t0 = nowNs();
        const auto texts = DrawGraph(image, history, voltageMode, background);
        const std::int64_t t1 = nowNs();
        drawn += texts ? 1 : 0;
        if (i < 50)
            continue; // warm-up
        (voltageMode ? voltage : power).push_back(double(t1 - t0) / 1e3);
    }
    if (drawn == 0) {
        std::fprintf(stderr, "kvtx-bench-graph: nothing was drawn\n");
        return 1;
    }
    result("graph.power.median", median(power), "us");
    result("graph.power.p99", p99(power), "us");
    result("graph.voltage.median", median(voltage), "us");
    result("graph.voltage.p99", p99(voltage), "us");
    result("graph.draws", double(power.size() + voltage.size()), "draws");

    // Appending a sample to the full history (the display does it once per accepted refresh,
    // on the GUI thread, before the drawing).
    std::vector<double> append;
    SampleRecord s;
    s.Values[P0T] = 3000.0;
    for (int i = 0; i < 550; ++i) {
        s.SampleTime = 46000.0 + i / 86400.0;
        const std::int64_t t0 = nowNs();
        history.append(s);
        const std::int64_t t1 = nowNs();
        if (i >= 50)
            append.push_back(double(t1 - t0) / 1e3);
    }
    result("graph.append.median", median(append), "us");
    return 0;
}
