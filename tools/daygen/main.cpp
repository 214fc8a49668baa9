// kvtx-daygen: writes day files of a made-up workshop in the logger's format, to look at with
// kvtx-history or to load-test it.
//   kvtx-daygen FOLDER [--from yyyy-MM-dd] [--days N] [--period SECONDS] [--locale NAME]
//               [--gap yyyy-MM-ddTHH:mm,MINUTES]
// Defaults: the seven days before today, one sample every 10 s, the C locale, no gap.

#include "daygen.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

using namespace kvtx;

namespace {

const char* const kUsage =
    "usage: kvtx-daygen FOLDER [--from yyyy-MM-dd] [--days N] [--period SECONDS] [--locale NAME]\n"
    "                   [--gap yyyy-MM-ddTHH:mm,MINUTES]\n"
    "Writes day files of a made-up workshop into FOLDER, in the logger's format.\n"
    "  --from DATE      the first day (default: seven days before today)\n"
    "  --days N         how many days, 1 to 366 (default 7)\n"
    "  --period S       seconds between samples, 1 to 3600 (default 10)\n"
    "  --locale NAME    the regional format of the files (default C)\n"
    "  --gap T,MINUTES  leave out the samples of MINUTES from local time T\n"
    "  -h, --help       show this text\n";

// Prints the reason and the usage text to stderr and returns 2 for a bad command line; main
// returns 0 on success and 1 when a file cannot be written.
int usage(const char* why)
{
    std::fprintf(stderr, "kvtx-daygen: %s\n%s", why, kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString folder;
    QDate from = QDate::currentDate().addDays(-7);
    int days = 7;
    int period = 10;
    QLocale locale = QLocale::c();
    QDateTime gapStart;
    int gapMinutes = 0;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Takes the next argument as this option's value and moves i past it. At the end of the
        // list it returns an empty string, which the checks of --from, --days, --period and --gap
        // reject; --locale passes it to QLocale unchecked.
        auto value = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
        bool ok = true;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == QLatin1String("--from")) {
            from = QDate::fromString(value(), Qt::ISODate);
            ok = from.isValid();
        } else if (a == QLatin1String("--days")) {
            days = value().toInt(&ok);
            // The bounds match the usage text: 1 to 366 days, and 1 to 3600 seconds for the
            // period.
            ok = ok && days > 0 && days <= 366;
        } else if (a == QLatin1String("--period")) {
            period = value().toInt(&ok);
            ok = ok && period > 0 && period <= 3600;
        } else if (a == QLatin1String("--locale")) {
            locale = QLocale(value());
        } else if (a == QLatin1String("--gap")) {
            const QStringList parts = value().split(QLatin1Char(','));
            // The value needs exactly one comma. Anything else leaves gapStart invalid and fails
            // the check, and so does a length of zero or less.
            gapStart = parts.size() == 2 ? QDateTime::fromString(parts[0], Qt::ISODate) : QDateTime();
            gapMinutes = parts.size() == 2 ? parts[1].toInt(&ok) : 0;
            ok = ok && gapStart.isValid() && gapMinutes > 0;
        } else if (a.startsWith(QLatin1String("--")) || !folder.isEmpty()) {
            return usage(qPrintable(QStringLiteral("unknown argument %1").arg(a)));
        } else {
            folder = a;
        }
        if (!ok)
            return usage(qPrintable(QStringLiteral("bad value for %1").arg(a)));
    }
    if (folder.isEmpty())
        return usage("no folder given");
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        return usage(qPrintable(QStringLiteral("cannot make %1").arg(folder)));

    // One Workshop serves every day, so its energy counters run on from one day's file into the
    // next.
    daygen::Workshop workshop;
    const double gapFrom = gapStart.isValid() ? toSampleTime(gapStart) : 0.0;
    // Sample time counts in days, so the gap length is minutes/1440; 90 minutes adds 0.0625.
    const double gapTo = gapFrom + gapMinutes / 1440.0;
    for (int d = 0; d < days; ++d) {
        std::vector<SampleRecord> rows = workshop.day(from.addDays(d), period);
        if (gapMinutes > 0)
            std::erase_if(rows, [&](const SampleRecord& r) { return r.SampleTime >= gapFrom && r.SampleTime < gapTo; });
        // A day entirely inside the gap writes no file and is not an error. Its energy was still
        // added to the counters, so the next file's counters jump by the missing amount.
        if (rows.empty())
            continue;
        QString error;
        const QString path = daygen::writeDayFile(folder, rows, locale, &error);
        // The first failed write stops the run with exit code 1; files already written stay in the
        // folder.
        if (path.isEmpty()) {
            std::fprintf(stderr, "kvtx-daygen: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return 0;
}
