// The live line of the headless logger on a terminal: what it says for a sample, with the
// prefixes and units of the measurement grid and the decimal separator of the locale.

#include "display/livestatustext.h"

#include <QTest>

#include <limits>

using namespace kvtx;

Q_DECLARE_METATYPE(kvtx::SampleRecord)

class TestLiveStatusText : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
};

namespace {

const QDateTime kTaken(QDate(2026, 12, 16), QTime(18, 14, 7));
const QDateTime kNextSave(QDate(2026, 12, 16), QTime(18, 20, 0));

// A balanced three-phase sample: 4.09 kW, 4.37 kVA, 230.5/231.3/229.8 V, 50.02 Hz.
SampleRecord typical()
{
    SampleRecord s;
    s.SampleTime = toSampleTime(kTaken);
    s.Values[P0T] = 4090.0;
    s.Values[S0T] = 4370.0;
    s.Values[V01] = 230.5;
    s.Values[V02] = 231.3;
    s.Values[V03] = 229.8;
    s.Values[FRQ] = 50.02;
    return s;
}

} // namespace

void TestLiveStatusText::text_data()
{
    QTest::addColumn<SampleRecord>("sample");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QDateTime>("nextSave");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");

    const SampleRecord base = typical();
    QTest::newRow("typical")
        << base << true << 12 << kNextSave << "en_US"
        << "18:14:07  P 4.09 kW  S 4.37 kVA  U 230.50 231.30 229.80 V  f 50.02 Hz  rows 12, next save 18:20:00";
    QTest::newRow("decimal comma")
        << base << true << 12 << kNextSave << "de_DE"
        << "18:14:07  P 4,09 kW  S 4,37 kVA  U 230,50 231,30 229,80 V  f 50,02 Hz  rows 12, next save 18:20:00";

    SampleRecord s = base;
    s.Values[P0T] = 999.0; // the kilo prefix starts above 999, as in the grid
    s.Values[S0T] = 1000.0;
    QTest::newRow("999 W without prefix, 1000 VA with k")
        << s << true << 0 << kNextSave << "en_US"
        << "18:14:07  P 999.00 W  S 1.00 kVA  U 230.50 231.30 229.80 V  f 50.02 Hz  rows 0, next save 18:20:00";

    s = base;
    s.Values[P0T] = -2500.0; // exported
    s.Values[S0T] = 1520000.0;
    QTest::newRow("export and megavolt-amperes")
        << s << true << 3602 << kNextSave << "en_US"
        << "18:14:07  P -2.50 kW  S 1.52 MVA  U 230.50 231.30 229.80 V  f 50.02 Hz  rows 3602, next save 18:20:00";

    s = base;
    s.Values[P0T] = 0.5;
    s.Values[V03] = 0.0; // a phase without voltage: still no prefix
    QTest::newRow("milliwatts, a dead phase")
        << s << true << 1 << kNextSave << "en_US"
        << "18:14:07  P 500.00 mW  S 4.37 kVA  U 230.50 231.30 0.00 V  f 50.02 Hz  rows 1, next save 18:20:00";

    s = base;
    s.Values[V03] = 0.5;
    QTest::newRow("voltages with different prefixes each carry their unit")
        << s << true << 1 << kNextSave << "en_US"
        << "18:14:07  P 4.09 kW  S 4.37 kVA  U 230.50 V 231.30 V 500.00 mV  f 50.02 Hz  rows 1, next save 18:20:00";

    s = base;
    s.Values[V01] = -1e-20; // what the codec gives for an undecodable register
    s.Values[P0T] = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("undecodable value and not a number")
        << s << true << 1 << kNextSave << "en_US"
        << "18:14:07  P \u2014  S 4.37 kVA  U -0.01 aV 231.30 V 229.80 V  f 50.02 Hz  rows 1, next save 18:20:00";

    SampleRecord zeros;
    zeros.SampleTime = toSampleTime(QDateTime(QDate(2026, 12, 16), QTime(0, 0, 0)));
    QTest::newRow("all zero before the first row, no save planned yet")
        << zeros << true << 0 << QDateTime() << "en_US"
        << "00:00:00  P 0.00 W  S 0.00 VA  U 0.00 0.00 0.00 V  f 0.00 Hz  rows 0, next save --:--:--";

    QTest::newRow("recording off (/s -1)")
        << base << false << 0 << QDateTime() << "en_US"
        << "18:14:07  P 4.09 kW  S 4.37 kVA  U 230.50 231.30 229.80 V  f 50.02 Hz  recording off";
}

void TestLiveStatusText::text()
{
    QFETCH(SampleRecord, sample);
    QFETCH(bool, recording);
    QFETCH(int, rows);
    QFETCH(QDateTime, nextSave);
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QCOMPARE(LiveStatusText(sample, SaveProgress{recording, rows, nextSave}, QLocale(locale)), expected);
}

QTEST_GUILESS_MAIN(TestLiveStatusText)
#include "tst_livestatustext.moc"
