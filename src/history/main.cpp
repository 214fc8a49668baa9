// kvtx-history: the history viewer of the KVTx Energy Logger's day files, with a window or,
// for --csv, --energy and --png, without one.

#include "history/gui/historywindow.h"
#include "history/historycli.h"
#include "history/plot/plotpainter.h"
#include "history/plot/reportpainter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

using namespace kvtx::history;

namespace {

bool writePng(const HistorySet& set, const HistoryOptions& options, QString& error)
{
    const QImage image = renderPlot(set, wholeView(set, options.columns), options.size);
    if (!image.save(options.output, "PNG")) {
        error = QStringLiteral("the image could not be saved");
        return false;
    }
    return true;
}

bool writePdf(const std::vector<MeterReport>& reports, const QString& path, QString& error)
{
    return writeReportPdf(reports, path, &error);
}

// The forms that draw without a window run on the offscreen platform, whose start looks up the
// runtime folder: without XDG_RUNTIME_DIR (a cron job, ssh, a service) Qt warns about it on
// every run. Such a run gets a private folder of its own (mode 0700, removed at the end), so
// that standard error keeps only what matters.
class OffscreenRuntime
{
public:
    OffscreenRuntime()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && m_dir.isValid())
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));
    }

private:
    QTemporaryDir m_dir;
};

} // namespace

int main(int argc, char** argv)
{
    // A first look at the options decides which application object is needed; the arguments
    // are read again once it exists, from Qt, which on Windows takes them from the wide
    // command line (paths outside the ANSI code page).
    QStringList first;
    for (int i = 1; i < argc; ++i)
        first << QString::fromLocal8Bit(argv[i]);
    HistoryOptions options = parseHistoryArguments(first);
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "kvtx-history: %s\n\n%s", qPrintable(options.error), qPrintable(historyUsage()));
        return 1;
    }
    switch (options.mode) {
    case HistoryOptions::Mode::Help:
        std::fputs(qPrintable(historyUsage()), stdout);
        return 0;
    case HistoryOptions::Mode::Version:
        std::printf("kvtx-history %s\n", KVTX_HISTORY_VERSION);
        return 0;
    case HistoryOptions::Mode::Csv:
    case HistoryOptions::Mode::Energy:
    case HistoryOptions::Mode::LoadProfile: {
        QCoreApplication app(argc, argv);
        options = parseHistoryArguments(QCoreApplication::arguments().mid(1));
        return runWithoutWindow(options, stdout, stderr);
    }
    case HistoryOptions::Mode::Png: {
        // Fonts need a QGuiApplication; the offscreen platform needs no display.
        const OffscreenRuntime runtime;
        QGuiApplication app(argc, argv);
        options = parseHistoryArguments(QCoreApplication::arguments().mid(1));
        return runWithoutWindow(options, stdout, stderr, writePng);
    }
    case HistoryOptions::Mode::Report: {
        if (options.pdf.isEmpty()) {
            QCoreApplication app(argc, argv);
            options = parseHistoryArguments(QCoreApplication::arguments().mid(1));
            return runWithoutWindow(options, stdout, stderr);
        }
        const OffscreenRuntime runtime;
        QGuiApplication app(argc, argv);
        options = parseHistoryArguments(QCoreApplication::arguments().mid(1));
        return runWithoutWindow(options, stdout, stderr, {}, writePdf);
    }
    case HistoryOptions::Mode::Window:
        break;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kvtx-history"));
    options = parseHistoryArguments(QCoreApplication::arguments().mid(1));
    HistoryWindow window;
    window.setLoadOptions(loadOptionsOf(options));
    window.show();
    if (!options.inputs.isEmpty())
        window.openPaths(options.inputs);
    return QApplication::exec();
}
