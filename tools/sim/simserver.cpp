/*
 * Simulates Modbus meters for a data logger over Modbus TCP and Modbus RTU on a serial line, with
 * an optional fault mode applied to every answer. TCP bytes go through onTcpReadyRead, which cuts
 * MBAP frames and hands each one to serveTcpRequest, directly or through a per-connection queue
 * when the gateway carries one request at a time; serial bytes go through processRtuBuffer, which
 * finds 8-byte requests by their CRC. Both paths ask the addressed Unit's MeterModel (and a twin
 * sharing the address, whose answer collides) for the answer PDU. The answer is then damaged by
 * damagedPdu and framed, and reaches the link through deliver, either at once or from the timers
 * and queues that hold late and wire-timed answers. m_clock is the shared time base for model
 * answers and due times.
 */
#include "simserver.h"

#include <QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <poll.h>

namespace kvtx::sim {

namespace {

constexpr int RtuRequestSize = 8;    // every request the logger can build
constexpr int OversizedLength = 640; // an oversized answer is padded to this many bytes
constexpr int MbapHeaderSize = 7;
constexpr int MaxMbapLength = 254; // unit identifier + the largest Modbus PDU (253 bytes)

struct FaultEntry
{
    FaultMode mode;
    const char* name;
};
// Maps each fault mode to the name used on the command line; faultName, faultFromName and
// faultNames all read this one table.
constexpr std::array<FaultEntry, 15> FaultTable = {{
    {FaultMode::None, "none"},
    {FaultMode::Silence, "silence"},
    {FaultMode::Late, "late"},
    {FaultMode::Close, "close"},
    {FaultMode::Garbage, "garbage"},
    {FaultMode::Split, "split"},
    {FaultMode::Oversized, "oversized"},
    {FaultMode::Short, "short"},
    {FaultMode::WrongTid, "wrong-tid"},
    {FaultMode::WrongUnit, "wrong-unit"},
    {FaultMode::WrongFunction, "wrong-function"},
    {FaultMode::WrongCount, "wrong-count"},
    {FaultMode::BadCrc, "bad-crc"},
    {FaultMode::Exception, "exception"},
    {FaultMode::Babble, "babble"},
}};

constexpr int ShortBy = 4;          // a short answer lacks its last four bytes
constexpr int BabbleTickMs = 5;     // a burst of babble every 5 ms: never a 50 ms pause
constexpr int BabbleBacklog = 256;  // no more bytes are queued while this many wait to leave
constexpr int TcpBabbleBurst = 64;

// Upper-case hex with a space between bytes, for the verbose DROP lines.
QString hexBytes(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

} // namespace

// A mode missing from FaultTable gives an empty name.
QString faultName(FaultMode mode)
{
    for (const auto& e : FaultTable)
        if (e.mode == mode)
            return QString::fromLatin1(e.name);
    return {};
}

// Case-insensitive, so "Bad-CRC" also selects FaultMode::BadCrc; an unknown name gives nullopt.
std::optional<FaultMode> faultFromName(const QString& name)
{
    for (const auto& e : FaultTable)
        if (name.compare(QLatin1String(e.name), Qt::CaseInsensitive) == 0)
            return e.mode;
    return std::nullopt;
}

QStringList faultNames()
{
    QStringList names;
    for (const auto& e : FaultTable)
        names << QString::fromLatin1(e.name);
    return names;
}

// Flushes after each line so a reader on a pipe sees every event as it happens rather than when
// the buffer fills.
void printLine(const QString& line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printError(const QString& text)
{
    std::fputs("kvtx-sim: ", stderr);
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The two RTU send timers are precise single-shot timers, restarted by sendDueRtuAnswers and
// sendLateRtuAnswers for the next due answer. The babble timer repeats while the Babble fault is
// set. m_rtuGap fires after a silence on the serial line.
SimServer::SimServer(QObject* parent) : QObject(parent)
{
    m_clock.start();
    m_rtuSend.setSingleShot(true);
    m_rtuSend.setTimerType(Qt::PreciseTimer);
    connect(&m_rtuSend, &QTimer::timeout, this, &SimServer::sendDueRtuAnswers);
    m_rtuLateSend.setSingleShot(true);
    m_rtuLateSend.setTimerType(Qt::PreciseTimer);
    connect(&m_rtuLateSend, &QTimer::timeout, this, &SimServer::sendLateRtuAnswers);
    m_babble.setInterval(BabbleTickMs);
    connect(&m_babble, &QTimer::timeout, this, &SimServer::babble);
    m_rtuGap.setSingleShot(true);
    connect(&m_rtuGap, &QTimer::timeout, this, [this] {
        // A gap ends the frame: an incomplete request is dropped.
        if (!m_rtuBuffer.isEmpty())
            dropRtuBytes(m_rtuBuffer.size());
        flushRtuDrops();
    });
}

// Assigning into m_units replaces any unit already at this address. Each unit owns two single-shot
// timers that end a timed silence or lateness and emit the matching signal.
void SimServer::addUnit(std::uint8_t address, const MeterConfig& config)
{
    auto unit = std::make_unique<Unit>(config);
    unit->silenceEnd.setSingleShot(true);
    connect(&unit->silenceEnd, &QTimer::timeout, this, [this, address] {
        setUnitSilent(address, false);
        emit unitAnswersAgain(address);
    });
    unit->lateEnd.setSingleShot(true);
    connect(&unit->lateEnd, &QTimer::timeout, this, [this, address] {
        setUnitLate(address, 0);
        emit unitOnTime(address);
    });
    m_units[address] = std::move(unit);
}

// Does nothing unless addUnit has already created the unit at this address.
void SimServer::shareUnit(int address, const MeterConfig& config)
{
    if (Unit* unit = unitAt(address))
        unit->twin = std::make_unique<MeterModel>(config);
}

namespace {

// Example with two 9-byte answers: size is max(9, 10) = 10. out[0] is first[0] alone, and out[i]
// is first[i] AND second[i-1] for i 1..8. out[9] is second[8] alone, since the missing byte of
// first counts as idle 0xFF.
QByteArray collidedAnswer(const QByteArray& first, const QByteArray& second)
{
    // The two meters begin together, the second a character behind the first; the line carries
    // the bits of both, and a 0 of either wins over the idle 1. What arrives is a character
    // longer than either answer and damaged: on RTU its CRC (and usually its data) no longer fit.
    const qsizetype size = std::max(first.size(), second.size() + 1);
    QByteArray out(size, char(0xFF));
    for (qsizetype i = 0; i < size; ++i) {
        const std::uint8_t a = i < first.size() ? std::uint8_t(first[i]) : 0xFF;
        const std::uint8_t b = i >= 1 && i - 1 < second.size() ? std::uint8_t(second[i - 1]) : 0xFF;
        out[i] = char(a & b);
    }
    return out;
}

} // namespace

// Both models are asked with the same PDU and time, so both see the request; only the collided
// bytes come back.
QByteArray SimServer::unitAnswer(Unit& unit, const QByteArray& pdu)
{
    const QByteArray answer = unit.model.answer(pdu, m_clock.elapsed());
    if (!unit.twin)
        return answer;
    return collidedAnswer(answer, unit.twin->answer(pdu, m_clock.elapsed()));
}

SimServer::Unit* SimServer::unitAt(int address)
{
    const auto it = m_units.find(address);
    return it == m_units.end() ? nullptr : it->second.get();
}

MeterModel* SimServer::unitModel(int address)
{
    Unit* unit = unitAt(address);
    return unit ? &unit->model : nullptr;
}

// Precondition: at least one unit has been added; with an empty map this dereferences end().
MeterModel& SimServer::firstModel()
{
    return m_units.begin()->second->model;
}

// Stopping silenceEnd first makes a new call replace any earlier timed silence. forMs of 0 or less
// makes the change last until the next call.
void SimServer::setUnitSilent(int address, bool silent, int forMs)
{
    Unit* unit = unitAt(address);
    if (!unit)
        return;
    unit->silent = silent;
    unit->silenceEnd.stop();
    if (silent && forMs > 0)
        unit->silenceEnd.start(forMs);
}

// A negative delay is clamped to 0, meaning on time; lateEnd is restarted only for a positive
// delay with a positive duration.
void SimServer::setUnitLate(int address, int ms, int forMs)
{
    Unit* unit = unitAt(address);
    if (!unit)
        return;
    unit->lateMs = std::max(0, ms);
    unit->lateEnd.stop();
    if (unit->lateMs > 0 && forMs > 0)
        unit->lateEnd.start(forMs);
}

void SimServer::setTcpRouting(TcpRouting routing, int gatewayWaitMs)
{
    m_routing = routing;
    m_gatewayWaitMs = gatewayWaitMs;
}

// Signals are cut before abort so the disconnected handlers, which touch m_tcpConnections, do not
// run during destruction.
SimServer::~SimServer()
{
    for (auto& [socket, connection] : m_tcpConnections) {
        socket->disconnect(this);
        socket->abort();
    }
    if (m_serial)
        m_serial->disconnect(this);
}

// On failure the server object is dropped and `error` gets the reason; `error` must not be null.
bool SimServer::listenTcp(const QHostAddress& address, quint16 port, QString* error)
{
    m_tcp = std::make_unique<QTcpServer>();
    if (!m_tcp->listen(address, port)) {
        *error = QStringLiteral("cannot listen on %1 port %2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(m_tcp->errorString());
        m_tcp.reset();
        return false;
    }
    connect(m_tcp.get(), &QTcpServer::newConnection, this, &SimServer::onNewConnection);
    return true;
}

// Drains every pending connection, not just one, since one newConnection signal may stand for
// several.
void SimServer::onNewConnection()
{
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) {
        socket->setParent(this);
        // Answers leave at once, and the two halves of a split answer as separate segments.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Each socket gets its own receive buffer, request queue and busy flag.
        m_tcpConnections.emplace(socket, TcpConnection());
        // The peer text is built now and captured for the DISCONNECT line.
        const QString peer =
            QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        if (m_verbose)
            printLine(QStringLiteral("CONNECT %1").arg(peer));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onTcpReadyRead(socket); });
        // The socket is deleted later because this runs inside one of its own signals.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket, peer] {
            if (m_verbose)
                printLine(QStringLiteral("DISCONNECT %1").arg(peer));
            m_tcpConnections.erase(socket);
            socket->deleteLater();
        });
    }
}

// Handles any number of whole frames per read and leaves a partial one in the buffer for the next
// read.
void SimServer::onTcpReadyRead(QTcpSocket* socket)
{
    auto it = m_tcpConnections.find(socket);
    if (it == m_tcpConnections.end())
        return;
    QByteArray& buffer = it->second.buffer;
    buffer.append(socket->readAll());
    while (buffer.size() >= MbapHeaderSize) {
        const auto byteAt = [&buffer](int i) { return std::uint8_t(buffer[i]); };
        // MBAP: bytes 0-1 transaction id, 2-3 protocol (must be 0), 4-5 length of unit identifier
        // plus PDU, 6 unit identifier. Below 2 there is no function code.
        const int protocol = byteAt(2) << 8 | byteAt(3);
        const int length = byteAt(4) << 8 | byteAt(5);
        if (protocol != 0 || length < 2 || length > MaxMbapLength) {
            // The stream cannot be resynchronised after a broken header: drop the connection.
            if (m_verbose)
                printLine(
                    QStringLiteral("DROP %1 (bad MBAP header)").arg(hexBytes(buffer.left(MbapHeaderSize))));
            buffer.clear();
            socket->disconnectFromHost();
            return;
        }
        // The whole frame is 6 + length bytes; for length 6 that is 12 bytes: a 7-byte header and
        // a 5-byte PDU.
        if (buffer.size() < 6 + length)
            return;
        // The PDU is length - 1 bytes because the length also counts the unit identifier, already
        // held in header[6].
        TcpRequest request{buffer.left(MbapHeaderSize), buffer.mid(MbapHeaderSize, length - 1)};
        buffer.remove(0, 6 + length);
        // The request is reported on arrival, before it is queued or answered.
        reportRequest(requestFromPdu(std::uint8_t(request.header[6]), request.pdu));

        if (m_gatewayBusy) {
            // Its turn comes when the gateway has carried the requests before it.
            it->second.waiting.push_back(std::move(request));
            serveWaitingTcp(socket);
        } else if (serveTcpRequest(socket, request.header, request.pdu) == TcpStep::Closed) {
            return;
        }
        // The handlers above may have closed the socket; stop working on a dead buffer.
        it = m_tcpConnections.find(socket);
        if (it == m_tcpConnections.end())
            return;
    }
}

// Done means answered or deliberately unanswered, Closed means the fault closed the socket, and
// Waiting means a timer will send the answer. Under AnyUnit the unit at m_units.begin() answers
// every unit identifier; otherwise the identifier selects the meter. Without a meter or while
// silent, only Gateway routing sends anything.
SimServer::TcpStep SimServer::serveTcpRequest(QTcpSocket* socket, const QByteArray& header,
                                              const QByteArray& pdu)
{
    const Request req = requestFromPdu(std::uint8_t(header[6]), pdu);
    Unit* unit = m_routing == TcpRouting::AnyUnit ? m_units.begin()->second.get() : unitAt(req.unit);
    const bool gateway = m_routing == TcpRouting::Gateway;
    if (!unit) {
        // No meter behind this unit identifier: a gateway says so at once.
        if (!gateway)
            return TcpStep::Done;
        return answerTcp(socket, header, req.function, exceptionPdu(req.function, GatewayPathUnavailable),
                         gatewayLine(req, GatewayPathUnavailable))
                   ? TcpStep::Done
                   : TcpStep::Closed;
    }
    if (unit->silent) {
        reportSilent(req);
        if (!gateway)
            return TcpStep::Done;
        // A gateway gives up on the meter after its wait, never earlier.
        answerTcpLater(socket, header, req.function, exceptionPdu(req.function, GatewayTargetFailed),
                       gatewayLine(req, GatewayTargetFailed), m_gatewayWaitMs);
        return TcpStep::Waiting;
    }
    // Two meters sharing the address: the gateway passes on what came off its bus, damaged.
    const QByteArray answer = unitAnswer(*unit, pdu);
    if (unit->lateMs == 0)
        return answerTcp(socket, header, req.function, answer, answerLine(req)) ? TcpStep::Done
                                                                                : TcpStep::Closed;
    // Example with a 300 ms gateway wait: a meter 500 ms late yields the GatewayTargetFailed
    // exception at 300 ms, while one 200 ms late has its own answer sent at 200 ms.
    if (gateway && unit->lateMs > m_gatewayWaitMs) {
        // The gateway has given up before the meter answers; the meter's answer reaches nobody.
        answerTcpLater(socket, header, req.function, exceptionPdu(req.function, GatewayTargetFailed),
                       gatewayLine(req, GatewayTargetFailed), m_gatewayWaitMs);
    } else {
        answerTcpLater(socket, header, req.function, answer, answerLine(req), unit->lateMs);
    }
    return TcpStep::Waiting;
}

// The socket may be gone when the timer fires. The QPointer catches a deleted socket, and the map
// lookup catches one already disconnected but not yet deleted. In gateway-busy mode a successful
// send clears the busy flag and starts the next queued request.
void SimServer::answerTcpLater(QTcpSocket* socket, const QByteArray& header, std::uint8_t function,
                               const QByteArray& answerPdu, const QString& doneLine, int delayMs)
{
    QTimer::singleShot(delayMs, Qt::PreciseTimer, this,
                       [this, target = QPointer<QTcpSocket>(socket), header, function, answerPdu, doneLine] {
                           const auto connected = [this, &target] {
                               return target && m_tcpConnections.count(target.data()) > 0;
                           };
                           if (!connected())
                               return;
                           if (!answerTcp(target.data(), header, function, answerPdu, doneLine) ||
                               !connected() || !m_gatewayBusy)
                               return;
                           m_tcpConnections[target.data()].busy = false;
                           serveWaitingTcp(target.data());
                       });
}

// busy makes the queue serve one request at a time. A Waiting step leaves busy set, and the
// answer's timer clears it later. Done clears it and loops to the next request. The entry is
// looked up again after each request because serving it may have erased the connection.
void SimServer::serveWaitingTcp(QTcpSocket* socket)
{
    for (;;) {
        auto it = m_tcpConnections.find(socket);
        if (it == m_tcpConnections.end() || it->second.busy || it->second.waiting.empty())
            return;
        const TcpRequest next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        it->second.busy = true;
        const TcpStep step = serveTcpRequest(socket, next.header, next.pdu);
        it = m_tcpConnections.find(socket);
        if (step == TcpStep::Closed || it == m_tcpConnections.end())
            return;
        if (step == TcpStep::Waiting)
            return; // the answer's timer goes on with the queue
        it->second.busy = false;
    }
}

// Returns false only for the Close fault, after asking the socket to disconnect, so callers stop
// using it. The transaction id and protocol come from the request, and the length field is the
// answer PDU size + 1 for the unit byte.
bool SimServer::answerTcp(QTcpSocket* socket, const QByteArray& header, std::uint8_t function,
                          const QByteArray& answerPdu, const QString& doneLine)
{
    if (m_fault == FaultMode::Close) {
        socket->disconnectFromHost();
        return false;
    }
    const QByteArray answer = damagedPdu(function, answerPdu);
    QByteArray frame = header.left(4);
    if (m_fault == FaultMode::WrongTid) {
        // Example: transaction id 0x00FF is answered as 0x0100, and 0xFFFF wraps to 0x0000.
        const std::uint16_t tid = std::uint16_t((std::uint8_t(header[0]) << 8 | std::uint8_t(header[1])) + 1);
        frame[0] = char(tid >> 8);
        frame[1] = char(tid & 0xFF);
    }
    frame.append(char((answer.size() + 1) >> 8));
    frame.append(char((answer.size() + 1) & 0xFF));
    frame.append(m_fault == FaultMode::WrongUnit ? char(std::uint8_t(header[6]) + 1) : header[6]);
    frame.append(answer);
    // Cut after the length field is written, so the header still announces the full answer.
    if (m_fault == FaultMode::Short)
        frame.chop(ShortBy);
    deliver(socket, Link::Tcp, frame, m_fault, doneLine);
    return true;
}

// On any failure the port is closed and dropped and `error` gets the reason. The line is always 8
// data bits without flow control, and baud, parity and stop bits come from the settings.
bool SimServer::openRtu(const SerialSettings& settings, QString* error)
{
    m_serialSettings = settings;
    m_serial = std::make_unique<QSerialPort>();
    m_serial->setPortName(settings.device);
    if (!m_serial->open(QIODevice::ReadWrite)) {
        *error =
            QStringLiteral("cannot open serial device %1: %2").arg(settings.device, m_serial->errorString());
        m_serial.reset();
        return false;
    }
    const bool configured =
        m_serial->setBaudRate(settings.baud) && m_serial->setDataBits(QSerialPort::Data8) &&
        m_serial->setParity(settings.parity) && m_serial->setStopBits(settings.stopBits) &&
        m_serial->setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        *error = QStringLiteral("cannot configure serial device %1: %2")
                     .arg(settings.device, m_serial->errorString());
        m_serial->close();
        m_serial.reset();
        return false;
    }
    // clear() discards bytes already buffered on the device before serving starts.
    m_serial->clear();
    // A gap of 3.5 characters ends a frame; ptys and USB adapters deliver in bursts, so never
    // wait less than 20 ms.
    const int charMs = (11 * 1000 + settings.baud - 1) / std::max(1, settings.baud);
    m_rtuGap.setInterval(std::max(20, (7 * charMs + 1) / 2));
    connect(m_serial.get(), &QSerialPort::readyRead, this, &SimServer::onSerialReadyRead);
    connect(m_serial.get(), &QSerialPort::errorOccurred, this, &SimServer::onSerialError);
    // Watches the port's descriptor for exceptional conditions, so that a hang-up is noticed even
    // though QSerialPort may report no error.
    m_hangupWatch = std::make_unique<QSocketNotifier>(m_serial->handle(), QSocketNotifier::Exception);
    connect(m_hangupWatch.get(), &QSocketNotifier::activated, this, &SimServer::checkSerialHangup);
    return true;
}

// A zero-timeout poll checks the descriptor without blocking, and only hang-up, error or
// invalid-descriptor flags count as a lost device.
void SimServer::checkSerialHangup()
{
    if (!m_serial)
        return;
    pollfd pfd{};
    pfd.fd = int(m_serial->handle());
    pfd.events = POLLIN;
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
        serialLost(QStringLiteral("the device hung up"));
}

// Only a resource error, or an error that leaves the port closed, ends the RTU side.
void SimServer::onSerialError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError || !m_serial)
        return;
    if (error != QSerialPort::ResourceError && m_serial->isOpen())
        return; // a failed read or write; the port is still usable
    serialLost(m_serial->errorString());
}

// All RTU timers are stopped and both answer queues cleared, so nothing is written to the released
// port afterwards. The hang-up notifier is also disabled and freed later, as it may be the sender.
void SimServer::serialLost(const QString& reason)
{
    printError(QStringLiteral("serial device %1 failed: %2").arg(m_serialSettings.device, reason));
    if (m_hangupWatch) {
        m_hangupWatch->setEnabled(false);
        m_hangupWatch.release()->deleteLater();
    }
    m_serial->disconnect(this);
    m_serial->close();
    // The port object may be the sender of this signal: free it later.
    m_serial.release()->deleteLater();
    m_rtuGap.stop();
    m_rtuSend.stop();
    m_rtuPending.clear();
    m_rtuLateSend.stop();
    m_rtuLate.clear();
    emit rtuLost();
}

// While bytes wait (an incomplete request, or dropped bytes not yet printed) the gap timer
// restarts with each read. A silence of one gap then drops the incomplete bytes and prints the
// drops.
void SimServer::onSerialReadyRead()
{
    m_rtuBuffer.append(m_serial->readAll());
    processRtuBuffer();
    if (m_rtuBuffer.isEmpty() && m_rtuDropped.isEmpty())
        m_rtuGap.stop();
    else
        m_rtuGap.start();
}

// Every request is exactly 8 bytes: address, function, register and value (2 bytes each), and a
// CRC with its low byte first. A window whose CRC fails slides by one byte until one fits. The
// loop also stops if the serial port is lost while answers are being sent.
void SimServer::processRtuBuffer()
{
    while (m_serial && m_rtuBuffer.size() >= RtuRequestSize) {
        const std::uint16_t crc = ModbusCrc16(m_rtuBuffer.constData(), RtuRequestSize - 2);
        const std::uint16_t sent =
            std::uint16_t(std::uint8_t(m_rtuBuffer[6]) | std::uint8_t(m_rtuBuffer[7]) << 8);
        if (crc != sent) {
            // Not a frame start, or a damaged frame: slide on by one byte.
            dropRtuBytes(1);
            continue;
        }
        // Bytes skipped before this request are printed first, so the log keeps the line's order.
        flushRtuDrops();
        const QByteArray frame = m_rtuBuffer.left(RtuRequestSize);
        m_rtuBuffer.remove(0, RtuRequestSize);
        const std::uint8_t unit = std::uint8_t(frame[0]);
        const QByteArray pdu = frame.mid(1, 5);
        const Request req = requestFromPdu(unit, pdu);
        reportRequest(req);
        // Address 0 is broadcast. Only function 5 is carried out, each non-silent meter applies
        // it, and its answers are thrown away.
        if (unit == 0) {
            // Broadcast: every meter listening carries out a write, nobody answers.
            if (req.function == 5)
                for (auto& [address, meter] : m_units)
                    if (!meter->silent)
                        (void)unitAnswer(*meter, pdu);
            continue;
        }
        Unit* meter = unitAt(unit);
        if (!meter)
            continue; // another device's request on the bus
        if (meter->silent) {
            reportSilent(req);
            continue;
        }
        if (m_fault == FaultMode::Close)
            continue; // a serial line cannot be closed: the meter stays quiet
        // Builds a whole RTU frame: the damaged PDU, the address (one higher under WrongUnit), and
        // the CRC over both, low byte first. BadCrc inverts the high CRC byte after computing it,
        // so the CRC no longer fits.
        const auto framed = [this, unit, &req](QByteArray pdu) {
            QByteArray frame = damagedPdu(req.function, std::move(pdu));
            // Another device's address, with a CRC that fits it.
            frame.prepend(char(m_fault == FaultMode::WrongUnit ? std::uint8_t(unit + 1) : unit));
            const std::uint16_t crc = ModbusCrc16(frame.constData(), frame.size());
            frame.append(char(crc & 0xFF));
            frame.append(char((crc >> 8) ^ (m_fault == FaultMode::BadCrc ? 0xFF : 0)));
            return frame;
        };
        QByteArray answer = framed(meter->model.answer(pdu, m_clock.elapsed()));
        if (meter->twin) // two meters at this address: their whole frames collide on the line
            answer = collidedAnswer(answer, framed(meter->twin->answer(pdu, m_clock.elapsed())));
        if (m_fault == FaultMode::Short)
            answer.chop(ShortBy);
        // Late answers are keyed by due time in m_rtuLate. They do not wait for the ordered queue
        // and may go out between later requests' answers. The fault and log line are fixed now, at
        // request time.
        if (meter->lateMs > 0) {
            // Leaves at its own time, between whatever the other meters answer meanwhile.
            const qint64 dueNs = m_clock.nsecsElapsed() + meter->lateMs * 1'000'000LL +
                                 (m_wireTiming ? rtuLineNs(answer.size()) : 0);
            m_rtuLate.emplace(dueNs, PendingAnswer{dueNs, answer, m_fault, answerLine(req)});
            sendLateRtuAnswers();
            continue;
        }
        // Without wire timing and with nothing queued, the answer leaves at once; otherwise it
        // queues so answers keep request order.
        if (!m_wireTiming && m_rtuPending.empty()) {
            deliver(m_serial.get(), Link::Rtu, answer, m_fault, answerLine(req));
            continue;
        }
        m_rtuPending.push_back(
            {m_clock.nsecsElapsed() + rtuLineNs(answer.size()), answer, m_fault, answerLine(req)});
        sendDueRtuAnswers();
    }
}

// Counted in half-bits so 3.5 characters stay whole. Example at 9600 baud with a 9-byte answer:
// 2·11·17 + 77 = 451 half-bits, and 451·10⁹ / 19200 ≈ 23.49 ms.
qint64 SimServer::rtuLineNs(qsizetype answerBytes) const
{
    if (!m_wireTiming)
        return 0;
    // Not before the request and the answer have passed the line, 11 bits a character, and the
    // 3.5 characters of silence before the answer.
    const qint64 halfBits = 2 * 11 * (RtuRequestSize + answerBytes) + 7 * 11;
    return halfBits * 1'000'000'000LL / (2 * qint64(std::max(1, m_serialSettings.baud)));
}

// Sends every answer whose due time has passed, earliest key first, then arms m_rtuLateSend for
// the next one. Example: 1,000,001 ns left starts a 2 ms timer.
void SimServer::sendLateRtuAnswers()
{
    while (!m_rtuLate.empty()) {
        const auto first = m_rtuLate.begin();
        const qint64 waitNs = first->first - m_clock.nsecsElapsed();
        if (waitNs > 0) {
            m_rtuLateSend.start(int((waitNs + 999'999) / 1'000'000)); // rounded up: never early
            return;
        }
        PendingAnswer next = std::move(first->second);
        m_rtuLate.erase(first);
        if (m_serial)
            deliver(m_serial.get(), Link::Rtu, next.frame, next.fault, next.doneLine);
    }
}

// A later answer that would be due sooner still waits behind the front one. Answers due while the
// port is lost are dropped, not kept.
void SimServer::sendDueRtuAnswers()
{
    // In request order: an answer waits for the ones before it.
    while (!m_rtuPending.empty()) {
        const qint64 waitNs = m_rtuPending.front().dueNs - m_clock.nsecsElapsed();
        if (waitNs > 0) {
            m_rtuSend.start(int((waitNs + 999'999) / 1'000'000)); // rounded up: never early
            return;
        }
        PendingAnswer next = std::move(m_rtuPending.front());
        m_rtuPending.pop_front();
        if (m_serial)
            deliver(m_serial.get(), Link::Rtu, next.frame, next.fault, next.doneLine);
    }
}

// Dropped bytes collect in m_rtuDropped until a valid request or the gap ends the run, so a run of
// noise prints as one DROP line.
void SimServer::dropRtuBytes(qsizetype count)
{
    m_rtuDropped.append(m_rtuBuffer.left(count));
    m_rtuBuffer.remove(0, count);
}

void SimServer::flushRtuDrops()
{
    if (m_rtuDropped.isEmpty())
        return;
    if (m_verbose)
        printLine(QStringLiteral("DROP %1 (no valid request)").arg(hexBytes(m_rtuDropped)));
    m_rtuDropped.clear();
}

void SimServer::reportRequest(const Request& req)
{
    if (m_verbose)
        printLine(QStringLiteral("REQ unit=%1 fn=%2 reg=%3 val=%4")
                      .arg(req.unit)
                      .arg(req.function)
                      .arg(req.reg)
                      .arg(req.value));
}

void SimServer::reportSilent(const Request& req)
{
    if (m_verbose)
        printLine(QStringLiteral("SILENT unit=%1 fn=%2 reg=%3").arg(req.unit).arg(req.function).arg(req.reg));
}

// Empty when not verbose, and deliver prints nothing for an empty line.
QString SimServer::answerLine(const Request& req) const
{
    if (!m_verbose)
        return {};
    return QStringLiteral("ANSWER unit=%1 fn=%2 reg=%3").arg(req.unit).arg(req.function).arg(req.reg);
}

QString SimServer::gatewayLine(const Request& req, ExceptionCode code) const
{
    if (!m_verbose)
        return {};
    return QStringLiteral("GATEWAY unit=%1 fn=%2 reg=%3 exception=%4")
        .arg(req.unit)
        .arg(req.function)
        .arg(req.reg)
        .arg(int(code));
}

// The babble timer runs only under the Babble fault. Other modes take effect on the next answer
// built or delivered, while answers already queued keep the fault they were built with.
void SimServer::setFault(FaultMode mode)
{
    m_fault = mode;
    if (mode == FaultMode::Babble)
        m_babble.start();
    else
        m_babble.stop();
}

// Damages the PDU itself, before framing, so the same damage applies on TCP and RTU.
QByteArray SimServer::damagedPdu(std::uint8_t function, QByteArray answer) const
{
    switch (m_fault) {
    case FaultMode::Exception:
        // Every request fails with "slave device failure".
        return exceptionPdu(function, SlaveDeviceFailure);
    case FaultMode::WrongFunction:
        // XOR 0x02 turns function 4 into 6, and an exception reply 0x84 into 0x86.
        if (!answer.isEmpty())
            answer[0] = char(std::uint8_t(answer[0]) ^ 0x02);
        return answer;
    case FaultMode::WrongCount:
        // Only a register read's answer has a byte count.
        if (answer.size() >= 2 && std::uint8_t(answer[0]) == 4)
            answer[1] = char(std::uint8_t(answer[1]) + 2);
        return answer;
    default:
        return answer;
    }
}

void SimServer::babble()
{
    if (m_fault != FaultMode::Babble) {
        m_babble.stop();
        return;
    }
    // Random bytes from m_rng.
    const auto burst = [this](int size) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& c : bytes)
            c = char(m_rng.bounded(256));
        return bytes;
    };
    // On the serial line, about as many bytes as the line carries in one tick: no pause ever.
    if (m_serial && m_serial->isOpen() && m_serial->bytesToWrite() < BabbleBacklog) {
        // About one tick's worth of 10-bit characters: 9600 baud gives 4, raised to the minimum of
        // 8, and 115200 gives 57. Nothing is written while BabbleBacklog bytes still wait, so the
        // output buffer cannot grow without bound.
        const int perTick = int(qint64(m_serialSettings.baud) * BabbleTickMs / 10000);
        writeNow(m_serial.get(), burst(std::max(8, perTick)));
    }
    // A write may end a connection (and take it out of the map): go over a copy.
    QList<QPointer<QTcpSocket>> sockets;
    for (const auto& entry : m_tcpConnections)
        sockets << entry.first;
    for (const QPointer<QTcpSocket>& socket : sockets) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < BabbleBacklog)
            writeNow(socket.data(), burst(TcpBabbleBurst));
    }
}

// Closed or null devices are skipped. The flush hands the bytes to the system now instead of on
// the next event-loop turn, which the Split fault's two writes rely on to stay apart.
void SimServer::writeNow(QIODevice* device, const QByteArray& bytes)
{
    if (!device || !device->isOpen())
        return;
    device->write(bytes);
    if (auto* socket = qobject_cast<QAbstractSocket*>(device))
        socket->flush();
    else if (auto* port = qobject_cast<QSerialPort*>(device))
        port->flush();
}

// Applies the delivery-time part of the fault and prints doneLine only after the last byte is
// written. The Late and Split cases hold the device in a QPointer, so a device deleted before the
// timer yields null, and writeNow and the print both skip it.
void SimServer::deliver(QIODevice* device, Link link, QByteArray frame, FaultMode fault,
                        const QString& doneLine)
{
    QPointer<QIODevice> target(device);
    // Printed once the last byte of the answer has been handed to the link.
    const auto written = [doneLine](QIODevice* to) {
        if (!doneLine.isEmpty() && to && to->isOpen())
            printLine(doneLine);
    };
    switch (fault) {
    case FaultMode::None:
    case FaultMode::Short:
    case FaultMode::WrongTid:
    case FaultMode::WrongUnit:
    case FaultMode::WrongFunction:
    case FaultMode::WrongCount:
    case FaultMode::BadCrc:
    case FaultMode::Exception:
        writeNow(device, frame); // damaged already, where the mode applies to this link
        written(device);
        break;
    case FaultMode::Silence:
    case FaultMode::Babble: // the babble itself is all the meter sends
        break;
    case FaultMode::Close:
        if (link == Link::Tcp)
            static_cast<QTcpSocket*>(device)->disconnectFromHost();
        break;
    case FaultMode::Late:
        // This delay is the global m_lateMs, separate from a unit's own lateMs and added on top of
        // it.
        QTimer::singleShot(m_lateMs, this, [target, frame, written] {
            writeNow(target.data(), frame);
            written(target.data());
        });
        break;
    case FaultMode::Garbage:
        for (char& c : frame)
            c = char(m_rng.bounded(256));
        writeNow(device, frame);
        written(device);
        break;
    case FaultMode::Split: {
        // Example: a 12-byte frame goes as 6 bytes, then 6 after m_splitMs; a 1-byte frame goes
        // whole, and the second write is empty.
        const qsizetype half = std::max<qsizetype>(1, frame.size() / 2);
        writeNow(device, frame.left(half));
        QTimer::singleShot(m_splitMs, this, [target, rest = frame.mid(half), written] {
            writeNow(target.data(), rest);
            written(target.data());
        });
        break;
    }
    case FaultMode::Oversized: {
        static constexpr char Junk[] = "JUNK";
        // Pads with repeated "JUNK" up to 640 bytes; a frame already that long is sent unchanged.
        for (qsizetype i = 0; frame.size() < OversizedLength; ++i)
            frame.append(Junk[i % 4]);
        writeNow(device, frame);
        written(device);
        break;
    }
    }
}

} // namespace kvtx::sim
