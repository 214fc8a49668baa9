// The text of the measurement file: header, rows, and the regional formats.

#include "comm/deviceimage.h"
#include "recording/measurementfile.h"

#include <QtTest>

#include <clocale>
#include <cmath>
#include <limits>
#include <random>

using namespace kvtx;

namespace {

SampleRecord row(const QDateTime& t, const MeasuredArray& values, qint32 di1, qint32 di2)
{
    SampleRecord r;
    r.SampleTime = toSampleTime(t);
    r.SampleDeviceId = 99; // the file shows the DeviceId of the hand-over instead
    r.Values = values;
    r.DI1 = di1;
    r.DI2 = di2;
    return r;
}

// Rows of one hand-over: a full row, one in the first second after midnight, two never filled
// (SampleTime 0 and exactly 10 days), and an ordinary one.
std::vector<SampleRecord> goldenRows()
{
    MeasuredArray a{};
    a.fill(999.99); // P01..PF3 are not written; a leak would show as 999.99
    a[V01] = 230.456;
    a[V02] = 231.004;
    a[V03] = -229.996;
    a[V12] = 400.0;
    a[V23] = 399.5;
    a[V31] = 401.25;
    a[I01] = 1.234;
    a[I02] = 2.3456;
    a[I03] = 0.001;
    a[I0N] = 0.5;
    a[P0T] = -1234567.891;
    a[Q0T] = 98765.4321;
    a[S0T] = 1500000.0;
    a[PFT] = -0.987;
    a[FRQ] = 49.996;
    a[VAN] = 230.15;
    a[VAL] = 400.27;
    a[IAV] = 1.36;
    a[IAE] = 123456789.126;
    a[EAE] = 0.0;
    a[IRE] = 1e9;
    a[ERE] = 42.424;
    a[AEN] = 7.777;

    MeasuredArray zero{};
    zero[V01] = -0.001;
    MeasuredArray same{};
    same.fill(1.5);

    std::vector<SampleRecord> rows;
    rows.push_back(row(QDateTime(QDate(2024, 1, 31), QTime(14, 25, 3, 250)), a, 12345, -7));
    rows.push_back(row(QDateTime(QDate(2024, 2, 1), QTime(0, 0, 0, 400)), zero, 0, 0));
    SampleRecord never;
    rows.push_back(never);
    SampleRecord tenDays = row(QDateTime(QDate(2024, 2, 1), QTime(9, 0)), same, 1, 1);
    tenDays.SampleTime = 10.0;
    rows.push_back(tenDays);
    rows.push_back(row(QDateTime(QDate(2024, 2, 1), QTime(9, 5, 7)), same, 1, 2));
    return rows;
}

// The rows as the file showed them before the lines were built in UTF-8 directly: field by
// field through dateTimeText and twoDecimals. The reference for the line-building formatter.
QByteArray referenceRows(const MeasurementFormat& format, std::span<const SampleRecord> rows, qint32 deviceId)
{
    QString out;
    const QString device = QString::number(deviceId);
    const QLatin1Char tab('\t');
    static constexpr std::array<int, 24> columns = {V01, V02, V02, V03, V12, V23, V31, VAN,
                                                    VAL, I01, I02, I03, I0N, IAV, PFT, FRQ,
                                                    P0T, Q0T, S0T, IAE, EAE, IRE, ERE, AEN};
    for (const SampleRecord& row : rows) {
        if (!(row.SampleTime > MinWrittenSampleTime))
            continue;
        out += format.dateTimeText(row.SampleTime);
        out += tab;
        out += device;
        for (const int column : columns) {
            out += tab;
            out += format.twoDecimals(row.Values[static_cast<std::size_t>(column)]);
        }
        out += tab + QString::number(row.DI1) + tab + QString::number(row.DI2) + QLatin1String("\r\n");
    }
    return out.toUtf8();
}

// A value of the kind that trips a shortcut: ties of the last digit (exact in binary like
// 0.125, or only near one like 2.675), values a hair from a tie, floats widened and scaled as
// the device's values are, large and tiny magnitudes of both signs, and the non-finite ones.
double awkwardValue(std::mt19937_64& rng)
{
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<std::int64_t> hundredths(-2'000'000'000, 2'000'000'000);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-6, 16);
    static constexpr std::array<double, 16> specials = {
        0.125, -0.125, 0.375, 2.675, -2.675, 1.005, 0.005, -0.005, 1e9, 999999999.995,
        1e15, -0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), -1.7e308};
    switch (kind(rng)) {
    case 0: // exact or near tie of the hundredths
        return (double(hundredths(rng)) + 0.5) / 100.0;
    case 1: // exactly representable tie: an odd number of eighths
        return double(2 * (hundredths(rng) / 4) + 1) / 8.0;
    case 2: { // a hair from a tie, on either side
        const double tie = (double(hundredths(rng) % 100000) + 0.5) / 100.0;
        return tie + unit(rng) * std::pow(10.0, -double(std::uniform_int_distribution<int>(5, 12)(rng)));
    }
    case 3: // a float widened, as decoded from the device, and the kilo-units scaled
        return double(float(unit(rng) * std::pow(10.0, exponent(rng))));
    case 4:
        return double(float(unit(rng) * 1e4)) * 1000;
    case 5:
        return specials[std::uniform_int_distribution<std::size_t>(0, specials.size() - 1)(rng)];
    default:
        return unit(rng) * std::pow(10.0, exponent(rng));
    }
}

} // namespace

class TestMeasurementFile : public QObject
{
    Q_OBJECT

private slots:
    void goldenText_data();
    void goldenText();
    void kvt1HeaderKeepsEmptyTexts();
    void rowsMatchFieldByFieldFormatting_data();
    void rowsMatchFieldByFieldFormatting();
    void dateTimeText_data();
    void dateTimeText();
    void fourDigitYearFormats_data();
    void fourDigitYearFormats();
    void rowsIgnoreTheProcessLocale_data();
    void rowsIgnoreTheProcessLocale();
    void twoDecimals_data();
    void twoDecimals();
    void fileName_data();
    void fileName();
};

void TestMeasurementFile::goldenText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray header =
        "# Unit and modules\tKVT3 QM01  QM03 \r\n"
        "# date time\tDevice\tV01\tV02\tV02\tV03\tV12\tV23\tV31\tVAN\tVAL\tI01\tI02\tI03\tI0N"
        "\tIAV\tPFT\tFRQ\tP0T\tQ0T\tS0T\tIAE\tEAE\tIRE\tERE\tAEN\tDI1\tDI2\r\n";

    QTest::newRow("C")
        << "C"
        << header + "31 Jan 2024 14:25:03\t7\t230.46\t231.00\t231.00\t-230.00\t400.00\t399.50\t401.25"
                    "\t230.15\t400.27\t1.23\t2.35\t0.00\t0.50\t1.36\t-0.99\t50.00\t-1234567.89"
                    "\t98765.43\t1500000.00\t123456789.13\t0.00\t1000000000.00\t42.42\t7.78\t12345\t-7\r\n"
                    "1 Feb 2024\t7\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00"
                    "\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0\t0\r\n"
                    "1 Feb 2024 09:05:07\t7\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50"
                    "\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50\t1.50"
                    "\t1\t2\r\n";
    QTest::newRow("de_DE")
        << "de_DE"
        << header + "31.01.2024 14:25:03\t7\t230,46\t231,00\t231,00\t-230,00\t400,00\t399,50\t401,25"
                    "\t230,15\t400,27\t1,23\t2,35\t0,00\t0,50\t1,36\t-0,99\t50,00\t-1234567,89"
                    "\t98765,43\t1500000,00\t123456789,13\t0,00\t1000000000,00\t42,42\t7,78\t12345\t-7\r\n"
                    "01.02.2024\t7\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00"
                    "\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0,00\t0\t0\r\n"
                    "01.02.2024 09:05:07\t7\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50"
                    "\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50\t1,50"
                    "\t1\t2\r\n";
}

void TestMeasurementFile::goldenText()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, expected);

    const std::vector<SampleRecord> rows = goldenRows();
    const MeasurementFormat format{QLocale(locale)};
    QString text = MeasurementFormat::headerLines(
        {QStringLiteral("KVT3"), QStringLiteral("QM01"), QString(), QStringLiteral("QM03"), QString()});
    format.appendRows(text, rows, 7);
    const QByteArray bytes = text.toUtf8();

    // Field counts first: a short or long line says more than a byte diff.
    const QList<QByteArray> lines = bytes.split('\n');
    for (qsizetype i = 1; i + 1 < lines.size(); ++i)
        QCOMPARE(lines[i].count('\t') + 1, 28);
    QCOMPARE(bytes, expected);
}

void TestMeasurementFile::kvt1HeaderKeepsEmptyTexts()
{
    const QString header = MeasurementFormat::headerLines(
        {QStringLiteral("KVT1"), QStringLiteral("Internal"), QString(), QString(), QString()});
    QVERIFY(header.startsWith(QStringLiteral("# Unit and modules\tKVT1 Internal   \r\n# date time\t")));
}

void TestMeasurementFile::rowsMatchFieldByFieldFormatting_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<quint64>("seed");
    // fi_FI: a dot between hours and minutes; ar_EG: a two-byte decimal separator and a date
    // in other digits; en_US: AM/PM in its own time format.
    const QStringList locales{"C", "de_DE", "fr_FR", "fi_FI", "en_US", "ar_EG"};
    quint64 seed = 20240131;
    for (const QString& locale : locales)
        QTest::newRow(qPrintable(locale)) << locale << seed++;
}

void TestMeasurementFile::rowsMatchFieldByFieldFormatting()
{
    QFETCH(QString, locale);
    QFETCH(quint64, seed);
    std::mt19937_64 rng(seed);

    // Rows mostly a second apart within a day, with jumps forward and back across days (the
    // date is formatted once per day), times that round into the next day or sit at midnight,
    // and rows never filled in between.
    std::vector<SampleRecord> rows;
    double t = 45322.0; // 2024-01-31
    std::uniform_int_distribution<int> step(0, 19);
    for (int i = 0; i < 4000; ++i) {
        switch (step(rng)) {
        case 0: t = std::floor(t) + 1.0; break;                      // midnight of the next day
        case 1: t = std::floor(t) + 1.0 - 1e-10; break;             // rounds to the next midnight
        case 2: t -= 3.0 + 1.0 / 86400.0; break;                     // back to an earlier day
        case 3: t += 0.0004 / 86400.0; break;                        // below a second
        case 4: rows.push_back(SampleRecord{}); continue;            // never filled
        default: t += (1.0 + std::uniform_real_distribution<double>(-0.01, 0.01)(rng)) / 86400.0;
        }
        SampleRecord r;
        r.SampleTime = t;
        for (double& v : r.Values)
            v = awkwardValue(rng);
        r.DI1 = std::uniform_int_distribution<qint32>(std::numeric_limits<qint32>::min())(rng);
        r.DI2 = std::uniform_int_distribution<qint32>(-5, 100000)(rng);
        rows.push_back(r);
    }

    const MeasurementFormat format{QLocale(locale)};
    for (const qint32 deviceId : {1, 247, -3}) {
        const QByteArray expected = referenceRows(format, rows, deviceId);
        QByteArray bytes = "existing text\r\n";
        format.appendRows(bytes, rows, deviceId);
        QString text = QStringLiteral("existing text\r\n");
        format.appendRows(text, rows, deviceId);

        const QList<QByteArray> want = expected.split('\n');
        const QList<QByteArray> got = bytes.mid(15).split('\n');
        for (qsizetype i = 0; i < std::min(want.size(), got.size()); ++i) {
            if (want[i] != got[i])
                QFAIL(qPrintable(QStringLiteral("line %1 differs:\n  expected %2\n  actual   %3")
                                     .arg(i)
                                     .arg(QString::fromUtf8(want[i]), QString::fromUtf8(got[i]))));
        }
        QCOMPARE(got.size(), want.size());
        QCOMPARE(bytes, "existing text\r\n" + expected);
        QCOMPARE(text.toUtf8(), "existing text\r\n" + expected);
    }
}

void TestMeasurementFile::dateTimeText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("expected");

    const QDate d(2024, 1, 31);
    QTest::newRow("C midnight") << "C" << QDateTime(d, QTime(0, 0)) << "31 Jan 2024";
    QTest::newRow("C milliseconds do not count") << "C" << QDateTime(d, QTime(0, 0, 0, 999)) << "31 Jan 2024";
    QTest::newRow("C one second after midnight")
        << "C" << QDateTime(d, QTime(0, 0, 1)) << "31 Jan 2024 00:00:01";
    QTest::newRow("C last second") << "C" << QDateTime(d, QTime(23, 59, 59)) << "31 Jan 2024 23:59:59";
    // 24-hour clock, no AM/PM and no time zone, whatever the locale's own time formats say.
    // The locale's short date order and separators, always with a four-digit year.
    QTest::newRow("en_US afternoon") << "en_US" << QDateTime(d, QTime(14, 5, 9)) << "1/31/2024 14:05:09";
    QTest::newRow("de_DE morning") << "de_DE" << QDateTime(d, QTime(9, 5, 9)) << "31.01.2024 09:05:09";
    QTest::newRow("ko_KR year first") << "ko_KR" << QDateTime(d, QTime(9, 5, 9)) << "2024. 1. 31. 09:05:09";
    QTest::newRow("bg_BG quoted year mark kept")
        << "bg_BG" << QDateTime(d, QTime(9, 5, 9)) << "31.01.2024 \u0433. 09:05:09";
    QTest::newRow("en_GB four digits already") << "en_GB" << QDateTime(d, QTime(9, 5, 9)) << "31/01/2024 09:05:09";
    QTest::newRow("ja_JP four digits already") << "ja_JP" << QDateTime(d, QTime(9, 5, 9)) << "2024/01/31 09:05:09";
    QTest::newRow("fi_FI dot separator") << "fi_FI" << QDateTime(d, QTime(14, 5, 9)) << "31.1.2024 14.05.09";
    QTest::newRow("fr_CA quoted letters")
        << "fr_CA" << QDateTime(d, QTime(14, 5, 9)) << "2024-01-31 14:05:09";
}

void TestMeasurementFile::dateTimeText()
{
    QFETCH(QString, locale);
    QFETCH(QDateTime, time);
    QFETCH(QString, expected);
    QCOMPARE(MeasurementFormat(QLocale(locale)).dateTimeText(toSampleTime(time)), expected);
}

void TestMeasurementFile::fourDigitYearFormats_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    QTest::newRow("C") << "C" << "d MMM yyyy";
    QTest::newRow("de_DE") << "de_DE" << "dd.MM.yyyy";
    QTest::newRow("en_US") << "en_US" << "M/d/yyyy";
    QTest::newRow("ko_KR") << "ko_KR" << "yyyy. M. d.";
    QTest::newRow("bg_BG: the quoted text is not a year") << "bg_BG" << "d.MM.yyyy '\u0433'.";
    QTest::newRow("nl_NL") << "nl_NL" << "dd-MM-yyyy";
}

void TestMeasurementFile::fourDigitYearFormats()
{
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QCOMPARE(fourDigitYearDateFormat(QLocale(locale)), expected);
}

void TestMeasurementFile::rowsIgnoreTheProcessLocale_data()
{
    QTest::addColumn<QByteArray>("processLocale");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    // The C library's locale as Qt sets it from the environment; the file's separator is the
    // regional one, the digits stay plain.
    QTest::newRow("de_DE") << QByteArray("de_DE.UTF-8") << "de_DE"
                           << "31.01.2024 14:25:03\t7\t230,46\t-1234567,89\t0,00\t12345\t-7\r\n";
    QTest::newRow("ps_AF: a separator that is not ASCII")
        << QByteArray("ps_AF.UTF-8") << "ps_AF"
        << QString::fromUtf8("\u06f2\u06f0\u06f2\u06f4/\u06f1/\u06f3\u06f1 14:25:03\t7\t230\u066b46"
                             "\t-1234567\u066b89\t0\u066b00\t12345\t-7\r\n");
}

void TestMeasurementFile::rowsIgnoreTheProcessLocale()
{
    QFETCH(QByteArray, processLocale);
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    QVERIFY2(std::setlocale(LC_ALL, processLocale.constData()),
             "this locale must be installed (Debian package locales-all)");
    SampleRecord r = row(QDateTime(QDate(2024, 1, 31), QTime(14, 25, 3)), MeasuredArray{}, 12345, -7);
    r.Values[V01] = 230.456;
    r.Values[V02] = -1234567.891;
    QString text;
    MeasurementFormat(QLocale(locale)).appendRows(text, std::span<const SampleRecord>(&r, 1), 7);
    std::setlocale(LC_ALL, "C");
    // Date, Device, V01, the first V02, then the DI columns.
    const QStringList fields = text.split(QLatin1Char('\t'));
    QCOMPARE(fields.size(), 28);
    QCOMPARE(QStringList({fields[0], fields[1], fields[2], fields[3], fields[5], fields[26], fields[27]})
                 .join(QLatin1Char('\t')),
             expected);
}

void TestMeasurementFile::twoDecimals_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("C no grouping") << "C" << 1234567.891 << "1234567.89";
    QTest::newRow("de_DE no grouping") << "de_DE" << 1234567.891 << "1234567,89";
    QTest::newRow("en_US no grouping") << "en_US" << 98765.4321 << "98765.43";
    QTest::newRow("de_DE negative") << "de_DE" << -12.345678 << "-12,35";
    QTest::newRow("rounds up across the point") << "de_DE" << 9.999 << "10,00";
    QTest::newRow("tiny negative has no sign") << "de_DE" << -0.004 << "0,00";
    QTest::newRow("zero") << "C" << 0.0 << "0.00";
    QTest::newRow("large") << "C" << 1e15 << "1000000000000000.00";
}

void TestMeasurementFile::twoDecimals()
{
    QFETCH(QString, locale);
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(MeasurementFormat(QLocale(locale)).twoDecimals(value), expected);
}

void TestMeasurementFile::fileName_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("expected");
    QTest::newRow("afternoon") << QDateTime(QDate(2024, 12, 14), QTime(13, 45, 7))
                               << "2024-12-14_13-45-07.txt";
    QTest::newRow("padded") << QDateTime(QDate(2024, 1, 2), QTime(9, 5, 3)) << "2024-01-02_09-05-03.txt";
    QTest::newRow("24-hour") << QDateTime(QDate(2024, 1, 2), QTime(21, 0)) << "2024-01-02_21-00-00.txt";
}

void TestMeasurementFile::fileName()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, expected);
    QCOMPARE(measurementFileName(time), expected);
}

QTEST_GUILESS_MAIN(TestMeasurementFile)
#include "tst_measurementfile.moc"
