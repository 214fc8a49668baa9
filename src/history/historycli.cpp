#include "history/historycli.h"

#include "history/csvexport.h"
#include "history/dailyenergy.h"
#include "history/historyloader.h"

#include <QCommandLineParser>
#include <QFile>
#include <QSaveFile>

#include <new>

namespace kvtx::history {

namespace {

void print(std::FILE* f, const QString& text)
{
    const QByteArray b = text.toLocal8Bit();
    std::fwrite(b.constData(), 1, std::size_t(b.size()), f);
    std::fputc('\n', f);
}

} // namespace

std::vector<int> defaultColumns()
{
    return {int(Column::P0T), int(Column::S0T)};
}

QString historyUsage()
{
    return QStringLiteral(
        "Usage: kvtx-history [FILE or FOLDER...]\n"
        "       kvtx-history --csv OUT.csv FILES...\n"
        "       kvtx-history --energy FILES...\n"
        "       kvtx-history --png OUT.png [--columns P0T,S0T] [--size WxH] FILES...\n"
        "\n"
        "Shows the day files of the KVTx Energy Logger (a folder means every day file in it and\n"
        "below). Without --csv, --energy or --png it opens a window.\n"
        "\n"
        "  --csv OUT.csv     write the samples as CSV (ISO 8601 times, dot decimals, the meter in\n"
        "                    each row); - for stdout\n"
        "  --energy          print the energy of each day and meter: date, IAE, EAE, IRE, ERE (Wh,\n"
        "                    varh), meter, note (partial, reset, no data); amounts across a long\n"
        "                    gap over midnight on lines of their own, not assigned to a day\n"
        "  --png OUT.png     draw the plot of all samples into a PNG file\n"
        "  --date-order ORDER  dmy, mdy or ymd: the order of day, month and year of the dates\n"
        "                    (otherwise decided per folder from the rows and the file names)\n"
        "  --columns LIST    columns to plot, comma separated (default P0T,S0T)\n"
        "  --size WxH        size of the PNG in pixels (default 1200x500)\n"
        "  -h, --help        show this text\n"
        "  -v, --version     show the version\n");
}

HistoryOptions parseHistoryArguments(const QStringList& arguments)
{
    HistoryOptions o;
    o.columns = defaultColumns();
    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption csv(QStringLiteral("csv"), QString(), QStringLiteral("file"));
    const QCommandLineOption energy(QStringLiteral("energy"));
    const QCommandLineOption png(QStringLiteral("png"), QString(), QStringLiteral("file"));
    const QCommandLineOption columns(QStringLiteral("columns"), QString(), QStringLiteral("list"));
    const QCommandLineOption size(QStringLiteral("size"), QString(), QStringLiteral("WxH"));
    const QCommandLineOption dateOrder(QStringLiteral("date-order"), QString(), QStringLiteral("order"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    p.addOptions({csv, energy, png, columns, size, dateOrder, help, version});
    if (!p.parse(QStringList{QStringLiteral("kvtx-history")} + arguments)) {
        o.error = p.errorText();
        return o;
    }
    o.inputs = p.positionalArguments();
    if (p.isSet(help)) {
        o.mode = HistoryOptions::Mode::Help;
        return o;
    }
    if (p.isSet(version)) {
        o.mode = HistoryOptions::Mode::Version;
        return o;
    }
    if (p.isSet(dateOrder)) {
        o.dateOrder = dateOrderFromCode(p.value(dateOrder));
        if (!o.dateOrder) {
            o.error = QStringLiteral("--date-order wants dmy, mdy or ymd, not \"%1\"").arg(p.value(dateOrder));
            return o;
        }
    }
    const int forms = int(p.isSet(csv)) + int(p.isSet(energy)) + int(p.isSet(png));
    if (forms > 1) {
        o.error = QStringLiteral("--csv, --energy and --png cannot be combined");
        return o;
    }
    if (p.isSet(csv)) {
        o.mode = HistoryOptions::Mode::Csv;
        o.output = p.value(csv);
    } else if (p.isSet(energy)) {
        o.mode = HistoryOptions::Mode::Energy;
    } else if (p.isSet(png)) {
        o.mode = HistoryOptions::Mode::Png;
        o.output = p.value(png);
    }
    if (p.isSet(columns)) {
        o.columns.clear();
        for (const QString& name : p.value(columns).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int c = columnByName(name.trimmed());
            if (c < 0) {
                o.error = QStringLiteral("unknown column \"%1\" in --columns").arg(name.trimmed());
                return o;
            }
            o.columns.push_back(c);
        }
        if (o.columns.empty()) {
            o.error = QStringLiteral("--columns names no column");
            return o;
        }
    }
    if (p.isSet(size)) {
        const QStringList wh = p.value(size).toLower().split(QLatin1Char('x'));
        bool okW = false, okH = false;
        const int w = wh.size() == 2 ? wh[0].toInt(&okW) : 0;
        const int h = wh.size() == 2 ? wh[1].toInt(&okH) : 0;
        if (!okW || !okH || w < 100 || h < 60 || w > 16000 || h > 16000) {
            o.error = QStringLiteral("--size wants WIDTHxHEIGHT in pixels (100x60 to 16000x16000), not \"%1\"")
                          .arg(p.value(size));
            return o;
        }
        o.size = QSize(w, h);
    }
    if ((p.isSet(columns) || p.isSet(size)) && o.mode != HistoryOptions::Mode::Png &&
        o.mode != HistoryOptions::Mode::Window) {
        o.error = QStringLiteral("--columns and --size go with --png");
        return o;
    }
    if (o.mode != HistoryOptions::Mode::Window && o.inputs.isEmpty())
        o.error = QStringLiteral("no input files or folders given");
    return o;
}

LoadOptions loadOptionsOf(const HistoryOptions& options)
{
    LoadOptions o;
    o.dateOrder = options.dateOrder;
    o.fallbackOrder = dateOrderOfLocale(QLocale::system());
    return o;
}

namespace {

int runLoaded(const HistoryOptions& options, std::FILE* out, std::FILE* err, const PngRenderer& png);

} // namespace

int runWithoutWindow(const HistoryOptions& options, std::FILE* out, std::FILE* err, const PngRenderer& png)
{
    // Running out of memory ends this run with a message, not the program with a crash.
    try {
        return runLoaded(options, out, err, png);
    } catch (const std::bad_alloc&) {
        print(err, QStringLiteral("not enough memory for these files (open fewer days)"));
        return 1;
    }
}

namespace {

int runLoaded(const HistoryOptions& options, std::FILE* out, std::FILE* err, const PngRenderer& png)
{
    LoadResult loaded = loadPaths(options.inputs, 0, loadOptionsOf(options));
    for (const LoadIssue& i : loaded.issues)
        print(err, i.toString());
    if (loaded.unreadableRows > 0)
        print(err, QStringLiteral("%1 lines could not be read; the other samples are used").arg(loaded.unreadableRows));
    if (loaded.rows.empty()) {
        const QString noDayFiles = noDayFilesText(loaded);
        print(err, noDayFiles.isEmpty() ? QStringLiteral("no samples read from %1 file(s)").arg(loaded.files)
                                        : noDayFiles);
        return 1;
    }

    switch (options.mode) {
    case HistoryOptions::Mode::Csv: {
        QString error;
        if (options.output == QLatin1String("-")) {
            QFile f;
            std::fflush(out);
            if (!f.open(out, QIODevice::WriteOnly) || !writeCsv(loaded.rows, loaded.meters, f, &error)) {
                print(err, QStringLiteral("cannot write the CSV to standard output: %1").arg(error));
                return 1;
            }
            f.flush();
            return 0;
        }
        // Written aside and renamed at the end: an export that fails leaves no half file.
        QSaveFile f(options.output);
        if (!f.open(QIODevice::WriteOnly) || !writeCsv(loaded.rows, loaded.meters, f, &error) || !f.commit()) {
            print(err, QStringLiteral("cannot write %1: %2").arg(options.output, error.isEmpty() ? f.errorString() : error));
            return 1;
        }
        return 0;
    }
    case HistoryOptions::Mode::Energy: {
        const QByteArray text = energyText(dailyEnergy(loaded.rows, loaded.meters));
        std::fwrite(text.constData(), 1, std::size_t(text.size()), out);
        std::fflush(out);
        return 0;
    }
    case HistoryOptions::Mode::Png: {
        if (!png) {
            print(err, QStringLiteral("PNG export is not available in this build"));
            return 1;
        }
        const HistorySet set(std::move(loaded.rows), std::move(loaded.meters));
        QString error;
        if (!png(set, options, error)) {
            print(err, QStringLiteral("cannot write %1: %2").arg(options.output, error));
            return 1;
        }
        return 0;
    }
    default:
        return 1;
    }
}

} // namespace

} // namespace kvtx::history
