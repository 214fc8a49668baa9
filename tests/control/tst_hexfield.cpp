#include "control/hexfield.h"

#include <QTest>

#include <limits>

using namespace kvtx;

class TestHexField : public QObject
{
    Q_OBJECT

private slots:
    void keyFilter_data();
    void keyFilter();
    void hexToDecimalField_data();
    void hexToDecimalField();
    void decimalToHexText_data();
    void decimalToHexText();
};

void TestHexField::keyFilter_data()
{
    QTest::addColumn<QChar>("key");
    QTest::addColumn<bool>("passes");
    QTest::newRow("Backspace") << QChar(8) << true;
    QTest::newRow("0") << QChar(u'0') << true;
    QTest::newRow("9") << QChar(u'9') << true;
    QTest::newRow("A") << QChar(u'A') << true;
    QTest::newRow("F") << QChar(u'F') << true;
    QTest::newRow("a") << QChar(u'a') << true;
    QTest::newRow("f") << QChar(u'f') << true;
    QTest::newRow("g") << QChar(u'g') << false;
    QTest::newRow("G") << QChar(u'G') << false;
    QTest::newRow("dollar") << QChar(u'$') << false;
    QTest::newRow("blank") << QChar(u' ') << false;
    QTest::newRow("x") << QChar(u'x') << false;
    QTest::newRow("delete 127") << QChar(127) << false;
    QTest::newRow("fullwidth digit") << QChar(0xFF10) << false;
}

void TestHexField::keyFilter()
{
    QFETCH(QChar, key);
    QFETCH(bool, passes);
    QCOMPARE(IsHexFieldKey(key), passes);
}

void TestHexField::hexToDecimalField_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("converts");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("fieldValue"); // what the decimal field shows; unchanged (-1) if no conversion

    QTest::newRow("01") << "01" << true << 1 << 255 << 1;
    QTest::newRow("1FF clamped to 255") << "1FF" << true << 511 << 255 << 255;
    QTest::newRow("ff lower case") << "ff" << true << 255 << 255 << 255;
    QTest::newRow("mixed case") << "aB" << true << 171 << 255 << 171;
    QTest::newRow("1234") << "1234" << true << 4660 << 65535 << 4660;
    QTest::newRow("FFFF") << "FFFF" << true << 65535 << 65535 << 65535;
    QTest::newRow("10000 clamped") << "10000" << true << 65536 << 65535 << 65535;
    QTest::newRow("7FFFFFFF largest")
        << "7FFFFFFF" << true << std::numeric_limits<qint32>::max() << 65535 << 65535;
    QTest::newRow("leading zeros") << "0000000FF" << true << 255 << 255 << 255;
    QTest::newRow("80000000 too big") << "80000000" << false << 0 << 65535 << -1;
    QTest::newRow("FFFFFFFF too big") << "FFFFFFFF" << false << 0 << 65535 << -1;
    QTest::newRow("9 digits") << "123456789" << false << 0 << 65535 << -1;
    QTest::newRow("empty") << "" << false << 0 << 255 << -1;
    QTest::newRow("pasted blank") << "1 2" << false << 0 << 255 << -1;
    QTest::newRow("pasted prefix") << "0x12" << false << 0 << 255 << -1;
    QTest::newRow("pasted sign") << "-1" << false << 0 << 255 << -1;
}

void TestHexField::hexToDecimalField()
{
    QFETCH(QString, text);
    QFETCH(bool, converts);
    QFETCH(int, value);
    QFETCH(int, maximum);
    QFETCH(int, fieldValue);
    const std::optional<qint32> v = HexTextToInt(text);
    QCOMPARE(v.has_value(), converts);
    if (converts) {
        QCOMPARE(*v, value);
        QCOMPARE(ClampToField(*v, 0, maximum), fieldValue);
    }
}

void TestHexField::decimalToHexText_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("expected");
    QTest::newRow("register 4660") << 4660 << LongHexDigits << "1234";
    QTest::newRow("data 10") << 10 << LongHexDigits << "000A";
    QTest::newRow("function 3") << 3 << ShortHexDigits << "03";
    QTest::newRow("function 255 upper case") << 255 << ShortHexDigits << "FF";
    QTest::newRow("address 0") << 0 << ShortHexDigits << "00";
    QTest::newRow("register 65535") << 65535 << LongHexDigits << "FFFF";
    QTest::newRow("more digits than the minimum") << 0x1AB << ShortHexDigits << "1AB";
}

void TestHexField::decimalToHexText()
{
    QFETCH(int, value);
    QFETCH(int, digits);
    QFETCH(QString, expected);
    QCOMPARE(IntToHexText(value, digits), expected);
    QCOMPARE(HexTextToInt(expected), std::optional<qint32>(value)); // and back
}

QTEST_GUILESS_MAIN(TestHexField)
#include "tst_hexfield.moc"
