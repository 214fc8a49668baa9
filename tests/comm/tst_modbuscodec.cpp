/*
 * Checks the Modbus codec: building TCP and RTU requests, the CRC, the transaction counter, the
 * big-endian numeric and text decoders, the dumps and texts shown for frames, and the checks that
 * judge a read answer and measure a stray frame in front of it. Most cases are data-driven: each
 * *_data slot adds columns and rows, and the slot of the same name fetches one row and compares
 * the codec's result with it. rxBuf lays response bytes into a zero-filled RxBuffer. Exact-size
 * heap blocks probe reads at the buffer edges. One CRC case runs python3 with pymodbus and skips
 * when either one is missing.
 */
#include "comm/modbuscodec.h"

#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <bit>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

using namespace kvtx;

namespace {

using Bytes = std::vector<std::uint8_t>;

// QByteArray::fromHex skips characters that are not hex digits, so rows can group bytes with
// blanks, as in "0105 0000 0007".
Bytes fromHex(const char* hex)
{
    const QByteArray raw = QByteArray::fromHex(QByteArray(hex));
    return Bytes(raw.begin(), raw.end());
}

// Gives upper-case byte pairs joined by single blanks, with no blank at the end: {0x00, 0x05}
// gives "00 05". FormatSentFrame must produce the same form.
QString toHex(std::span<const std::uint8_t> bytes)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex(' ').toUpper());
}

// A receive buffer of the poll threads' size with the given bytes at its start.
RxBuffer rxBuf(const Bytes& head)
{
    // Value-initialised, so every byte after head is zero; the text and float rows rely on those
    // zeros as padding.
    RxBuffer b{};
    // head must not be longer than the buffer.
    std::copy(head.begin(), head.end(), b.begin());
    return b;
}

// Compares doubles by bit pattern, so +0.0 and -0.0 differ and NaN equals itself; == would hide
// both of these.
std::uint64_t bitsOf(double d) { return std::bit_cast<std::uint64_t>(d); }

} // namespace

// Registering Bytes and LinkKind lets them be QTest data columns.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(LinkKind)

class TestModbusCodec : public QObject
{
    Q_OBJECT

private slots:
    void tcpRequest_data();
    void tcpRequest();
    void transCounterSequence();
    void rtuRequestCarriesCrcLowByteFirst_data();
    void rtuRequestCarriesCrcLowByteFirst();
    void crcMatchesPymodbus();

    void decodeWordAndInt32_data();
    void decodeWordAndInt32();
    void decodeFloat_data();
    void decodeFloat();
    void numericDecodersNeverReadOutsideTheBuffer_data();
    void numericDecodersNeverReadOutsideTheBuffer();

    void decodeText_data();
    void decodeText();
    void textDecodersOutsideTheFillableBuffer_data();
    void textDecodersOutsideTheFillableBuffer();

    void hexAndDec3Byte_data();
    void hexAndDec3Byte();
    void exceptionText_data();
    void exceptionText();
    void formatSentFrame();
    void formatReceivedFrame_data();
    void formatReceivedFrame();
    void macTexts();
    void checkReadAnswer_data();
    void checkReadAnswer();
    void strayFrames_data();
    void strayFrames();
};

// Expected TCP frame: two transaction bytes, two zero protocol bytes, a length of 6 for the six
// bytes after it, then unit, function, register and value, with every 16-bit field high byte
// first. In "first request", 1792 is 0x0700 and 16 is 0x0010, giving 07 00 00 10.
void TestModbusCodec::tcpRequest_data()
{
    QTest::addColumn<int>("trans");
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("frame");

    QTest::newRow("sixth request, 2 input registers from 6")
        << 5 << 1 << 4 << 6 << 2 << "00 05 00 00 00 06 01 04 00 06 00 02";
    QTest::newRow("first request") << 0 << 1 << 4 << 1792 << 16 << "00 00 00 00 00 06 01 04 07 00 00 10";
    // All-ones fields show that no field is masked wrongly or spills into its neighbour.
    QTest::newRow("all fields high") << 65535 << 255 << 255 << 0xABCD << 0xFF00
                                     << "FF FF 00 00 00 06 FF FF AB CD FF 00";
    QTest::newRow("write coil 1 on") << 0x1234 << 1 << 5 << 1 << 0xFF00 << "12 34 00 00 00 06 01 05 00 01 FF 00";
}

void TestModbusCodec::tcpRequest()
{
    QFETCH(int, trans);
    QFETCH(int, unit);
    QFETCH(int, function);
    QFETCH(int, reg);
    QFETCH(int, value);
    QFETCH(QString, frame);
    const ModbusRequest req{std::uint8_t(unit), std::uint8_t(function), std::uint16_t(reg), std::uint16_t(value)};
    const auto f = BuildTcpRequest(std::uint16_t(trans), req);
    QCOMPARE(toHex(f), frame);
    // The sent dump must equal the plain hex exactly, with no trailing blank, unlike the hex line
    // of a received frame.
    QCOMPARE(FormatSentFrame(f), frame);
}

void TestModbusCodec::transCounterSequence()
{
    // 0, 1, 2, ..., 65535, 1, 2: zero is used once, at the start of a connection.
    std::uint16_t c = 0;
    int zeros = 0;
    // 65537 steps: after 65535 of them c is 65535, the next wraps it to 1, and the last makes it
    // 2.
    for (int i = 0; i < 65535 + 2; ++i) { // up to 65535, then 1 and 2
        if (c == 0)
            ++zeros;
        // Wrapping goes to 1, not 0, so 0 appears only as the starting value and is counted once.
        const std::uint16_t next = NextTransCounter(c);
        if (c == 65535)
            QCOMPARE(next, std::uint16_t(1));
        else
            QCOMPARE(next, std::uint16_t(c + 1));
        c = next;
    }
    QCOMPARE(zeros, 1);
    QCOMPARE(c, std::uint16_t(2));
}

// RTU frames are address, function, register and value, high byte first, then the CRC low byte
// first. In the first row the CRC is 0xCA31, sent as 31 CA.
void TestModbusCodec::rtuRequestCarriesCrcLowByteFirst_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("frame");

    // Frames whose CRC is published in Modbus documentation and device manuals.
    QTest::newRow("read 1 input register") << 1 << 4 << 0 << 1 << "01 04 00 00 00 01 31 CA";
    QTest::newRow("read 10 holding registers") << 1 << 3 << 0 << 10 << "01 03 00 00 00 0A C5 CD";
    QTest::newRow("application protocol example") << 0x11 << 3 << 0x6B << 3 << "11 03 00 6B 00 03 76 87";
}

void TestModbusCodec::rtuRequestCarriesCrcLowByteFirst()
{
    QFETCH(int, unit);
    QFETCH(int, function);
    QFETCH(int, reg);
    QFETCH(int, value);
    QFETCH(QString, frame);
    const auto f = BuildRtuRequest({std::uint8_t(unit), std::uint8_t(function), std::uint16_t(reg), std::uint16_t(value)});
    QCOMPARE(toHex(f), frame);
    QCOMPARE(FormatSentFrame(f), frame);
    // A receiver that runs the CRC over the whole frame, CRC included, gets 0.
    QCOMPARE(ModbusCrc16(f), std::uint16_t(0));
}

// Compares ModbusCrc16 with pymodbus computeCRC on the same frames in a single python3 run. Skips
// rather than fails when the interpreter or the module is absent.
void TestModbusCodec::crcMatchesPymodbus()
{
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo(python).isExecutable())
        QSKIP("Debian's /usr/bin/python3 is missing; the CRC cannot be checked against pymodbus");

    // Frames of many lengths and contents from a fixed pseudo-random sequence, plus real requests.
    std::vector<Bytes> frames;
    std::uint32_t seed = 0x1234567u;
    // Lengths from one byte up to 512, including values on both sides of 64 and 256.
    for (const int len : {1, 2, 3, 6, 7, 16, 63, 64, 255, 256, 512}) {
        Bytes f(static_cast<std::size_t>(len));
        for (auto& b : f) {
            // A fixed linear congruential step makes the frames the same on every run. The top
            // byte is taken because the low bits of such a generator repeat with a short period.
            seed = seed * 1664525u + 1013904223u;
            b = std::uint8_t(seed >> 24);
        }
        frames.push_back(f);
    }
    frames.push_back(Bytes(20, 0x00));
    frames.push_back(Bytes(20, 0xFF));
    for (const auto& req : {ModbusRequest{1, 4, 6, 70}, ModbusRequest{247, 4, 1792, 16}, ModbusRequest{0, 6, 0x1234, 0xFFFF}}) {
        const auto f = BuildRtuRequest(req);
        // Only the first six bytes, address through value, are kept, so the CRC is taken over
        // exactly what a sender covers.
        frames.push_back(Bytes(f.begin(), f.begin() + 6));
    }

    // The script exits with 3 when the import fails, which keeps that case apart from a failing
    // run. It prints one CRC per hex argument, in argument order.
    QStringList args{QStringLiteral("-c"),
                     QStringLiteral("import sys, struct\n"
                                    "try:\n"
                                    "    from pymodbus.utilities import computeCRC\n"
                                    "except Exception as e:\n"
                                    "    print('NO-PYMODBUS', e); sys.exit(3)\n"
                                    "for h in sys.argv[1:]:\n"
                                    "    print(struct.pack('>H', computeCRC(bytes.fromhex(h))).hex())\n")};
    // Frames are passed as lower-case hex with no separators, the form that bytes.fromhex reads.
    for (const auto& f : frames)
        args << QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(f.data()), qsizetype(f.size())).toHex());

    QProcess p;
    p.start(python, args);
    // A timeout after 60 seconds fails the test instead of skipping it.
    QVERIFY2(p.waitForFinished(60000), "python did not finish");
    if (p.exitCode() == 3)
        QSKIP(qPrintable(QStringLiteral("pymodbus cannot be imported by /usr/bin/python3: ")
                         + QString::fromUtf8(p.readAllStandardOutput()).trimmed()));
    QCOMPARE(p.exitCode(), 0);
    // Empty parts are dropped, so the final newline adds no line. The count must equal the number
    // of frames, or the pairing by index below would be wrong.
    const QStringList lines = QString::fromLatin1(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), qsizetype(frames.size()));

    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::uint16_t crc = ModbusCrc16(frames[i]);
        // pymodbus gives the two bytes in the order they go on the wire: low byte first.
        const QString wire = QStringLiteral("%1%2").arg(crc & 0xFF, 2, 16, QLatin1Char('0')).arg(crc >> 8, 2, 16, QLatin1Char('0'));
        QVERIFY2(lines[qsizetype(i)] == wire,
                 qPrintable(QStringLiteral("frame %1 (%2 bytes): pymodbus %3, ours %4")
                                .arg(i).arg(frames[i].size()).arg(lines[qsizetype(i)], wire)));
    }
}

// Both decoders read high byte first. DecodeWord takes two bytes; DecodeInt32 takes four, high
// word first, as two's complement. So 80 00 00 00 gives word 32768 and int32 INT_MIN.
void TestModbusCodec::decodeWordAndInt32_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<int>("word");
    QTest::addColumn<int>("int32");

    QTest::newRow("one") << fromHex("00000001") << 0 << 1;
    QTest::newRow("high word first") << fromHex("00010000") << 1 << 65536;
    QTest::newRow("minus one") << fromHex("FFFFFFFF") << 65535 << -1;
    QTest::newRow("most negative") << fromHex("80000000") << 32768 << INT_MIN;
    QTest::newRow("most positive") << fromHex("7FFFFFFF") << 32767 << INT_MAX;
    QTest::newRow("mixed") << fromHex("12345678") << 0x1234 << 0x12345678;
}

void TestModbusCodec::decodeWordAndInt32()
{
    QFETCH(Bytes, bytes);
    QFETCH(int, word);
    QFETCH(int, int32);
    // At a non-zero offset, as the poll engine reads them out of a response.
    const RxBuffer buf = [&] { Bytes b{0xAA, 0xBB, 0xCC}; b.insert(b.end(), bytes.begin(), bytes.end()); return rxBuf(b); }();
    QCOMPARE(int(DecodeWord(buf, 3)), word);
    QCOMPARE(int(DecodeInt32(buf, 3)), int32);
}

// DecodeFloat reads a big-endian IEEE single, scales it by 10000, rounds to an integer with ties
// to even, and multiplies by 0.0001, which leaves four decimals. NaN, infinities, and values whose
// scaled integer does not fit give DecodeFloatFailure.
void TestModbusCodec::decodeFloat_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<double>("expected");

    const double fail = DecodeFloatFailure;
    QTest::newRow("200") << fromHex("43480000") << 200.0;
    QTest::newRow("-200") << fromHex("C3480000") << -200.0;
    // The float 1.2300000190 scales to 12300.000190 and rounds to 12300; multiplied back, that is
    // the double 1.23.
    QTest::newRow("1.23 from 1.2300000190") << fromHex("3F9D70A4") << 1.23;
    QTest::newRow("-1.23") << fromHex("BF9D70A4") << -1.23;
    QTest::newRow("1234.5") << fromHex("449A5000") << 1234.5;
    // 3 * 0.0001 in double arithmetic, not the double nearest 0.0003
    QTest::newRow("0.0003 multiplied back") << fromHex("399D4952") << 0.00030000000000000003;
    // Exact halves go to the even neighbour: 312.5 -> 312, 937.5 -> 938, -312.5 -> -312.
    QTest::newRow("tie 312.5 to even") << fromHex("3D000000") << 0.031200000000000002;
    QTest::newRow("tie 937.5 to even") << fromHex("3DC00000") << 0.09380000000000001;
    QTest::newRow("tie -312.5 to even") << fromHex("BD000000") << -0.031200000000000002;
    QTest::newRow("zero") << fromHex("00000000") << 0.0;
    // Negative zero must come back as +0.0; the bit-for-bit compare rejects -0.0.
    QTest::newRow("negative zero") << fromHex("80000000") << 0.0;
    // The smallest subnormal scales to far below 0.5 and rounds to 0.
    QTest::newRow("smallest subnormal") << fromHex("00000001") << 0.0;
    // Largest floats whose scaled value still fits a signed 64-bit integer, and the next ones.
    QTest::newRow("last in range") << fromHex("5851B717") << 922337180385280.0;
    QTest::newRow("last in range, negative") << fromHex("D851B717") << -922337180385280.0;
    QTest::newRow("first out of range") << fromHex("5851B718") << fail;
    QTest::newRow("first out of range, negative") << fromHex("D851B718") << fail;
    QTest::newRow("largest float") << fromHex("7F7FFFFF") << fail;
    QTest::newRow("quiet NaN") << fromHex("7FC00000") << fail;
    QTest::newRow("negative NaN") << fromHex("FFC00000") << fail;
    QTest::newRow("signalling NaN") << fromHex("7F800001") << fail;
    QTest::newRow("infinity") << fromHex("7F800000") << fail;
    QTest::newRow("minus infinity") << fromHex("FF800000") << fail;
}

void TestModbusCodec::decodeFloat()
{
    QFETCH(Bytes, bytes);
    QFETCH(double, expected);
    // Nine filler bytes put the float at an odd offset.
    const RxBuffer buf = [&] { Bytes b(9, 0x55); b.insert(b.end(), bytes.begin(), bytes.end()); return rxBuf(b); }();
    const double got = DecodeFloat(buf, 9);
    // Bit for bit: the exact double is what the display and the files show.
    QVERIFY2(bitsOf(got) == bitsOf(expected),
             qPrintable(QStringLiteral("got %1, expected %2").arg(got, 0, 'g', 17).arg(expected, 0, 'g', 17)));
}

// Every byte outside the span reads as 0. At offset -1 the word is 00 12 and the int32 is 00 12 34
// 56; at offset 3 the word is 78 00 and the int32 is 78 00 00 00.
void TestModbusCodec::numericDecodersNeverReadOutsideTheBuffer_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("word");
    QTest::addColumn<int>("int32");

    // The buffer holds 12 34 56 78; bytes outside it read as 0.
    QTest::newRow("inside") << 0 << 0x1234 << 0x12345678;
    QTest::newRow("last word") << 2 << 0x5678 << 0x56780000;
    QTest::newRow("half outside") << 3 << 0x7800 << 0x78000000;
    QTest::newRow("just past the end") << 4 << 0 << 0;
    QTest::newRow("one before the start") << -1 << 0x0012 << 0x00123456;
    QTest::newRow("far before") << -1000 << 0 << 0;
    // Offset plus width would overflow int here, yet the decoders must still read nothing.
    QTest::newRow("INT_MAX") << INT_MAX << 0 << 0;
    QTest::newRow("INT_MAX - 2") << INT_MAX - 2 << 0 << 0;
    QTest::newRow("INT_MIN") << INT_MIN << 0 << 0;
}

void TestModbusCodec::numericDecodersNeverReadOutsideTheBuffer()
{
    QFETCH(int, offset);
    QFETCH(int, word);
    QFETCH(int, int32);
    // A heap block of exactly four bytes, so the address sanitizer sees any stray read.
    const auto heap = std::make_unique<std::uint8_t[]>(4);
    heap[0] = 0x12; heap[1] = 0x34; heap[2] = 0x56; heap[3] = 0x78;
    const std::span<const std::uint8_t> buf(heap.get(), 4);
    QCOMPARE(int(DecodeWord(buf, offset)), word);
    QCOMPARE(int(DecodeInt32(buf, offset)), int32);
    const double f = DecodeFloat(buf, offset);
    QVERIFY(f == f); // always a number
    QCOMPARE(DecodeFloat(std::span<const std::uint8_t>(), offset), 0.0); // nothing to read: zero
    (void)MacExtendedText(buf, offset);
    // In a one-byte span the TCP function and code positions lie outside it, so there is no
    // exception text.
    QCOMPARE(ExceptionText(std::span<const std::uint8_t>(heap.get(), 1), LinkKind::Tcp), QString());
}

// DecodeTextZ takes Latin-1 characters up to the first zero byte or until length bytes are read.
// DecodeTextTrim reads all length bytes, drops trailing zeros, blanks and control characters, and
// shows each remaining byte below blank as character 1. Leading blanks stay in both.
void TestModbusCodec::decodeText_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("textZ");
    QTest::addColumn<QString>("textTrim");

    const QChar one(1);
    QTest::newRow("model text padded with zeros")
        << fromHex("4B5654332041" "00000000000000000000") << 0 << 16 << "KVT3 A" << "KVT3 A";
    // In the Trim form, the zero after the address becomes character 1 and the zeros that pad the
    // 16-byte field are dropped, so ABC stays visible.
    QTest::newRow("address with trailing printable garbage")
        << fromHex("3139322E3136382E372E3130" "00" "414243") << 0 << 16 << "192.168.7.10"
        << QStringLiteral("192.168.7.10") + one + QStringLiteral("ABC");
    QTest::newRow("interior zero")
        << fromHex("4B56" "00" "5433" "0000") << 0 << 7 << "KV" << QStringLiteral("KV") + one + QStringLiteral("T3");
    // Trim turns the tab into character 1 and drops the trailing blank, CR, LF and blank; Z keeps
    // all seven bytes.
    QTest::newRow("leading blanks and control characters stay")
        << fromHex("20" "09" "41" "20" "0D" "0A" "20") << 0 << 7 << " \tA \r\n "
        << QStringLiteral(" ") + one + QStringLiteral("A");
    QTest::newRow("all blanks") << fromHex("2020202000") << 0 << 5 << "    " << "";
    QTest::newRow("stops after n bytes") << fromHex("414243444546") << 1 << 3 << "BCD" << "BCD";
    QTest::newRow("DEL and Latin-1 are kept") << fromHex("7F41E9") << 0 << 3 << QStringLiteral("\x7F" "A\u00E9")
                                              << QStringLiteral("\x7F" "A\u00E9");
    QTest::newRow("zero length") << fromHex("4142") << 0 << 0 << "" << "";
    // Offset 500 plus length 11 ends at 511, still inside the part a response can fill. The eight
    // bytes after END are zero padding from rxBuf.
    QTest::newRow("field near the end of the fillable part")
        << [] { Bytes b(500, 0); b.insert(b.end(), {'E', 'N', 'D'}); return b; }() << 500 << 11 << "END" << "END";
}

void TestModbusCodec::decodeText()
{
    QFETCH(Bytes, bytes);
    QFETCH(int, offset);
    QFETCH(int, length);
    QFETCH(QString, textZ);
    QFETCH(QString, textTrim);
    const RxBuffer buf = rxBuf(bytes);
    QCOMPARE(DecodeTextZ(buf, offset, length), textZ);
    QCOMPARE(DecodeTextTrim(buf, offset, length), textTrim);
}

// A field is read only if offset + length stays below 512: 501 + 10 = 511 gives ten A's, while 502
// + 10 = 512 gives nothing. INT_MAX + INT_MAX must also be rejected, even though a plain int sum
// would wrap.
void TestModbusCodec::textDecodersOutsideTheFillableBuffer_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("text");

    // The buffer is filled with 'A' up to its full 516 bytes; fields ending at 512 or beyond,
    // and negative fields, give the empty text.
    QTest::newRow("ends at 511") << 501 << 10 << "AAAAAAAAAA";
    QTest::newRow("reaches 512") << 502 << 10 << "";
    QTest::newRow("starts at 512") << 512 << 1 << "";
    QTest::newRow("offset far beyond") << 100000 << 4 << "";
    QTest::newRow("sum overflows int") << INT_MAX << INT_MAX << "";
    QTest::newRow("negative offset") << -1 << 4 << "";
    QTest::newRow("negative length") << 10 << -4 << "";
    QTest::newRow("INT_MIN offset") << INT_MIN << 100 << "";
}

void TestModbusCodec::textDecodersOutsideTheFillableBuffer()
{
    QFETCH(int, offset);
    QFETCH(int, length);
    QFETCH(QString, text);
    RxBuffer full;
    // full starts uninitialised; fill sets every byte, up to the last one past 512.
    full.fill('A');
    QCOMPARE(DecodeTextZ(full, offset, length), text);
    QCOMPARE(DecodeTextTrim(full, offset, length), text);

    // A span shorter than the field reads zeros past its end (the sanitizer checks the reads).
    const auto heap = std::make_unique<std::uint8_t[]>(3);
    heap[0] = 'K'; heap[1] = 'V'; heap[2] = 'T';
    const std::span<const std::uint8_t> small(heap.get(), 3);
    // Only the "ends at 511" row is non-empty. Its length of 10 on the three-byte span reads zeros
    // past the end, so Z stops after KVT and Trim drops those zeros.
    if (!text.isEmpty()) {
        QCOMPARE(DecodeTextZ(small, 0, length), QStringLiteral("KVT"));
        QCOMPARE(DecodeTextTrim(small, 0, length), QStringLiteral("KVT"));
        QCOMPARE(DecodeTextTrim(small, 1, length), QStringLiteral("VT"));
    }
    // In every row the offset lies outside the three bytes or the field is invalid, so both
    // decoders give empty text.
    QCOMPARE(DecodeTextZ(small, offset, length), QString());
    QCOMPARE(DecodeTextTrim(small, offset, length), QString());
}

// HexByte gives two upper-case hex digits; Dec3Byte gives three decimal digits with leading zeros.
// So 10 gives 0A and 010.
void TestModbusCodec::hexAndDec3Byte_data()
{
    QTest::addColumn<int>("byte");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("dec3");

    QTest::newRow("0") << 0 << "00" << "000";
    QTest::newRow("5") << 5 << "05" << "005";
    QTest::newRow("10") << 10 << "0A" << "010";
    QTest::newRow("192") << 192 << "C0" << "192";
    QTest::newRow("255") << 255 << "FF" << "255";
}

void TestModbusCodec::hexAndDec3Byte()
{
    QFETCH(int, byte);
    QFETCH(QString, hex);
    QFETCH(QString, dec3);
    QCOMPARE(HexByte(std::uint8_t(byte)), hex);
    QCOMPARE(Dec3Byte(std::uint8_t(byte)), dec3);
}

// Text appears only when the function byte has bit 7 set and the code is 1 to 6, 8, 10 or 11.
// Other codes, and function bytes without bit 7 such as 0x04 or 0x7F, give empty text.
void TestModbusCodec::exceptionText_data()
{
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("1") << 0x84 << 1 << "Error: Illegal function";
    QTest::newRow("2") << 0x84 << 2 << "Error: Illegal data address";
    QTest::newRow("3") << 0x83 << 3 << "Error: Illegal data value";
    QTest::newRow("4") << 0x84 << 4 << "Error: Slave device failure";
    QTest::newRow("5") << 0x85 << 5 << "Error: Acknowledge";
    QTest::newRow("6") << 0x84 << 6 << "Error: Slave device busy";
    QTest::newRow("7 has no text") << 0x84 << 7 << "";
    QTest::newRow("8") << 0x84 << 8 << "Error: Memory parity error";
    QTest::newRow("9 has no text") << 0x84 << 9 << "";
    QTest::newRow("10") << 0x84 << 10 << "Error: Gateway path unavailable";
    QTest::newRow("11") << 0xFF << 11 << "Error: Gateway target device failed to respond";
    QTest::newRow("12 has no text") << 0x84 << 12 << "";
    QTest::newRow("0 has no text") << 0x84 << 0 << "";
    QTest::newRow("255 has no text") << 0x84 << 255 << "";
    QTest::newRow("normal response, code byte 2") << 0x04 << 2 << "";
    QTest::newRow("bit 7 clear, all others set") << 0x7F << 1 << "";
}

void TestModbusCodec::exceptionText()
{
    QFETCH(int, function);
    QFETCH(int, code);
    QFETCH(QString, text);
    // The function code and exception code sit just before the data start of each link.
    const RxBuffer tcp = rxBuf({0, 1, 0, 0, 0, 3, 1, std::uint8_t(function), std::uint8_t(code)});
    const RxBuffer rtu = rxBuf({1, std::uint8_t(function), std::uint8_t(code), 0x55, 0xAA});
    QCOMPARE(ExceptionText(tcp, LinkKind::Tcp), text);
    QCOMPARE(ExceptionText(rtu, LinkKind::Rtu), text);
    // Read at the other link's positions, the same bytes mean something else.
    if (!text.isEmpty()) {
        // At RTU positions the TCP buffer gives function 1, with bit 7 clear, so there is no text.
        QCOMPARE(ExceptionText(tcp, LinkKind::Rtu), QString());
    }
}

void TestModbusCodec::formatSentFrame()
{
    // An empty frame gives an empty string; a single byte gives its two digits with no separator.
    QCOMPARE(FormatSentFrame(std::span<const std::uint8_t>()), QString());
    const std::array<std::uint8_t, 1> one{0x0A};
    QCOMPARE(FormatSentFrame(one), QStringLiteral("0A"));
}

// FormatReceivedFrame returns three lines. The first is "Received n  " plus any exception text.
// The second gives each byte as two hex digits and a blank. The third gives each byte as a
// character, with bytes below 32 or above 127 shown as blanks. For RTU the last two bytes, the
// CRC, are left out of the characters, so fewer than three bytes leave that line empty.
void TestModbusCodec::formatReceivedFrame_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<int>("rxLen");
    QTest::addColumn<LinkKind>("link");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("TCP, two registers")
        << fromHex("0005000000070104044B565433") << 13 << LinkKind::Tcp
        << QStringList{"Received 13  ", "00 05 00 00 00 07 01 04 04 4B 56 54 33 ", QString(9, ' ') + "KVT3"};
    QTest::newRow("TCP exception")
        << fromHex("000100000003018402") << 9 << LinkKind::Tcp
        << QStringList{"Received 9  Error: Illegal data address", "00 01 00 00 00 03 01 84 02 ", QString(9, ' ')};
    QTest::newRow("RTU response leaves out the CRC from the characters")
        << fromHex("010404204121FF" "ABCD") << 9 << LinkKind::Rtu
        << QStringList{"Received 9  ", "01 04 04 20 41 21 FF AB CD ", "    A! "};
    QTest::newRow("RTU exception")
        << fromHex("01830170F0") << 5 << LinkKind::Rtu
        << QStringList{"Received 5  Error: Illegal function", "01 83 01 70 F0 ", QString(3, ' ')};
    QTest::newRow("RTU of two bytes") << fromHex("4142") << 2 << LinkKind::Rtu
                                      << QStringList{"Received 2  ", "41 42 ", ""};
    QTest::newRow("RTU of one byte") << fromHex("41") << 1 << LinkKind::Rtu << QStringList{"Received 1  ", "41 ", ""};
    // Bytes past rxLen are stale and must not appear. A negative count is treated as 0.
    QTest::newRow("nothing received, stale bytes beyond") << fromHex("414243") << 0 << LinkKind::Tcp
                                                          << QStringList{"Received 0  ", "", ""};
    QTest::newRow("negative length counts as 0") << fromHex("414243") << -5 << LinkKind::Tcp
                                                 << QStringList{"Received 0  ", "", ""};
    QTest::newRow("characters 31, 32, 126, 127, 128") << fromHex("1F207E7F80") << 5 << LinkKind::Tcp
                                                      << QStringList{"Received 5  ", "1F 20 7E 7F 80 ", "  ~\x7F "};
    // One response fills at most 512 bytes; a longer count is cut to that.
    QTest::newRow("length beyond the fillable part") << Bytes(RxBufSize, 'A') << 600 << LinkKind::Rtu
        << QStringList{"Received 512  ", QStringLiteral("41 ").repeated(512), QString(510, 'A')};
}

void TestModbusCodec::formatReceivedFrame()
{
    QFETCH(Bytes, bytes);
    QFETCH(int, rxLen);
    QFETCH(LinkKind, link);
    QFETCH(QStringList, lines);
    QCOMPARE(FormatReceivedFrame(rxBuf(bytes), rxLen, link), lines);
}

// MacColonText shows six bytes from the offset as colon-separated upper-case hex. MacExtendedText
// adds two blanks and the same bytes as Dec3Byte numbers joined by '-', so 0x1A becomes 026. At
// offset 0 the leading FF FF count as part of the address.
void TestModbusCodec::macTexts()
{
    const RxBuffer buf = rxBuf(fromHex("FFFF001A2B3C4D5E"));
    QCOMPARE(MacColonText(buf, 2), QStringLiteral("00:1A:2B:3C:4D:5E"));
    QCOMPARE(MacExtendedText(buf, 2), QStringLiteral("00:1A:2B:3C:4D:5E  (000-026-043-060-077-094)"));
    QCOMPARE(MacColonText(buf, 0), QStringLiteral("FF:FF:00:1A:2B:3C"));
}

// Lets AnswerFault be a data column.
Q_DECLARE_METATYPE(AnswerFault)

namespace {

// The answer bytes with a CRC appended, low byte first.
Bytes withCrc(Bytes frame)
{
    // Appended low byte first, as in BuildRtuRequest, so ModbusCrc16 over the result is 0.
    const std::uint16_t crc = ModbusCrc16(frame);
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t(crc >> 8));
    return frame;
}

// Drops the last n bytes; an n at or beyond the size leaves an empty frame.
Bytes cut(Bytes b, std::size_t n) { b.resize(b.size() > n ? b.size() - n : 0); return b; }
Bytes plus(Bytes b, std::uint8_t extra) { b.push_back(extra); return b; }
// i must lie inside b.
Bytes patched(Bytes b, std::size_t i, std::uint8_t v) { b[i] = v; return b; }

} // namespace

void TestModbusCodec::checkReadAnswer_data()
{
    // Requests: TCP transaction 0x0105, unit 1, 2 registers from 6; RTU address 7, the same read.
    QTest::addColumn<LinkKind>("link");
    QTest::addColumn<Bytes>("answer");
    QTest::addColumn<AnswerFault>("fault");

    // 13 bytes: transaction 0105, protocol 0, and a length of 7 for unit, function, byte count and
    // four data bytes. Two registers give a byte count of 4.
    const Bytes tcp = fromHex("0105 0000 0007 01 04 04 43668000");
    // 9 bytes: address 7, function 4, count 4, four data bytes and the CRC.
    const Bytes rtu = withCrc(fromHex("07 04 04 43668000"));

    QTest::newRow("tcp good") << LinkKind::Tcp << tcp << AnswerFault::None;
    QTest::newRow("tcp short by one byte") << LinkKind::Tcp << cut(tcp, 1) << AnswerFault::Short;
    QTest::newRow("tcp header only") << LinkKind::Tcp << cut(tcp, 6) << AnswerFault::Short;
    QTest::newRow("tcp four bytes") << LinkKind::Tcp << cut(tcp, 9) << AnswerFault::Short;
    QTest::newRow("tcp nothing") << LinkKind::Tcp << Bytes{} << AnswerFault::Short;
    // The total must match exactly: one byte over is Long, and any shortfall is Short.
    QTest::newRow("tcp long by one byte") << LinkKind::Tcp << plus(tcp, 0) << AnswerFault::Long;
    QTest::newRow("tcp wrong transaction (late answer)") << LinkKind::Tcp << patched(tcp, 1, 0x04)
                                                         << AnswerFault::WrongTransaction;
    QTest::newRow("tcp wrong protocol") << LinkKind::Tcp << patched(tcp, 3, 1) << AnswerFault::WrongProtocol;
    QTest::newRow("tcp wrong length field") << LinkKind::Tcp << patched(tcp, 5, 8) << AnswerFault::WrongLength;
    QTest::newRow("tcp wrong unit") << LinkKind::Tcp << patched(tcp, 6, 2) << AnswerFault::WrongUnit;
    QTest::newRow("tcp wrong function") << LinkKind::Tcp << patched(tcp, 7, 3) << AnswerFault::WrongFunction;
    QTest::newRow("tcp wrong byte count") << LinkKind::Tcp << patched(tcp, 8, 6) << AnswerFault::WrongByteCount;
    // An exception answer is 9 bytes with a length field of 3; it is judged as Exception, not as
    // Short.
    QTest::newRow("tcp exception") << LinkKind::Tcp << fromHex("0105 0000 0003 01 84 02") << AnswerFault::Exception;
    // The transaction is judged before the exception, so an exception from another transaction
    // reads as WrongTransaction.
    QTest::newRow("tcp exception of another transaction") << LinkKind::Tcp << fromHex("0104 0000 0003 01 84 02")
                                                          << AnswerFault::WrongTransaction;
    // A gateway that drops the unit's answer leaves only the header and function code.
    QTest::newRow("tcp without byte count") << LinkKind::Tcp << cut(tcp, 5) << AnswerFault::Short;

    QTest::newRow("rtu good") << LinkKind::Rtu << rtu << AnswerFault::None;
    QTest::newRow("rtu short (CRC missing)") << LinkKind::Rtu << cut(rtu, 2) << AnswerFault::Short;
    QTest::newRow("rtu four bytes") << LinkKind::Rtu << cut(rtu, 5) << AnswerFault::Short;
    QTest::newRow("rtu long by one byte") << LinkKind::Rtu << plus(rtu, 0) << AnswerFault::Long;
    // Flips the lowest bit of the last CRC byte.
    QTest::newRow("rtu bad CRC") << LinkKind::Rtu << patched(rtu, rtu.size() - 1, rtu.back() ^ 0x01)
                                 << AnswerFault::BadCrc;
    QTest::newRow("rtu data damaged") << LinkKind::Rtu << patched(rtu, 4, 0x67) << AnswerFault::BadCrc;
    // A valid CRC with another address gives WrongUnit, not BadCrc.
    QTest::newRow("rtu wrong address") << LinkKind::Rtu << withCrc(fromHex("08 04 04 43668000"))
                                       << AnswerFault::WrongUnit;
    QTest::newRow("rtu wrong function") << LinkKind::Rtu << withCrc(fromHex("07 03 04 43668000"))
                                        << AnswerFault::WrongFunction;
    QTest::newRow("rtu wrong byte count") << LinkKind::Rtu << withCrc(fromHex("07 04 02 4366 8000"))
                                          << AnswerFault::WrongByteCount;
    // Five bytes with a valid CRC count as an exception, even though a good answer is nine bytes.
    QTest::newRow("rtu exception") << LinkKind::Rtu << withCrc(fromHex("07 84 04")) << AnswerFault::Exception;
    // The TCP answer read as an RTU one, and the other way round.
    QTest::newRow("tcp bytes on rtu") << LinkKind::Rtu << tcp << AnswerFault::WrongUnit;
    // Bytes 2 and 3 of the RTU frame, 04 43, are not a zero protocol. WrongProtocol wins over both
    // the transaction 0x0704 and the short length.
    QTest::newRow("rtu bytes on tcp") << LinkKind::Tcp << rtu << AnswerFault::WrongProtocol;
}

void TestModbusCodec::checkReadAnswer()
{
    QFETCH(LinkKind, link);
    QFETCH(Bytes, answer);
    QFETCH(AnswerFault, fault);
    // Unit 1 for TCP and address 7 for RTU; function 4, register 6, two registers, matching the
    // rows above.
    const ModbusRequest req{std::uint8_t(link == LinkKind::Tcp ? 1 : 7), 4, 6, 2};
    QCOMPARE(CheckReadAnswer(answer, link, 0x0105, req), fault);
    QCOMPARE(AnswerFaultText(fault).isEmpty(), fault == AnswerFault::None);
    // The same bytes as the answer to any other read are never good.
    if (fault == AnswerFault::None) {
        // A request for three registers expects a byte count of 6, so an answer with a count of 4
        // must be rejected.
        QVERIFY(CheckReadAnswer(answer, link, 0x0105, ModbusRequest{req.unit, 4, 6, 3}) != AnswerFault::None);
        // TCP also binds the answer to its transaction: expecting 0x0106 rejects an answer that
        // carries 0x0105.
        if (link == LinkKind::Tcp)
            QCOMPARE(CheckReadAnswer(answer, link, 0x0106, req), AnswerFault::WrongTransaction);
    }
}

void TestModbusCodec::strayFrames_data()
{
    // The same requests as above; `stray` is the length of the whole frame of another request
    // at the start of the bytes, 0 when they are the request's own answer (good or damaged).
    QTest::addColumn<LinkKind>("link");
    QTest::addColumn<Bytes>("answer");
    QTest::addColumn<int>("stray");

    const Bytes tcp = fromHex("0105 0000 0007 01 04 04 43668000");
    const Bytes late = patched(tcp, 1, 0x04);
    const Bytes rtu = withCrc(fromHex("07 04 04 43668000"));
    Bytes lateThenAnswer = late;
    lateThenAnswer.insert(lateThenAnswer.end(), tcp.begin(), tcp.end());

    QTest::newRow("tcp good") << LinkKind::Tcp << tcp << 0;
    // 6 header bytes plus the length field of 7 give 13.
    QTest::newRow("tcp late answer") << LinkKind::Tcp << late << 13;
    // Only the leading stray frame is measured, not the good answer after it.
    QTest::newRow("tcp late answer, then the answer") << LinkKind::Tcp << lateThenAnswer << 13;
    // With only 11 of its 13 bytes present, the stray frame is incomplete, so the result is 0.
    QTest::newRow("tcp late answer cut short") << LinkKind::Tcp << cut(late, 2) << 0;
    // Unit 2 with a length field of 3 gives 6 + 3 = 9, even though the transaction matches.
    QTest::newRow("tcp another unit's exception") << LinkKind::Tcp << fromHex("0105 0000 0003 02 84 0B") << 9;
    QTest::newRow("tcp wrong function of this transaction") << LinkKind::Tcp << patched(tcp, 7, 3) << 0;
    QTest::newRow("rtu good") << LinkKind::Rtu << rtu << 0;
    // 3 header bytes, 4 data bytes and 2 CRC bytes make 9; the CRC must be valid for the frame to
    // count.
    QTest::newRow("rtu another address") << LinkKind::Rtu << withCrc(fromHex("08 04 04 43668000")) << 9;
    // Changing byte 3 breaks the CRC, so the frame is not measured.
    QTest::newRow("rtu another address, bad CRC")
        << LinkKind::Rtu << patched(withCrc(fromHex("08 04 04 43668000")), 3, 0x44) << 0;
    // 3 + 2 data + 2 CRC = 7.
    QTest::newRow("rtu another read's answer") << LinkKind::Rtu << withCrc(fromHex("07 04 02 4366")) << 7;
    // A write echo is address, function, register and value, which is 6 bytes, plus the CRC,
    // giving 8.
    QTest::newRow("rtu a write's echo") << LinkKind::Rtu << withCrc(fromHex("07 05 0000 FF00")) << 8;
    QTest::newRow("rtu exception to this read") << LinkKind::Rtu << withCrc(fromHex("07 84 04")) << 0;
    // A count of 6 needs 3 + 6 + 2 = 11 bytes, but only 9 are present, so no length is taken from
    // it.
    QTest::newRow("rtu count that does not fit the bytes") << LinkKind::Rtu << withCrc(fromHex("07 04 06 43668000")) << 0;
}

void TestModbusCodec::strayFrames()
{
    QFETCH(LinkKind, link);
    QFETCH(Bytes, answer);
    QFETCH(int, stray);
    const ModbusRequest req{std::uint8_t(link == LinkKind::Tcp ? 1 : 7), 4, 6, 2};
    // StrayFrameLength takes the fault CheckReadAnswer gives for the same bytes, so each row runs
    // the checker too.
    QCOMPARE(StrayFrameLength(answer, link, CheckReadAnswer(answer, link, 0x0105, req)), stray);
}

// QTEST_GUILESS_MAIN builds main around a QCoreApplication, which QProcess needs. The moc include
// supplies the slots' meta-data.
QTEST_GUILESS_MAIN(TestModbusCodec)
#include "tst_modbuscodec.moc"
