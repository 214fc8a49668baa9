#include "history/historycli.h"

#include "history/csvexport.h"
#include "history/dailyenergy.h"
#include "history/historyloader.h"

#include <QCommandLineParser>
#include <QFile>
#include <QLocale>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
        "       kvtx-history --report yyyy-mm|yyyy [--pdf OUT.pdf] [--tariffs FILE] [--label METER=NAME] "
        "FOLDERS...\n"
        "       kvtx-history --load-profile OUT.csv [--interval 15|30|60] [--layout long|de|uk] FOLDERS...\n"
        "\n"
        "Shows the day files of the KVTx Energy Logger (a folder means every day file in it and\n"
        "below). Without --csv, --energy, --png, --report or --load-profile it opens a window.\n"
        "\n"
        "  --csv OUT.csv     write the samples as CSV (ISO 8601 times, dot decimals, the meter in\n"
        "                    each row); - for stdout\n"
        "  --energy          print the energy of each day and meter: date, IAE, EAE, IRE, ERE (Wh,\n"
        "                    varh), meter, note (partial, reset, no data); amounts across a long\n"
        "                    gap over midnight on lines of their own, not assigned to a day\n"
        "  --png OUT.png     draw the plot of all samples into a PNG file\n"
        "  --report PERIOD   the report of a month (yyyy-mm) or a year (yyyy) for every meter:\n"
        "                    energy, maximum demand, tariff split, voltage; printed, or with\n"
        "                    --pdf OUT.pdf written as one A4 page per meter and month\n"
        "  --load-profile OUT.csv  the energy of every interval of the local clock (- for\n"
        "                    stdout); with --report only the days of that period\n"
        "  --interval MIN    15, 30 or 60 minutes (default 15)\n"
        "  --layout NAME     long (default: start, end, meter, channel, Wh, W, status, run_Wh),\n"
        "                    de (Datum;Uhrzeit;Wert in kWh) or uk (one row per day, half-hours)\n"
        "  --tariffs FILE    the tariff zones (see the README); default one zone\n"
        "  --nominal-voltage V  the nominal phase voltage of the voltage report (default 230)\n"
        "  --label METER=NAME  with --report: a name for a meter (as the report names it,\n"
        "                    KVT3/192.168.7.1 #7, or its folder); may be given for each meter\n"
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
    const QCommandLineOption report(QStringLiteral("report"), QString(), QStringLiteral("period"));
    const QCommandLineOption pdf(QStringLiteral("pdf"), QString(), QStringLiteral("file"));
    const QCommandLineOption loadProfile(QStringLiteral("load-profile"), QString(), QStringLiteral("file"));
    const QCommandLineOption interval(QStringLiteral("interval"), QString(), QStringLiteral("minutes"));
    const QCommandLineOption layout(QStringLiteral("layout"), QString(), QStringLiteral("name"));
    const QCommandLineOption tariffs(QStringLiteral("tariffs"), QString(), QStringLiteral("file"));
    const QCommandLineOption nominal(QStringLiteral("nominal-voltage"), QString(), QStringLiteral("volts"));
    const QCommandLineOption label(QStringLiteral("label"), QString(), QStringLiteral("meter=name"));
    p.addOptions({csv, energy, png, columns, size, dateOrder, report, pdf, loadProfile, interval, layout,
                  tariffs, nominal, label, help, version});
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
    const int forms = int(p.isSet(csv)) + int(p.isSet(energy)) + int(p.isSet(png)) +
                      int(p.isSet(report) && !p.isSet(loadProfile)) + int(p.isSet(loadProfile));
    if (forms > 1) {
        o.error = QStringLiteral("--csv, --energy, --png, --report and --load-profile cannot be combined "
                                 "(except --report with --load-profile, for the days of the report)");
        return o;
    }
    if (p.isSet(report)) {
        o.period = parseReportPeriod(p.value(report));
        if (!o.period) {
            o.error = QStringLiteral("--report wants a month (yyyy-mm, e.g. 2026-11) or a year (yyyy), not \"%1\"")
                          .arg(p.value(report));
            return o;
        }
        o.profile.firstDay = o.period->firstDay;
        o.profile.lastDay = o.period->lastDay;
    }
    if (p.isSet(pdf)) {
        if (!p.isSet(report) || p.isSet(loadProfile)) {
            o.error = QStringLiteral("--pdf goes with --report");
            return o;
        }
        o.pdf = p.value(pdf);
    }
    if (p.isSet(interval)) {
        const QString v = p.value(interval);
        if (v != QLatin1String("15") && v != QLatin1String("30") && v != QLatin1String("60")) {
            o.error = QStringLiteral("--interval wants 15, 30 or 60 (minutes), not \"%1\"").arg(v);
            return o;
        }
        o.profile.minutes = v.toInt();
    }
    if (p.isSet(layout)) {
        const QString v = p.value(layout).toLower();
        if (v == QLatin1String("long"))
            o.profile.layout = ProfileLayout::Long;
        else if (v == QLatin1String("de"))
            o.profile.layout = ProfileLayout::De;
        else if (v == QLatin1String("uk"))
            o.profile.layout = ProfileLayout::Uk;
        else {
            o.error = QStringLiteral("--layout wants long, de or uk, not \"%1\"").arg(p.value(layout));
            return o;
        }
        if (o.profile.layout == ProfileLayout::Uk && p.isSet(interval) && o.profile.minutes != 30) {
            o.error = QStringLiteral("--layout uk has half-hours: leave out --interval or give 30");
            return o;
        }
    }
    if (p.isSet(nominal)) {
        bool ok = false;
        const double v = p.value(nominal).toDouble(&ok);
        if (!ok || !(v >= 50.0 && v <= 1000.0)) {
            o.error = QStringLiteral("--nominal-voltage wants volts from 50 to 1000, not \"%1\"").arg(p.value(nominal));
            return o;
        }
        o.nominalVoltage = v;
    }
    if (p.isSet(tariffs))
        o.tariffFile = p.value(tariffs);
    for (const QString& v : p.values(label)) {
        const qsizetype eq = v.indexOf(u'=');
        const QString id = eq < 0 ? QString() : v.left(eq).trimmed();
        const QString text = eq < 0 ? QString() : v.mid(eq + 1).trimmed();
        if (id.isEmpty() || text.isEmpty()) {
            o.error = QStringLiteral("--label wants METER=NAME (the meter as the report names it, e.g. "
                                     "\"KVT3/192.168.7.1 #7=Main distribution\", or its folder), not \"%1\"")
                          .arg(v);
            return o;
        }
        if (o.labels.contains(id)) {
            o.error = QStringLiteral("--label names the meter \"%1\" twice").arg(id);
            return o;
        }
        o.labels.insert(id, text);
    }
    if ((p.isSet(interval) || p.isSet(layout)) && !p.isSet(loadProfile) && !p.isSet(report)) {
        o.error = QStringLiteral("--interval and --layout go with --load-profile or --report");
        return o;
    }
    if ((p.isSet(tariffs) || p.isSet(nominal) || p.isSet(label)) && !p.isSet(report)) {
        o.error = QStringLiteral("--tariffs, --nominal-voltage and --label go with --report");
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
    } else if (p.isSet(loadProfile)) {
        o.mode = HistoryOptions::Mode::LoadProfile;
        o.output = p.value(loadProfile);
    } else if (p.isSet(report)) {
        o.mode = HistoryOptions::Mode::Report;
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

int runLoaded(const HistoryOptions& options, std::FILE* out, std::FILE* err, const PngRenderer& png,
              const PdfWriter& pdf);

QByteArray hhmm(WallMs t)
{
    return isoText(t).mid(11, 5).toLatin1();
}

} // namespace

std::optional<ReportOptions> reportOptionsOf(const HistoryOptions& options, QString* error)
{
    ReportOptions r;
    r.intervalMinutes = options.profile.minutes;
    r.nominalVoltage = options.nominalVoltage;
    r.labels = options.labels;
    if (!options.tariffFile.isEmpty()) {
        std::optional<TariffTable> t = readTariffFile(options.tariffFile, error);
        if (!t)
            return std::nullopt;
        r.tariffs = std::move(*t);
    }
    return r;
}

QByteArray reportText(const MeterReport& r)
{
    QByteArray out;
    const auto names = EnergyCounters;
    auto kwh = [](qint64 hundredths) { return kwhText(hundredths).toLatin1(); };
    const QByteArray completeness = r.completenessText().toLatin1();
    out += r.meterText().toUtf8() + ", " + r.periodText().toUtf8() + ": completeness " +
           (completeness.isEmpty() ? QByteArray("-") : completeness) + " (" +
           QByteArray::number(r.intervals - r.missingIntervals) + " of " +
           intervalsText(r.intervals).toLatin1() + " of " + QByteArray::number(r.intervalMinutes) +
           " minutes)\n";
    out +=
        "  energy in kWh (active) and kvarh (reactive); times are local, " + timeZoneText().toUtf8() + '\n';
    for (std::size_t k = 0; k < 4; ++k) {
        const QByteArray unit = k < 2 ? " kWh" : " kvarh";
        out += "  " + columnName(names[k]).toLatin1() + ": energy " +
               (r.energyKnown[k] ? kwh(r.energy[k]) + unit : QByteArray("-"));
        if (r.unassigned[k] != 0)
            out += ", not assigned to a day " + kwh(r.unassigned[k]) + unit;
        if (r.first[k].known)
            out += "; readings " + kwh(r.first[k].hundredths) + unit + " at " +
                   isoText(r.first[k].time).toLatin1() + (r.first[k].interpolated ? " (interpolated)" : "") +
                   " to " + kwh(r.last[k].hundredths) + unit + " at " + isoText(r.last[k].time).toLatin1() +
                   (r.last[k].interpolated ? " (interpolated)" : "");
        out += '\n';
    }
    if (r.maximumDemand)
        out += "  maximum demand: " + QByteArray::number(r.maximumDemand->watts / 1000.0, 'f', 2) + " kW, " +
               isoText(r.maximumDemand->start).left(10).toLatin1() + ' ' + hhmm(r.maximumDemand->start) + "-" +
               hhmm(r.maximumDemand->end) + '\n';
    else
        out += "  maximum demand: none (no complete interval)\n";
    if (r.missingIntervals > 0)
        out += "  " + intervalsText(r.missingIntervals).toLatin1() +
               (r.missingIntervals == 1 ? " is" : " are") +
               " missing (M); the maximum demand may be underestimated\n";
    for (std::size_t i = 0; i < r.topDemand.size(); ++i) {
        const DemandInterval& d = r.topDemand[i];
        const QDate day = QDate::fromJulianDay(julianDayOf(d.start));
        out += "    " + QByteArray::number(int(i) + 1).rightJustified(2) + ". " +
               QLocale::c().dayName(day.dayOfWeek(), QLocale::ShortFormat).toLatin1() + ' ' +
               day.toString(Qt::ISODate).toLatin1() + ' ' + hhmm(d.start) + '-' + hhmm(d.end) + "  " +
               QByteArray::number(d.watts / 1000.0, 'f', 2) + " kW\n";
    }
    out += "  tariffs: " + (r.tariffFile.isEmpty() ? QByteArray("none (one zone)") : r.tariffFile.toUtf8()) +
           "; " + r.zoneHours.join(QStringLiteral("; ")).toUtf8() + '\n';
    out += "  tariff zones (IAE, kWh):";
    for (qsizetype z = 0; z < r.zones.size(); ++z)
        out += ' ' + r.zones[z].toUtf8() + ' ' + kwh(r.zoneEnergy[std::size_t(z)][0]) + ',';
    out += " unallocated " + kwh(r.unallocated[0]) + ", total " + kwh(r.energy[0]) + '\n';
    out += "  power factor " +
           (std::isfinite(r.powerFactor) ? QByteArray::number(r.powerFactor, 'f', 3) : QByteArray("-")) +
           ", reactive limit k " + QByteArray::number(r.reactiveLimit, 'f', 3) + ", reactive excess " +
           (r.reactiveKnown() ? kwh(r.reactiveExcess) + " kvarh" : QByteArray("-")) + '\n';
    for (const VoltageWeek& w : r.voltage) {
        out += "  voltage, week from " + w.monday.toString(Qt::ISODate).toLatin1() + ": " + QByteArray::number(w.counted) +
               " of " + QByteArray::number(w.windows) + " windows counted";
        // Fewer than 80 % of the windows: the shares are shown, but no verdict.
        const bool verdict = w.complete();
        if (!verdict)
            out += ", incomplete (fewer than 80 %), no verdict";
        auto judged = [verdict](bool ok) {
            return verdict ? QByteArray(ok ? " (passes)" : " (fails)") : QByteArray();
        };
        for (int ph = 0; ph < 3; ++ph) {
            const double share = w.share10(ph);
            out += ", L" + QByteArray::number(ph + 1) + ' ' +
                   (std::isfinite(share) ? flooredPercent(share, 2).toLatin1() + " %" : QByteArray("-"));
        }
        out += judged(w.passes10());
        const double f = w.frequencyShare(), u = w.unbalanceShare();
        out += "; frequency " +
               (std::isfinite(f) ? flooredPercent(f, 2).toLatin1() + " %" : QByteArray("-")) +
               judged(w.frequencyPasses());
        out += "; unbalance <= 2 % " +
               (std::isfinite(u) ? flooredPercent(u, 2).toLatin1() + " %" : QByteArray("-")) +
               judged(w.unbalancePasses()) + '\n';
    }
    out += "  (voltage: indicative, computed from polled samples, not a class A measurement)\n";
    return out;
}

int runWithoutWindow(const HistoryOptions& options, std::FILE* out, std::FILE* err, const PngRenderer& png,
                     const PdfWriter& pdf)
{
    // Running out of memory ends this run with a message, not the program with a crash.
    try {
        return runLoaded(options, out, err, png, pdf);
    } catch (const std::bad_alloc&) {
        print(err, QStringLiteral("not enough memory for these files (open fewer days)"));
        return 1;
    }
}

namespace {

int runLoaded(const HistoryOptions& options, std::FILE* out, std::FILE* err, const PngRenderer& png,
              const PdfWriter& pdf)
{
    // A wrong tariff file is found before anything is read.
    std::optional<ReportOptions> reportOptions;
    if (options.mode == HistoryOptions::Mode::Report) {
        QString error;
        reportOptions = reportOptionsOf(options, &error);
        if (!reportOptions) {
            print(err, error);
            return 1;
        }
        if (!options.pdf.isEmpty() && !pdf) {
            print(err, QStringLiteral("PDF export is not available in this build"));
            return 1;
        }
    }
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
    case HistoryOptions::Mode::Report: {
        // A label for a meter the files do not hold is a typo: say so rather than drop it.
        for (auto it = options.labels.cbegin(); it != options.labels.cend(); ++it) {
            QStringList known;
            bool found = false;
            for (const MeterKey& m : loaded.meters) {
                known << meterLabel(m);
                found = found || it.key() == meterLabel(m) || it.key() == m.folder;
            }
            if (!found) {
                print(err, QStringLiteral("--label: no meter \"%1\" in these files (they hold %2)")
                               .arg(it.key(), known.join(QStringLiteral(", "))));
                return 1;
            }
        }
        // The text holds each meter's report of the period; the PDF its pages (a year's months too).
        const std::vector<MeterReport> reports =
            options.pdf.isEmpty() ? buildReports(loaded.rows, loaded.meters, *options.period, *reportOptions)
                                  : reportPages(loaded.rows, loaded.meters, *options.period, *reportOptions);
        if (reports.empty()) {
            print(err, QStringLiteral("no samples in %1")
                           .arg(options.period->year ? QString::number(options.period->firstDay.year())
                                                     : options.period->firstDay.toString(QStringLiteral("yyyy-MM"))));
            return 1;
        }
        if (options.pdf.isEmpty()) {
            for (const MeterReport& r : reports) {
                const QByteArray text = reportText(r);
                std::fwrite(text.constData(), 1, std::size_t(text.size()), out);
            }
            std::fflush(out);
            return 0;
        }
        QString error;
        if (!pdf(reports, options.pdf, error)) {
            print(err, QStringLiteral("cannot write %1: %2").arg(options.pdf, error));
            return 1;
        }
        return 0;
    }
    case HistoryOptions::Mode::LoadProfile: {
        QString error;
        if (options.output == QLatin1String("-")) {
            QFile f;
            std::fflush(out);
            if (!f.open(out, QIODevice::WriteOnly) || !writeLoadProfile(loaded.rows, loaded.meters, options.profile, f, &error)) {
                print(err, QStringLiteral("cannot write the load profile: %1").arg(error));
                return 1;
            }
            f.flush();
            return 0;
        }
        QSaveFile f(options.output);
        if (!f.open(QIODevice::WriteOnly) || !writeLoadProfile(loaded.rows, loaded.meters, options.profile, f, &error) ||
            !f.commit()) {
            print(err, QStringLiteral("cannot write %1: %2").arg(options.output, error.isEmpty() ? f.errorString() : error));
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
