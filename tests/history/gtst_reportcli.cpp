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

Run run(const QString& program, const QStringList& args, int timeoutMs = 120000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
    env.remove(QStringLiteral("DISPLAY"));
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
