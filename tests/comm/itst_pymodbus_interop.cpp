// The poll threads against an independent Modbus implementation (a pymodbus server, see
// pymodbus_server.py): the 35 measured values must arrive exactly as the peer encoded them.

#include "comm/link.h"
#include "pollharness.h"

#include <QtTest>

#include <cmath>

using namespace kvtx;
using namespace kvtx::testing;

namespace {

const QString Python = QStringLiteral("/usr/bin/python3");

// Values of registers 6..75: fractions, negatives, large counters.
constexpr std::array<double, MeasuredCount> Served = {
    230.1, 231.2,  229.3, 399.8,  400.1,   398.9,  5.123,  4.876,  5.5,     0.25,   1.1812, 1.0,
    1.2,   -3.3812, -0.123, 0.2,   0.3,     0.377,  1.2,    1.1,    1.3,     3.6,    0.985,  0.91,
    -0.875, 0.93,  49.98,  230.2,  399.6,   5.1663, 12345.6, 0.25,  2345.5,  12.125, 23456.7};

// What the logger keeps of a value sent as single precision: rounded to four decimals (as
// n * 0.0001), power and energy in units instead of kilo-units.
double expectedValue(int i)
{
    const double sent = double(float(Served[std::size_t(i)]));
    const double rounded = double(std::llround(sent * 10000.0)) * 0.0001;
    const bool kilo = (i >= P01 && i <= S0T) || i >= IAE;
    return kilo ? rounded * 1000 : rounded;
}

class PeerProcess
{
public:
    ~PeerProcess()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(3000);
        }
    }
    // Starts the server script and returns its first line ("TCP port <n>" / "RTU <device>").
    QString start(const QStringList& args)
    {
        QStringList values;
        for (double v : Served)
            values << QString::number(v, 'g', 17);
        const QString script = qEnvironmentVariable("KVTX_SOURCE_DIR") + QStringLiteral("/tests/comm/pymodbus_server.py");
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(Python, QStringList{script} + args + QStringList{"--values", values.join(',')});
        if (!m_proc.waitForStarted(5000))
            return {};
        QDeadlineTimer deadline(15000);
        while (!m_proc.canReadLine() && m_proc.state() == QProcess::Running && !deadline.hasExpired())
            m_proc.waitForReadyRead(100);
        return QString::fromLocal8Bit(m_proc.readLine()).trimmed();
    }

private:
    QProcess m_proc;
};

} // namespace

class TestPymodbusInterop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void measuredValues_data();
    void measuredValues();
};

void TestPymodbusInterop::initTestCase()
{
    if (qEnvironmentVariable("KVTX_SOURCE_DIR").isEmpty())
        QSKIP("KVTX_SOURCE_DIR is not set; run this test through ctest");
    QProcess probe;
    probe.start(Python, {"-c", "import pymodbus.server, serial_asyncio"});
    if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        QSKIP("pymodbus (Debian package python3-pymodbus) cannot be imported by /usr/bin/python3");
}

void TestPymodbusInterop::measuredValues_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("tcp") << "tcp";
    QTest::newRow("rtu") << "rtu";
}

void TestPymodbusInterop::measuredValues()
{
    QFETCH(QString, link);

    PeerProcess peer;
    PtyPair pty;
    PollRig rig;
    if (link == "tcp") {
        const QString line = peer.start({"--tcp", "0"});
        QVERIFY2(line.startsWith(QLatin1String("TCP port ")), qPrintable(line));
        rig.startTcp(QStringLiteral("127.0.0.1"), line.mid(9));
    } else {
        QVERIFY(pty.start());
        const QString line = peer.start({"--rtu", pty.a(), "--baud", "19200", "--unit", "5"});
        QVERIFY2(line.startsWith(QLatin1String("RTU ")), qPrintable(line));
        rig.settings.SerialPort = pty.b();
        rig.settings.BaudRate = 19200;
        rig.settings.setDeviceId(5);
        rig.startSerial();
    }
    QVERIFY(rig.waitFor(QStringLiteral("1:0")));
    QVERIFY(rig.stopAndWait());

    // Identified from the peer's texts, every exchange answered.
    QCOMPARE(rig.image.unitIdent(0), QStringLiteral("KVT1 PY"));
    const QStringList cycle = cycleAt(rig.rec.entries);
    QVERIFY2(cycle.count(QStringLiteral("77:0")) == 2, qPrintable(cycle.join(' ')));

    const MeasuredArray got = rig.image.measured();
    for (int i = 0; i < MeasuredCount; ++i) {
        const double want = expectedValue(i);
        QVERIFY2(got[i] == want, qPrintable(QStringLiteral("%1: got %2, expected %3")
                                                .arg(QString::fromLatin1(MeasuredNames[i]))
                                                .arg(got[i], 0, 'g', 17)
                                                .arg(want, 0, 'g', 17)));
    }
}

QTEST_GUILESS_MAIN(TestPymodbusInterop)
#include "itst_pymodbus_interop.moc"
