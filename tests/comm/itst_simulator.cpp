// The meter simulator as a peer: its register map, measurements, relays, exception answers,
// fault modes and command line, checked over loopback TCP and over a socat pty pair.

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Upper bound in milliseconds for process start-up, stdout lines, writes, connections and process
// ends throughout the tests; exchanges and collections use their own shorter limits.
constexpr int ShortWaitMs = 5000;

QString simPath()
{
    // The binary under test comes only from the KVTX_SIM environment variable; initTestCase stops
    // the whole run early when it does not name an existing file.
    return qEnvironmentVariable("KVTX_SIM");
}

// Modbus RTU CRC-16: start at 0xFFFF, fold each byte into the low half, then shift right eight
// times, xoring the reflected polynomial 0xA001 whenever a one bit falls out. The result goes on
// the wire low byte first, which is what rtuFrame writes and what the RTU checks below compare
// against.
std::uint16_t crc16(const QByteArray& bytes)
{
    std::uint16_t crc = 0xFFFF;
    for (char c : bytes) {
        crc ^= std::uint8_t(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    return crc;
}

// Builds the five-byte PDU of every request here: function code, then register and value as
// big-endian words. For a read of input registers `value` is the register count; for a coil write
// it is 0xFF00 or 0x0000. Example: pduOf(4, 6, 2) gives 04 00 06 00 02.
QByteArray pduOf(std::uint8_t function, std::uint16_t reg, std::uint16_t value)
{
    QByteArray pdu;
    pdu.append(char(function));
    pdu.append(char(reg >> 8));
    pdu.append(char(reg & 0xFF));
    pdu.append(char(value >> 8));
    pdu.append(char(value & 0xFF));
    return pdu;
}

// RTU frame: unit address, PDU, then the CRC over both, low byte first, 8 bytes in all. Example:
// rtuFrame(3, 4, 6, 2) is 03 04 00 06 00 02 followed by the two CRC bytes.
QByteArray rtuFrame(std::uint8_t unit, std::uint8_t function, std::uint16_t reg, std::uint16_t value)
{
    QByteArray frame = char(unit) + pduOf(function, reg, value);
    const std::uint16_t crc = crc16(frame);
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

// MBAP request of 12 bytes: transaction id big-endian, a zero protocol word, length 6 (the unit
// byte plus the five PDU bytes), unit, PDU. The length is fixed, so only the five-byte PDUs of
// pduOf can be framed this way.
QByteArray tcpFrame(std::uint16_t tid, std::uint8_t unit, std::uint8_t function, std::uint16_t reg,
                    std::uint16_t value)
{
    QByteArray frame;
    frame.append(char(tid >> 8));
    frame.append(char(tid & 0xFF));
    // Protocol identifier 0 and length 6 in one go.
    frame.append(QByteArray::fromHex("00000006"));
    frame.append(char(unit));
    frame.append(pduOf(function, reg, value));
    return frame;
}

std::uint16_t word(const QByteArray& data, int index)
{
    // Big-endian register `index` of a register data block, bytes 2*index and 2*index+1; there is
    // no bounds check, so callers first check the size readRegisters returned.
    return std::uint16_t(std::uint8_t(data[2 * index]) << 8 | std::uint8_t(data[2 * index + 1]));
}

float floatAt(const QByteArray& data, int index)
{
    // Two registers as an IEEE single, high word first; the bits are copied with memcpy rather
    // than read through a cast pointer. Example: words 0x4366 and 0x8000 give 230.5.
    const std::uint32_t bits = std::uint32_t(word(data, index)) << 16 | word(data, index + 1);
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Text of `bytes` register bytes from data byte `offset`, up to the first zero byte.
QString textAt(const QByteArray& data, int offset, int bytes)
{
    const QByteArray raw = data.mid(offset, bytes);
    const qsizetype zero = raw.indexOf('\0');
    // Latin-1 keeps one character per byte, so a caller can compare the padding that follows
    // text.size() bytes of the field.
    return QString::fromLatin1(zero < 0 ? raw : raw.left(zero));
}

// Bytes that arrive within `maxMs`, stopping `quietMs` after the last arrival; one entry per
// read with the time it arrived (milliseconds after the call).
struct Arrival
{
    // Milliseconds since collect started when this read returned.
    qint64 atMs;
    QByteArray bytes;
};

// Until the first bytes arrive each wait is for all of the time left of maxMs; after that it is
// only quietMs, so a gap longer than quietMs ends the collection. Example: quiet 100, max 500 and
// an answer at 40 ms: one entry at about 40 ms, returned about 100 ms later. Nothing within maxMs
// gives an empty list, which the tests use to show that no answer came.
std::vector<Arrival> collect(QIODevice& device, int quietMs, int maxMs)
{
    std::vector<Arrival> arrivals;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < maxMs) {
        const int wait = arrivals.empty() ? int(maxMs - timer.elapsed()) : quietMs;
        // Buffered bytes are read without waiting; std::max keeps the wait at 1 ms or more when
        // the elapsed time has just reached the limit.
        if (device.bytesAvailable() == 0 && !device.waitForReadyRead(std::max(1, wait)))
            break;
        const QByteArray bytes = device.readAll();
        if (!bytes.isEmpty())
            arrivals.push_back({timer.elapsed(), bytes});
    }
    return arrivals;
}

// Concatenates the arrivals, dropping their times, for byte comparisons.
QByteArray joined(const std::vector<Arrival>& arrivals)
{
    QByteArray all;
    for (const auto& a : arrivals)
        all += a.bytes;
    return all;
}

// One simulator process; its stdout is read line by line.
class Sim
{
public:
    // Stopping in the destructor means a failing QVERIFY, which returns early from the test, never
    // leaves a simulator running behind it.
    ~Sim() { stop(); }

    // Starts the binary and, when asked, waits for its stdout announcements: "TCP port N" gives
    // the port to connect to (with --tcp-port 0 the simulator picks it and prints it), and a line
    // starting "RTU " shows the serial side is up. Returns false when the start fails or a line
    // does not come within ShortWaitMs.
    bool start(const QStringList& args, bool expectTcp = true, bool expectRtu = false)
    {
        m_proc.setProgram(simPath());
        m_proc.setArguments(args);
        m_proc.start();
        if (!m_proc.waitForStarted(ShortWaitMs))
            return false;
        if (expectTcp) {
            const QString line = waitLine(QStringLiteral("TCP port "));
            if (line.isEmpty())
                return false;
            // mid(9) skips the nine characters of "TCP port "; "TCP port 40123" yields 40123.
            port = quint16(line.mid(9).toUInt());
        }
        if (expectRtu && waitLine(QStringLiteral("RTU ")).isEmpty())
            return false;
        return true;
    }

    // The first line not yet consumed that starts with `prefix`; empty after a time-out.
    QString waitLine(const QString& prefix, int timeoutMs = ShortWaitMs)
    {
        // Complete stdout lines are drained into m_lines, then searched from m_consumed on. A
        // match moves m_consumed past it, so earlier lines with other prefixes are skipped for
        // good and each line is returned at most once: callers must wait for lines in the order
        // the simulator prints them. Gives up at the time-out or once the process is no longer
        // running.
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            while (m_proc.canReadLine())
                m_lines << QString::fromLocal8Bit(m_proc.readLine()).trimmed();
            for (qsizetype i = m_consumed; i < m_lines.size(); ++i) {
                if (m_lines[i].startsWith(prefix)) {
                    m_consumed = i + 1;
                    return m_lines[i];
                }
            }
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0 || m_proc.state() != QProcess::Running)
                return {};
            // Slices of at most 200 ms let the loop re-check the deadline and the process state
            // even when output stops.
            m_proc.waitForReadyRead(int(std::min<qint64>(left, 200)));
        }
    }

    QString command(const QString& line, const QString& answerPrefix)
    {
        // One control line on stdin; the answer is the next line starting with answerPrefix, so an
        // answer of another kind yields an empty string after the time-out.
        m_proc.write(line.toLocal8Bit() + '\n');
        m_proc.waitForBytesWritten(ShortWaitMs);
        return waitLine(answerPrefix);
    }

    QProcess& process() { return m_proc; }

    // Every line printed so far, consumed or not.
    QStringList lines()
    {
        // Unlike waitLine this neither searches nor moves m_consumed, so it also shows lines that
        // waitLine skipped.
        while (m_proc.canReadLine())
            m_lines << QString::fromLocal8Bit(m_proc.readLine()).trimmed();
        return m_lines;
    }

    // SIGTERM first through terminate; SIGKILL through kill only when the process has not ended
    // within ShortWaitMs.
    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.terminate();
        if (!m_proc.waitForFinished(ShortWaitMs)) {
            m_proc.kill();
            m_proc.waitForFinished(ShortWaitMs);
        }
    }

    // Set by start from the "TCP port" line; stays 0 when no TCP link was awaited.
    quint16 port = 0;

private:
    QProcess m_proc;
    // Every stdout line, trimmed, in the order printed.
    QStringList m_lines;
    // Index of the first line waitLine may still return.
    qsizetype m_consumed = 0;
};

// A socat pty pair: the simulator opens `simEnd`, the test `testEnd`.
class PtyPair
{
public:
    // Two ptys joined by socat, raw and without echo, linked under fixed names in a temporary
    // directory. The links appear after socat has started, so the method polls every 20 ms until
    // both exist, failing after ShortWaitMs.
    bool start()
    {
        if (!m_dir.isValid())
            return false;
        simEnd = m_dir.filePath(QStringLiteral("sim"));
        testEnd = m_dir.filePath(QStringLiteral("test"));
        m_socat.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=") + simEnd,
                                                QStringLiteral("pty,raw,echo=0,link=") + testEnd});
        if (!m_socat.waitForStarted(ShortWaitMs))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ShortWaitMs) {
            if (QFile::exists(simEnd) && QFile::exists(testEnd))
                return true;
            QThread::msleep(20);
        }
        return false;
    }
    // Ending socat takes the ptys away; vanishedSerialDeviceIsReported relies on this to pull the
    // device from under the simulator.
    void stop()
    {
        if (m_socat.state() != QProcess::NotRunning) {
            m_socat.terminate();
            m_socat.waitForFinished(ShortWaitMs);
        }
    }
    ~PtyPair() { stop(); }

    QString simEnd, testEnd;

private:
    // Removed with this object, links included.
    QTemporaryDir m_dir;
    QProcess m_socat;
};

// A Modbus master talking to the simulator over one link; `exchange` returns the answer PDU
// after checking the link framing (transaction id, unit, CRC), or nothing when no valid answer
// came in time.
class Master
{
public:
    // Subclasses supply the request framing, the answer parsing and the device; exchange and
    // readRegisters are built on those three and on waitWritten.
    virtual ~Master() = default;
    virtual QByteArray request(std::uint8_t function, std::uint16_t reg, std::uint16_t value) = 0;
    // Contract: nullopt while the bytes may still be an incomplete answer, an empty array once
    // enough bytes came but the framing does not fit this request, otherwise the PDU. exchange
    // stops at the first result that is not nullopt.
    virtual std::optional<QByteArray> pduOf(const QByteArray& answer) const = 0;
    virtual QIODevice& device() = 0;

    // Clears stale input, writes the request, then adds bytes until pduOf reaches a verdict or
    // timeoutMs runs out; pduOf gets a last try on whatever arrived. An empty array comes back as
    // a value, so callers can tell "answered, but badly framed" from nullopt, "nothing usable".
    std::optional<QByteArray> exchange(std::uint8_t function, std::uint16_t reg, std::uint16_t value,
                                       int timeoutMs = 2000)
    {
        const QByteArray frame = request(function, reg, value);
        // Bytes left over from an earlier exchange would otherwise be taken as the start of this
        // answer.
        device().readAll();
        device().write(frame);
        waitWritten();
        QByteArray answer;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (auto pdu = pduOf(answer))
                return pdu;
            if (device().bytesAvailable() == 0 &&
                !device().waitForReadyRead(int(timeoutMs - timer.elapsed())))
                break;
            answer += device().readAll();
        }
        return pduOf(answer);
    }

    // Register data of a read of input registers; empty when the answer is missing or not a
    // normal answer.
    QByteArray readRegisters(std::uint16_t reg, std::uint16_t count)
    {
        // Function 4 with `count` as the value. The answer must be 2 + 2*count bytes, start with
        // function 4 and carry byte count 2*count; an exception answer fails the size check.
        // Example: count 2 needs 04 04 plus four data bytes and returns those four.
        const auto pdu = exchange(4, reg, count);
        if (!pdu || pdu->size() != 2 + 2 * count || (*pdu)[0] != 4 || std::uint8_t((*pdu)[1]) != 2 * count)
            return {};
        return pdu->mid(2);
    }

    // Called by exchange between writing and reading, so the request has left before the wait for
    // its answer starts.
    virtual void waitWritten() = 0;
};

class TcpMaster : public Master
{
public:
    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return m_socket.waitForConnected(ShortWaitMs);
    }
    QByteArray request(std::uint8_t function, std::uint16_t reg, std::uint16_t value) override
    {
        // A new transaction id for each request, in steps of 0x0101 (0x0101, 0x0202, ...), so both
        // bytes change; pduOf checks answers against the latest id only.
        m_tid = std::uint16_t(m_tid + 0x0101);
        return tcpFrame(m_tid, m_unit, function, reg, value);
    }
    std::optional<QByteArray> pduOf(const QByteArray& a) const override
    {
        // Fewer than 8 bytes (the 7-byte MBAP header and a function code) cannot be judged yet.
        if (a.size() < 8)
            return std::nullopt;
        // The MBAP length counts the unit byte and the PDU, so the whole frame is 6 + length
        // bytes.
        const int length = std::uint8_t(a[4]) << 8 | std::uint8_t(a[5]);
        if (a.size() < 6 + length)
            return std::nullopt;
        // Echoed transaction id, zero protocol word, the unit set with setUnit, and no bytes
        // beyond the frame.
        const bool framed = (std::uint8_t(a[0]) << 8 | std::uint8_t(a[1])) == m_tid && a[2] == 0 &&
                            a[3] == 0 && std::uint8_t(a[6]) == m_unit && a.size() == 6 + length;
        if (!framed)
            return QByteArray(); // an answer, but not a well-formed one for this request
        // The PDU starts after the unit byte.
        return a.mid(7);
    }
    QIODevice& device() override { return m_socket; }
    void waitWritten() override { m_socket.waitForBytesWritten(ShortWaitMs); }
    QTcpSocket& socket() { return m_socket; }
    void setUnit(std::uint8_t unit) { m_unit = unit; }

private:
    QTcpSocket m_socket;
    std::uint16_t m_tid = 0;
    // Unit sent in requests and expected back; 1 until setUnit changes it.
    std::uint8_t m_unit = 1;
};

class RtuMaster : public Master
{
public:
    bool open(const QString& device, std::uint8_t unit)
    {
        // The unit is stored before opening, so pduOf checks answers against it; the result is
        // false when opening or setting 9600 baud fails.
        m_unit = unit;
        m_port.setPortName(device);
        return m_port.open(QIODevice::ReadWrite) && m_port.setBaudRate(9600);
    }
    QByteArray request(std::uint8_t function, std::uint16_t reg, std::uint16_t value) override
    {
        return rtuFrame(m_unit, function, reg, value);
    }
    std::optional<QByteArray> pduOf(const QByteArray& a) const override
    {
        if (a.size() < 5)
            return std::nullopt;
        const std::uint8_t fn = std::uint8_t(a[1]);
        // Frame length from the function byte: an exception (high bit set) is address, function,
        // code and CRC, 5 bytes; a read of input registers is 5 plus the byte count in a[2];
        // anything else is taken as the 8-byte echo of a coil write. Example: the answer to a
        // two-register read has byte count 4 and is 9 bytes.
        const qsizetype expected = (fn & 0x80) ? 5 : fn == 4 ? 5 + std::uint8_t(a[2]) : 8;
        if (a.size() < expected)
            return std::nullopt;
        // The frame without its CRC; the CRC must match it, low byte first.
        const QByteArray body = a.left(expected - 2);
        const std::uint16_t crc = crc16(body);
        const bool framed = std::uint8_t(a[0]) == m_unit && a.size() == expected &&
                            std::uint8_t(a[expected - 2]) == (crc & 0xFF) &&
                            std::uint8_t(a[expected - 1]) == (crc >> 8);
        if (!framed)
            return QByteArray();
        // The PDU follows the address byte.
        return body.mid(1);
    }
    QIODevice& device() override { return m_port; }
    void waitWritten() override { m_port.waitForBytesWritten(ShortWaitMs); }
    QSerialPort& port() { return m_port; }
    void setUnit(std::uint8_t unit) { m_unit = unit; }

private:
    QSerialPort m_port;
    std::uint8_t m_unit = 1;
};

// A simulator with a master connected to it over the named link ("tcp" or "rtu", RTU unit 3).
struct Rig
{
    // Members are destroyed in reverse order: the master closes first, then socat ends, then the
    // simulator is stopped.
    Sim sim;
    PtyPair pty;
    std::unique_ptr<Master> master;

    // Over TCP the simulator listens on a port of its own choosing (--tcp-port 0); over RTU it
    // opens the sim end of a new pty pair as unit 3 and the master opens the test end with unit 3.
    // `args` is taken by value, so appending the link options leaves the caller's list alone.
    bool start(const QString& link, QStringList args)
    {
        if (link == QLatin1String("tcp")) {
            if (!sim.start(args << QStringLiteral("--tcp-port") << QStringLiteral("0")))
                return false;
            auto tcp = std::make_unique<TcpMaster>();
            if (!tcp->connectTo(sim.port))
                return false;
            master = std::move(tcp);
            return true;
        }
        if (!pty.start())
            return false;
        // The flags false, true wait for no TCP announcement, only for the "RTU " line.
        if (!sim.start(args << QStringLiteral("--rtu") << pty.simEnd << QStringLiteral("--unit")
                            << QStringLiteral("3"),
                       false, true))
            return false;
        auto rtu = std::make_unique<RtuMaster>();
        if (!rtu->open(pty.testEnd, 3))
            return false;
        master = std::move(rtu);
        return true;
    }
};

// The documented fixed measurement set (tools/sim/README.md), in register order.
constexpr std::array<double, 35> FixedValues = {
    230.5,  231.25, 229.75, 399.8874, 399.2384, 398.5884, 5.25,   4.75,   5.5,    0.7171, 1.0891,  0.9611,
    1.1689, 3.2191, 0.5275, 0.5318,   0.4801,   1.5394,   1.2101, 1.0984, 1.2636, 3.5721, 0.9,     0.875,
    0.925,  0.9012, 50.0,   230.5,    399.2381, 5.1667,   1234.5, 0.25,   345.75, 12.125, 1456.375};

// A value in units of 0.0001, as the logger rounds a register float.
qint64 tenThousandths(double v)
{
    // Rounding to whole steps of 0.0001 lets a float read back compare with a double constant.
    // Example: 399.8874 gives 3998874 whether the float is a little above or below it, as long as
    // it is within half a step.
    return qint64(std::nearbyint(v * 10000.0));
}

// The fixed value of measurement `index` on the meter at `address` of a line: currents, powers
// and energy counters are `address` times the documented ones.
double lineFixedValue(int index, int address)
{
    // Indices 6 to 21 and from 29 on are scaled; 0 to 5 and 22 to 28 are not. Example: index 6 at
    // address 2 is 5.25 * 2 = 10.5, while index 0 stays 230.5.
    const bool scaled = (index >= 6 && index <= 21) || index == 29 || index >= 30;
    return FixedValues[std::size_t(index)] * (scaled ? address : 1);
}

// Checks the 35 measurements of a 70-register read against the fixed set of `address`.
bool isLineFixedSet(const QByteArray& data, int address)
{
    // 70 registers from register 6 are 140 bytes, 35 floats of two registers each, measurement i
    // at register 6 + 2i. The first mismatch is logged and ends the check.
    if (data.size() != 140)
        return false;
    for (int i = 0; i < 35; ++i) {
        if (tenThousandths(floatAt(data, 2 * i)) != tenThousandths(lineFixedValue(i, address))) {
            qWarning("address %d value %d: %f", address, i, double(floatAt(data, 2 * i)));
            return false;
        }
    }
    return true;
}

// A simulator playing a line of meters on one end of a pty pair, with a master on the other.
struct RtuLine
{
    // Declared before the simulator and the master, so the pty pair is destroyed last.
    PtyPair pty;
    Sim sim;
    RtuMaster master;

    bool start(const QStringList& args)
    {
        // sim.start has consumed the "RTU " line, and the "UNITS " line is awaited after it; the
        // master opens with unit 1 and read() sets the unit per request.
        return pty.start() && sim.start(args + QStringList{"--rtu", pty.simEnd}, false, true) &&
               !sim.waitLine(QStringLiteral("UNITS ")).isEmpty() && master.open(pty.testEnd, 1);
    }
    // Sends one request and returns whatever came back before the line fell quiet.
    QByteArray ask(std::uint8_t unit, std::uint8_t function, std::uint16_t reg, std::uint16_t value)
    {
        // Raw bytes without framing checks, so callers can see frames the Master classes would
        // reject; 100 ms of quiet within 500 ms, an empty result meaning no answer.
        master.port().readAll();
        master.port().write(rtuFrame(unit, function, reg, value));
        master.waitWritten();
        return joined(collect(master.port(), 100, 500));
    }
    QByteArray read(std::uint8_t unit, std::uint16_t reg, std::uint16_t count)
    {
        // The unit stays set for later exchanges on this master.
        master.setUnit(unit);
        return master.readRegisters(reg, count);
    }
};

// A register read sent to a line of meters (--fixed), with the answer PDU its meter gives.
struct Probe
{
    // Used only over TCP; RTU answers are told apart by unit and PDU alone.
    std::uint16_t tid;
    std::uint8_t unit;
    std::uint16_t reg;
    std::uint16_t count;
    // Hex of the whole expected answer PDU, function code included.
    QByteArray answerHex;
};

// Meter 1's voltage V01 and its model text, meter 2's current I01 (twice the documented one).
const std::array<Probe, 3> Probes = {{{0x0101, 1, 6, 2, "040443668000"},
                                      {0x0102, 1, 1792, 4, "04084b56543320410000"},
                                      {0x0201, 2, 18, 2, "040441280000"}}};

// Sends the probes in one write and names their answers in the order they arrive, as the
// verbose lines do: "ANSWER unit=1 fn=4 reg=6" for the meter's answer, "GATEWAY ... exception=11"
// for the gateway's, "WRONG <hex>" for anything else. `firstAtMs` is when the answer to the first
// probe arrived, counted from the write.
QStringList answersInTurn(QIODevice& device, bool tcp, const std::vector<Probe>& probes, qint64* firstAtMs)
{
    // All frames go out in one write, so the simulator receives the requests back to back; the
    // timer starts just before the write.
    QByteArray request;
    for (const Probe& p : probes)
        request += tcp ? tcpFrame(p.tid, p.unit, 4, p.reg, p.count) : rtuFrame(p.unit, 4, p.reg, p.count);
    device.readAll();
    QElapsedTimer sent;
    sent.start();
    device.write(request);

    // Matches an answer to a probe by unit, and over TCP also by transaction id. A PDU equal to
    // the probe's answerHex is the meter's answer; "840b", exception 11 to function 4, counts only
    // over TCP. Over RTU the two unit 1 probes are told apart by their different PDUs. Anything
    // unmatched becomes "WRONG" with its hex.
    const auto nameOf = [&](std::optional<std::uint16_t> tid, std::uint8_t unit, const QByteArray& pdu) {
        for (const Probe& p : probes) {
            if (p.unit != unit || (tid && *tid != p.tid))
                continue;
            const bool meter = pdu.toHex() == p.answerHex;
            if (!meter && (!tid || pdu.toHex() != "840b"))
                continue;
            // Only the first match of the first probe sets the time; -1 marks it as not yet set.
            if (&p == &probes.front() && *firstAtMs < 0)
                *firstAtMs = sent.elapsed();
            return meter ? QStringLiteral("ANSWER unit=%1 fn=4 reg=%2").arg(unit).arg(p.reg)
                         : QStringLiteral("GATEWAY unit=%1 fn=4 reg=%2 exception=11").arg(unit).arg(p.reg);
        }
        return QStringLiteral("WRONG %1").arg(QString::fromLatin1(pdu.toHex()));
    };

    *firstAtMs = -1;
    QStringList names;
    QByteArray got;
    // Ends once every probe has a name or after ShortWaitMs; a quiet 100 ms just goes round again.
    while (names.size() < qsizetype(probes.size()) && sent.elapsed() < ShortWaitMs) {
        if (device.bytesAvailable() == 0 && !device.waitForReadyRead(100))
            continue;
        got += device.readAll();
        // Cuts out as many complete frames as the buffer holds; a partial frame stays in `got` for
        // the next read.
        for (;;) {
            if (tcp && got.size() >= 6) {
                // Frame size from the MBAP length: 6 + length. Example: a two-register answer has
                // length 7 and is 13 bytes.
                const qsizetype size = 6 + (std::uint8_t(got[4]) << 8 | std::uint8_t(got[5]));
                if (got.size() < size)
                    break;
                const auto tid = std::uint16_t(std::uint8_t(got[0]) << 8 | std::uint8_t(got[1]));
                names << nameOf(tid, std::uint8_t(got[6]), got.mid(7, size - 7));
                got.remove(0, size);
            } else if (!tcp && got.size() >= 3) {
                // Needs three bytes so the byte count is there: 5 for an exception, else 5 + byte
                // count, which fits reads only; byte count 4 gives 9.
                const qsizetype size = (std::uint8_t(got[1]) & 0x80) ? 5 : 5 + std::uint8_t(got[2]);
                if (got.size() < size)
                    break;
                // A frame whose CRC does not fit is reported whole as WRONG and still removed, so
                // parsing can go on with the next frame.
                const bool crcFits = crc16(got.left(size - 2)) ==
                                     (std::uint8_t(got[size - 2]) | std::uint8_t(got[size - 1]) << 8);
                names << (crcFits
                              ? nameOf(std::nullopt, std::uint8_t(got[0]), got.mid(1, size - 3))
                              : QStringLiteral("WRONG %1").arg(QString::fromLatin1(got.left(size).toHex())));
                got.remove(0, size);
            } else {
                break;
            }
        }
    }
    return names;
}

} // namespace

// Qt Test class: each private slot is one test, and each _data slot feeds rows to the slot of the
// same name. Most tests start their own simulator and rely on destructors to stop it when they
// return.
class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void commandLine_data();
    void commandLine();
    void busyTcpPortIsReported();

    void fixedMeasurements_data();
    void fixedMeasurements();
    void driftingMeasurementsStayRealistic();

    void identificationTexts_data();
    void identificationTexts();
    void networkAddresses();
    void statusBlocks_data();
    void statusBlocks();
    void clockFollowsHost();

    void relaySwitching_data();
    void relaySwitching();
    void exceptionAnswers_data();
    void exceptionAnswers();

    void rtuFraming();
    void tcpClientsConcurrentAndInTurn();

    void faultModes_data();
    void faultModes();

    void controlCommands();

    void unitLists_data();
    void unitLists();
    void twoMetersAtOneAddress();
    void rtuLineOfMeters();
    void unitSilencedForAWhile();
    void tcpUnitRouting_data();
    void tcpUnitRouting();
    void driftingUnitsHaveOwnSeeds();
    void wireTiming_data();
    void wireTiming();
    void answersAroundASlowMeter_data();
    void answersAroundASlowMeter();
    void lateMeterEnds_data();
    void lateMeterEnds();
    void lateCommandRefusesBadValues_data();
    void lateCommandRefusesBadValues();

    void endsCleanly_data();
    void endsCleanly();
    void keepsServingWithoutController();
    void vanishedSerialDeviceIsReported();
};

// Runs before all tests; failing here stops the run before every test fails on a missing binary or
// socat.
void TestSimulator::initTestCase()
{
    QVERIFY2(QFile::exists(simPath()), "KVTX_SIM must name the simulator binary");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty(),
             "socat is needed for the pty pairs");
}

// Rows expecting exit code 2 are command-line errors; the missing serial device row expects 1, an
// error found only when the device is opened.
void TestSimulator::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectOut");
    QTest::addColumn<QString>("expectErr");

    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: kvtx-sim"
                          << "";
    QTest::newRow("help lists faults")
        << QStringList{"--help"} << 0 << "none, silence, late, close, garbage, split or oversized"
        << "";
    QTest::newRow("bad baud") << QStringList{"--rtu", "/dev/null", "--baud", "fast"} << 2 << ""
                              << "invalid value 'fast' for --baud";
    QTest::newRow("bad parity") << QStringList{"--rtu", "/dev/null", "--parity", "X"} << 2 << ""
                                << "--parity";
    QTest::newRow("unit 0") << QStringList{"--rtu", "/dev/null", "--unit", "0"} << 2 << ""
                            << "--unit";
    QTest::newRow("port too big") << QStringList{"--tcp-port", "70000"} << 2 << ""
                                  << "--tcp-port";
    QTest::newRow("bad model") << QStringList{"--model", "kvt9"} << 2 << ""
                               << "--model";
    QTest::newRow("bad fault") << QStringList{"--fault", "sometimes"} << 2 << ""
                               << "--fault";
    QTest::newRow("bad clock") << QStringList{"--clock", "yesterday"} << 2 << ""
                               << "--clock";
    QTest::newRow("five modules") << QStringList{"--modules", "a,b,c,d,e"} << 2 << ""
                                  << "--modules";
    QTest::newRow("bad listen") << QStringList{"--listen", "not-an-address"} << 2 << ""
                                << "--listen";
    QTest::newRow("serial option alone") << QStringList{"--baud", "9600"} << 2 << ""
                                         << "--baud needs --rtu";
    QTest::newRow("unknown option") << QStringList{"--colour"} << 2 << ""
                                    << "colour";
    QTest::newRow("stray argument") << QStringList{"kvt3"} << 2 << ""
                                    << "kvt3";
    QTest::newRow("missing serial device") << QStringList{"--rtu", "/nonexistent/ttyKVT"} << 1 << ""
                                           << "cannot open serial device /nonexistent/ttyKVT";
}

// The simulator must end on its own within ShortWaitMs. For failures the stderr text must also
// start with "kvtx-sim: ", and no "TCP port" announcement may have been printed before the error.
void TestSimulator::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, expectOut);
    QFETCH(QString, expectErr);

    QProcess proc;
    proc.start(simPath(), args);
    QVERIFY(proc.waitForFinished(ShortWaitMs));
    const QString out = QString::fromLocal8Bit(proc.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), exitCode);
    QVERIFY2(out.contains(expectOut), qPrintable(out));
    QVERIFY2(err.contains(expectErr), qPrintable(err));
    if (exitCode != 0) {
        QVERIFY2(err.startsWith(QLatin1String("kvtx-sim: ")), qPrintable(err));
        QVERIFY2(!out.contains(QLatin1String("TCP port")), "no link may be announced after an error");
    }
}

void TestSimulator::busyTcpPortIsReported()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(occupant.serverPort());

    QProcess proc;
    proc.start(simPath(), {"--tcp-port", port});
    QVERIFY(proc.waitForFinished(ShortWaitMs));
    const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
    QCOMPARE(proc.exitCode(), 1);
    QVERIFY2(err.contains(QStringLiteral("cannot listen on 127.0.0.1 port ") + port), qPrintable(err));
    QVERIFY(proc.readAllStandardOutput().isEmpty());
}

void TestSimulator::fixedMeasurements_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("tcp") << "tcp";
    QTest::newRow("rtu") << "rtu";
}

void TestSimulator::fixedMeasurements()
{
    QFETCH(QString, link);
    Rig rig;
    // Runs once per link through the _data rows.
    QVERIFY(rig.start(link, {"--fixed"}));

    // 70 registers from 6: the 35 measurements in register order.
    const QByteArray data = rig.master->readRegisters(6, 70);
    QCOMPARE(data.size(), 140);
    // 230.5 as a big-endian single, high word first.
    QCOMPARE(data.left(4).toHex(), QByteArray("43668000"));
    for (int i = 0; i < 35; ++i)
        QVERIFY2(tenThousandths(floatAt(data, 2 * i)) == tenThousandths(FixedValues[std::size_t(i)]),
                 qPrintable(QStringLiteral("value %1: %2").arg(i).arg(double(floatAt(data, 2 * i)))));

    // Registers around the block hold nothing; a read across its start sees the same values.
    const QByteArray around = rig.master->readRegisters(0, 8);
    // Registers 0 to 5 give 12 zero bytes; registers 6 and 7 follow with the first measurement.
    QCOMPARE(around.left(12), QByteArray(12, '\0'));
    QCOMPARE(around.mid(12), data.left(4));
    // Register 76 is the first one after the 70-register block.
    QCOMPARE(rig.master->readRegisters(76, 4), QByteArray(8, '\0'));
    // Nothing drifts in the fixed set.
    QTest::qWait(300);
    // Byte for byte the same read 300 ms later.
    QCOMPARE(rig.master->readRegisters(6, 70), data);
}

void TestSimulator::driftingMeasurementsStayRealistic()
{
    Rig rig;
    QVERIFY(rig.start(QStringLiteral("tcp"), {"--seed", "7"}));

    auto read = [&rig] {
        std::array<double, 35> v{};
        // A failed read leaves all 35 values at 0, which then fail the range checks below.
        const QByteArray data = rig.master->readRegisters(6, 70);
        if (data.size() == 140)
            for (int i = 0; i < 35; ++i)
                v[std::size_t(i)] = double(floatAt(data, 2 * i));
        return v;
    };
    const auto first = read();
    QTest::qWait(1500);
    const auto second = read();

    // Indices in register order: 0-2 line-to-neutral voltages, 3-5 line-to-line, 6-8 currents, 9
    // neutral current, 10-13 active power, 14-17 reactive, 18-21 apparent, 22-25 power factors, 26
    // frequency, 27-29 averages, 30-34 energy counters.
    for (const auto& v : {first, second}) {
        for (int k = 0; k < 3; ++k) {
            QVERIFY2(v[k] > 220 && v[k] < 240, qPrintable(QString::number(v[k])));             // L-N
            QVERIFY2(v[3 + k] > 380 && v[3 + k] < 420, qPrintable(QString::number(v[3 + k]))); // L-L
            QVERIFY(v[6 + k] > 1 && v[6 + k] < 10);                                            // current
            QVERIFY(v[22 + k] > 0.8 && v[22 + k] <= 1.0);                                      // PF
            // P = S * PF and S^2 = P^2 + Q^2 per phase, in kilo units.
            QVERIFY(std::abs(v[10 + k] - v[18 + k] * v[22 + k]) < 1e-4);
            QVERIFY(std::abs(v[18 + k] * v[18 + k] - v[10 + k] * v[10 + k] - v[14 + k] * v[14 + k]) < 1e-4);
            // Apparent power per phase in kilo units: voltage times current over 1000. Example:
            // 230 V and 5 A give 1.15.
            QVERIFY(std::abs(v[18 + k] - v[k] * v[6 + k] / 1000) < 1e-4);
        }
        QVERIFY(std::abs(v[13] - (v[10] + v[11] + v[12])) < 1e-4);  // P0T
        QVERIFY(std::abs(v[17] - (v[14] + v[15] + v[16])) < 1e-4);  // Q0T
        QVERIFY(std::abs(v[21] - (v[18] + v[19] + v[20])) < 1e-4);  // S0T
        QVERIFY(std::abs(v[25] - v[13] / v[21]) < 1e-4);            // PFT
        QVERIFY(v[26] > 49.9 && v[26] < 50.1);                      // FRQ
        QVERIFY(std::abs(v[27] - (v[0] + v[1] + v[2]) / 3) < 1e-3); // VAN
        QVERIFY(std::abs(v[28] - (v[3] + v[4] + v[5]) / 3) < 1e-3); // VAL
        QVERIFY(std::abs(v[29] - (v[6] + v[7] + v[8]) / 3) < 1e-4); // IAV
        QVERIFY(v[9] >= 0 && v[9] < v[6] + v[7] + v[8]);            // I0N
    }
    // Both the first voltage and the first current unchanged after 1.5 s fails this check.
    QVERIFY2(first[0] != second[0] || first[6] != second[6], "the values must drift");
    // Import active, import reactive and apparent energy grow with the power drawn (at least
    // 1.5 kW for 1.5 s, more than 0.6 Wh); export counters stay.
    QVERIFY2(second[30] - first[30] > 0.0004, qPrintable(QString::number(second[30] - first[30], 'g', 8)));
    QVERIFY(second[32] > first[32]);
    QVERIFY(second[34] > first[34]);
    // Exact equality: the export counters must not move by even one float step.
    QCOMPARE(second[31], first[31]);
    QCOMPARE(second[33], first[33]);
}

void TestSimulator::identificationTexts_data()
{
    // At 1888, 40 registers are 80 bytes: the model at offset 0, then slots 1 to 4 at offsets 16,
    // 32, 48 and 64. At 1792, 32 registers hold the description at 0 and the version at 32. The
    // kvt1 row at 1888 expects all 80 bytes zero.
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("kvt3 model") << "kvt3" << 1888 << 40 << 0 << 16 << "KVT3 A";
    QTest::newRow("kvt3 slot 1 temperature") << "kvt3" << 1888 << 40 << 16 << 16 << "QM4.0100";
    QTest::newRow("kvt3 slot 2 clock") << "kvt3" << 1888 << 40 << 32 << 16 << "QM1.0200";
    QTest::newRow("kvt3 slot 3 network") << "kvt3" << 1888 << 40 << 48 << 16 << "QM12.0300";
    QTest::newRow("kvt3 slot 4 empty") << "kvt3" << 1888 << 40 << 64 << 16 << "";
    QTest::newRow("kvt3 description") << "kvt3" << 1792 << 32 << 0 << 8 << "KVT3 A";
    QTest::newRow("kvt3 version") << "kvt3" << 1792 << 32 << 32 << 10 << "1.23";
    QTest::newRow("kvt1 model") << "kvt1" << 1792 << 32 << 0 << 16 << "KVT1 B";
    QTest::newRow("kvt1 version") << "kvt1" << 1792 << 32 << 32 << 10 << "2.05";
    QTest::newRow("kvt1 nothing at 1888") << "kvt1" << 1888 << 40 << 0 << 80 << "";
    QTest::newRow("unknown model") << "unknown" << 1888 << 40 << 0 << 16 << "MTR9 C";
    QTest::newRow("unknown description") << "unknown" << 1792 << 32 << 0 << 8 << "MTR9 C";
}

void TestSimulator::identificationTexts()
{
    QFETCH(QString, model);
    QFETCH(int, reg);
    QFETCH(int, count);
    QFETCH(int, offset);
    QFETCH(int, bytes);
    QFETCH(QString, text);

    Rig rig;
    QVERIFY(rig.start(QStringLiteral("tcp"), {"--model", model}));
    const QByteArray data = rig.master->readRegisters(std::uint16_t(reg), std::uint16_t(count));
    QCOMPARE(data.size(), 2 * count);
    QCOMPARE(textAt(data, offset, bytes), text);
    // Texts are zero-padded: nothing after the first zero byte of the field.
    const QByteArray field = data.mid(offset, bytes);
    // text.size() equals its byte count for these ASCII texts; everything after it up to `bytes`
    // must be zero, e.g. 16 - 6 = 10 zero bytes after "KVT3 A".
    QCOMPARE(field.mid(text.size()), QByteArray(bytes - text.size(), '\0'));

    // The family words the logger tells the models apart by.
    const QString all = textAt(rig.master->readRegisters(1888, 40), 0, 80) + QLatin1Char('|') +
                        textAt(rig.master->readRegisters(1792, 32), 0, 16);
    // Exactly the word of the chosen family shows; "unknown" shows neither.
    QCOMPARE(all.contains(QLatin1String("KVT3")), model == QLatin1String("kvt3"));
    QCOMPARE(all.contains(QLatin1String("KVT1")), model == QLatin1String("kvt1"));

    // Relay availability: low byte 1 in the registers of the model's family, 0 elsewhere.
    const bool kvt3 = model == QLatin1String("kvt3");
    const bool kvt1 = model == QLatin1String("kvt1");
    // Registers 2252 and 2261 read 1 only for kvt3, 2077 and 2086 only for kvt1; all four read 0
    // for "unknown".
    QCOMPARE(word(rig.master->readRegisters(2252, 1), 0), std::uint16_t(kvt3));
    QCOMPARE(word(rig.master->readRegisters(2261, 1), 0), std::uint16_t(kvt3));
    QCOMPARE(word(rig.master->readRegisters(2077, 1), 0), std::uint16_t(kvt1));
    QCOMPARE(word(rig.master->readRegisters(2086, 1), 0), std::uint16_t(kvt1));
}

void TestSimulator::networkAddresses()
{
    {
        Rig rig;
        QVERIFY(rig.start(QStringLiteral("tcp"), {"--model", "kvt3"}));
        // Byte offset in `net` is 2 * (register - 2355): offset 4 is register 2357, offset 68
        // register 2389.
        const QByteArray net = rig.master->readRegisters(2355, 90);
        QCOMPARE(net.size(), 180);
        // Word 1 is register 2356.
        QCOMPARE(word(net, 1), std::uint16_t(502));
        QCOMPARE(textAt(net, 4, 16), QStringLiteral("192.0.2.10"));
        QCOMPARE(textAt(net, 20, 16), QStringLiteral("192.0.2.1"));
        QCOMPARE(textAt(net, 36, 16), QStringLiteral("255.255.255.0"));
        QCOMPARE(textAt(net, 52, 16), QStringLiteral("192.0.2.254"));
        QCOMPARE(net.mid(68, 6).toHex(':').toUpper(), QByteArray("02:4B:56:54:33:0C"));
        QCOMPARE(textAt(net, 76, 32), QStringLiteral("KVT-Lab"));
        QCOMPARE(textAt(net, 126, 32), QStringLiteral("aux"));
        QCOMPARE(textAt(net, 158, 12), QStringLiteral("FW 3.1.4"));
        // Unused registers 2355, 2392, 2409-2417 and 2440-2444 read as 0.
        QCOMPARE(word(net, 0), std::uint16_t(0));
        QCOMPARE(word(net, 37), std::uint16_t(0));
        // Byte 108 is register 2409; 18 bytes cover 2409 to 2417.
        QCOMPARE(net.mid(108, 18), QByteArray(18, '\0'));
        QCOMPARE(net.mid(170, 10), QByteArray(10, '\0'));
    }
    {
        // Without a network module the block is empty.
        Rig rig;
        // Four slots, only the first filled, with a temperature module and no network module.
        QVERIFY(rig.start(QStringLiteral("tcp"), {"--modules", "QM4.0100,,,"}));
        QCOMPARE(rig.master->readRegisters(2355, 90), QByteArray(180, '\0'));
    }
    {
        Rig rig;
        QVERIFY(rig.start(QStringLiteral("tcp"), {"--model", "kvt1"}));
        // Nine registers from 2095; bytes 12 to 17 are registers 2101 to 2103.
        const QByteArray addr = rig.master->readRegisters(2095, 9);
        QCOMPARE(addr.size(), 18);
        QCOMPARE(addr.mid(12, 6).toHex(':').toUpper(), QByteArray("02:4B:56:54:31:07"));
    }
}

void TestSimulator::statusBlocks_data()
{
    // A words list may be shorter than `count`: statusBlocks expects 0 for every word past its
    // end, so the module clock row checks all 16 registers with 8 words given.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("words");

    const QStringList clock = {"--fixed", "--clock", "2024-01-31T14:05:09"}; // a Wednesday
    // Clock module: year-2000/month, day/hour, minute/second, weekday/A, B/C, D/0.
    QTest::newRow("kvt3 module clock")
        << clock << 496 << 16 << QList<int>{0x1801, 0x1F0E, 0x0509, 0x0301, 0x005A, 0x8000, 0, 0};
    // Temperatures of slot i at words 24+2i and 25+2i; relay bits (none) in word 1.
    QList<int> slot1(34, 0);
    // With slot i at words 24+2i and 25+2i, slot 1 is words 26 and 27; below, slot 2 is words 28
    // and 29, slot 4 words 32 and 33, and slot 3 with its network module stays 0.
    slot1[26] = 21;
    slot1[27] = 35;
    QTest::newRow("kvt3 temperature slot 1") << clock << 1286 << 70 << slot1;
    QList<int> slot24(34, 0);
    slot24[28] = 22;
    slot24[29] = 36;
    slot24[32] = 24;
    slot24[33] = 38;
    QTest::newRow("kvt3 temperature slots 2 and 4")
        << (clock + QStringList{"--modules", ",QM4.0200,QM12.0300,QM4.0400"}) << 1286 << 70 << slot24;
    QTest::newRow("kvt3 without clock module")
        << (clock + QStringList{"--modules", "QM4.0100,,,"}) << 496 << 16 << QList<int>(16, 0);
    // KVT1: utilization 12.5 as a float, clock, DI states (DI 1 on), relay bits, pulse counts.
    QTest::newRow("kvt1 unit information")
        << (clock + QStringList{"--model", "kvt1"}) << 286 << 16
        << QList<int>{0x4148, 0x0000, 0x1801, 0x1F0E, 0x0509, 0, 0x0001, 0, 0, 12345, 0, 678, 0, 0, 0, 0};
    // The "unknown" model gives the same 16 words as kvt1.
    QTest::newRow("unknown unit information")
        << (clock + QStringList{"--model", "unknown"}) << 286 << 16
        << QList<int>{0x4148, 0x0000, 0x1801, 0x1F0E, 0x0509, 0, 0x0001, 0, 0, 12345, 0, 678, 0, 0, 0, 0};
}

void TestSimulator::statusBlocks()
{
    QFETCH(QStringList, args);
    QFETCH(int, reg);
    QFETCH(int, count);
    QFETCH(QList<int>, words);

    Rig rig;
    QVERIFY(rig.start(QStringLiteral("tcp"), args));
    // The size is checked before the loop, so word() stays inside the data.
    const QByteArray data = rig.master->readRegisters(std::uint16_t(reg), std::uint16_t(count));
    QCOMPARE(data.size(), 2 * count);
    for (int i = 0; i < count; ++i) {
        const int expected = i < words.size() ? words[i] : 0;
        QVERIFY2(word(data, i) == expected, qPrintable(QStringLiteral("word %1: %2, expected %3")
                                                           .arg(i)
                                                           .arg(word(data, i), 4, 16, QLatin1Char('0'))
                                                           .arg(expected, 4, 16, QLatin1Char('0'))));
    }
}

void TestSimulator::clockFollowsHost()
{
    Rig rig;
    QVERIFY(rig.start(QStringLiteral("tcp"), {}));
    // Without --clock the block follows host local time; bytes 0 to 6 are year minus 2000, month,
    // day, hour, minute, second and weekday.
    const QByteArray block = rig.master->readRegisters(496, 6);
    const QDateTime now = QDateTime::currentDateTime();
    QCOMPARE(block.size(), 12);
    const auto b = [&block](int i) { return int(std::uint8_t(block[i])); };
    const QDateTime device(QDate(2000 + b(0), b(1), b(2)), QTime(b(3), b(4), b(5)));
    // Three seconds cover the read and a second boundary between the device time and `now`, which
    // is taken after the read.
    QVERIFY2(std::abs(device.secsTo(now)) <= 3, qPrintable(device.toString(Qt::ISODate)));
    // Qt numbers Monday 1 to Sunday 7; % 7 turns Sunday into 0 and leaves the other days alone.
    QCOMPARE(b(6), device.date().dayOfWeek() % 7); // 0 = Sunday
}

void TestSimulator::relaySwitching_data()
{
    // infoReg and infoWord name where the relay bits appear: word 1 of the 70 registers at 1286
    // for kvt3, word 7 of the 16 registers at 286 for kvt1 and the unknown model.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("infoReg");
    QTest::addColumn<int>("infoWord");

    QTest::newRow("kvt3 tcp") << "tcp"
                              << "kvt3" << 1286 << 1;
    QTest::newRow("kvt3 rtu") << "rtu"
                              << "kvt3" << 1286 << 1;
    QTest::newRow("kvt1 tcp") << "tcp"
                              << "kvt1" << 286 << 7;
    QTest::newRow("kvt1 rtu") << "rtu"
                              << "kvt1" << 286 << 7;
    QTest::newRow("unknown tcp") << "tcp"
                                 << "unknown" << 286 << 7;
}

void TestSimulator::relaySwitching()
{
    QFETCH(QString, link);
    QFETCH(QString, model);
    QFETCH(int, infoReg);
    QFETCH(int, infoWord);

    Rig rig;
    QVERIFY(rig.start(link, {"--model", model, "--fixed"}));
    // The block length follows infoReg: 70 at 1286, otherwise 16.
    const int count = infoReg == 1286 ? 70 : 16;
    auto relayBits = [&] {
        const QByteArray data = rig.master->readRegisters(std::uint16_t(infoReg), std::uint16_t(count));
        // -1 for a failed read, so it can never equal an expected bit pattern.
        return data.size() == 2 * count ? int(word(data, infoWord)) : -1;
    };
    auto writeCoil = [&](int coil, std::uint16_t value) {
        return rig.master->exchange(5, std::uint16_t(coil), value);
    };

    QCOMPARE(relayBits(), 0);
    struct Step
    {
        int coil;
        std::uint16_t value;
        int bitsAfter;
    };
    // Coil n drives bit value 1 << n: coil 0 on gives 1, coil 1 on makes it 3, coil 0 off leaves
    // 2, and turning coil 0 off again changes nothing yet is still echoed.
    for (const Step& s : {Step{0, 0xFF00, 1}, Step{1, 0xFF00, 3}, Step{0, 0x0000, 2}, Step{0, 0x0000, 2}}) {
        const auto answer = writeCoil(s.coil, s.value);
        QVERIFY(answer);
        QCOMPARE(*answer, pduOf(5, std::uint16_t(s.coil), s.value)); // the echo of the request
        QCOMPARE(relayBits(), s.bitsAfter);
    }
    // The control command reports the same bit pattern, 2, as a number.
    QCOMPARE(rig.sim.command(QStringLiteral("state"), QStringLiteral("RELAYS ")), QStringLiteral("RELAYS 2"));

    // A value other than on/off and a coil other than 0/1 are refused and change nothing.
    QCOMPARE(writeCoil(0, 0x1234), std::optional<QByteArray>(QByteArray::fromHex("8503")));
    // Modbus exception 3 (illegal data value) for values other than 0xFF00 and 0x0000, exception 2
    // (illegal data address) for coil 2; the function code comes back with its high bit set, 5
    // becoming 0x85.
    QCOMPARE(writeCoil(1, 0x0001), std::optional<QByteArray>(QByteArray::fromHex("8503")));
    QCOMPARE(writeCoil(2, 0xFF00), std::optional<QByteArray>(QByteArray::fromHex("8502")));
    QCOMPARE(relayBits(), 2);
}

void TestSimulator::exceptionAnswers_data()
{
    // The map ends at register 2559: a one-register read there succeeds, while reads at 2600,
    // across 2559 from 2550, of 0 or of 126 registers get exception 2. 125 registers, byte count
    // 0xFA with 250 zero bytes, is the largest read; functions other than 4 and 5 get exception 1.
    QTest::addColumn<QString>("link");
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("answer");

    for (const char* link : {"tcp", "rtu"}) {
        const QByteArray l(link);
        QTest::newRow(l + " function 0x2B") << link << 0x2B << 0 << 0 << QByteArray::fromHex("AB01");
        QTest::newRow(l + " function 3") << link << 3 << 6 << 2 << QByteArray::fromHex("8301");
        QTest::newRow(l + " beyond the map") << link << 4 << 2600 << 1 << QByteArray::fromHex("8402");
    }
    QTest::newRow("function 6") << "tcp" << 6 << 0 << 1 << QByteArray::fromHex("8601");
    QTest::newRow("function 1") << "tcp" << 1 << 0 << 2 << QByteArray::fromHex("8101");
    QTest::newRow("across the map end") << "tcp" << 4 << 2550 << 20 << QByteArray::fromHex("8402");
    QTest::newRow("126 registers") << "tcp" << 4 << 6 << 126 << QByteArray::fromHex("8402");
    QTest::newRow("0 registers") << "tcp" << 4 << 6 << 0 << QByteArray::fromHex("8402");
    QTest::newRow("highest register") << "tcp" << 4 << 2559 << 1 << QByteArray::fromHex("04020000");
    QTest::newRow("empty registers") << "tcp" << 4 << 100 << 2 << QByteArray::fromHex("040400000000");
    QTest::newRow("125 registers") << "tcp" << 4 << 2000 << 125
                                   << (QByteArray::fromHex("04FA") + QByteArray(250, '\0'));
}

void TestSimulator::exceptionAnswers()
{
    QFETCH(QString, link);
    QFETCH(int, function);
    QFETCH(int, reg);
    QFETCH(int, value);
    QFETCH(QByteArray, answer);

    Rig rig;
    QVERIFY(rig.start(link, {"--fixed"}));
    const auto pdu = rig.master->exchange(std::uint8_t(function), std::uint16_t(reg), std::uint16_t(value));
    QVERIFY(pdu);
    // Compared as hex so a failure prints readable bytes.
    QCOMPARE(pdu->toHex(), answer.toHex());
    // The meter keeps answering normally afterwards.
    QCOMPARE(rig.master->readRegisters(6, 2).toHex(), QByteArray("43668000"));
}

void TestSimulator::rtuFraming()
{
    Rig rig;
    // --verbose makes the simulator print REQ and DROP lines, which are awaited in the order they
    // are printed.
    QVERIFY(rig.start(QStringLiteral("rtu"), {"--fixed", "--verbose"}));
    auto& rtu = static_cast<RtuMaster&>(*rig.master);
    QSerialPort& port = rtu.port();
    // Unit 3's answer PDU to a two-register read of register 6; the CRC is added below as on the
    // wire.
    const QByteArray expected = QByteArray::fromHex("03040443668000");
    const QByteArray expectedFrame = expected + char(crc16(expected) & 0xFF) + char(crc16(expected) >> 8);

    // Another address on the bus: seen, not answered.
    port.write(rtuFrame(4, 4, 6, 2));
    // Nothing within 400 ms gives an empty list: no answer to unit 4.
    QVERIFY(collect(port, 100, 400).empty());
    QCOMPARE(rig.sim.waitLine(QStringLiteral("REQ ")), QStringLiteral("REQ unit=4 fn=4 reg=6 val=2"));

    // A damaged CRC: dropped.
    QByteArray damaged = rtuFrame(3, 4, 6, 2);
    // Byte 7 is the high CRC byte; flipping one bit breaks only the check.
    damaged[7] = char(damaged[7] ^ 0x01);
    port.write(damaged);
    QVERIFY(collect(port, 100, 400).empty());
    QVERIFY(rig.sim.waitLine(QStringLiteral("DROP "), 1000).contains(QLatin1String("03 04 00 06 00 02")));

    // A request in two pieces, and one behind line noise, are answered; so are two requests
    // written at once.
    const QByteArray good = rtuFrame(3, 4, 6, 2);
    // Three bytes, a flush and a 5 ms pause, well below the 150 ms that drops an incomplete frame
    // further down, so the two pieces must be joined.
    port.write(good.left(3));
    port.waitForBytesWritten(1000);
    QThread::msleep(5);
    port.write(good.mid(3));
    QCOMPARE(joined(collect(port, 100, 2000)), expectedFrame);
    QCOMPARE(rig.sim.waitLine(QStringLiteral("REQ ")), QStringLiteral("REQ unit=3 fn=4 reg=6 val=2"));

    // Two noise bytes before a good frame; the answer must still come.
    port.write(QByteArray::fromHex("FF00") + good);
    QCOMPARE(joined(collect(port, 100, 2000)), expectedFrame);
    port.write(good + good);
    // 150 ms of quiet, so the second answer is collected too.
    QCOMPARE(joined(collect(port, 150, 2000)), expectedFrame + expectedFrame);

    // An incomplete frame is dropped after the gap and does not spoil the next request.
    port.write(good.left(5));
    port.waitForBytesWritten(1000);
    // Five of eight bytes then 150 ms of quiet end that frame by the gap; the good frame after it
    // must be answered on its own.
    QThread::msleep(150);
    port.write(good);
    QCOMPARE(joined(collect(port, 100, 2000)), expectedFrame);

    // A broadcast write (address 0) is carried out without an answer.
    port.write(rtuFrame(0, 5, 1, 0xFF00));
    // No answer to address 0, yet state reports 2, the bit of coil 1.
    QVERIFY(collect(port, 100, 400).empty());
    QCOMPARE(rig.sim.command(QStringLiteral("state"), QStringLiteral("RELAYS ")), QStringLiteral("RELAYS 2"));
}

void TestSimulator::tcpClientsConcurrentAndInTurn()
{
    Sim sim;
    QVERIFY(sim.start({"--tcp-port", "0", "--fixed"}));
    TcpMaster a, b;
    QVERIFY(a.connectTo(sim.port));
    QVERIFY(b.connectTo(sim.port));
    // Answers to b must carry unit 7, otherwise TcpMaster::pduOf rejects them; register 8 holds
    // the second fixed value.
    b.setUnit(7); // the unit identifier is echoed, whatever it is
    for (int round = 0; round < 3; ++round) {
        QCOMPARE(a.readRegisters(6, 2).toHex(), QByteArray("43668000"));
        QCOMPARE(b.readRegisters(8, 2).toHex(), QByteArray("43674000"));
    }
    // Closing one client must affect neither the other client nor a new one.
    a.socket().disconnectFromHost();
    TcpMaster c;
    QVERIFY(c.connectTo(sim.port));
    QCOMPARE(c.readRegisters(6, 2).toHex(), QByteArray("43668000"));
    QCOMPARE(b.readRegisters(6, 2).toHex(), QByteArray("43668000"));

    // A request that arrives in pieces is put together; a broken header ends that connection.
    const QByteArray request = tcpFrame(0x1234, 1, 4, 6, 2);
    // The split falls inside the MBAP header: 4 bytes, then the other 8 after 30 ms.
    c.socket().write(request.left(4));
    c.socket().waitForBytesWritten(1000);
    QThread::msleep(30);
    c.socket().write(request.mid(4));
    // Echoed id 0x1234, protocol 0, length 7 (unit, function, byte count, four data bytes), unit
    // 1, then the PDU.
    QCOMPARE(joined(collect(c.socket(), 100, 2000)).toHex(), QByteArray("12340000000701040443668000"));
    // The protocol word is 0005 here, where tcpFrame always sends zero.
    c.socket().write(QByteArray::fromHex("0001 0005 0006 0104 0006 0002"));
    // Either already unconnected or disconnected within 2 s; the other client keeps being served.
    QVERIFY(c.socket().state() == QAbstractSocket::UnconnectedState || c.socket().waitForDisconnected(2000));
    QCOMPARE(b.readRegisters(6, 2).toHex(), QByteArray("43668000"));
}

void TestSimulator::faultModes_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("atStart"); // --fault at start, else a "fault" command

    // Fifteen faults on each link, set with the "fault" control command, plus three rows set with
    // --fault at start.
    for (const char* link : {"tcp", "rtu"}) {
        for (const char* fault : {"none", "silence", "late", "close", "garbage", "split", "oversized", "short",
                                  "wrong-tid", "wrong-unit", "wrong-function", "wrong-count", "bad-crc", "exception",
                                  "babble"}) {
            QTest::newRow(QByteArray(link) + " " + fault + " command") << link << fault << false;
        }
    }
    QTest::newRow("tcp late at start") << "tcp"
                                       << "late" << true;
    QTest::newRow("tcp split at start") << "tcp"
                                        << "split" << true;
    QTest::newRow("rtu silence at start") << "rtu"
                                          << "silence" << true;
}

void TestSimulator::faultModes()
{
    QFETCH(QString, link);
    QFETCH(QString, fault);
    QFETCH(bool, atStart);

    Rig rig;
    QStringList args{"--fixed"};
    if (atStart)
        args << "--fault" << fault;
    QVERIFY(rig.start(link, args));
    if (!atStart)
        QCOMPARE(rig.sim.command(QStringLiteral("fault ") + fault, QStringLiteral("FAULT ")),
                 QStringLiteral("FAULT ") + fault);

    Master& master = *rig.master;
    // Built once so framed() can take its transaction id; it is written raw below, bypassing
    // exchange's checks.
    const QByteArray request = master.request(4, 6, 2);
    const bool tcp = link == QLatin1String("tcp");
    const QByteArray pdu = QByteArray::fromHex("040443668000");
    // The answer frame around a PDU: MBAP header (with the transaction identifier and unit
    // given) or address and CRC.
    const auto framed = [&](const QByteArray& body, int tidAdd, std::uint8_t unit) {
        QByteArray f;
        if (tcp) {
            // tidAdd shifts the request's transaction id, 1 for wrong-tid; the length field is the
            // body plus the unit byte.
            const int tid = (std::uint8_t(request[0]) << 8 | std::uint8_t(request[1])) + tidAdd;
            f = QByteArray(1, char(tid >> 8)) + char(tid & 0xFF) + QByteArray::fromHex("0000") +
                char((body.size() + 1) >> 8) + char((body.size() + 1) & 0xFF) + char(unit) + body;
        } else {
            f = char(unit) + body;
            const std::uint16_t crc = crc16(f);
            f += char(crc & 0xFF);
            f += char(crc >> 8);
        }
        return f;
    };
    // Unit 1 is TcpMaster's default, unit 3 the one Rig gives the RTU simulator.
    const std::uint8_t unit = tcp ? 1 : 3;
    const QByteArray expected = framed(pdu, 0, unit);

    master.device().write(request);
    master.waitWritten();
    // 300 ms of quiet within 1.3 s spans the split gap and a late answer that starts at 750 ms or
    // later.
    const auto arrivals = collect(master.device(), 300, 1300);
    const QByteArray got = joined(arrivals);

    if (fault == QLatin1String("none")) {
        QCOMPARE(got.toHex(), expected.toHex());
    } else if (fault == QLatin1String("silence") || (fault == QLatin1String("close") && !tcp)) {
        QVERIFY(got.isEmpty());
    } else if (fault == QLatin1String("close")) {
        QVERIFY(got.isEmpty());
        auto& socket = static_cast<TcpMaster&>(master).socket();
        QVERIFY(socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(2000));
    } else if (fault == QLatin1String("late")) {
        QCOMPARE(got.toHex(), expected.toHex());
        QVERIFY2(arrivals.front().atMs >= 750, qPrintable(QString::number(arrivals.front().atMs)));
    } else if (fault == QLatin1String("garbage")) {
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got != expected);
        // The bytes may still parse as a badly framed answer (empty PDU), never as a real PDU.
        QVERIFY(!master.pduOf(got) || master.pduOf(got)->isEmpty()); // not a valid answer
    } else if (fault == QLatin1String("split")) {
        QCOMPARE(got.toHex(), expected.toHex());
        QCOMPARE(arrivals.size(), std::size_t(2));
        // Two arrivals, the first exactly half the frame with integer halving (13 bytes over TCP
        // give 6, 9 over RTU give 4), the second at least 100 ms later.
        QCOMPARE(arrivals[0].bytes.size(), expected.size() / 2);
        QVERIFY2(arrivals[1].atMs - arrivals[0].atMs >= 100,
                 qPrintable(QString::number(arrivals[1].atMs - arrivals[0].atMs)));
    } else if (fault == QLatin1String("oversized")) {
        QVERIFY2(got.size() > 600, qPrintable(QString::number(got.size())));
        QCOMPARE(got.left(expected.size()).toHex(), expected.toHex());
    } else if (fault == QLatin1String("short")) {
        // The last four bytes missing.
        QCOMPARE(got.toHex(), expected.chopped(4).toHex());
    } else if (fault == QLatin1String("wrong-tid")) {
        // RTU frames carry no transaction id, so there the frame is the normal one.
        QCOMPARE(got.toHex(), framed(pdu, tcp ? 1 : 0, unit).toHex()); // RTU frames carry none
    } else if (fault == QLatin1String("wrong-unit")) {
        QCOMPARE(got.toHex(), framed(pdu, 0, std::uint8_t(unit + 1)).toHex());
    } else if (fault == QLatin1String("wrong-function")) {
        // Function byte 06 instead of 04; the rest is unchanged.
        QCOMPARE(got.toHex(), framed(QByteArray::fromHex("060443668000"), 0, unit).toHex());
    } else if (fault == QLatin1String("wrong-count")) {
        // Byte count 06 with only four data bytes behind it.
        QCOMPARE(got.toHex(), framed(QByteArray::fromHex("040643668000"), 0, unit).toHex());
    } else if (fault == QLatin1String("bad-crc")) {
        // Over RTU the last CRC byte inverted; MBAP has no CRC, so TCP frames stay unchanged.
        QByteArray bad = expected;
        if (!tcp)
            bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 0xFF);
        QCOMPARE(got.toHex(), bad.toHex());
    } else if (fault == QLatin1String("exception")) {
        // A properly framed exception 4 to function 4.
        QCOMPARE(got.toHex(), framed(QByteArray::fromHex("8404"), 0, unit).toHex());
    } else if (fault == QLatin1String("babble")) {
        // Burst after burst for as long as the collection ran (it ends only at its limit when
        // the line never falls quiet), and no answer among them.
        QVERIFY2(arrivals.size() >= 5 && got.size() >= 100, qPrintable(QString::number(got.size())));
        QVERIFY(!got.contains(expected));
    }

    // After "fault none" the meter answers normally again, on the same TCP connection unless
    // the fault closed it.
    QCOMPARE(rig.sim.command(QStringLiteral("fault none"), QStringLiteral("FAULT ")),
             QStringLiteral("FAULT none"));
    if (tcp && fault == QLatin1String("close")) {
        // Replaces the master whose connection the fault closed; the move assignment destroys the
        // old one.
        auto fresh = std::make_unique<TcpMaster>();
        QVERIFY(fresh->connectTo(rig.sim.port));
        rig.master = std::move(fresh);
    }
    // Drains what a late, split or babbling answer may still send; exchange's readAll clears only
    // bytes that have already arrived.
    collect(rig.master->device(), 50, 500); // whatever a late or split answer or the babble left
    QCOMPARE(rig.master->readRegisters(6, 2).toHex(), QByteArray("43668000"));
}

void TestSimulator::controlCommands()
{
    Rig rig;
    QVERIFY(rig.start(QStringLiteral("tcp"), {"--fixed", "--model", "kvt1"}));
    Sim& sim = rig.sim;
    // Unknown commands and bad fault names give ERROR lines naming the bad word; "fault silence
    // 20" is refused because silence takes no delay.
    QVERIFY(sim.command(QStringLiteral("jump"), QStringLiteral("ERROR ")).contains(QLatin1String("jump")));
    QVERIFY(sim.command(QStringLiteral("fault sometimes"), QStringLiteral("ERROR "))
                .contains(QLatin1String("sometimes")));
    QVERIFY(!sim.command(QStringLiteral("fault silence 20"), QStringLiteral("ERROR "))
                 .isEmpty()); // no delay for silence
    QVERIFY(!sim.command(QStringLiteral("help"), QStringLiteral("COMMANDS ")).isEmpty());
    QCOMPARE(sim.command(QStringLiteral("relay 2 on"), QStringLiteral("RELAYS ")),
             QStringLiteral("RELAYS 2"));
    // "relay? " reports the bits without changing them.
    QCOMPARE(sim.command(QStringLiteral("relay? "), QStringLiteral("RELAYS ")), QStringLiteral("RELAYS 2"));
    // Register 293 is word 7 of the block at 286, where kvt1 shows its relay bits; relay 2 is bit
    // value 2.
    QCOMPARE(word(rig.master->readRegisters(293, 1), 0), std::uint16_t(2));

    // A shorter delay for late answers given with the command.
    QCOMPARE(sim.command(QStringLiteral("fault late 300"), QStringLiteral("FAULT ")),
             QStringLiteral("FAULT late"));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(rig.master->readRegisters(6, 2).toHex(), QByteArray("43668000"));
    // Delay 300 ms: at least 250 and well below the 750 ms or more that faultModes sees when no
    // delay is given.
    QVERIFY(timer.elapsed() >= 250 && timer.elapsed() < 750);

    QCOMPARE(sim.command(QStringLiteral("quit"), QStringLiteral("BYE")), QStringLiteral("BYE"));
    QVERIFY(sim.process().waitForFinished(ShortWaitMs));
    // "quit" answers BYE and the process ends with exit code 0.
    QCOMPARE(sim.process().exitCode(), 0);
}

void TestSimulator::endsCleanly_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("end of stdin") << "eof";
    QTest::newRow("SIGTERM") << "term";
    QTest::newRow("SIGINT") << "int";
}

void TestSimulator::endsCleanly()
{
    QFETCH(QString, how);
    // Both a TCP listener and a pty, plus a connected client; each way of ending must give a
    // normal exit with code 0 and drop the client.
    PtyPair pty;
    QVERIFY(pty.start());
    Sim sim;
    QVERIFY(sim.start({"--tcp-port", "0", "--rtu", pty.simEnd}, true, true));
    TcpMaster client; // a connected client must not hold the simulator up
    QVERIFY(client.connectTo(sim.port));
    QVERIFY(client.readRegisters(6, 2).size() == 4);

    // Closing the write channel ends the simulator's stdin, the control input.
    if (how == QLatin1String("eof"))
        sim.process().closeWriteChannel();
    else
        ::kill(pid_t(sim.process().processId()), how == QLatin1String("term") ? SIGTERM : SIGINT);
    QVERIFY(sim.process().waitForFinished(ShortWaitMs));
    QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process().exitCode(), 0);
    QVERIFY(client.socket().state() == QAbstractSocket::UnconnectedState ||
            client.socket().waitForDisconnected(2000));
}

void TestSimulator::keepsServingWithoutController()
{
    // Started with stdin from /dev/null (a service or script), the simulator does not end at
    // the end of its input.
    Sim sim;
    // Set before start, which happens inside sim.start; stdin ends at once.
    sim.process().setStandardInputFile(QProcess::nullDevice());
    QVERIFY(sim.start({"--tcp-port", "0", "--fixed"}));
    // 300 ms gives the simulator time to see the end of its input before it is checked to still be
    // running.
    QTest::qWait(300);
    QCOMPARE(sim.process().state(), QProcess::Running);
    TcpMaster client;
    QVERIFY(client.connectTo(sim.port));
    QCOMPARE(client.readRegisters(6, 2).toHex(), QByteArray("43668000"));
}

void TestSimulator::vanishedSerialDeviceIsReported()
{
    PtyPair pty;
    QVERIFY(pty.start());
    Sim sim;
    // Only the pty link; once socat ends the simulator must exit 1 and name the device in its
    // error.
    QVERIFY(sim.start({"--rtu", pty.simEnd}, false, true));
    pty.stop();
    QVERIFY(sim.process().waitForFinished(ShortWaitMs));
    QCOMPARE(sim.process().exitCode(), 1);
    const QString err = QString::fromLocal8Bit(sim.process().readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("serial device ") + pty.simEnd + QStringLiteral(" failed")),
             qPrintable(err));
}

void TestSimulator::unitLists_data()
{
    // A row whose expected value starts "UNITS " must start and print that list sorted and with
    // neighbours merged into ranges, e.g. "7, 4,1-3" becomes "1-4,7" and "9,10" becomes "9-10".
    // Other rows must fail with exit code 2 and stderr containing the given text.
    QTest::addColumn<QStringList>("args");
    // The UNITS line of a good list; a piece of the error message of a wrong one.
    QTest::addColumn<QString>("expected");

    QTest::newRow("range") << QStringList{"--units", "1-8"} << "UNITS 1-8";
    QTest::newRow("addresses and a range") << QStringList{"--units", "1,3,5-7"} << "UNITS 1,3,5-7";
    QTest::newRow("unordered, with spaces") << QStringList{"--units", "7, 4,1-3"} << "UNITS 1-4,7";
    QTest::newRow("two in a row") << QStringList{"--units", "9,10"} << "UNITS 9-10";
    QTest::newRow("every address") << QStringList{"--units", "1-247"} << "UNITS 1-247";
    QTest::newRow("some silent") << QStringList{"--units", "1-3", "--silent", "3,2"} << "UNITS 1-3";
    QTest::newRow("gateway") << QStringList{"--units", "4", "--gateway", "--gateway-wait-ms", "50"}
                             << "UNITS 4";

    const auto wrong = [](const char* name, const QStringList& args, const char* message) {
        QTest::newRow(name) << args << QString::fromLatin1(message);
    };
    wrong("address 0", {"--units", "0"}, "invalid value '0' for --units");
    wrong("address 248", {"--units", "1,248"}, "invalid value '1,248' for --units");
    wrong("range past 247", {"--units", "240-250"}, "for --units ('240-250': addresses are 1..247)");
    wrong("address twice", {"--units", "1,2,1"}, "for --units (address 1 is listed twice)");
    wrong("overlapping ranges", {"--units", "1-4,3-6"}, "for --units (address 3 is listed twice)");
    wrong("text", {"--units", "one"}, "invalid value 'one' for --units");
    wrong("text in a range", {"--units", "1-x"}, "invalid value '1-x' for --units");
    wrong("negative", {"--units=-3"}, "invalid value '-3' for --units");
    wrong("backwards range", {"--units", "5-3"}, "for --units (the range '5-3' runs backwards)");
    wrong("empty", {"--units", ""}, "for --units (an empty list)");
    wrong("empty entry", {"--units", "1,,2"}, "for --units (an empty entry)");
    wrong("with --unit", {"--rtu", "/dev/null", "--units", "1-3", "--unit", "2"},
          "--units and --unit cannot be used together");
    wrong("silent not served", {"--units", "1-3", "--silent", "2,4"},
          "for --silent (address 4 is not among --units)");
    wrong("silent twice", {"--units", "1-3", "--silent", "2,2"}, "for --silent (address 2 is listed twice)");
    wrong("silent text", {"--units", "1-3", "--silent", "all"}, "invalid value 'all' for --silent");
    wrong("silent without units", {"--silent", "1"}, "--silent needs --units");
    wrong("gateway without units", {"--gateway"}, "--gateway needs --units");
    wrong("gateway wait without gateway", {"--units", "1", "--gateway-wait-ms", "5"},
          "--gateway-wait-ms needs --gateway");
    wrong("bad gateway wait", {"--units", "1", "--gateway", "--gateway-wait-ms", "soon"},
          "invalid value 'soon' for --gateway-wait-ms");
    wrong("busy without gateway", {"--units", "1", "--gateway-busy"}, "--gateway-busy needs --gateway");
    wrong("duplicate not served", {"--units", "1-3", "--duplicate", "4"},
          "for --duplicate (address 4 is not among --units)");
    wrong("duplicate without units", {"--duplicate", "1"}, "--duplicate needs --units");
}

void TestSimulator::twoMetersAtOneAddress()
{
    // On the serial line: one frame a byte longer than the answer, the address first, no CRC
    // that fits; the neighbours answer as before.
    RtuLine line;
    QVERIFY(line.start({"--units", "1-3", "--duplicate", "2", "--fixed", "--verbose"}));
    const QByteArray good = line.ask(1, 4, 1792, 2);
    // Unit 1's two-register answer: address, function, byte count, four data bytes and CRC, 9
    // bytes.
    QCOMPARE(good.size(), 9);
    for (int round = 0; round < 3; ++round) {
        const QByteArray got = line.ask(2, 4, 1792, 2);
        QCOMPARE(got.size(), 10);
        QCOMPARE(std::uint8_t(got[0]), std::uint8_t(2));
        // The CRC fails both for the first 9 bytes and for all 10, so no master could accept
        // either reading.
        for (const qsizetype end : {qsizetype(9), got.size()}) {
            const std::uint16_t crc = crc16(got.left(end - 2));
            QVERIFY(std::uint8_t(got[end - 2]) != (crc & 0xFF) || std::uint8_t(got[end - 1]) != (crc >> 8));
        }
    }
    // Reported as one answer to unit 2 in the verbose output.
    QCOMPARE(line.sim.waitLine(QStringLiteral("ANSWER unit=2")), QStringLiteral("ANSWER unit=2 fn=4 reg=1792"));
    QCOMPARE(line.read(3, 1792, 2).toHex(), QByteArray("4b565433")); // "KVT3"

    // Behind a TCP port the gateway passes on what came off its bus: a well-formed MBAP frame
    // whose PDU is a byte longer than its byte count says.
    Sim sim;
    QVERIFY(sim.start({"--tcp-port", "0", "--units", "1-3", "--duplicate", "2", "--gateway", "--fixed"}));
    TcpMaster master;
    QVERIFY(master.connectTo(sim.port));
    QTcpSocket& socket = master.socket();
    socket.readAll();
    socket.write(tcpFrame(0x0102, 2, 4, 1792, 2));
    QVERIFY(socket.waitForBytesWritten(ShortWaitMs));
    const QByteArray got = joined(collect(socket, 100, 1000));
    // 14 bytes: MBAP header 6, unit, function, byte count, four data bytes and the extra one.
    QCOMPARE(got.size(), 9 + 4 + 1);
    QCOMPARE(got.left(4).toHex(), QByteArray("01020000"));
    // The MBAP length matches the frame; only the byte count in got[8] disagrees with it.
    QCOMPARE((std::uint8_t(got[4]) << 8 | std::uint8_t(got[5])), int(got.size()) - 6);
    QCOMPARE(std::uint8_t(got[6]), std::uint8_t(2));
    QVERIFY(got.size() != 9 + std::uint8_t(got[8]));
}

void TestSimulator::unitLists()
{
    QFETCH(QStringList, args);
    QFETCH(QString, expected);

    // Good rows must announce TCP and then print the UNITS line; wrong rows must exit 2 before any
    // output.
    if (expected.startsWith(QLatin1String("UNITS "))) {
        Sim sim;
        QVERIFY(sim.start(args + QStringList{"--tcp-port", "0"}));
        QCOMPARE(sim.waitLine(QStringLiteral("UNITS ")), expected);
        return;
    }
    QProcess proc;
    proc.start(simPath(), args + QStringList{"--tcp-port", "0"});
    QVERIFY(proc.waitForFinished(ShortWaitMs));
    const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 2);
    QVERIFY2(err.startsWith(QStringLiteral("kvtx-sim: ")) && err.contains(expected), qPrintable(err));
    QVERIFY(proc.readAllStandardOutput().isEmpty()); // no link announced
}

void TestSimulator::rtuLineOfMeters()
{
    RtuLine line;
    QVERIFY(line.start({"--units", "1-3", "--silent", "2", "--fixed", "--verbose"}));
    Sim& sim = line.sim;

    // Each meter answers its own address with its own values.
    for (const int address : {3, 1}) {
        // Unit 3 first, then 1; their ANSWER lines are awaited in that order.
        QVERIFY(isLineFixedSet(line.read(std::uint8_t(address), 6, 70), address));
        QCOMPARE(sim.waitLine(QStringLiteral("ANSWER ")),
                 QStringLiteral("ANSWER unit=%1 fn=4 reg=6").arg(address));
    }
    // The silent meter and an address nobody has: not a byte on the line.
    QVERIFY(line.ask(2, 4, 6, 70).isEmpty());
    // The silent meter stays silent on the line but is reported.
    QCOMPARE(sim.waitLine(QStringLiteral("SILENT ")), QStringLiteral("SILENT unit=2 fn=4 reg=6"));
    // Address 4 is served by nobody; the REQ line shows the request was seen.
    QVERIFY(line.ask(4, 4, 6, 70).isEmpty());
    QCOMPARE(sim.waitLine(QStringLiteral("REQ unit=4 ")), QStringLiteral("REQ unit=4 fn=4 reg=6 val=70"));

    // A broadcast write reaches every meter that listens, and nobody answers it.
    QVERIFY(line.ask(0, 5, 0, 0xFF00).isEmpty());
    // The broadcast turned coil 0 on at units 1 and 3; silent unit 2 stayed at 0.
    QCOMPARE(sim.command(QStringLiteral("unit 1 state"), QStringLiteral("RELAYS ")),
             QStringLiteral("RELAYS 1"));
    QCOMPARE(sim.command(QStringLiteral("unit 2 state"), QStringLiteral("RELAYS ")),
             QStringLiteral("RELAYS 0"));
    QCOMPARE(sim.command(QStringLiteral("unit 3 state"), QStringLiteral("RELAYS ")),
             QStringLiteral("RELAYS 1"));

    // Every meter has relays of its own; without an address the commands act on the first one.
    QCOMPARE(sim.command(QStringLiteral("unit 3 relay 2 on"), QStringLiteral("RELAYS ")),
             QStringLiteral("RELAYS 3"));
    // Without a unit the command acts on unit 1, clearing the bit set by the broadcast.
    QCOMPARE(sim.command(QStringLiteral("relay 1 off"), QStringLiteral("RELAYS ")),
             QStringLiteral("RELAYS 0"));
    line.master.setUnit(1);
    // Coil 1 on at unit 1 gives bits 2, which state (again unit 1) and word 1 at register 1286
    // confirm; unit 3 keeps its 3.
    QCOMPARE(line.master.exchange(5, 1, 0xFF00).value_or(QByteArray()).toHex(), QByteArray("050001ff00"));
    QCOMPARE(sim.command(QStringLiteral("state"), QStringLiteral("RELAYS ")), QStringLiteral("RELAYS 2"));
    QCOMPARE(word(line.read(1, 1286, 2), 1), std::uint16_t(2));
    QCOMPARE(word(line.read(3, 1286, 2), 1), std::uint16_t(3));
    QCOMPARE(sim.command(QStringLiteral("unit 9 state"), QStringLiteral("ERROR ")),
             QStringLiteral("ERROR unknown unit 9"));

    // Answers were counted for the meters that answered, and only there.
    int answers = 0;
    for (const QString& l : sim.lines()) {
        if (l.startsWith(QLatin1String("ANSWER ")) || l.startsWith(QLatin1String("SILENT ")))
            QVERIFY2(!l.contains(QLatin1String("unit=4")) && !l.contains(QLatin1String("unit=0")) &&
                         !l.startsWith(QLatin1String("ANSWER unit=2")),
                     qPrintable(l));
        answers += l.startsWith(QLatin1String("ANSWER ")) ? 1 : 0;
    }
    // Five ANSWER lines: the reads of units 3 and 1, the coil write to unit 1 and the two reads at
    // register 1286.
    QCOMPARE(answers, 5);
}

void TestSimulator::unitSilencedForAWhile()
{
    RtuLine line;
    QVERIFY(line.start({"--units", "1,3,5", "--fixed", "--verbose"}));
    Sim& sim = line.sim;

    QCOMPARE(sim.command(QStringLiteral("unit 3 silent 1"), QStringLiteral("UNIT ")),
             QStringLiteral("UNIT 3 SILENT"));
    // No answer while silent, but the SILENT line shows the request reached the meter.
    QVERIFY(line.ask(3, 4, 6, 70).isEmpty());
    QCOMPARE(sim.waitLine(QStringLiteral("SILENT ")), QStringLiteral("SILENT unit=3 fn=4 reg=6"));
    QVERIFY(isLineFixedSet(line.read(5, 6, 70), 5)); // the others go on answering
    // After its time the meter answers again, and the simulator says so by itself.
    QCOMPARE(sim.waitLine(QStringLiteral("UNIT "), 3000), QStringLiteral("UNIT 3 ANSWERS"));
    QVERIFY(isLineFixedSet(line.read(3, 6, 70), 3));

    // Silent without a time: until told to answer, even when it was silenced for a while before
    // (meter 5's silence ends after meter 1's first one would have).
    QCOMPARE(sim.command(QStringLiteral("unit 1 silent 1"), QStringLiteral("UNIT ")),
             QStringLiteral("UNIT 1 SILENT"));
    // A silence without a time replaces the timed one of the line before.
    QCOMPARE(sim.command(QStringLiteral("unit 1 silent"), QStringLiteral("UNIT ")),
             QStringLiteral("UNIT 1 SILENT"));
    QCOMPARE(sim.command(QStringLiteral("unit 5 silent 1.2"), QStringLiteral("UNIT ")),
             QStringLiteral("UNIT 5 SILENT"));
    // Unit 5's 1.2 ends later than unit 1's timed silence would have, yet unit 1 still does not
    // answer below.
    QCOMPARE(sim.waitLine(QStringLiteral("UNIT "), 3000), QStringLiteral("UNIT 5 ANSWERS"));
    QVERIFY(line.ask(1, 4, 6, 70).isEmpty());
    QCOMPARE(sim.command(QStringLiteral("unit 1 answer"), QStringLiteral("UNIT ")),
             QStringLiteral("UNIT 1 ANSWERS"));
    QVERIFY(isLineFixedSet(line.read(1, 6, 70), 1));

    QCOMPARE(sim.command(QStringLiteral("unit 7 silent"), QStringLiteral("ERROR ")),
             QStringLiteral("ERROR unknown unit 7"));
    QVERIFY(sim.command(QStringLiteral("unit 3 silent soon"), QStringLiteral("ERROR "))
                .contains(QLatin1String("soon")));
    QVERIFY(
        sim.command(QStringLiteral("unit 3 jump"), QStringLiteral("ERROR ")).contains(QLatin1String("jump")));
    // Each of the wrong commands left unit 3 answering.
    QVERIFY(isLineFixedSet(line.read(3, 6, 70), 3)); // the wrong commands changed nothing
}

void TestSimulator::tcpUnitRouting_data()
{
    QTest::addColumn<bool>("gateway");
    QTest::newRow("gateway") << true;
    QTest::newRow("unit identifier only") << false;
}

void TestSimulator::tcpUnitRouting()
{
    // With --gateway the simulator answers for silent or absent units with exceptions; without it
    // they get no answer at all.
    QFETCH(bool, gateway);
    constexpr int GatewayWaitMs = 200;
    QStringList args{"--tcp-port", "0", "--units", "1-3", "--silent", "2", "--fixed", "--verbose"};
    if (gateway)
        args << "--gateway"
             << "--gateway-wait-ms" << QString::number(GatewayWaitMs);
    Sim sim;
    QVERIFY(sim.start(args));
    TcpMaster master;
    QVERIFY(master.connectTo(sim.port));

    for (const int address : {1, 3}) {
        master.setUnit(std::uint8_t(address));
        QVERIFY(isLineFixedSet(master.readRegisters(6, 70), address));
    }

    // The silent meter and a unit identifier nobody has, asked in one segment.
    QTcpSocket& socket = master.socket();
    socket.readAll();
    QElapsedTimer sent;
    sent.start();
    // One segment: silent unit 2 first, unserved unit 9 second.
    socket.write(tcpFrame(0x0202, 2, 4, 6, 70) + tcpFrame(0x0909, 9, 4, 6, 70));
    QVERIFY(socket.waitForBytesWritten(ShortWaitMs));
    QCOMPARE(sim.waitLine(QStringLiteral("SILENT ")), QStringLiteral("SILENT unit=2 fn=4 reg=6"));
    if (gateway) {
        QByteArray got;
        const auto readUntil = [&](qsizetype size) {
            while (got.size() < size && sent.elapsed() < ShortWaitMs)
                if (socket.bytesAvailable() > 0 || socket.waitForReadyRead(100))
                    got += socket.readAll();
        };
        // Path unavailable at once, before the gateway has given up on the silent meter.
        readUntil(9);
        // Unit 9's exception 10 (0x0A, path unavailable) comes first, 9 bytes: id 0909, protocol
        // 0, length 3, unit 9, then 84 0A.
        QCOMPARE(got.toHex(), QByteArray("09090000000309840a"));
        readUntil(18);
        // Unit 2's exception 11 (0x0B) only after the gateway wait.
        QVERIFY2(sent.elapsed() >= GatewayWaitMs, qPrintable(QString::number(sent.elapsed())));
        QCOMPARE(got.mid(9).toHex(), QByteArray("02020000000302840b"));
        QCOMPARE(sim.waitLine(QStringLiteral("GATEWAY ")),
                 QStringLiteral("GATEWAY unit=9 fn=4 reg=6 exception=10"));
        QCOMPARE(sim.waitLine(QStringLiteral("GATEWAY ")),
                 QStringLiteral("GATEWAY unit=2 fn=4 reg=6 exception=11"));
    } else {
        // Nothing within 800 ms, twice the wait plus 400.
        QVERIFY(collect(socket, 100, 2 * GatewayWaitMs + 400).empty());
    }

    // The global fault mode applies to the gateway's answers too.
    if (gateway) {
        QCOMPARE(sim.command(QStringLiteral("fault wrong-function"), QStringLiteral("FAULT ")),
                 QStringLiteral("FAULT wrong-function"));
        master.setUnit(9);
        // The fault turns 84 0A into 86 0A, the same function byte change wrong-function makes to
        // a normal answer in faultModes.
        QCOMPARE(master.exchange(4, 6, 2).value_or(QByteArray()).toHex(), QByteArray("860a"));
        QCOMPARE(sim.command(QStringLiteral("fault none"), QStringLiteral("FAULT ")),
                 QStringLiteral("FAULT none"));
    }

    // Told to answer, the meter answers with its own values; the connection served them all.
    QCOMPARE(sim.command(QStringLiteral("unit 2 answer"), QStringLiteral("UNIT ")),
             QStringLiteral("UNIT 2 ANSWERS"));
    master.setUnit(2);
    QVERIFY(isLineFixedSet(master.readRegisters(6, 70), 2));
    QCOMPARE(sim.waitLine(QStringLiteral("ANSWER unit=2 ")), QStringLiteral("ANSWER unit=2 fn=4 reg=6"));
    // Unit 9 never got an ANSWER line.
    QVERIFY(!sim.lines().join(QLatin1Char('\n')).contains(QLatin1String("ANSWER unit=9")));
}

void TestSimulator::driftingUnitsHaveOwnSeeds()
{
    Sim sim;
    QVERIFY(sim.start({"--tcp-port", "0", "--units", "1-2", "--seed", "7"}));
    TcpMaster master;
    QVERIFY(master.connectTo(sim.port));
    master.setUnit(1);
    const QByteArray first = master.readRegisters(6, 70);
    master.setUnit(2);
    const QByteArray second = master.readRegisters(6, 70);
    QCOMPARE(first.size(), 140);
    QCOMPARE(second.size(), 140);

    // Voltages are not scaled: they differ only because each meter drifts on its own seed.
    QVERIFY(floatAt(first, 0) != floatAt(second, 0));
    // The second meter's energy counters start twice as high; its powers still fit its
    // voltages and currents (S = V * I per phase).
    QVERIFY(floatAt(first, 60) >= 1234.5f && floatAt(first, 60) < 1240);
    QVERIFY(floatAt(second, 60) >= 2469 && floatAt(second, 60) < 2475);
    for (int k = 0; k < 3; ++k) {
        // 2 * (18 + k) is the word offset of apparent power of phase k.
        const double s = floatAt(second, 2 * (18 + k));
        QVERIFY(std::abs(s - floatAt(second, 2 * k) * floatAt(second, 2 * (6 + k)) / 1000) < 1e-3);
    }
}

void TestSimulator::wireTiming_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("count");
    QTest::newRow("9600 baud, the measurements") << 9600 << 70;
    QTest::newRow("2400 baud, two registers") << 2400 << 2;
}

void TestSimulator::wireTiming()
{
    QFETCH(int, baud);
    QFETCH(int, count);
    RtuLine line;
    QVERIFY(line.start(
        {"--units", "1-2", "--fixed", "--verbose", "--wire-timing", "--baud", QString::number(baud)}));
    QSerialPort& port = line.master.port();
    // Address, function, byte count, data and CRC: 145 bytes for 70 registers, 9 for 2.
    const qsizetype answerSize = 5 + 2 * count;
    // Request and answer at 11 bits a character, and 3.5 characters of silence before the answer.
    const double lineMs = ((8 + double(answerSize)) * 11 + 3.5 * 11) * 1000 / baud;

    // Example: 9600 baud and 70 registers give (8 + 145) * 11 + 38.5 = 1721.5 bit times, about 179
    // ms; 2400 baud and 2 registers give (8 + 9) * 11 + 38.5 = 225.5, about 94 ms. The first
    // answer byte must not arrive earlier.
    QElapsedTimer sent;
    sent.start();
    port.write(rtuFrame(2, 4, 6, std::uint16_t(count)));
    QByteArray got;
    qint64 firstByteMs = -1;
    while (got.size() < answerSize && sent.elapsed() < ShortWaitMs) {
        if (port.bytesAvailable() > 0 || port.waitForReadyRead(100)) {
            got += port.readAll();
            if (firstByteMs < 0 && !got.isEmpty())
                firstByteMs = sent.elapsed();
        }
    }
    QCOMPARE(got.size(), answerSize);
    // floor allows for the fraction of a millisecond.
    QVERIFY2(firstByteMs >= qint64(std::floor(lineMs)),
             qPrintable(QStringLiteral("%1 ms, the line needs %2 ms").arg(firstByteMs).arg(lineMs)));
    // With unit 2 set, pduOf checks the answer's address and CRC.
    line.master.setUnit(2);
    QVERIFY(line.master.pduOf(got).value_or(QByteArray()).size() == 2 + 2 * count);
    QCOMPARE(line.sim.waitLine(QStringLiteral("ANSWER ")), QStringLiteral("ANSWER unit=2 fn=4 reg=6"));

    // Answers leave in request order, even when a later one is shorter.
    port.write(rtuFrame(2, 4, 6, std::uint16_t(count)) + rtuFrame(1, 4, 6, 2));
    // Unit 2's long answer first, then unit 1's 9 bytes.
    const QByteArray both = joined(collect(port, 300, ShortWaitMs));
    QCOMPARE(both.size(), answerSize + 9);
    QCOMPARE(both.left(answerSize), got);
    // Unit 1's two-register answer with its CRC.
    QByteArray shortAnswer = QByteArray::fromHex("01040443668000");
    const std::uint16_t crc = crc16(shortAnswer);
    shortAnswer += char(crc & 0xFF);
    shortAnswer += char(crc >> 8);
    QCOMPARE(both.mid(answerSize).toHex(), shortAnswer.toHex());
}

void TestSimulator::answersAroundASlowMeter_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("slowDown"); // the command that makes meter 1 slow
    // The least time after the write at which meter 1's first answer (or the gateway's exception
    // for it) may arrive.
    QTest::addColumn<int>("firstAtLeastMs");
    // The answers to meter 1's two reads and to meter 2's read (asked in that order), in the
    // order they arrive on the link and are reported.
    QTest::addColumn<QStringList>("answers");

    const QString v01 = QStringLiteral("ANSWER unit=1 fn=4 reg=6");
    const QString model = QStringLiteral("ANSWER unit=1 fn=4 reg=1792");
    const QString i01 = QStringLiteral("ANSWER unit=2 fn=4 reg=18");
    const QString v01Failed = QStringLiteral("GATEWAY unit=1 fn=4 reg=6 exception=11");
    const QString modelFailed = QStringLiteral("GATEWAY unit=1 fn=4 reg=1792 exception=11");
    const QStringList gateway{"--gateway", "--gateway-wait-ms", "1000"};
    const QStringList busyGateway = gateway + QStringList{"--gateway-busy"};

    // On the bus the late answers leave at their time, after meter 2's.
    QTest::newRow("rtu line, late meter")
        << "rtu" << QStringList() << "unit 1 late 300" << 300 << QStringList{i01, v01, model};
    QTest::newRow("tcp gateway, late meter")
        << "tcp" << gateway << "unit 1 late 300" << 300 << QStringList{i01, v01, model};
    QTest::newRow("tcp gateway, meter later than its wait")
        << "tcp" << QStringList{"--gateway", "--gateway-wait-ms", "200"} << "unit 1 late 500" << 200
        << QStringList{i01, v01Failed, modelFailed};
    // A busy gateway carries one request after the other.
    QTest::newRow("tcp busy gateway, late meter")
        << "tcp" << busyGateway << "unit 1 late 300" << 300 << QStringList{v01, model, i01};
    QTest::newRow("tcp busy gateway, silent meter")
        << "tcp" << QStringList{"--gateway", "--gateway-wait-ms", "300", "--gateway-busy"} << "unit 1 silent"
        << 300 << QStringList{v01Failed, modelFailed, i01};
}

void TestSimulator::answersAroundASlowMeter()
{
    QFETCH(QString, link);
    QFETCH(QStringList, args);
    QFETCH(QString, slowDown);
    QFETCH(int, firstAtLeastMs);
    QFETCH(QStringList, answers);

    const bool tcp = link == QLatin1String("tcp");
    args << "--units"
         << "1-2"
         << "--fixed"
         << "--verbose";
    RtuLine line;
    TcpMaster tcpMaster;
    Sim& sim = line.sim;
    if (tcp)
        QVERIFY(sim.start(args + QStringList{"--tcp-port", "0"}) && tcpMaster.connectTo(sim.port));
    else
        QVERIFY(line.start(args));
    // Every slow-down command answers with a line starting "UNIT 1 ".
    QVERIFY(sim.command(slowDown, QStringLiteral("UNIT 1 ")).startsWith(QLatin1String("UNIT 1 ")));

    qint64 firstAtMs = -1;
    QIODevice& device = tcp ? static_cast<QIODevice&>(tcpMaster.socket()) : line.master.port();
    // Probes in order: meter 1's voltage, meter 1's model, meter 2's current.
    const QStringList got = answersInTurn(device, tcp, {Probes.begin(), Probes.end()}, &firstAtMs);
    QCOMPARE(got, answers);
    QVERIFY2(firstAtMs >= firstAtLeastMs, qPrintable(QString::number(firstAtMs)));
    // Each reported once it has been written, in the same order.
    for (const QString& answer : answers)
        QCOMPARE(sim.waitLine(answer), answer);
}

void TestSimulator::lateMeterEnds_data()
{
    // Each command makes unit 1 late by 200 ms; the optional last number ends the delay after that
    // time, and a later command replaces an earlier one.
    QTest::addColumn<QStringList>("commands"); // each answered "UNIT 1 LATE 200"
    QTest::addColumn<QString>("ending");       // a command, or nothing: the delay runs out
    QTest::addColumn<QString>("endLine");

    QTest::newRow("after its time") << QStringList{"unit 1 late 200 1.5"} << ""
                                    << "UNIT 1 ON TIME";
    QTest::newRow("replaced by a shorter time")
        << QStringList{"unit 1 late 200 600", "unit 1 late 200 1.5"} << ""
        << "UNIT 1 ON TIME";
    QTest::newRow("told to answer") << QStringList{"unit 1 late 200"} << "unit 1 answer"
                                    << "UNIT 1 ANSWERS";
}

void TestSimulator::lateMeterEnds()
{
    QFETCH(QStringList, commands);
    QFETCH(QString, ending);
    QFETCH(QString, endLine);

    RtuLine line;
    QVERIFY(line.start({"--units", "1-2", "--fixed"}));
    // Meter 1's voltage and meter 2's current; with meter 1 late, meter 2's answer comes first.
    const std::vector<Probe> probes{Probes[0], Probes[2]};
    const QStringList late{"ANSWER unit=2 fn=4 reg=18", "ANSWER unit=1 fn=4 reg=6"};
    const QStringList onTime{late[1], late[0]};
    qint64 firstAtMs = -1;

    for (const QString& command : commands)
        QCOMPARE(line.sim.command(command, QStringLiteral("UNIT ")), QStringLiteral("UNIT 1 LATE 200"));
    QCOMPARE(answersInTurn(line.master.port(), false, probes, &firstAtMs), late);
    // Without an ending command the simulator must announce by itself that unit 1 is on time
    // again.
    if (ending.isEmpty())
        QCOMPARE(line.sim.waitLine(QStringLiteral("UNIT "), ShortWaitMs), endLine);
    else
        QCOMPARE(line.sim.command(ending, QStringLiteral("UNIT ")), endLine);
    // Asked first, meter 1 answers first again.
    QCOMPARE(answersInTurn(line.master.port(), false, probes, &firstAtMs), onTime);
}

void TestSimulator::lateCommandRefusesBadValues_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("error");

    // Each row must be refused with the given ERROR text and leave the meter as it was.
    QTest::newRow("no delay") << "unit 3 late"
                              << "ERROR missing delay";
    QTest::newRow("delay of text") << "unit 3 late soon"
                                   << "ERROR bad delay 'soon'";
    QTest::newRow("no delay at all") << "unit 3 late 0"
                                     << "ERROR bad delay '0'";
    QTest::newRow("time of text") << "unit 3 late 300 never"
                                  << "ERROR bad time 'never'";
    QTest::newRow("address of no meter") << "unit 1 late 300"
                                         << "ERROR unknown unit 1";
    QTest::newRow("one word too many") << "unit 3 late 300 1 2"
                                       << "ERROR unknown command";
}

void TestSimulator::lateCommandRefusesBadValues()
{
    QFETCH(QString, command);
    QFETCH(QString, error);

    // One meter, at RTU address 3.
    Rig rig;
    QVERIFY(rig.start(QStringLiteral("rtu"), {"--fixed"}));
    // A single meter at RTU unit 3, so "unit 1" names no meter.
    const QString answer = rig.sim.command(command, QStringLiteral("ERROR "));
    QVERIFY2(answer.startsWith(error), qPrintable(answer));

    // The one meter's own address is taken.
    QCOMPARE(rig.sim.command(QStringLiteral("unit 3 late 200"), QStringLiteral("UNIT ")),
             QStringLiteral("UNIT 3 LATE 200"));
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(rig.master->readRegisters(6, 2).toHex(), QByteArray("43668000"));
    // The 200 ms delay shows on the next read.
    QVERIFY2(timer.elapsed() >= 200, qPrintable(QString::number(timer.elapsed())));
}

// Test main without a GUI application; QProcess, sockets and the serial port need only the core
// event handling.
QTEST_GUILESS_MAIN(TestSimulator)
#include "itst_simulator.moc"
