#pragma once

#include "metermodel.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

class QIODevice;
class QTcpSocket;

namespace kvtx::sim {

// How the meter misbehaves; applies to every answer on both links (tools/sim/README.md says
// what each mode does on each link).
enum class FaultMode
{
    None,
    Silence,
    Late,
    Close,
    Garbage,
    Split,
    Oversized,
    Short,
    WrongTid,
    WrongUnit,
    WrongFunction,
    WrongCount,
    BadCrc,
    Exception,
    Babble
};

[[nodiscard]] QString faultName(FaultMode mode);
[[nodiscard]] std::optional<FaultMode> faultFromName(const QString& name);
[[nodiscard]] QStringList faultNames();

struct SerialSettings
{
    QString device;
    qint32 baud = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    // The address of the one meter when no line of meters is served.
    std::uint8_t unit = 1;
};

// Writes one line to stdout and flushes it at once (tests and scripts read it line by line).
void printLine(const QString& line);
// Writes "kvtx-sim: <text>" to stderr.
void printError(const QString& text);

// How TCP unit identifiers reach the meters.
enum class TcpRouting
{
    AnyUnit, // one meter, answering every unit identifier
    ByUnit,  // the unit identifier picks the meter; others get no answer
    Gateway, // as ByUnit, with a gateway's exception answers where no meter answers
};

// Serves the meters over Modbus TCP (any number of clients) and Modbus RTU (one serial device,
// each meter at its own address), applying the selected fault mode to every answer.
// Single-threaded: everything runs on the event loop of the thread that owns it.
class SimServer : public QObject
{
    Q_OBJECT
public:
    explicit SimServer(QObject* parent = nullptr);
    ~SimServer() override;

    // Puts a meter on the line at `address` (1..255, once each); call before serving.
    void addUnit(std::uint8_t address, const MeterConfig& config);
    // The meter at `address`; nullptr when there is none.
    [[nodiscard]] MeterModel* unitModel(int address);
    // The meter with the lowest address.
    [[nodiscard]] MeterModel& firstModel();
    // A silent meter drops every request for it (broadcasts included). With `forMs` > 0 it
    // answers again after that time and unitAnswersAgain() is emitted.
    void setUnitSilent(int address, bool silent, int forMs = 0);
    // A late meter answers every request `ms` milliseconds after it arrived (0: at once), each
    // on its own. With `forMs` > 0 it is on time again after that time and unitOnTime() is
    // emitted.
    void setUnitLate(int address, int ms, int forMs = 0);
    // A second meter at `address` (a configuration mistake on a real bus): both answer every
    // request, so their answers collide (see collidedAnswer()); both carry out writes.
    void shareUnit(int address, const MeterConfig& config);

    [[nodiscard]] bool listenTcp(const QHostAddress& address, quint16 port, QString* error);
    [[nodiscard]] quint16 tcpPort() const { return m_tcp ? m_tcp->serverPort() : 0; }
    [[nodiscard]] bool tcpListening() const { return m_tcp && m_tcp->isListening(); }
    [[nodiscard]] bool openRtu(const SerialSettings& settings, QString* error);

    void setTcpRouting(TcpRouting routing, int gatewayWaitMs = 300);
    // The gateway carries one request at a time per connection; the others wait their turn.
    void setGatewayBusy(bool on) { m_gatewayBusy = on; }
    void setWireTiming(bool on) { m_wireTiming = on; }
    void setFault(FaultMode mode);
    [[nodiscard]] FaultMode fault() const { return m_fault; }
    void setLateMs(int ms) { m_lateMs = ms; }
    void setSplitMs(int ms) { m_splitMs = ms; }
    void setVerbose(bool on) { m_verbose = on; }
    void setSeed(quint32 seed) { m_rng.seed(seed); }

signals:
    // The serial device failed while running (unplugged, its pty pair gone); already reported.
    void rtuLost();
    // A meter silenced for a while answers again.
    void unitAnswersAgain(int address);
    // A meter late for a while answers on time again.
    void unitOnTime(int address);

private:
    enum class Link
    {
        Tcp,
        Rtu
    };

    struct Unit
    {
        explicit Unit(const MeterConfig& config) : model(config) {}
        MeterModel model;
        // The second meter that shares this address (--duplicate); nullptr when there is none.
        std::unique_ptr<MeterModel> twin;
        bool silent = false;
        QTimer silenceEnd;
        int lateMs = 0;
        QTimer lateEnd;
    };

    // An RTU answer waiting for the time the line needs (--wire-timing).
    struct PendingAnswer
    {
        qint64 dueNs;
        QByteArray frame;
        FaultMode fault;
        QString doneLine;
    };

    struct TcpRequest
    {
        QByteArray header;
        QByteArray pdu;
    };

    struct TcpConnection
    {
        QByteArray buffer;
        // A busy gateway's requests waiting for the one it carries (`busy`).
        std::deque<TcpRequest> waiting;
        bool busy = false;
    };

    // What became of a TCP request.
    enum class TcpStep
    {
        Done,    // answered, or dropped without an answer
        Waiting, // its answer follows after a wait
        Closed,  // the connection has ended
    };

    [[nodiscard]] Unit* unitAt(int address);
    // The answer of the meter at this address to `pdu`, or the collision of its answer and its
    // twin's when two meters share it.
    [[nodiscard]] QByteArray unitAnswer(Unit& unit, const QByteArray& pdu);
    void onNewConnection();
    void onTcpReadyRead(QTcpSocket* socket);
    [[nodiscard]] TcpStep serveTcpRequest(QTcpSocket* socket, const QByteArray& header,
                                          const QByteArray& pdu);
    // Answers after `delayMs`, if the connection is still there; a busy gateway then goes on
    // with the next request waiting.
    void answerTcpLater(QTcpSocket* socket, const QByteArray& header, std::uint8_t function,
                        const QByteArray& answerPdu, const QString& doneLine, int delayMs);
    // A busy gateway's next requests, until one has to wait or none is left.
    void serveWaitingTcp(QTcpSocket* socket);
    // Frames and sends one answer PDU on a TCP connection; false when the connection ends.
    bool answerTcp(QTcpSocket* socket, const QByteArray& header, std::uint8_t function,
                   const QByteArray& answerPdu, const QString& doneLine);
    void onSerialReadyRead();
    void onSerialError(QSerialPort::SerialPortError error);
    void checkSerialHangup();
    void serialLost(const QString& reason);
    void processRtuBuffer();
    void dropRtuBytes(qsizetype count);
    void flushRtuDrops();
    void sendDueRtuAnswers();
    void sendLateRtuAnswers();
    // How long the request and an answer of `answerBytes` take on the line, with the silence
    // before the answer.
    [[nodiscard]] qint64 rtuLineNs(qsizetype answerBytes) const;
    void reportRequest(const Request& req);
    void reportSilent(const Request& req);
    // The verbose line printed once the answer to `req` has been written; empty when quiet.
    [[nodiscard]] QString answerLine(const Request& req) const;
    [[nodiscard]] QString gatewayLine(const Request& req, ExceptionCode code) const;
    // The answer PDU as the fault mode damages it (exception, function code, byte count).
    [[nodiscard]] QByteArray damagedPdu(std::uint8_t function, QByteArray answer) const;
    void deliver(QIODevice* device, Link link, QByteArray frame, FaultMode fault, const QString& doneLine);
    // One burst of random bytes on every link while the meter babbles.
    void babble();
    static void writeNow(QIODevice* device, const QByteArray& bytes);

    std::map<int, std::unique_ptr<Unit>> m_units;
    QElapsedTimer m_clock;
    QRandomGenerator m_rng;
    FaultMode m_fault = FaultMode::None;
    int m_lateMs = 800;
    int m_splitMs = 150;
    bool m_verbose = false;
    TcpRouting m_routing = TcpRouting::AnyUnit;
    int m_gatewayWaitMs = 300;
    bool m_gatewayBusy = false;
    bool m_wireTiming = false;

    std::unique_ptr<QTcpServer> m_tcp;
    std::unordered_map<QTcpSocket*, TcpConnection> m_tcpConnections;

    std::unique_ptr<QSerialPort> m_serial;
    // QSerialPort does not notice a hang-up (a pty whose other side has gone reads 0 bytes
    // forever); this watches for it.
    std::unique_ptr<QSocketNotifier> m_hangupWatch;
    SerialSettings m_serialSettings;
    QByteArray m_rtuBuffer;
    QByteArray m_rtuDropped;
    QTimer m_rtuGap;
    std::deque<PendingAnswer> m_rtuPending;
    QTimer m_rtuSend;
    // Answers of late meters by the time they are due; they leave at that time, whatever the
    // other meters answer meanwhile.
    std::multimap<qint64, PendingAnswer> m_rtuLate;
    QTimer m_rtuLateSend;
    QTimer m_babble;
};

} // namespace kvtx::sim
