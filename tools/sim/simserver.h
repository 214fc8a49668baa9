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
    std::uint8_t unit = 1;
};

// Writes one line to stdout and flushes it at once (tests and scripts read it line by line).
void printLine(const QString& line);
// Writes "kvtx-sim: <text>" to stderr.
void printError(const QString& text);

// Serves the meter model over Modbus TCP (any number of clients) and Modbus RTU (one serial
// device), applying the selected fault mode to every answer. Single-threaded: everything runs
// on the event loop of the thread that owns it.
class SimServer : public QObject
{
    Q_OBJECT
public:
    explicit SimServer(MeterModel& model, QObject* parent = nullptr);
    ~SimServer() override;

    [[nodiscard]] bool listenTcp(const QHostAddress& address, quint16 port, QString* error);
    [[nodiscard]] quint16 tcpPort() const { return m_tcp ? m_tcp->serverPort() : 0; }
    [[nodiscard]] bool tcpListening() const { return m_tcp && m_tcp->isListening(); }
    [[nodiscard]] bool openRtu(const SerialSettings& settings, QString* error);

    void setFault(FaultMode mode);
    [[nodiscard]] FaultMode fault() const { return m_fault; }
    void setLateMs(int ms) { m_lateMs = ms; }
    void setSplitMs(int ms) { m_splitMs = ms; }
    void setVerbose(bool on) { m_verbose = on; }
    void setSeed(quint32 seed) { m_rng.seed(seed); }

signals:
    // The serial device failed while running (unplugged, its pty pair gone); already reported.
    void rtuLost();

private:
    enum class Link
    {
        Tcp,
        Rtu
    };

    void onNewConnection();
    void onTcpReadyRead(QTcpSocket* socket);
    void onSerialReadyRead();
    void onSerialError(QSerialPort::SerialPortError error);
    void checkSerialHangup();
    void serialLost(const QString& reason);
    void processRtuBuffer();
    void dropRtuBytes(qsizetype count);
    void flushRtuDrops();
    void reportRequest(const Request& req);
    // The answer PDU as the fault mode damages it (exception, function code, byte count).
    [[nodiscard]] QByteArray damagedPdu(std::uint8_t function, QByteArray answer) const;
    void deliver(QIODevice* device, Link link, QByteArray frame);
    // One burst of random bytes on every link while the meter babbles.
    void babble();
    static void writeNow(QIODevice* device, const QByteArray& bytes);

    MeterModel& m_model;
    QElapsedTimer m_clock;
    QRandomGenerator m_rng;
    FaultMode m_fault = FaultMode::None;
    int m_lateMs = 800;
    int m_splitMs = 150;
    bool m_verbose = false;

    std::unique_ptr<QTcpServer> m_tcp;
    std::unordered_map<QTcpSocket*, QByteArray> m_tcpBuffers;

    std::unique_ptr<QSerialPort> m_serial;
    // QSerialPort does not notice a hang-up (a pty whose other side has gone reads 0 bytes
    // forever); this watches for it.
    std::unique_ptr<QSocketNotifier> m_hangupWatch;
    SerialSettings m_serialSettings;
    QByteArray m_rtuBuffer;
    QByteArray m_rtuDropped;
    QTimer m_rtuGap;
    QTimer m_babble;
};

} // namespace kvtx::sim
