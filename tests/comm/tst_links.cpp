// The link constants and the numbers we log for platform errors: what the window's supervision
// counts depends on them (0 and 10060 are not counted, everything else is).

#include "comm/deadlinecall.h"
#include "comm/link.h"
#include "comm/seriallink.h"
#include "comm/tcplink.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>

using namespace kvtx;

class TestLinks : public QObject
{
    Q_OBJECT

private slots:
    void frameEndOnALine_data();
    void frameEndOnALine();
    void responseWait_data();
    void responseWait();
    void portPath_data();
    void portPath();
    void stopBitsText_data();
    void stopBitsText();
    void errorNumbers_data();
    void errorNumbers();
    void linkDifferences();
    void collectLimit_data();
    void collectLimit();
    void callWithDeadlineGivesUpAtTheDeadline();
    void callWithDeadlineReturnsWhatCameInTime();
    void tcpGivenBackBytesComeFirstOneFrameAtATime();
};

void TestLinks::responseWait_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("ms");
    QTest::newRow("1200") << 1200 << 2000;
    QTest::newRow("9000") << 9000 << 2000;
    QTest::newRow("9001") << 9001 << 500;
    QTest::newRow("9600 is above the limit") << 9600 << 500;
    QTest::newRow("19200") << 19200 << 500;
}

void TestLinks::responseWait()
{
    QFETCH(int, baud);
    QFETCH(int, ms);
    QCOMPARE(SerialLink::rxTimeoutFor(baud), ms);
}

void TestLinks::portPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("plain name") << "ttyUSB0" << "/dev/ttyUSB0";
    QTest::newRow("name with folder") << "pts/3" << "/dev/pts/3";
    QTest::newRow("COM1") << "COM1" << "/dev/ttyS0";
    QTest::newRow("com12") << "com12" << "/dev/ttyS11";
    QTest::newRow("COM0 is a name") << "COM0" << "/dev/COM0";
    QTest::newRow("absolute path") << "/tmp/kvtx/b" << "/tmp/kvtx/b";
    QTest::newRow("relative path") << "./b" << QDir::currentPath() + "/b";
}

void TestLinks::portPath()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(SerialLink::systemPortPath(name), path);
}

void TestLinks::stopBitsText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "1";
    QTest::newRow("1") << 1 << "1.5";
    QTest::newRow("2") << 2 << "2";
    QTest::newRow("3") << 3 << "";
    QTest::newRow("-1") << -1 << "";
}

void TestLinks::stopBitsText()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(SerialLink::stopBitsText(code), text);
}

void TestLinks::errorNumbers_data()
{
    QTest::addColumn<int>("logged");
    QTest::addColumn<int>("expected");
    QTest::newRow("refused") << socketErrorNumber(ECONNREFUSED) << 111;
    QTest::newRow("reset") << socketErrorNumber(ECONNRESET) << 104;
    QTest::newRow("socket time-out is the uncounted number") << socketErrorNumber(ETIMEDOUT) << 10060;
    QTest::newRow("host not found") << resolverErrorNumber(EAI_NONAME, 0) << 11001;
    QTest::newRow("resolver busy") << resolverErrorNumber(EAI_AGAIN, 0) << 11002;
    QTest::newRow("resolver failed") << resolverErrorNumber(EAI_FAIL, 0) << 11003;
    QTest::newRow("unknown service") << resolverErrorNumber(EAI_SERVICE, 0) << 10109;
    QTest::newRow("resolver system error") << resolverErrorNumber(EAI_SYSTEM, EMFILE) << EMFILE;
    QTest::newRow("serial ok") << serialErrorNumber(QSerialPort::NoError) << 0;
    QTest::newRow("serial missing") << serialErrorNumber(QSerialPort::DeviceNotFoundError) << 2;
    QTest::newRow("serial permission") << serialErrorNumber(QSerialPort::PermissionError) << 13;
    QTest::newRow("serial open") << serialErrorNumber(QSerialPort::OpenError) << 16;
    QTest::newRow("serial unsupported") << serialErrorNumber(QSerialPort::UnsupportedOperationError) << 22;
    QTest::newRow("serial gone") << serialErrorNumber(QSerialPort::ResourceError) << 19;
    QTest::newRow("serial read") << serialErrorNumber(QSerialPort::ReadError) << 5;
    QTest::newRow("serial time-out") << serialErrorNumber(QSerialPort::TimeoutError) << 10060;
}

void TestLinks::errorNumbers()
{
    QFETCH(int, logged);
    QFETCH(int, expected);
    QCOMPARE(logged, expected);
}

void TestLinks::linkDifferences()
{
    const LinkTraits& tcp = TcpLink::Traits();
    const LinkTraits& rtu = SerialLink::Traits();
    QCOMPARE(tcp.measurementPeriodMs, 850);
    QCOMPARE(rtu.measurementPeriodMs, 600);
    QCOMPARE(dataStart(tcp.kind), 9);
    QCOMPARE(dataStart(rtu.kind), 3);
    QCOMPARE(tcp.startText, QStringLiteral("TCP Start..."));
    QCOMPARE(rtu.startText, QStringLiteral("RTU Start..."));
    QCOMPARE(tcp.endingText, QStringLiteral("Ending ModbusTCP..."));
    QCOMPARE(rtu.endingText, QStringLiteral("Ending ModbusRTU..."));

    TcpLink link(QStringLiteral("192.0.2.1"), QStringLiteral("502"));
    QCOMPARE(link.connectedText(), QStringLiteral("Connected... 192.0.2.1:502"));
    QCOMPARE(link.linkName(), QStringLiteral("192.0.2.1"));
    QCOMPARE(int(link.pollUnit()), 1);
}

void TestLinks::collectLimit_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("ms");
    // RxTimeout, unless the largest frame takes longer at that speed.
    QTest::newRow("9000") << 9000 << 2000;
    QTest::newRow("9600") << 9600 << 500;
    QTest::newRow("19200") << 19200 << 500;
    QTest::newRow("115200") << 115200 << 500;
    QTest::newRow("1200: 256 bytes take 2347 ms") << 1200 << 2447;
    QTest::newRow("no speed") << 0 << 2000;
}

void TestLinks::collectLimit()
{
    QFETCH(int, baud);
    QFETCH(int, ms);
    QCOMPARE(SerialLink::collectLimitFor(baud, SerialLink::rxTimeoutFor(baud)), ms);
}

// The host-name lookup runs this way: a call that does not come back in time is abandoned, and
// the caller goes on; what the call brings later is handed to the discard function.
void TestLinks::callWithDeadlineGivesUpAtTheDeadline()
{
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> discarded{0};
    };
    auto gate = std::make_shared<Gate>();
    const auto result = callWithDeadline<int>(
        [gate] {
            std::unique_lock lock(gate->mutex);
            gate->cv.wait(lock, [&gate] { return gate->open; });
            return 42;
        },
        [gate](int& r) { gate->discarded = r; },
        std::chrono::milliseconds(50));
    QVERIFY(!result.has_value());

    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    QTRY_COMPARE_WITH_TIMEOUT(gate->discarded.load(), 42, 10000);
}

void TestLinks::callWithDeadlineReturnsWhatCameInTime()
{
    auto discarded = std::make_shared<std::atomic<bool>>(false);
    const auto result = callWithDeadline<QString>([] { return QStringLiteral("found"); },
                                                  [discarded](QString&) { *discarded = true; },
                                                  std::chrono::milliseconds(30000));
    QCOMPARE(result.value_or(QString()), QStringLiteral("found"));
    QVERIFY(!*discarded);
}

// On a line of meters an answer ends once it is a whole frame with a right CRC.
void TestLinks::frameEndOnALine_data()
{
    QTest::addColumn<QByteArray>("bytes"); // without the CRC, which is appended unless bad
    QTest::addColumn<bool>("badCrc");
    QTest::addColumn<int>("cut");    // bytes taken off the end after the CRC
    QTest::addColumn<int>("extra");  // bytes appended after the CRC
    QTest::addColumn<int>("length"); // expected result
    const QByteArray read = QByteArray::fromHex("05040400010002");
    QTest::newRow("read answer") << read << false << 0 << 0 << 9;
    QTest::newRow("read answer, more behind it") << read << false << 0 << 3 << 9;
    QTest::newRow("one byte short") << read << false << 1 << 0 << 0;
    QTest::newRow("bad crc") << read << true << 0 << 0 << 0;
    QTest::newRow("exception") << QByteArray::fromHex("05840b") << false << 0 << 0 << 5;
    QTest::newRow("coil echo") << QByteArray::fromHex("05050000ff00") << false << 0 << 0 << 8;
    QTest::newRow("unknown function") << QByteArray::fromHex("05110102") << false << 0 << 0 << 0;
    QTest::newRow("too short to tell") << QByteArray::fromHex("0504") << false << 0 << 0 << 0;
}

void TestLinks::frameEndOnALine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, badCrc);
    QFETCH(int, cut);
    QFETCH(int, extra);
    QFETCH(int, length);
    std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
    const std::uint16_t crc = ModbusCrc16(frame);
    frame.push_back(std::uint8_t(crc & 0xFF));
    frame.push_back(std::uint8_t((crc >> 8) ^ (badCrc ? 0x5A : 0)));
    frame.resize(frame.size() - std::size_t(cut));
    frame.insert(frame.end(), std::size_t(extra), 0x33);
    QCOMPARE(SerialLink::completeFrameLength(frame), length);
}

// What the engine gives back after a stray frame is read first, one frame at a time, before
// anything that comes later; a drain drops it all and what is still arriving.
void TestLinks::tcpGivenBackBytesComeFirstOneFrameAtATime()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    TcpLink link(QStringLiteral("127.0.0.1"), QString::number(server.serverPort()));
    link.open();
    QCOMPARE(link.lastError(), 0);
    QVERIFY(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());

    const QByteArray a = QByteArray::fromHex("0001 0000 0007 01 04 04 43668000");
    const QByteArray b = QByteArray::fromHex("0002 0000 0007 01 04 04 41200000");
    const QByteArray c = QByteArray::fromHex("0003 0000 0003 01 84 02");
    const QByteArray given = a + b;
    link.unread(std::span(reinterpret_cast<const std::uint8_t*>(given.constData()), std::size_t(given.size())));
    peer->write(c);
    QVERIFY(peer->waitForBytesWritten(5000));

    std::array<std::uint8_t, RxFillLimit> buf{};
    const auto next = [&] {
        const ReceiveOutcome out = link.receive(buf);
        return out.status == ReceiveStatus::Data ? QByteArray(reinterpret_cast<const char*>(buf.data()), out.count)
                                                 : QByteArray("none");
    };
    QCOMPARE(next().toHex(), a.toHex());
    QCOMPARE(next().toHex(), b.toHex());
    QCOMPARE(next().toHex(), c.toHex());

    link.unread(std::span(reinterpret_cast<const std::uint8_t*>(a.constData()), std::size_t(a.size())));
    peer->write(b);
    QVERIFY(peer->waitForBytesWritten(5000));
    link.drainUntilQuiet(200);
    QCOMPARE(link.receiveWithin(buf, 50).status, ReceiveStatus::NothingReadable);
}

QTEST_GUILESS_MAIN(TestLinks)
#include "tst_links.moc"
