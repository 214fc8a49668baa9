// The Modbus RTU poll thread against the meter simulator over a socat pseudo-terminal pair: the
// real thread, serial port and engine, with the window's side recorded on the test thread.

#include "comm/datafolder.h"
#include "comm/link.h"
#include "comm/modbuscodec.h"
#include "comm/seriallink.h"
#include "pollharness.h"

#include <QSerialPort>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVTX_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVTX_SANITIZER_HEAP 1
#endif
#endif
#ifdef KVTX_SANITIZER_HEAP
// From the sanitizer runtime (declared in sanitizer/allocator_interface.h, which not every
// compiler package ships).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace kvtx;
using namespace kvtx::testing;

namespace {

// Bytes of heap in use now (the sanitizers' allocator keeps its own count; freed memory that
// ASan holds in quarantine is not in use).
std::size_t heapInUse()
{
#ifdef KVTX_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

QByteArray withCrc(QByteArray frame)
{
    const std::uint16_t crc =
        ModbusCrc16(std::span(reinterpret_cast<const std::uint8_t*>(frame.constData()), std::size_t(frame.size())));
    return frame.append(char(crc & 0xFF)).append(char(crc >> 8));
}

// Writes bytes onto the line from the meter's side, next to the simulator (a second opening of
// the same terminal), as a device answering late would.
bool writeOnLine(const QString& path, const QByteArray& bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOCTTY);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok;
}

} // namespace

class TestRtuPoll : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connection_data();
    void connection();
    void manualRequests();
    void portProblems_data();
    void portProblems();
    void noAnswer();
    void lateAnswerDroppedByDiscard();
    void segmentedAnswer_data();
    void segmentedAnswer();
    void oversizedAnswer();
    void deviceAddressChangedOnline();
    void babblingLineReceiveIsBounded();
    void babblingLineCountedAndStoppable();

private:
    // Starts the simulator on the meter's end of a fresh pty pair and, unless told otherwise,
    // an RTU poll thread on the other end, and waits for the first measurement.
    bool connectTo(SimProcess& sim, PollRig& rig, const QStringList& simArgs, bool startThread = true);
    std::unique_ptr<PtyPair> m_pty;
    QString m_meterEnd;
    QString m_loggerEnd;
};

void TestRtuPoll::initTestCase()
{
    if (SimProcess::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QSKIP("socat is not installed");
}

bool TestRtuPoll::connectTo(SimProcess& sim, PollRig& rig, const QStringList& simArgs, bool startThread)
{
    m_pty = std::make_unique<PtyPair>();
    if (!m_pty->start())
        return false;
    m_meterEnd = m_pty->a();
    m_loggerEnd = m_pty->b();
    if (!sim.start(QStringList{"--rtu", m_meterEnd, "--unit", "7", "--baud", "19200"} + simArgs)
        || sim.waitLine(QStringLiteral("RTU ")).isEmpty())
        return false;
    rig.settings.SerialPort = m_loggerEnd;
    rig.settings.BaudRate = 19200; // 500 ms response wait
    rig.settings.setDeviceId(7);
    if (!startThread)
        return true;
    rig.startSerial();
    return rig.waitFor(QStringLiteral("1:0"));
}

void TestRtuPoll::connection_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<QStringList>("start");
    QTest::addColumn<QStringList>("unitIdent");
    QTest::addColumn<QString>("family");

    QTest::newRow("kvt3") << "kvt3" << 0
        << QStringList{"72:0", "L:RTU Start...", "20:0", "L:Connected... <port> 19200 8N1 Dev 7", "77:1",
                       "78:0", "77:0", "20:3", "78:0", "77:0", "41:1", "78:0", "77:0", "42:1", "78:0", "77:0", "30:4",
                       "78:0", "77:0", "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "1:0", "78:0", "77:0", "2:0", "78:0", "77:0", "60:*"}
        << QStringList{"KVT3 A", "QM4.0100", "QM1.0200", "QM12.0300", ""} << "KVT3";
    QTest::newRow("kvt1, one and a half stop bits") << "kvt1" << 1
        << QStringList{"72:0", "L:RTU Start...", "20:0", "L:Connected... <port> 19200 8N1.5 Dev 7", "77:1",
                       "78:0", "77:0", "78:0", "77:0", "20:1", "78:0", "77:0", "41:1", "78:0", "77:0", "42:1",
                       "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "1:0", "78:0", "77:0", "3:0", "60:*"}
        << QStringList{"KVT1 B", "Internal", "", "", ""} << "KVT1";
}

void TestRtuPoll::connection()
{
    QFETCH(QString, model);
    QFETCH(int, stopBits);
    QFETCH(QStringList, start);
    QFETCH(QStringList, unitIdent);
    QFETCH(QString, family);

    SimProcess sim;
    PollRig rig;
    rig.image.setMainUnitMac(QStringLiteral("OLD MAC"));
    rig.settings.StopBits = stopBits;
    QVERIFY(connectTo(sim, rig, {"--model", model, "--fixed"}));
    QVERIFY(rig.waitFor(QStringLiteral("60:*"), 2));
    QVERIFY(rig.stopAndWait());

    // The port name as the port layer reports it: a path outside /dev stays whole.
    QStringList expected = start;
    expected[3].replace(QLatin1String("<port>"), m_loggerEnd);
    const QStringList& entries = rig.rec.entries;
    QCOMPARE(entries.mid(0, expected.size()), expected);
    QCOMPARE(entries.mid(entries.size() - 2), (QStringList{"L:Ending ModbusRTU...", "70:0"}));
    QCOMPARE(entries.count(QStringLiteral("70:0")), 1);
    QCOMPARE(rig.rec.logLines(), (QStringList{"RTU Start...", expected[3].mid(2), "Running...", "Ending ModbusRTU..."}));

    const auto idents = rig.image.unitIdents();
    QCOMPARE(QStringList(idents.begin(), idents.end()), unitIdent);
    QCOMPARE(rig.image.dataFolder(), DeviceDataFolder(family, QStringLiteral("DEV_7")));
    QCOMPARE(rig.image.mainUnitMac(), QStringLiteral("OLD MAC")); // not read on this link
    const MeasuredArray v = rig.image.measured();
    QCOMPARE(v[V01], 230.5);
    QCOMPARE(v[I03], 5.5);
    QCOMPARE(v[IAE], 1234500.0);

    // The port was released: it opens again.
    QSerialPort again;
    again.setPortName(m_loggerEnd);
    QVERIFY2(again.open(QIODevice::ReadWrite), qPrintable(again.errorString()));
}

void TestRtuPoll::manualRequests()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--model", "kvt1", "--fixed"}));

    // Logged: eight bytes sent, CRC last; the character line leaves the answer's CRC out.
    qsizetype from = rig.rec.entries.size();
    rig.mailbox.put(7, 4, 2077, 1, 1);
    QVERIFY(rig.waitFor(QStringLiteral("L:Received 7  ")));
    QVERIFY(rig.waitFor(QStringLiteral("L:") + QString(5, QLatin1Char(' '))));
    QCOMPARE(manualAt(rig.rec.entries, from),
             (QStringList{"60:1", "78:0", "L:" + hexOf(withCrc(QByteArray::fromHex("0704081D0001"))), "77:0",
                          "L:Received 7  ", "L:" + hexOf(withCrc(QByteArray::fromHex("0704020001"))) + " ",
                          "L:" + QString(5, ' ')}));

    // Quiet: relay 2 on, nothing logged; the next unit information shows it.
    from = rig.rec.entries.size();
    rig.mailbox.put(7, 5, 1, 0xFF00, 2);
    QVERIFY(rig.waitFor(QStringLiteral("3:2")));
    QCOMPARE(manualAt(rig.rec.entries, from), (QStringList{"60:2", "78:0", "77:0"}));
    QCOMPARE(sim.ask(QStringLiteral("state"), QStringLiteral("RELAYS")), QStringLiteral("RELAYS 2"));

    from = rig.rec.entries.size();
    rig.mailbox.put(7, 4, 3000, 1, 2);
    QVERIFY(rig.waitFor(QStringLiteral("L:Error: Illegal data address")));
    QCOMPARE(manualAt(rig.rec.entries, from), (QStringList{"60:2", "78:0", "77:0", "L:Error: Illegal data address"}));
    QVERIFY(rig.stopAndWait());
}

void TestRtuPoll::portProblems_data()
{
    QTest::addColumn<QString>("port"); // <pty>: the logger's end of a pty pair
    QTest::addColumn<QChar>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("holdOpen"); // another program has the port open

    QTest::newRow("missing path") << "/nonexistent-kvtx/ttyX" << QChar('N') << 8 << 0 << 2 << false;
    QTest::newRow("missing name under /dev") << "ttyKVTXMISSING" << QChar('N') << 8 << 0 << 2 << false;
    // The port layer reports a port locked by another program as a permission error.
    QTest::newRow("port in use") << "<pty>" << QChar('N') << 8 << 0 << 13 << true;
    QTest::newRow("unknown parity letter") << "<pty>" << QChar('X') << 8 << 0 << 22 << false;
    QTest::newRow("nine data bits") << "<pty>" << QChar('N') << 9 << 0 << 22 << false;
    QTest::newRow("stop-bits code 3") << "<pty>" << QChar('N') << 8 << 3 << 22 << false;
    QTest::newRow("even parity on a pty") << "<pty>" << QChar('e') << 8 << 0 << 22 << false;
}

void TestRtuPoll::portProblems()
{
    QFETCH(QString, port);
    QFETCH(QChar, parity);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    QFETCH(int, error);
    QFETCH(bool, holdOpen);

    PtyPair pty;
    QVERIFY(pty.start());
    QSerialPort other;
    if (holdOpen) {
        other.setPortName(pty.b());
        QVERIFY(other.open(QIODevice::ReadWrite));
    }
    PollRig rig;
    rig.settings.SerialPort = port == "<pty>" ? pty.b() : port;
    rig.settings.Parity = parity;
    rig.settings.DataBits = dataBits;
    rig.settings.StopBits = stopBits;
    rig.startSerial();
    QVERIFY(rig.waitGone());
    QCOMPARE(rig.rec.entries, (QStringList{"72:0", "L:RTU Start...", "20:0", QStringLiteral("L:Connection error:%1").arg(error),
                                           "70:0", "70:0"}));
    if (port == "<pty>" && !holdOpen) {
        // Released after the failed configuration: it opens again.
        QSerialPort again;
        again.setPortName(pty.b());
        QVERIFY2(again.open(QIODevice::ReadWrite), qPrintable(again.errorString()));
    }
}

void TestRtuPoll::noAnswer()
{
    SimProcess sim;
    PollRig rig;
    MeasuredArray previous{};
    previous.fill(42.0);
    rig.image.setMeasured(previous);
    for (int i = 0; i < 5; ++i)
        rig.image.setUnitIdent(i, QStringLiteral("OLD%1").arg(i));
    QVERIFY(connectTo(sim, rig, {"--fault", "silence"}));
    QVERIFY(rig.waitFor(QStringLiteral("3:0")));
    QVERIFY(rig.stopAndWait());

    QStringList expected{"72:0", "L:RTU Start...", "20:0", "L:Connected... <port> 19200 8N1 Dev 7", "77:1", "78:0",
                         "77:1", "78:0", "77:1", "L:Running...", "71:0", "73:0", "60:*", "60:>", "78:0", "77:1",
                         "60:<", "1:0", "78:0", "77:1", "3:0"};
    expected[3].replace(QLatin1String("<port>"), m_loggerEnd);
    QCOMPARE(rig.rec.entries.mid(0, expected.size()), expected);
    for (double v : rig.image.measured())
        QCOMPARE(v, 0.0);
    // This link leaves the module entries alone.
    const auto idents = rig.image.unitIdents();
    QCOMPARE(QStringList(idents.begin(), idents.end()), (QStringList{"OLD0", "OLD1", "OLD2", "OLD3", "OLD4"}));
}

void TestRtuPoll::lateAnswerDroppedByDiscard()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--model", "kvt1", "--fixed"}));

    // Between two cycles a late answer (to an earlier relay read) arrives on the line; the next
    // cycle's discard step drops it, so the measurement read gets its own answer.
    const QByteArray late = withCrc(QByteArray::fromHex("0704020001"));
    bool injected = false;
    bool written = false;
    QList<double> v01AtMeasured;
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("3:0") && !injected) {
            injected = true;
            written = writeOnLine(m_meterEnd, late);
        } else if (e == QLatin1String("1:0") && injected) {
            v01AtMeasured << rig.image.measured(V01);
        }
    };
    const int measured = int(rig.rec.entries.count(QStringLiteral("1:0")));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), measured + 2));
    QVERIFY(rig.stopAndWait());
    QVERIFY(written);
    QVERIFY(!v01AtMeasured.isEmpty());
    QCOMPARE(v01AtMeasured.first(), 230.5);
}

void TestRtuPoll::segmentedAnswer_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("whole");
    // Bursts closer than 50 ms make one answer; a longer gap ends it after the first part.
    QTest::newRow("gap 5 ms") << 5 << true;
    QTest::newRow("gap 150 ms") << 150 << false;
}

void TestRtuPoll::segmentedAnswer()
{
    QFETCH(int, gapMs);
    QFETCH(bool, whole);

    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--model", "kvt1", "--fixed"}));
    const MeasuredArray complete = rig.image.measured();

    QList<MeasuredArray> atMeasured;
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("1:0"))
            atMeasured << rig.image.measured();
    };
    QVERIFY(!sim.ask(QStringLiteral("fault split %1").arg(gapMs), QStringLiteral("FAULT split")).isEmpty());
    const int measured = int(rig.rec.entries.count(QStringLiteral("1:0")));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), measured + 2));
    QVERIFY(rig.stopAndWait());

    // A gap of more than 50 ms ends the answer after its first part (72 of 145 bytes): a short
    // answer, which is no answer, so the cycle's values are all 0.0 rather than half of them.
    const MeasuredArray got = atMeasured.last();
    for (int i = 0; i < MeasuredCount; ++i) {
        QVERIFY(complete[i] != 0.0);
        QCOMPARE(got[i], whole ? complete[i] : 0.0);
    }
    if (!whole)
        QVERIFY(rig.rec.entries.contains(QStringLiteral("77:74")));
}

void TestRtuPoll::oversizedAnswer()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--model", "kvt1", "--fixed", "--verbose"}));

    bool armed = false;
    qsizetype manualFrom = -1;
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("3:0") && !armed) {
            armed = true;
            sim.command(QStringLiteral("fault oversized"));
        }
    };
    sim.onLine = [&](const QString& line) {
        if (line.startsWith(QLatin1String("FAULT oversized"))) {
            manualFrom = rig.rec.entries.size();
            rig.mailbox.put(7, 4, 6, 2, 1);
        } else if (line.startsWith(QLatin1String("REQ")) && line.contains(QLatin1String("reg=6 val=2"))) {
            sim.command(QStringLiteral("fault none"));
        }
    };
    QVERIFY(rig.waitFor(QStringLiteral("L:Received 512  ")));
    const int measured = int(rig.rec.entries.count(QStringLiteral("1:0")));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), measured + 1));
    QVERIFY(rig.stopAndWait());

    // 640 bytes are collected, the first 512 kept; the character line leaves the last two out.
    const QStringList manual = manualAt(rig.rec.entries, manualFrom);
    QCOMPARE(manual.size(), 7);
    QCOMPARE(manual[3], QStringLiteral("77:0"));
    QCOMPARE(manual[4], QStringLiteral("L:Received 512  "));
    QCOMPARE(manual[5].size(), 2 + 3 * 512);
    QCOMPARE(manual[6].size(), 2 + 510);
    QCOMPARE(rig.image.measured(V01), 230.5);
}

// A line that never falls silent (the simulator babbles: random bytes every 5 ms): each receive
// ends after at most 512 bytes, whatever it keeps is reported, and nothing piles up however often
// it runs. The link is used directly here, on the test thread.
void TestRtuPoll::babblingLineReceiveIsBounded()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--fault", "babble"}, false));
    SerialLink link(rig.settings);
    link.open();
    link.configure();
    QCOMPARE(link.lastError(), 0);

    RxBuffer buf{};
    std::size_t heapAfterWarmUp = 0;
    constexpr int WarmUp = 10;
    constexpr int Receives = 60;
    for (int i = 0; i < Receives; ++i) {
        buf.fill(0);
        const ReceiveOutcome out = link.receive(std::span<std::uint8_t>(buf.data(), RxFillLimit));
        QCOMPARE(out.status, ReceiveStatus::Data);
        QVERIFY2(out.count > 0 && out.count <= RxFillLimit, qPrintable(QString::number(out.count)));
        QCOMPARE(out.error, 0);
        if (i % 3 == 0)
            link.discardInput();
        if (i == WarmUp)
            heapAfterWarmUp = heapInUse();
    }
    // The babble went on all the time; what the receives did not keep was dropped, not kept.
    const std::size_t heapAtEnd = heapInUse();
    QVERIFY2(heapAtEnd < heapAfterWarmUp + 1024 * 1024,
             qPrintable(QStringLiteral("%1 -> %2 bytes").arg(heapAfterWarmUp).arg(heapAtEnd)));
    link.close();
}

// The poll thread on a babbling line: the line-clearing receive and every read end, every read
// is reported as a bad answer (74, counted by the window), the cycle's values are 0.0, and a
// stop request ends the thread.
void TestRtuPoll::babblingLineCountedAndStoppable()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--fixed", "--fault", "babble"}));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), 3));
    QVERIFY(rig.stopAndWait());

    const QStringList& entries = rig.rec.entries;
    // Identification got no answer it could use: not identified, polled with the basic map.
    QVERIFY(!entries.contains(QStringLiteral("20:3")));
    QVERIFY(entries.count(QStringLiteral("77:74")) >= 2 + 3 * 2);
    const qsizetype running = entries.indexOf(QStringLiteral("L:Running..."));
    QVERIFY(running > 0);
    for (qsizetype i = running; i < entries.size(); ++i)
        QVERIFY2(entries[i] != QLatin1String("77:0"), "babble taken as an answer");
    for (double v : rig.image.measured())
        QCOMPARE(v, 0.0);
    QCOMPARE(entries.mid(entries.size() - 2), (QStringList{"L:Ending ModbusRTU...", "70:0"}));
}

QTEST_GUILESS_MAIN(TestRtuPoll)
#include "itst_rtupoll.moc"

// The device-address command changes DeviceId while connected: the very next request goes to
// the new address, while the data folder keeps the address of the identification.
void TestRtuPoll::deviceAddressChangedOnline()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--verbose", "--fixed"}));
    const int before = int(sim.lines.size());
    rig.settings.setDeviceId(8);
    const QString first = sim.waitLine(QStringLiteral("REQ unit=8 "), 5000, before);
    QVERIFY2(!first.isEmpty(), "no request reached the new address");
    const int firstIndex = int(sim.lines.indexOf(first, before));
    QVERIFY(!sim.waitLine(QStringLiteral("REQ unit=8 "), 5000, firstIndex + 1).isEmpty());
    for (int i = firstIndex; i < sim.lines.size(); ++i)
        QVERIFY2(!sim.lines[i].startsWith(QLatin1String("REQ unit=7 ")), qPrintable(sim.lines[i]));
    // The meter at address 7 no longer answers: the RTU link reports 1 for the next receive.
    const int quietBefore = int(rig.rec.entries.count(QStringLiteral("77:1")));
    QVERIFY(rig.waitFor(QStringLiteral("77:1"), quietBefore + 1));
    QVERIFY(rig.image.dataFolder().endsWith(QStringLiteral("/DEV_7/")));
    QVERIFY(rig.stopAndWait());
}
