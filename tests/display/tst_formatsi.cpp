/*
 * Checks the display's number formatting against exact expected strings, so padding, trailing
 * blanks and the prefix column all count. FormatSI scales a value into one SI prefix row, prints
 * the scaled number through a printf-style format using the locale's decimal separator, and
 * appends a single prefix character or a blank. FormatFixed prints the value without scaling.
 * FormatMeasured gives the grid's text for a measured quantity, and FormatMeasuredQuantity gives
 * the text used outside the window; both are checked on the same inputs. One slot changes the
 * process-wide default locale and puts it back before comparing.
 */
#include "display/formatsi.h"

#include "comm/deviceimage.h"

#include <QTest>

#include <limits>

using namespace kvtx;

class TestFormatSI : public QObject
{
    Q_OBJECT

private slots:
    void prefixRows_data();
    void prefixRows();
    void displayExamples_data();
    void displayExamples();
    void decimalSeparatorFollowsLocale();
    void fixedFormats_data();
    void fixedFormats();
    void quantitiesOutsideTheWindow_data();
    void quantitiesOutsideTheWindow();
};

// Pinned to US English so the expected strings can use '.' whatever locale the test machine runs
// in.
static const QLocale English(QLocale::English, QLocale::UnitedStates);
// The micro sign is built from its code point and appended to the expected text of the micro rows.
static const QString Micro = QString(QChar(0x00B5));

void TestFormatSI::prefixRows_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");

    // "%9.3f"; the boundaries are strict, so each boundary value falls to the next row.
    QTest::newRow("above 1e24: Y") << 2e24 << "    2.000Y";
    // 1e24 is not above the strict boundary, so it lands in the Z row and prints as 1e24 / 1e21 =
    // 1000.000.
    QTest::newRow("1e24 itself: Z") << 1e24 << " 1000.000Z";
    // Negative values choose their row by magnitude, as -2500 does below. This is the starting
    // maximum of an empty graph history, printed as -1000.000Z.
    QTest::newRow("-1e24 (empty graph maximum)") << -1e24 << "-1000.000Z";
    QTest::newRow("1e21 itself: E") << 1e21 << " 1000.000E";
    QTest::newRow("2e18: E") << 2e18 << "    2.000E";
    QTest::newRow("1e15: P") << 1e15 << "    1.000P";
    // The row is chosen before rounding: 999999999999999 / 1e12 = 999.999999999999, which stays in
    // T and rounds to 1000.000 at three decimals.
    QTest::newRow("999999999999999: T") << 999999999999999.0 << " 1000.000T";
    QTest::newRow("1e12: T") << 1e12 << "    1.000T";
    QTest::newRow("1e9 itself: M") << 1e9 << " 1000.000M";
    QTest::newRow("1000001: M") << 1000001.0 << "    1.000M";
    QTest::newRow("999999: K") << 999999.0 << "  999.999K";
    QTest::newRow("-2500: K") << -2500.0 << "   -2.500K";
    QTest::newRow("1000: K") << 1000.0 << "    1.000K";
    // A value with no prefix still gets a trailing blank in the prefix position, so every row has
    // the same width.
    QTest::newRow("999: no prefix") << 999.0 << "  999.000 ";
    QTest::newRow("1: no prefix") << 1.0 << "    1.000 ";
    QTest::newRow("0.5: m") << 0.5 << "  500.000m";
    QTest::newRow("0.001 itself: m") << 0.001 << "    1.000m";
    QTest::newRow("0.0005: micro") << 0.0005 << "  500.000" + Micro;
    QTest::newRow("1e-6 itself: micro") << 1e-6 << "    1.000" + Micro;
    QTest::newRow("5e-7: n") << 5e-7 << "  500.000n";
    // 1e-12 is not above the p boundary, so it stays in n: 1e-12 / 1e-9 = 0.001.
    QTest::newRow("1e-12 itself: n") << 1e-12 << "    0.001n";
    QTest::newRow("5e-13: p") << 5e-13 << "    0.500p";
    QTest::newRow("5e-16: f") << 5e-16 << "    0.500f";
    QTest::newRow("5e-19: a") << 5e-19 << "    0.500a";
    QTest::newRow("5e-22: z") << 5e-22 << "    0.500z";
    QTest::newRow("1e-27 itself: y") << 1e-27 << "    0.001y";
    // Below the y row no prefix applies, so the unscaled value rounds to 0.000.
    QTest::newRow("5e-28: no prefix") << 5e-28 << "    0.000 ";
    QTest::newRow("zero: no prefix") << 0.0 << "    0.000 ";
    // NaN prints as zero with '-' in the prefix position.
    QTest::newRow("NaN: zero and minus") << std::numeric_limits<double>::quiet_NaN() << "    0.000-";
}

void TestFormatSI::prefixRows()
{
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(FormatSI(value, QStringLiteral("%9.3f"), English), expected);
}

void TestFormatSI::displayExamples_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("expected");

    QTest::newRow("V01 230.5") << 230.5 << "%7.2f"
                               << "V"
                               << " 230.50 V";
    // The blank at the end of the format sits between the number and the prefix, so 1520 gives "
    // 1.52 " + "K", and the caller then adds "W".
    QTest::newRow("P0T 1520") << 1520.0 << "%7.2f "
                              << "W"
                              << "   1.52 KW";
    // With no prefix, the format's blank and the empty prefix blank both stay, which gives two
    // blanks before the unit.
    QTest::newRow("P0T 999") << 999.0 << "%7.2f "
                             << "W"
                             << " 999.00  W";
    QTest::newRow("P0T 1000") << 1000.0 << "%7.2f "
                              << "W"
                              << "   1.00 KW";
    QTest::newRow("I01 0.5") << 0.5 << "%7.2f "
                             << "A"
                             << " 500.00 mA";
    QTest::newRow("I01 0") << 0.0 << "%7.2f "
                           << "A"
                           << "   0.00  A";
    // -1e-20 / 1e-18 = -0.01, so this value lands in the a row.
    QTest::newRow("V01 undecodable") << -1e-20 << "%7.2f"
                                     << "V"
                                     << "  -0.01aV";
    QTest::newRow("graph 2000 W") << 2000.0 << "%9.3f"
                                  << "W"
                                  << "    2.000KW";
    // Without a width there is no left padding; the unit string passed here carries its own
    // trailing blanks.
    QTest::newRow("title 12.5 A") << 12.5 << "%.2f"
                                  << "A  "
                                  << "12.50 A  ";
}

void TestFormatSI::displayExamples()
{
    QFETCH(double, value);
    QFETCH(QString, format);
    QFETCH(QString, unit);
    QFETCH(QString, expected);
    // FormatSI returns only the number and the prefix; the unit is appended by the caller.
    QCOMPARE(FormatSI(value, format, English) + unit, expected);
}

void TestFormatSI::decimalSeparatorFollowsLocale()
{
    const QLocale german(QLocale::German, QLocale::Germany);
    QCOMPARE(FormatSI(230.5, QStringLiteral("%7.2f"), german), QStringLiteral(" 230,50 "));
    QCOMPARE(FormatSI(1520.0, QStringLiteral("%7.2f "), german), QStringLiteral("   1,52 K"));
    // FormatFixed also takes the separator from the locale it is given.
    QCOMPARE(FormatFixed(0.95, QStringLiteral("%6.3f"), german), QStringLiteral(" 0,950"));

    // The default locale is what the display uses when none is given.
    const QLocale saved;
    // setDefault is process-wide. It is restored before QCOMPARE because a failing compare returns
    // from the slot, which would otherwise leave German as the default for the slots that follow.
    QLocale::setDefault(german);
    // No locale argument is passed, so the call falls back to QLocale's default.
    const QString viaDefault = FormatSI(0.5, QStringLiteral("%.2f"));
    QLocale::setDefault(saved);
    QCOMPARE(viaDefault, QStringLiteral("500,00m"));
}

void TestFormatSI::quantitiesOutsideTheWindow_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("window");  // the grid's text, unchanged
    QTest::addColumn<QString>("outside"); // terminal, page, JSON

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The window keeps an upper-case K with no blank before the prefix; the outside text uses a
    // lower-case k and a single blank.
    QTest::newRow("kilowatts") << int(P0T) << 114370.0 << "en_US" << " 114.37 KW" << "114.37 kW";
    QTest::newRow("kilovar") << int(Q0T) << 15440.0 << "en_US" << "  15.44 Kvar" << "15.44 kvar";
    // Both texts use the comma of de_DE, and 1234500 scales to 1.2345, shown as 1,23 M.
    QTest::newRow("kilowatt-hours, comma") << int(IAE) << 1234500.0 << "de_DE" << "   1,23 MWh" << "1,23 MWh";
    QTest::newRow("kVA") << int(S0T) << 1000.0 << "en_US" << "   1.00 KVA" << "1.00 kVA";
    QTest::newRow("999 W: no prefix") << int(P0T) << 999.0 << "en_US" << " 999.00  W" << "999.00 W";
    QTest::newRow("volts") << int(V01) << 230.5 << "en_US" << " 230.50 V" << "230.50 V";
    QTest::newRow("milliamperes") << int(I0N) << 0.25 << "en_US" << " 250.00 mA" << "250.00 mA";
    QTest::newRow("hertz") << int(FRQ) << 50.0 << "en_US" << "  50.00 Hz" << "50.00 Hz";
    // The power factor is fixed-point in both texts, with no prefix or unit.
    QTest::newRow("power factor") << int(PFT) << 0.95 << "en_US" << " 0.950" << "0.950";
    // A missing value keeps FormatSI's zero-and-minus text in the window, while the outside text
    // shows an em dash.
    QTest::newRow("not a number is missing") << int(P0T) << nan << "en_US" << "   0.00 -W" << "\u2014";
    // The fixed-point window text prints NaN as "nan" right-aligned in six columns.
    QTest::newRow("power factor missing") << int(PF1) << nan << "en_US" << "   nan" << "\u2014";
}

// One set of SI units outside the window (a lower-case k, a blank before the prefix), while the
// window keeps its own texts.
void TestFormatSI::quantitiesOutsideTheWindow()
{
    QFETCH(int, index);
    QFETCH(double, value);
    QFETCH(QString, locale);
    QFETCH(QString, window);
    QFETCH(QString, outside);
    QCOMPARE(FormatMeasured(index, value, QLocale(locale)), window);
    QCOMPARE(FormatMeasuredQuantity(index, value, QLocale(locale)), outside);
}

void TestFormatSI::fixedFormats_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");
    QTest::newRow("PFT 0.95") << 0.95 << "%6.3f"
                              << " 0.950";
    QTest::newRow("negative PF") << -0.5 << "%6.3f"
                                 << "-0.500";
    QTest::newRow("title PF") << 0.95 << "%5.2f"
                              << " 0.95";
    QTest::newRow("utilization") << 12.34 << "%.1f"
                                 << "12.3";
    // The width in the format is a minimum, so a longer number is printed in full and not cut.
    QTest::newRow("wider than the width") << 123456.789 << "%6.3f"
                                          << "123456.789";
}

void TestFormatSI::fixedFormats()
{
    QFETCH(double, value);
    QFETCH(QString, format);
    QFETCH(QString, expected);
    QCOMPARE(FormatFixed(value, format, English), expected);
}

QTEST_GUILESS_MAIN(TestFormatSI)
#include "tst_formatsi.moc"
