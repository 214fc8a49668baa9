#include "comm/seriallink.h"

#include "shell/settings.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
#include <array>

// Debug messages only when asked for (QT_LOGGING_RULES="kvtx.*.debug=true"): a service's
// journal and the terminal show the communication log alone.
Q_LOGGING_CATEGORY(lcSerial, "kvtx.comm.serial", QtInfoMsg)

namespace kvtx {

namespace {

constexpr int EinvalNumber = 22;

std::optional<QSerialPort::Parity> parityFromLetter(QChar letter)
{
    switch (letter.toUpper().unicode()) {
    case 'N':
        return QSerialPort::NoParity;
    case 'E':
        return QSerialPort::EvenParity;
    case 'O':
        return QSerialPort::OddParity;
    case 'M':
        return QSerialPort::MarkParity;
    case 'S':
        return QSerialPort::SpaceParity;
    default:
        return std::nullopt;
    }
}

std::optional<QSerialPort::StopBits> stopBitsFromCode(qint32 code)
{
    switch (code) {
    case 0:
        return QSerialPort::OneStop;
    case 1:
#ifdef Q_OS_WIN
        return QSerialPort::OneAndHalfStop;
#else
        // POSIX terminals offer one or two stop bits only; two is the nearest setting that a
        // receiver expecting one and a half accepts.
        return QSerialPort::TwoStop;
#endif
    case 2:
        return QSerialPort::TwoStop;
    default:
        return std::nullopt;
    }
}

} // namespace

SerialLink::SerialLink(const Settings& settings)
    : m_settings(settings),
      m_baudRate(settings.BaudRate),
      m_dataBits(settings.DataBits),
      m_parity(settings.Parity),
      m_stopBits(settings.StopBits),
      m_portName(settings.SerialPort),
      m_rxTimeoutMs(rxTimeoutFor(settings.BaudRate)),
      m_collectLimitMs(collectLimitFor(settings.BaudRate, m_rxTimeoutMs))
{
}

SerialLink::~SerialLink()
{
    close();
}

const LinkTraits& SerialLink::Traits()
{
    static const LinkTraits traits = [] {
        LinkTraits t;
        t.kind = LinkKind::Rtu;
        t.measurementPeriodMs = 600;
        t.startText = QStringLiteral("RTU Start...");
        t.endingText = QStringLiteral("Ending ModbusRTU...");
        t.announceBeforeOpen = false;
        t.clearModuleIdentsAtStart = false;
        t.clearLineBeforeIdentification = true;
        t.readKvt1NetworkAddress = false;
        t.measuredBeforeUnitInfo = true;
        t.runPhaseAfterConnectionError = false;
        t.noAnswerGivesCounterCode = false;
        return t;
    }();
    return traits;
}

QString SerialLink::systemPortPath(const QString& name)
{
#ifdef Q_OS_WIN
    return name;
#else
    if (name.startsWith(QLatin1Char('/')))
        return name;
    if (name.startsWith(QLatin1String("./")) || name.startsWith(QLatin1String("../")))
        return QFileInfo(name).absoluteFilePath();
    static const QRegularExpression com(QStringLiteral("^COM([0-9]+)$"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(name);
    if (m.hasMatch()) {
        bool ok = false;
        const int n = m.captured(1).toInt(&ok);
        if (ok && n >= 1)
            return QStringLiteral("/dev/ttyS") + QString::number(n - 1);
    }
    return QStringLiteral("/dev/") + name;
#endif
}

int SerialLink::rxTimeoutFor(qint32 baudRate)
{
    return baudRate <= 9000 ? 2000 : 500;
}

QString SerialLink::stopBitsText(qint32 code)
{
    switch (code) {
    case 0:
        return QStringLiteral("1");
    case 1:
        return QStringLiteral("1.5");
    case 2:
        return QStringLiteral("2");
    default:
        return QString();
    }
}

QString SerialLink::connectedText() const
{
    const QString port = m_port ? m_port->portName() : m_portName;
    return QStringLiteral("Connected... ") + port + QLatin1Char(' ') + QString::number(m_baudRate) + QLatin1Char(' ')
           + QString::number(m_dataBits) + m_parity + stopBitsText(m_stopBits) + QStringLiteral(" Dev ")
           + QString::number(m_settings.deviceId());
}

QString SerialLink::linkName() const
{
    return QStringLiteral("DEV_") + QString::number(m_settings.deviceId());
}

std::uint8_t SerialLink::pollUnit() const
{
    return m_settings.deviceId();
}

void SerialLink::updateError()
{
    m_lastError = m_port ? serialErrorNumber(m_port->error()) : 0;
}

void SerialLink::open()
{
    close();
    m_port = std::make_unique<QSerialPort>();
    m_port->setPortName(systemPortPath(m_portName));
    if (m_port->open(QIODevice::ReadWrite)) {
        m_lastError = 0;
    } else {
        updateError();
        if (m_lastError == 0)
            m_lastError = serialErrorNumber(QSerialPort::UnknownError);
        qCInfo(lcSerial) << "cannot open" << m_port->portName() << m_port->errorString();
    }
}

void SerialLink::configure()
{
    if (m_port && m_port->isOpen()) {
        const auto parity = parityFromLetter(m_parity);
        const auto stopBits = stopBitsFromCode(m_stopBits);
        auto apply = [this](bool ok) {
            if (!ok && m_lastError == 0) {
                updateError();
                if (m_lastError == 0)
                    m_lastError = EinvalNumber;
                qCInfo(lcSerial) << "cannot configure" << m_port->portName() << m_port->errorString();
            }
        };
        if (m_baudRate <= 0 || m_dataBits < 5 || m_dataBits > 8 || !parity || !stopBits)
            m_lastError = EinvalNumber;
        apply(m_port->setBaudRate(m_baudRate));
        apply(m_port->setDataBits(static_cast<QSerialPort::DataBits>(m_dataBits)));
        apply(m_port->setParity(parity.value_or(QSerialPort::NoParity)));
        apply(m_port->setStopBits(stopBits.value_or(QSerialPort::OneStop)));
        apply(m_port->setFlowControl(QSerialPort::NoFlowControl));
        m_port->clearError();
    }
    QThread::msleep(OpenPauseMs);
}

SendOutcome SerialLink::send(std::span<const std::uint8_t> frame)
{
    if (!m_port || !m_port->isOpen())
        return {false, 0};
    m_port->clearError();
    m_port->write(reinterpret_cast<const char*>(frame.data()), qint64(frame.size()));
    if (m_port->waitForBytesWritten(WriteWaitMs) || m_port->bytesToWrite() == 0) {
        updateError();
        return {true, m_lastError};
    }
    const QSerialPort::SerialPortError err = m_port->error();
    if (err == QSerialPort::NoError || err == QSerialPort::TimeoutError) {
        // Not writable in time: nothing is sent, not even later.
        m_port->clear(QSerialPort::Output);
        m_port->clearError();
        return {false, 0};
    }
    m_lastError = serialErrorNumber(err);
    m_port->clear(QSerialPort::Output);
    m_port->clearError();
    return {true, m_lastError};
}

int SerialLink::waitingBytes()
{
    // Pull what the driver holds into the port's buffer without waiting.
    if (!m_port->waitForReadyRead(0) && m_port->error() == QSerialPort::TimeoutError)
        m_port->clearError();
    return int(m_port->bytesAvailable());
}

int SerialLink::packetReceive(std::span<std::uint8_t> into)
{
    if (waitingBytes() == 0) {
        if (!m_port->waitForReadyRead(PacketWaitMs) && m_port->error() == QSerialPort::TimeoutError)
            m_port->clearError();
    }
    if (into.empty())
        return 0;
    const qint64 n = m_port->read(reinterpret_cast<char*>(into.data()), qint64(into.size()));
    return n > 0 ? int(n) : 0;
}

int SerialLink::collectLimitFor(qint32 baudRate, int rxTimeoutMs)
{
    // The largest Modbus RTU frame (256 bytes of 11 bits) at the line's speed, and some room.
    const qint64 frameMs = baudRate > 0 ? (256LL * 11 * 1000 + baudRate - 1) / baudRate + 100 : rxTimeoutMs;
    return int(std::clamp<qint64>(frameMs, rxTimeoutMs, 60000));
}

ReceiveOutcome SerialLink::receive(std::span<std::uint8_t> into)
{
    return receiveWithin(into, m_rxTimeoutMs);
}

ReceiveOutcome SerialLink::receiveWithin(std::span<std::uint8_t> into, int waitMs)
{
    const int room = int(std::min<std::size_t>(into.size(), RxFillLimit));
    // Bytes given back come first; a whole frame among them is the answer at once.
    const GivenBackBytes::Taken given = m_givenBack.take(into, room, RtuFrameLength);
    int collected = given.count;
    if (given.whole || collected >= room)
        return {ReceiveStatus::Data, collected, 0};
    if (!m_port || !m_port->isOpen())
        return {ReceiveStatus::NothingReadable, 0, 0};
    m_port->clearError();
    const bool readable = m_port->bytesAvailable() > 0 || m_port->waitForReadyRead(std::max(0, waitMs));
    if (!readable) {
        const QSerialPort::SerialPortError err = m_port->error();
        m_port->clearError();
        const int number = (err == QSerialPort::NoError || err == QSerialPort::TimeoutError) ? 0 : serialErrorNumber(err);
        if (number != 0)
            m_lastError = number;
        if (collected > 0 && number == 0)
            return {ReceiveStatus::Data, collected, 0};
        return {ReceiveStatus::NothingReadable, 0, number};
    }

    // Packets are collected until 50 ms pass with nothing waiting, but never more than one
    // response can fill and never longer than the collection limit after the first byte: a line
    // that never falls silent (another master, a faulty node, noise) cannot hold the thread.
    QDeadlineTimer limit(m_collectLimitMs);
    bool cut = false;
    while (m_port->isOpen() && waitingBytes() > 0) {
        collected += packetReceive(into.subspan(std::size_t(collected), std::size_t(room - collected)));
        if (collected >= room || limit.hasExpired()) {
            cut = true;
            break;
        }
        if (!m_sharedLine) {
            QThread::msleep(PacketWaitMs);
            continue;
        }
        // On a line of meters every exchange would pay the pause: the answer ends as soon as it
        // is a whole frame with a right CRC, or after the pause when it never becomes one.
        if (completeFrameLength(into.first(std::size_t(collected))) > 0)
            break;
        if (waitingBytes() == 0 && !m_port->waitForReadyRead(PacketWaitMs) &&
            m_port->error() == QSerialPort::TimeoutError)
            m_port->clearError();
    }
    if (cut)
        dropPendingInput(); // the rest of the burst is not kept for the next receive
    if (collected == 0) {
        updateError();
        return {ReceiveStatus::ReadableButEmpty, 0, m_lastError};
    }
    updateError();
    return {ReceiveStatus::Data, collected, m_lastError};
}

void SerialLink::drainUntilQuiet(int quietMs)
{
    m_givenBack.clear();
    if (!m_port || !m_port->isOpen())
        return;
    dropPendingInput();
    if (quietMs <= 0)
        return;
    // Every byte that comes starts the quiet time again; a line that never falls silent is
    // left after the quiet time and one collection limit.
    QDeadlineTimer limit(qint64(quietMs) + m_collectLimitMs);
    while (!limit.hasExpired()) {
        const int wait = int(std::min<qint64>(quietMs, limit.remainingTime()));
        if (!m_port->waitForReadyRead(wait)) {
            if (m_port->error() == QSerialPort::TimeoutError)
                m_port->clearError();
            return;
        }
        dropPendingInput();
    }
}

void SerialLink::dropPendingInput()
{
    if (!m_port || !m_port->isOpen())
        return;
    // Pull what the driver holds now, then throw it and the port's buffer away; what arrives
    // later is for the next discard step.
    (void)waitingBytes();
    m_port->clear(QSerialPort::Input);
    m_port->clearError();
}

void SerialLink::discardInput()
{
    m_givenBack.clear();
    if (!m_port || !m_port->isOpen())
        return;
    if (m_sharedLine) {
        dropPendingInput(); // the line's worker asks only after an exchange without an answer
        return;
    }
    // One packet receive (50 ms at most); whatever it brings, and whatever else is buffered, is
    // dropped.
    std::array<std::uint8_t, RxFillLimit> sink{};
    (void)packetReceive(sink);
    m_port->clear(QSerialPort::Input);
    m_port->clearError();
}

void SerialLink::close()
{
    m_givenBack.clear();
    if (m_port) {
        m_port->close();
        m_port.reset();
    }
}

int SerialLink::completeFrameLength(std::span<const std::uint8_t> bytes)
{
    return RtuFrameLength(bytes);
}

} // namespace kvtx
