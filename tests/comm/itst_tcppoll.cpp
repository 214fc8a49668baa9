// The Modbus TCP poll thread against the meter simulator on loopback: the real thread, socket
// and engine, with the window's side recorded on the test thread.

#include "comm/datafolder.h"
#include "comm/link.h"
#include "pollharness.h"

#include "comm/modbuscodec.h"
#include "comm/tcplink.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kvtx;
using namespace kvtx::testing;

namespace {

const QString Host = QStringLiteral("127.0.0.1");

QStringList withPort(QStringList entries, quint16 port)
{
    for (QString& e : entries)
        e.replace(QLatin1String("<port>"), QString::number(port));
    return entries;
}

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The fixed value set of the simulator where it is exact in single precision.
void verifyFixedValues(const MeasuredArray& v)
{
    QCOMPARE(v[V01], 230.5);
    QCOMPARE(v[V02], 231.25);
    QCOMPARE(v[V03], 229.75);
    QCOMPARE(v[I01], 5.25);
    QCOMPARE(v[I02], 4.75);
    QCOMPARE(v[I03], 5.5);
    QCOMPARE(v[FRQ], 50.0);
    QCOMPARE(v[IAE], 1234500.0);
    QCOMPARE(v[EAE], 250.0);
    QCOMPARE(v[IRE], 345750.0);
    QCOMPARE(v[ERE], 12125.0);
    QCOMPARE(v[AEN], 1456375.0);
}

} // namespace

class TestTcpPoll : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connection_data();
    void connection();
    void manualRequests();
    void connectionRefused();
    void createdSuspended();
    void badPortText_data();
    void badPortText();
    void noAnswer();
    void lateAnswerDroppedByDiscard();
    void twoSegmentAnswer();
    void oversizedAnswer();
    void peerClosesConnection();
    void damagedAnswerIsNoAnswer();
    void closeNeverWaitsForUnsentData();

private:
    // Starts the simulator and a TCP poll thread on it, and waits for the first measurement.
    bool connectTo(SimProcess& sim, PollRig& rig, const QStringList& simArgs);
    quint16 m_port = 0;
};

void TestTcpPoll::initTestCase()
{
    if (SimProcess::program().isEmpty())
        QSKIP("KVTX_SIM is not set; run this test through ctest");
}

bool TestTcpPoll::connectTo(SimProcess& sim, PollRig& rig, const QStringList& simArgs)
{
    if (!sim.start(QStringList{"--tcp-port", "0"} + simArgs))
        return false;
    m_port = sim.tcpPort();
    if (m_port == 0)
        return false;
    rig.startTcp(Host, QString::number(m_port));
    return rig.waitFor(QStringLiteral("1:0"));
}

void TestTcpPoll::connection_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("start");
    QTest::addColumn<QStringList>("unitIdent");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("mainUnitText");

    QTest::newRow("kvt3") << "kvt3"
        << QStringList{"72:0", "L:TCP Start...", "20:0", "L:Connected... 127.0.0.1:<port>",
                       "78:0", "77:0", "20:3", "78:0", "77:0", "41:1", "78:0", "77:0", "42:1", "78:0", "77:0", "30:4",
                       "78:0", "77:0", "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "2:0", "78:0", "77:0", "1:0"}
        << QStringList{"KVT3 A", "QM4.0100", "QM1.0200", "QM12.0300", ""} << "KVT3" << "KVT3 A.1.23";
    QTest::newRow("kvt1") << "kvt1"
        << QStringList{"72:0", "L:TCP Start...", "20:0", "L:Connected... 127.0.0.1:<port>",
                       "78:0", "77:0", "78:0", "77:0", "20:1", "78:0", "77:0", "41:1", "78:0", "77:0", "42:1",
                       "78:0", "77:0", "L:Running...", "71:0", "73:0",
                       "60:*", "60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "3:0", "1:0"}
        << QStringList{"KVT1 B", "Internal", "", "", ""} << "KVT1" << "KVT1 B.2.05";
}

void TestTcpPoll::connection()
{
    QFETCH(QString, model);
    QFETCH(QStringList, start);
    QFETCH(QStringList, unitIdent);
    QFETCH(QString, family);
    QFETCH(QString, mainUnitText);

    SimProcess sim;
    PollRig rig;
    rig.image.setMainUnitMac(QStringLiteral("OLD MAC"));
    QVERIFY(connectTo(sim, rig, {"--model", model, "--fixed"}));
    QVERIFY(rig.stopAndWait());

    const QStringList& entries = rig.rec.entries;
    QCOMPARE(entries.mid(0, start.size()), withPort(start, m_port));
    QCOMPARE(entries.mid(entries.size() - 2), (QStringList{"L:Ending ModbusTCP...", "70:0"}));
    QCOMPARE(entries.count(QStringLiteral("70:0")), 1);
    QCOMPARE(rig.rec.logLines(), (QStringList{"TCP Start...", QStringLiteral("Connected... 127.0.0.1:%1").arg(m_port),
                                              "Running...", "Ending ModbusTCP..."}));

    const auto idents = rig.image.unitIdents();
    QCOMPARE(QStringList(idents.begin(), idents.end()), unitIdent);
    QCOMPARE(rig.image.dataFolder(), DeviceDataFolder(family, Host));
    QCOMPARE(rig.image.mainUnitText(), mainUnitText);
    verifyFixedValues(rig.image.measured());
    if (model == "kvt3") {
        QCOMPARE(rig.image.mainUnitMac(), QStringLiteral("OLD MAC"));
        const NetInfoData net = rig.image.netInfo();
        QCOMPARE(net.NetPort, 502);
        QCOMPARE(net.NetIp, QStringLiteral("192.0.2.10"));
        QCOMPARE(net.NetMac, QStringLiteral("02:4B:56:54:33:0C"));
        QCOMPARE(net.NetFirmware, QStringLiteral("FW 3.1.4"));
    } else {
        QCOMPARE(rig.image.mainUnitMac(), QStringLiteral("02:4B:56:54:31:07  (002-075-086-084-049-007)"));
    }
}

void TestTcpPoll::manualRequests()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--fixed"}));

    // Logged: the sent frame and the three lines of the answer.
    qsizetype from = rig.rec.entries.size();
    rig.mailbox.put(1, 4, 2252, 1, 1);
    QVERIFY(rig.waitFor(QStringLiteral("L:Received 11  ")));
    QVERIFY(rig.waitFor(QStringLiteral("L:") + QString(11, QLatin1Char(' '))));
    QStringList logged = manualAt(rig.rec.entries, from);
    QCOMPARE(logged.size(), 7);
    const QRegularExpression sent(QStringLiteral("^L:([0-9A-F]{2} [0-9A-F]{2}) 00 00 00 06 01 04 08 CC 00 01$"));
    const QRegularExpressionMatch m = sent.match(logged[2]);
    QVERIFY2(m.hasMatch(), qPrintable(logged[2]));
    const QString tid = m.captured(1);
    QCOMPARE(logged, (QStringList{"60:1", "78:0", logged[2], "77:0", "L:Received 11  ",
                                  "L:" + tid + " 00 00 00 05 01 04 02 00 01 ", "L:" + QString(11, ' ')}));

    // Quiet: a relay switched on, nothing logged; the next unit information shows it.
    from = rig.rec.entries.size();
    rig.mailbox.put(1, 5, 0, 0xFF00, 2);
    QVERIFY(rig.waitFor(QStringLiteral("2:1")));
    QCOMPARE(manualAt(rig.rec.entries, from), (QStringList{"60:2", "78:0", "77:0"}));
    QCOMPARE(sim.ask(QStringLiteral("state"), QStringLiteral("RELAYS")), QStringLiteral("RELAYS 1"));

    // Quiet with an exception answer: only its text is logged.
    from = rig.rec.entries.size();
    rig.mailbox.put(1, 4, 3000, 1, 2);
    QVERIFY(rig.waitFor(QStringLiteral("L:Error: Illegal data address")));
    QCOMPARE(manualAt(rig.rec.entries, from), (QStringList{"60:2", "78:0", "77:0", "L:Error: Illegal data address"}));
    QVERIFY(rig.stopAndWait());
}

void TestTcpPoll::connectionRefused()
{
    const quint16 port = closedPort();
    QVERIFY(port != 0);
    PollRig rig;
    rig.mailbox.put(1, 4, 6, 2, 1);
    rig.startTcp(Host, QString::number(port));
    // The thread ends on its own and frees itself.
    QVERIFY(rig.waitGone());
    QCOMPARE(rig.rec.entries, (QStringList{"72:0", "L:TCP Start...", "20:0", "L:Connection error:111", "70:0",
                                           "L:Running...", "71:0", "73:0", "L:Ending ModbusTCP...", "70:0"}));
    QCOMPARE(rig.mailbox.peek().State, 1);
}

void TestTcpPoll::createdSuspended()
{
    const quint16 port = closedPort();
    QVERIFY(port != 0);
    PollRig rig;
    rig.thread = new TClntTcpTh(rig.context(), Host, QString::number(port), true);
    QTest::qWait(100);
    QVERIFY(!rig.thread->isRunning());
    QVERIFY(rig.rec.entries.isEmpty());
    rig.thread->start();
    QVERIFY(rig.waitGone());
    QCOMPARE(rig.rec.logLines().value(1), QStringLiteral("Connection error:111"));
}

void TestTcpPoll::badPortText_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("error");
    QTest::newRow("unknown service name") << "no-such-service" << UnknownServiceErrorNumber;
    QTest::newRow("number above 65535") << "65538" << UnknownServiceErrorNumber;
}

void TestTcpPoll::badPortText()
{
    QFETCH(QString, port);
    QFETCH(int, error);
    PollRig rig;
    rig.startTcp(Host, port);
    QVERIFY(rig.waitGone());
    QCOMPARE(rig.rec.logLines(), (QStringList{"TCP Start...", QStringLiteral("Connection error:%1").arg(error),
                                              "Running...", "Ending ModbusTCP..."}));
}

void TestTcpPoll::noAnswer()
{
    SimProcess sim;
    PollRig rig;
    MeasuredArray previous{};
    previous.fill(42.0);
    rig.image.setMeasured(previous);
    for (int i = 0; i < 5; ++i)
        rig.image.setUnitIdent(i, QStringLiteral("OLD%1").arg(i));
    QVERIFY(connectTo(sim, rig, {"--fault", "silence"}));
    QVERIFY(rig.stopAndWait());

    // Nothing identified (not a failure), every receive times out with the advanced counter, and
    // the cycle still announces its 35 zeros.
    QCOMPARE(rig.rec.entries.mid(0, 20),
             withPort({"72:0", "L:TCP Start...", "20:0", "L:Connected... 127.0.0.1:<port>", "78:0", "77:-2000001",
                       "78:0", "77:-2000002", "L:Running...", "71:0", "73:0", "60:*", "60:>", "78:0", "77:-2000003",
                       "60:<", "78:0", "77:-2000004", "3:0", "1:0"},
                      m_port));
    for (double v : rig.image.measured())
        QCOMPARE(v, 0.0);
    const auto idents = rig.image.unitIdents();
    QCOMPARE(QStringList(idents.begin(), idents.end()), (QStringList{"OLD0", "", "", "", ""}));
}

void TestTcpPoll::lateAnswerDroppedByDiscard()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--fixed", "--verbose"}));

    // Right after a cycle: the meter turns late (720 ms, past the 600 ms wait), a logged request
    // goes out, and the meter is punctual again once it has that request. The late answer then
    // arrives between the request's time-out and the next cycle, whose discard step drops it.
    bool armed = false;
    qsizetype manualFrom = -1;
    QList<double> v01AtMeasured;
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("1:0")) {
            v01AtMeasured << rig.image.measured(V01);
            if (!armed) {
                armed = true;
                sim.command(QStringLiteral("fault late 720"));
            }
        }
    };
    sim.onLine = [&](const QString& line) {
        if (line.startsWith(QLatin1String("FAULT late"))) {
            manualFrom = rig.rec.entries.size();
            rig.mailbox.put(1, 4, 2252, 1, 1);
        } else if (line.startsWith(QLatin1String("REQ")) && line.contains(QLatin1String("reg=2252"))) {
            sim.command(QStringLiteral("fault none"));
        }
    };
    QVERIFY(rig.waitFor(QStringLiteral("L:Received 0  ")));
    const int measuredBefore = int(rig.rec.entries.count(QStringLiteral("1:0")));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), measuredBefore + 1));
    QVERIFY(rig.stopAndWait());

    const QStringList manual = manualAt(rig.rec.entries, manualFrom);
    QCOMPARE(manual.size(), 7);
    const int tid = manual[2].mid(2, 5).remove(QLatin1Char(' ')).toInt(nullptr, 16);
    QCOMPARE(manual, (QStringList{"60:1", "78:0", manual[2], QStringLiteral("77:%1").arg(-(2000000 + tid + 1)),
                                  "L:Received 0  ", "L:", "L:"}));
    const qsizetype after = rig.rec.entries.indexOf(manual.last(), manualFrom + 4);
    QCOMPARE(cycleAt(rig.rec.entries, after),
             (QStringList{"60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "2:0", "78:0", "77:0", "1:0"}));
    QVERIFY(v01AtMeasured.size() >= 2);
    QCOMPARE(v01AtMeasured.last(), 230.5);
}

void TestTcpPoll::twoSegmentAnswer()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--fixed"}));
    const MeasuredArray whole = rig.image.measured();

    QList<MeasuredArray> atMeasured;
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("1:0"))
            atMeasured << rig.image.measured();
    };
    QVERIFY(!sim.ask(QStringLiteral("fault split 150"), QStringLiteral("FAULT split")).isEmpty());
    // The second cycle after the switch surely ran with split answers.
    const int measured = int(rig.rec.entries.count(QStringLiteral("1:0")));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), measured + 2));
    QVERIFY(rig.stopAndWait());

    // The receive reads on until the length the header announces has come: an answer in two
    // pieces is a good answer, with every value.
    const MeasuredArray split = atMeasured.last();
    for (int i = 0; i < MeasuredCount; ++i)
        QCOMPARE(split[i], whole[i]);
    const qsizetype last = rig.rec.entries.lastIndexOf(QStringLiteral("60:>"));
    QCOMPARE(cycleAt(rig.rec.entries, last),
             (QStringList{"60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "2:0", "78:0", "77:0", "1:0"}));
}

void TestTcpPoll::oversizedAnswer()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--fixed", "--verbose"}));

    bool armed = false;
    qsizetype manualFrom = -1;
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("1:0") && !armed) {
            armed = true;
            sim.command(QStringLiteral("fault oversized"));
        }
    };
    sim.onLine = [&](const QString& line) {
        if (line.startsWith(QLatin1String("FAULT oversized"))) {
            manualFrom = rig.rec.entries.size();
            rig.mailbox.put(1, 4, 6, 2, 1);
        } else if (line.startsWith(QLatin1String("REQ")) && line.contains(QLatin1String("reg=6 val=2"))) {
            sim.command(QStringLiteral("fault none"));
        }
    };
    QVERIFY(rig.waitFor(QStringLiteral("L:Received 512  ")));
    const int measured = int(rig.rec.entries.count(QStringLiteral("1:0")));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), measured + 1));
    QVERIFY(rig.stopAndWait());

    // 640 bytes came; one receive takes 512. The other 128 stay in the socket until the next
    // cycle's discard step drops them, so that cycle reads its own answer.
    const QStringList manual = manualAt(rig.rec.entries, manualFrom);
    QCOMPARE(manual.size(), 7);
    QCOMPARE(manual[3], QStringLiteral("77:0"));
    QCOMPARE(manual[4], QStringLiteral("L:Received 512  "));
    QCOMPARE(manual[5].size(), 2 + 3 * 512);
    QCOMPARE(manual[6].size(), 2 + 512);
    QVERIFY(manual[6].contains(QLatin1String("JUNKJUNK")));
    const qsizetype after = rig.rec.entries.indexOf(manual.last(), manualFrom + 4);
    QCOMPARE(cycleAt(rig.rec.entries, after),
             (QStringList{"60:>", "78:0", "77:0", "60:<", "78:0", "77:0", "2:0", "78:0", "77:0", "1:0"}));
    verifyFixedValues(rig.image.measured());
}

void TestTcpPoll::peerClosesConnection()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--fixed"}));
    QVERIFY(!sim.ask(QStringLiteral("fault close"), QStringLiteral("FAULT close")).isEmpty());
    // The closed connection is a failure the window counts, not a successful empty answer.
    QVERIFY(rig.waitFor(QStringLiteral("77:104")));
    QVERIFY(rig.stopAndWait());
    QCOMPARE(rig.rec.entries.mid(rig.rec.entries.size() - 2), (QStringList{"L:Ending ModbusTCP...", "70:0"}));
}

void TestTcpPoll::damagedAnswerIsNoAnswer()
{
    SimProcess sim;
    PollRig rig;
    QVERIFY(connectTo(sim, rig, {"--fixed"}));

    // Every answer carries the transaction identifier of another request: each read fails with
    // 74 and the cycle's values are 0.0; once the answers are right again, so are the values.
    QList<MeasuredArray> atMeasured;
    rig.rec.onEntry = [&](const QString& e) {
        if (e == QLatin1String("1:0"))
            atMeasured << rig.image.measured();
    };
    QVERIFY(!sim.ask(QStringLiteral("fault wrong-tid"), QStringLiteral("FAULT")).isEmpty());
    int measured = int(rig.rec.entries.count(QStringLiteral("1:0")));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), measured + 2));
    // The last whole cycle (each of its reads waits out its time for the right answer, so the
    // next one may have begun meanwhile).
    const qsizetype last =
        rig.rec.entries.lastIndexOf(QStringLiteral("60:>"), rig.rec.entries.lastIndexOf(QStringLiteral("1:0")));
    QCOMPARE(cycleAt(rig.rec.entries, last),
             (QStringList{"60:>", "78:0", "77:74", "60:<", "78:0", "77:74", "2:0", "78:0", "77:74", "1:0"}));
    for (double v : atMeasured.last())
        QCOMPARE(v, 0.0);

    QVERIFY(!sim.ask(QStringLiteral("fault none"), QStringLiteral("FAULT")).isEmpty());
    measured = int(rig.rec.entries.count(QStringLiteral("1:0")));
    QVERIFY(rig.waitFor(QStringLiteral("1:0"), measured + 2));
    QVERIFY(rig.stopAndWait());
    verifyFixedValues(atMeasured.last());
}

// A peer that stopped reading while the logger still has data to send: closing the link resets
// the connection at once (linger on, 0 s) instead of waiting for the data to leave.
void TestTcpPoll::closeNeverWaitsForUnsentData()
{
    // A listening socket with a small receive buffer, whose accepted connection is never read.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    const int small = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    socklen_t len = sizeof addr;
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    const quint16 port = ntohs(addr.sin_port);

    auto link = std::make_unique<TcpLink>(Host, QString::number(port));
    link->open();
    QCOMPARE(link->lastError(), 0);
    const int peer = ::accept(listener, nullptr, nullptr);
    QVERIFY(peer >= 0);

    // Send until the link no longer takes a frame within its wait: the buffers on both sides are
    // full and the rest cannot leave.
    const auto frame = BuildTcpRequest(0, ModbusRequest{1, 4, 6, 70});
    int sent = 0;
    while (sent < 5000000 && link->send(frame).written)
        ++sent;
    QVERIFY2(sent < 5000000, "the peer's buffers never filled");

    std::unique_ptr<QThread> closer(QThread::create([&link] { link->close(); }));
    closer->start();
    if (!closer->wait(10000)) {
        closer->wait();
        QFAIL("closing the link waited for unsent data");
    }

    // The peer sees the connection reset, not an orderly end after the data.
    char sink[4096];
    ssize_t n = 0;
    do {
        n = ::recv(peer, sink, sizeof sink, 0);
    } while (n > 0);
    QCOMPARE(n, ssize_t(-1));
    QCOMPARE(errno, ECONNRESET);
    ::close(peer);
    ::close(listener);
}

QTEST_GUILESS_MAIN(TestTcpPoll)
#include "itst_tcppoll.moc"
