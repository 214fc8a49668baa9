// kvtx-history --report and --load-profile as a user runs them, on day files written by the
// logger's own writer: the figures of the text report are the ones in the PDF, the PDF reads
// and renders with poppler-utils, and a wrong tariff file stops it with the line named.

#include "daygen.h"
#include "popplertools.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Run
{
    int code = -1;
    QByteArray out, err;
};

// Runs the program as from cron or ssh: no display, no XDG_RUNTIME_DIR.
Run run(const QString& program, const QStringList& args, int timeoutMs = 120000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

} // namespace

class TstReportCli : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        m_program = qEnvironmentVariable("KVTX_HISTORY");
        if (m_program.isEmpty())
            QSKIP("KVTX_HISTORY is not set");
        QVERIFY(m_dir.isValid());
        // A workshop meter from 31 October to 1 December at 10 s, with one morning's gap.
        const QString folder = m_dir.filePath(QStringLiteral("Kestrimo/KVT3/192.168.7.1"));
        QVERIFY(QDir().mkpath(folder));
        kvtx::daygen::Workshop shop;
        for (QDate d(2026, 10, 31); d <= QDate(2026, 12, 1); d = d.addDays(1)) {
            std::vector<kvtx::SampleRecord> rows = shop.day(d, 10);
            if (d == QDate(2026, 11, 18))
                rows.erase(rows.begin() + 3300, rows.begin() + 3900); // 09:10 to 10:50
            QString error;
            QVERIFY2(!kvtx::daygen::writeDayFile(folder, rows, QLocale::c(), &error).isEmpty(), qPrintable(error));
        }
        m_root = m_dir.filePath(QStringLiteral("Kestrimo"));
        m_tariffs = m_dir.filePath(QStringLiteral("ht-nt.ini"));
        QFile t(m_tariffs);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("# HT on working days 06:00-22:00\ndefault = NT\nwindow = Mon-Fri Jan-Dec 06:00-22:00 HT\n");
    }

    // The PDF holds the meter, the month and the peak the text report names; poppler renders
    // every page; the fonts are embedded.
    void monthPdf()
    {
        const Run text = run(m_program, {"--report", "2026-11", "--tariffs", m_tariffs, m_root});
        QVERIFY2(text.code == 0, text.err.constData());
        const QRegularExpression peak(QStringLiteral("maximum demand: (\\d+\\.\\d\\d) kW"));
        const auto m = peak.match(QString::fromUtf8(text.out));
        QVERIFY2(m.hasMatch(), text.out.constData());
        QVERIFY(text.out.contains("intervals are missing (M)")); // the gap on the 18th
        QVERIFY(text.out.contains("HT ") && text.out.contains("NT "));

        const QString pdf = m_dir.filePath(QStringLiteral("nov.pdf"));
        const Run written = run(m_program, {"--report", "2026-11", "--tariffs", m_tariffs, "--pdf", pdf, m_root});
        QVERIFY2(written.code == 0, written.err.constData());
        QString why;
        const std::optional<QString> pdfText = kvtx::test::runPopplerTool(QStringLiteral("pdftotext"), {"-layout", pdf, "-"}, &why);
        QVERIFY2(pdfText, qPrintable(why));
        const QString& t = *pdfText;
        QVERIFY2(t.contains(QLatin1String("KVT3/192.168.7.1")), qPrintable(t));
        QVERIFY(t.contains(QLatin1String("November 2026")));
        QVERIFY2(t.contains(m.captured(1)), qPrintable(m.captured(1)));
        QVERIFY(t.contains(QLatin1String("not a class A measurement")));

        const QString prefix = m_dir.filePath(QStringLiteral("page"));
        QVERIFY2(kvtx::test::runPopplerTool(QStringLiteral("pdftoppm"), {"-r", "40", "-png", pdf, prefix}, &why), qPrintable(why));
        QVERIFY(QFileInfo(prefix + QStringLiteral("-1.png")).size() > 1000);
        QVERIFY(!QFileInfo::exists(prefix + QStringLiteral("-2.png")));

        const std::optional<QString> fonts = kvtx::test::runPopplerTool(QStringLiteral("pdffonts"), {pdf}, &why);
        QVERIFY2(fonts, qPrintable(why));
        const QList<QByteArray> lines = fonts->toUtf8().split('\n');
        int embedded = 0;
        for (qsizetype i = 2; i < lines.size(); ++i) {
            if (lines[i].trimmed().isEmpty())
                continue;
            QVERIFY2(lines[i].contains(" yes "), lines[i].constData()); // emb column
            ++embedded;
        }
        QVERIFY(embedded > 0);
    }

    // The text and the PDF of one month say the same, and add up: the readings subtract to the
    // energy (nothing was reset or left unassigned here), the completeness is the same figure,
    // both name the meter's label, the tariff file and the time zone, and standard error stays
    // empty.
    void textAndPdfAgree()
    {
        const QStringList common{"--report", "2026-11", "--tariffs",
                                 m_tariffs,  "--label", "KVT3/192.168.7.1=Main distribution",
                                 m_root};
        const Run text = run(m_program, common);
        QVERIFY2(text.code == 0, text.err.constData());
        QCOMPARE(text.err, QByteArray());
        const QString pdf = m_dir.filePath(QStringLiteral("agree.pdf"));
        const Run written = run(m_program, QStringList{"--pdf", pdf} + common);
        QVERIFY2(written.code == 0, written.err.constData());
        QCOMPARE(written.err, QByteArray()); // no QStandardPaths warning without XDG_RUNTIME_DIR
        QString why;
        const std::optional<QString> page =
            kvtx::test::runPopplerTool(QStringLiteral("pdftotext"), {"-layout", pdf, "-"}, &why);
        QVERIFY2(page, qPrintable(why));
        const QString t = QString::fromUtf8(text.out);
        QVERIFY(!t.contains(QLatin1String("not assigned")) && !t.contains(QLatin1String("reset")));

        const QRegularExpression textCompleteness(QStringLiteral("completeness (\\d+\\.\\d %)"));
        const QRegularExpression pageCompleteness(QStringLiteral("Completeness (\\d+\\.\\d %)"));
        const QString completeness = textCompleteness.match(t).captured(1);
        QVERIFY2(!completeness.isEmpty() && completeness != QLatin1String("100.0 %"),
                 qPrintable(t)); // the gap on the 18th
        QCOMPARE(pageCompleteness.match(*page).captured(1), completeness);

        // kWh in units of 0.00001: first reading, last reading, energy.
        auto units = [](const QString& kwh) { return QString(kwh).remove(QLatin1Char('.')).toLongLong(); };
        const QRegularExpression textLine(
            QStringLiteral("IAE: energy (\\d+\\.\\d{5}) kWh; readings (\\d+\\.\\d{5}) kWh "
                           "at \\S+(?: \\(interpolated\\))? to (\\d+\\.\\d{5}) kWh"));
        const QRegularExpression pageLine(
            QStringLiteral("Import active\\s+kWh\\s+(\\d+\\.\\d{5})\\s+\\S+ \\S+\\s+"
                           "(\\d+\\.\\d{5})\\s+\\S+ \\S+\\s+(\\d+\\.\\d{5})"));
        const QRegularExpressionMatch a = textLine.match(t);
        const QRegularExpressionMatch b = pageLine.match(*page);
        QVERIFY2(a.hasMatch(), qPrintable(t));
        QVERIFY2(b.hasMatch(), qPrintable(*page));
        QCOMPARE(units(a.captured(3)) - units(a.captured(2)), units(a.captured(1)));
        QCOMPARE(units(b.captured(2)) - units(b.captured(1)), units(b.captured(3)));
        QCOMPARE(b.captured(1), a.captured(2));
        QCOMPARE(b.captured(2), a.captured(3));
        QCOMPARE(b.captured(3), a.captured(1));

        for (const QString& both :
             {QStringLiteral("Main distribution (KVT3/192.168.7.1 #"), QStringLiteral("ht-nt.ini"),
              QStringLiteral("HT: Mon-Fri Jan-Dec 06:00-22:00"), QStringLiteral("Europe/Berlin")}) {
            QVERIFY2(t.contains(both), qPrintable(both));
            QVERIFY2(page->simplified().contains(both), qPrintable(both));
        }

        // A label for a meter the files do not hold is refused, naming the meters they hold.
        const Run typo = run(m_program, {"--report", "2026-11", "--label", "KVT3/192.168.7.9=Hall", m_root});
        QCOMPARE(typo.code, 1);
        QVERIFY2(typo.err.contains("--label: no meter \"KVT3/192.168.7.9\"") &&
                     typo.err.contains("KVT3/192.168.7.1 #"),
                 typo.err.constData());
    }

    // A year: the year's page, then one per month with samples (October and November here;
    // the one December day too).
    void yearPdf()
    {
        const QString pdf = m_dir.filePath(QStringLiteral("2026.pdf"));
        const Run written = run(m_program, {"--report", "2026", "--pdf", pdf, m_root});
        QVERIFY2(written.code == 0, written.err.constData());
        QString why;
        const std::optional<QString> info = kvtx::test::runPopplerTool(QStringLiteral("pdfinfo"), {pdf}, &why);
        QVERIFY2(info && info->contains(QLatin1String("Pages:           4")), qPrintable(info.value_or(why)));
        const QString prefix = m_dir.filePath(QStringLiteral("year"));
        QVERIFY2(kvtx::test::runPopplerTool(QStringLiteral("pdftoppm"), {"-r", "30", "-png", pdf, prefix}, &why), qPrintable(why));
        for (int page = 1; page <= 4; ++page)
            QVERIFY(QFileInfo(prefix + QStringLiteral("-%1.png").arg(page)).size() > 500);
    }

    void loadProfile()
    {
        const QString csv = m_dir.filePath(QStringLiteral("nov.csv"));
        const Run r = run(m_program, {"--load-profile", csv, "--report", "2026-11", "--layout", "de", m_root});
        QVERIFY2(r.code == 0, r.err.constData());
        QFile f(csv);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.first(), QByteArray("Datum;Uhrzeit;Wert"));
        QCOMPARE(lines.size() - 2, 30 * 96);
        QVERIFY(lines[1].startsWith("01.11.2026;00:00;"));
    }

    void wrongTariffFile()
    {
        const QString bad = m_dir.filePath(QStringLiteral("bad.ini"));
        QFile t(bad);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("default = NT\nwindow = Mon-Fry Jan-Dec 06:00-22:00 HT\n");
        t.close();
        const QString pdf = m_dir.filePath(QStringLiteral("never.pdf"));
        const Run r = run(m_program, {"--report", "2026-11", "--tariffs", bad, "--pdf", pdf, m_root});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains("line 2") && r.err.contains("Fry"), r.err.constData());
        QVERIFY(!QFileInfo::exists(pdf));
    }

private:
    QTemporaryDir m_dir;
    QString m_program, m_root, m_tariffs;
};

QTEST_GUILESS_MAIN(TstReportCli)
#include "gtst_reportcli.moc"
