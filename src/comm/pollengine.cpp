#include "comm/pollengine.h"

#include "comm/datafolder.h"
#include "comm/deviceimage.h"
#include "comm/identification.h"
#include "comm/notifyhub.h"
#include "comm/pendingcommand.h"
#include "shell/settings.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>

#include <algorithm>
#include <exception>

// Debug messages only when asked for (QT_LOGGING_RULES="kvtx.*.debug=true"): a service's
// journal and the terminal show the communication log alone.
Q_LOGGING_CATEGORY(lcPoll, "kvtx.comm.poll", QtInfoMsg)

namespace kvtx {

namespace {

// Device register map (input registers, protocol addresses); the identification blocks are in
// comm/identification.h.
constexpr std::uint16_t RegKvt3Relay1 = 2252;
constexpr std::uint16_t RegKvt3Relay2 = 2261;
constexpr std::uint16_t RegNetInfo = 2355;        // 90 registers
constexpr std::uint16_t RegKvt1Relay1 = 2077;
constexpr std::uint16_t RegKvt1Relay2 = 2086;
constexpr std::uint16_t RegKvt1Network = 2095;    // 9 registers, address at 2101..2103
constexpr std::uint16_t RegMeasured = 6;          // 70 registers: 35 floats
constexpr std::uint16_t RegModuleInfo = 1286;     // 70 registers (KVT3)
constexpr std::uint16_t RegModules = 496;         // 16 registers (KVT3)
constexpr std::uint16_t RegUnitInfo = 286;        // 16 registers (other units)

constexpr int MeasuredRegisterCount = 70;
constexpr int ModuleInfoRegisterCount = 70;
constexpr int ModuleBlockBytes = 20;
constexpr int UnitInfoBlockBytes = 70;

} // namespace

qint64 ThreadPollEnv::tickMs()
{
    QElapsedTimer t;
    t.start();
    return t.msecsSinceReference();
}

void ThreadPollEnv::waitForWork(qint64 dueTick, quint64 putsSeen)
{
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    // Ticks are whole milliseconds: the first one past dueTick begins at dueTick + 1.
    if (dueTick >= 0)
        deadline.setRemainingTime(std::max<qint64>(0, dueTick + 1 - tickMs()));
    m_mailbox.waitForRequest(deadline, putsSeen, [this] { return m_thread.isInterruptionRequested(); });
}

bool ThreadPollEnv::stopRequested()
{
    return m_thread.isInterruptionRequested();
}

void ThreadPollEnv::requestStop()
{
    m_thread.requestInterruption();
}

PollEngine::PollEngine(const PollContext& context, Link& link, PollEnv& env)
    : m_context(context), m_link(link), m_env(env), m_traits(link.traits()), m_d(dataStart(m_traits.kind))
{
}

void PollEngine::PostNotify(int code, qint32 param)
{
    m_context.hub.postNotify(code, param, m_context.connection);
}

void PollEngine::PostActivity(char c)
{
    m_lastActivity = c;
    PostNotify(PN_ACTIVITY, c);
}

void PollEngine::LogToWindow(const QString& text)
{
    m_logLine = text;
    m_context.hub.logSync(m_logLine);
}

void PollEngine::SendRequest(std::uint8_t unit, std::uint8_t function, std::uint16_t reg, std::uint16_t value,
                             bool logged)
{
    const ModbusRequest req{unit, function, reg, value};
    std::array<std::uint8_t, 12> frame{};
    int size = 0;
    if (m_traits.kind == LinkKind::Tcp) {
        frame = BuildTcpRequest(*m_transCounter, req);
        size = 12;
    } else {
        const auto rtu = BuildRtuRequest(req);
        std::copy(rtu.begin(), rtu.end(), frame.begin());
        size = 8;
    }
    const std::span<const std::uint8_t> bytes(frame.data(), size);

    settleBeforeRequest();
    const SendOutcome out = m_link.send(bytes);
    m_lastErr = out.written ? out.error : -(1000000 + qint32(*m_transCounter));
    PostNotify(PN_SEND_RESULT, m_lastErr);
    *m_transCounter = NextTransCounter(*m_transCounter);
    if (logged)
        LogToWindow(FormatSentFrame(bytes));
}

void PollEngine::settleBeforeRequest()
{
    if (m_unsettledAt < 0)
        return;
    const qint64 left = m_unsettledAt + m_link.settleQuietMs() - m_env.tickMs();
    m_link.drainUntilQuiet(int(std::clamp<qint64>(left, 0, m_link.settleQuietMs())));
    m_unsettledAt = -1;
}

bool PollEngine::ReceiveResponse(const ExpectedAnswer* expected)
{
    RxBuffer& target = expected ? m_rxCheck : m_rxBuf;
    const std::span<std::uint8_t> into(target.data(), RxFillLimit);
    const qint64 startedAt = m_env.tickMs();
    ReceiveOutcome out = m_link.receive(into);
    // Stray frames (a late answer to an earlier request, another unit's answer) are read past
    // and dropped: the answer in flight may still come within its time. What followed a stray
    // frame in the same read is looked at next.
    int strays = 0;
    constexpr int MaxStrays = 64;
    while (expected && out.status == ReceiveStatus::Data && out.error == 0 && out.count > 0 && strays < MaxStrays) {
        const auto got = std::span<const std::uint8_t>(target.data(), std::size_t(std::min(out.count, RxFillLimit)));
        const int stray = StrayFrameLength(
            got, m_traits.kind, CheckReadAnswer(got, m_traits.kind, expected->transaction, expected->request));
        if (stray == 0)
            break;
        ++strays;
        const bool more = stray < int(got.size());
        if (more)
            m_link.unread(got.subspan(std::size_t(stray)));
        const qint64 left = m_link.responseWaitMs() - (m_env.tickMs() - startedAt);
        if (left <= 0 && !more) {
            out = {ReceiveStatus::NothingReadable, 0, 0};
            break;
        }
        out = m_link.receiveWithin(into, int(std::max<qint64>(0, left)));
    }
    if (strays > 0) {
        m_strayCount += quint64(strays);
        m_context.image.lineStats().recordStrayFrames(quint64(strays));
        qCDebug(lcPoll) << strays << "stray frame(s) read past";
    }

    switch (out.status) {
    case ReceiveStatus::Data:
        m_rxLen = std::clamp(out.count, 0, RxFillLimit);
        m_lastErr = out.error;
        break;
    case ReceiveStatus::NothingReadable:
        m_rxLen = 0;
        m_lastErr = m_traits.noAnswerGivesCounterCode ? -(2000000 + qint32(*m_transCounter)) : 1;
        // A port that reports a fault while waiting (device gone) says so instead of "no answer".
        if (out.error != 0 && out.error != TimeoutErrorNumber)
            m_lastErr = out.error;
        else if (strays > 0)
            m_lastErr = BadMessageErrorNumber; // answers came, but none was this request's
        break;
    case ReceiveStatus::ReadableButEmpty:
        m_rxLen = 0;
        m_lastErr = -(2000000 + qint32(*m_transCounter));
        break;
    }
    // A link error, or a connection the peer closed (readable, nothing to read), is the link's
    // fault; nothing readable in time, or only a time-out, is the meter's silence.
    m_linkFailure = (out.error != 0 && out.error != TimeoutErrorNumber) ||
                    (out.status == ReceiveStatus::ReadableButEmpty && m_traits.kind == LinkKind::Tcp);

    bool good = out.status == ReceiveStatus::Data && m_lastErr == 0;
    if (expected) {
        if (good) {
            const auto answer = std::span<const std::uint8_t>(m_rxCheck.data(), std::size_t(m_rxLen));
            const AnswerFault fault =
                CheckReadAnswer(answer, m_traits.kind, expected->transaction, expected->request);
            if (fault == AnswerFault::None) {
                std::copy_n(m_rxCheck.begin(), m_rxLen, m_rxBuf.begin());
            } else {
                qCDebug(lcPoll) << "answer to the read of" << expected->request.value << "registers from"
                                << expected->request.reg << "dropped:" << AnswerFaultText(fault);
                good = false;
                m_lastErr = BadMessageErrorNumber;
            }
        }
        if (!good)
            m_rxLen = 0; // a failed answer is no answer: RxBuf keeps what it held
    }
    // Without its answer the exchange may still be answered late: the line settles before this
    // meter is asked again.
    if (!good)
        m_unsettledAt = m_env.tickMs();
    PostNotify(PN_RECV_RESULT, m_lastErr);
    return good;
}

bool PollEngine::read(std::uint16_t start, std::uint16_t count)
{
    // The unit is read once, so that the check compares with what was sent (on RTU the device
    // address may change between two requests).
    const std::uint8_t unit = m_onLine ? m_lineUnit : m_link.pollUnit();
    ExpectedAnswer expected{*m_transCounter, ModbusRequest{unit, 4, start, count}};
    const qint64 sentAt = m_env.tickMs();
    SendRequest(expected.request.unit, 4, start, count, false);
    const int sendError = m_lastErr;
    const bool good = ReceiveResponse(&expected);
    if (sendError != 0)
        m_linkFailure = true;
    const int error = sendError != 0 ? sendError : m_lastErr;
    const qint64 now = m_env.tickMs();
    m_context.image.lineStats().recordExchange(now, now - sentAt, error,
                                               good || m_lastErr == BadMessageErrorNumber);
    ++m_exchangeCount;
    if (good) {
        ++m_goodReads;
        ++m_answerCount;
    }
    if (m_linkFailure)
        ++m_linkFailureCount;
    return good;
}

void PollEngine::announceUnidentified()
{
    m_identText = QStringLiteral("KVT?");
    PostNotify(PN_IDENTIFIED, 0);
}

void PollEngine::Execute()
{
    DeviceImage& image = m_context.image;
    m_modularUnit = false;
    *m_transCounter = 0;
    m_rxBuf.fill(0);
    if (m_traits.clearModuleIdentsAtStart) {
        for (int i = 1; i <= 4; ++i)
            image.setUnitIdent(i, QString());
    }

    PostNotify(PN_STARTING, 0);
    if (m_traits.announceBeforeOpen) {
        LogToWindow(m_traits.startText);
        announceUnidentified();
        m_link.open();
        m_link.configure();
    } else {
        m_link.open();
        LogToWindow(m_traits.startText);
        m_link.configure();
        announceUnidentified();
    }

    const int openError = m_link.lastError();
    image.lineStats().recordConnect(openError);
    if (openError != 0) {
        LogToWindow(QStringLiteral("Connection error:") + QString::number(openError));
        m_env.requestStop();
        PostNotify(PN_STOPPED, 0);
        if (m_traits.runPhaseAfterConnectionError) {
            runPhase();
        } else {
            m_link.close();
            m_linkReleased = true;
        }
    } else {
        LogToWindow(m_link.connectedText());
        if (identify())
            runPhase();
    }
    PostNotify(PN_STOPPED, 0);
}

bool PollEngine::identify()
{
    try {
        identifySteps();
        return true;
    } catch (const std::exception& e) {
        qCWarning(lcPoll) << "identification failed:" << e.what();
    } catch (...) {
        qCWarning(lcPoll) << "identification failed";
    }
    const int err = m_link.lastError();
    m_link.close();
    m_linkReleased = true;
    PostNotify(PN_STOPPED, 0);
    LogToWindow(QStringLiteral("Initialization error:") + QString::number(err));
    return false;
}

void PollEngine::identifySteps()
{
    DeviceImage& image = m_context.image;
    const auto buf = std::span<const std::uint8_t>(m_rxBuf);
    // What a read that brought no good answer leaves: the texts and blocks keep what they held,
    // and a relay whose availability is unknown is not offered for switching.
    const auto relayByte = [this](bool good) { return good ? dataByte(1) : 0; };

    if (m_traits.clearLineBeforeIdentification) {
        if (m_onLine) {
            // On a shared line waiting for silence would cost every meter a time-out per
            // identification; what is there is dropped, and a stray frame that comes later is
            // read past like any other.
            m_link.drainUntilQuiet(0);
        } else {
            ReceiveResponse();
        }
        m_unsettledAt = -1; // nothing was asked: whatever came is gone now
    }

    if (read(RegIdentification, 40))
        m_identText = UnitIdentText(buf, m_d, 0);
    else if (m_onLine)
        return; // on a shared line a meter that does not answer costs the others one time-out
    if (m_identText.contains(QLatin1String("KVT3"))) {
        image.setUnitIdent(0, m_identText);
        for (int slot = 1; slot <= 4; ++slot)
            image.setUnitIdent(slot, UnitIdentText(buf, m_d, slot));
        m_modularUnit = true;
        PostNotify(PN_IDENTIFIED, 3);
        image.setDataFolder(DeviceDataFolder(QStringLiteral("KVT3"), m_onLine ? m_meterId : m_link.linkName()));

        PostNotify(PN_RELAY1_AVAIL, relayByte(read(RegKvt3Relay1, 1)));
        PostNotify(PN_RELAY2_AVAIL, relayByte(read(RegKvt3Relay2, 1)));

        if (read(RegNetInfo, 90)) {
            NetInfoData net;
            net.NetPort = DecodeWord(buf, m_d + 2);
            net.NetIp = DecodeTextZ(buf, m_d + 4, 16);
            net.NetRemoteIp = DecodeTextZ(buf, m_d + 20, 16);
            net.NetSubnet = DecodeTextZ(buf, m_d + 36, 16);
            net.NetGateway = DecodeTextZ(buf, m_d + 52, 16);
            net.NetMac = MacColonText(buf, m_d + 68);
            net.NetSsid = DecodeTextZ(buf, m_d + 76, 32);
            net.NetAuxText = DecodeTextZ(buf, m_d + 126, 32);
            net.NetFirmware = DecodeTextZ(buf, m_d + 158, 12);
            image.setNetInfo(net);
        }
        PostNotify(PN_NET_INFO, m_rxBuf[m_d - 2]);
    }

    // Without a good answer the description text is unknown: no KVT1 test on an old text.
    if (!read(RegMainUnitText, 32))
        return;
    m_identText = MainUnitDescription(buf, m_d);
    image.setMainUnitText(m_identText);

    if (m_identText.contains(QLatin1String("KVT1"))) {
        m_identText = DecodeTextTrim(buf, m_d, 16);
        image.setUnitIdent(0, m_identText);
        image.setUnitIdent(1, QStringLiteral("Internal"));
        for (int slot = 2; slot <= 4; ++slot)
            image.setUnitIdent(slot, QString());
        PostNotify(PN_IDENTIFIED, 1);
        image.setDataFolder(DeviceDataFolder(QStringLiteral("KVT1"), m_onLine ? m_meterId : m_link.linkName()));

        PostNotify(PN_RELAY1_AVAIL, relayByte(read(RegKvt1Relay1, 1)));
        PostNotify(PN_RELAY2_AVAIL, relayByte(read(RegKvt1Relay2, 1)));

        if (m_traits.readKvt1NetworkAddress) {
            if (read(RegKvt1Network, 9))
                image.setMainUnitMac(MacExtendedText(buf, m_d + 12));
        }
    }
}

void PollEngine::runPhase()
{
    m_nextPoll = 0;
    LogToWindow(QStringLiteral("Running..."));
    PostNotify(PN_RUNNING, 0);
    PostNotify(PN_SHOW_MAIN, 0);

    m_lastActivity = 0;
    while (!m_env.stopRequested()) {
        takeMailbox();
        // The window shows the last character until the next one: '*' once after anything else
        // is enough, whatever the number of passes in between.
        if (m_lastActivity != '*')
            PostActivity('*');

        if (CmdState == 1 || CmdState == 2) {
            serveRequest();
        } else if (CmdState == 0 && m_env.tickMs() > m_nextPoll) {
            measurementCycle();
        } else {
            // Nothing to do before the next cycle is due (or, in any other state, before the
            // next request replaces it): sleep until then, a request or a stop.
            m_env.waitForWork(CmdState == 0 ? m_nextPoll : -1, m_putsSeen);
        }
    }
    finishRunPhase();
}

bool PollEngine::serveRequest()
{
    // 1: a request of the Send tool, logged with its answer; 2: a quiet one (relay, device
    // address) of which only an exception answer is logged.
    if (CmdState != 1 && CmdState != 2)
        return false;
    const qint32 state = CmdState;
    CmdState = 0;
    PostActivity(state == 1 ? '1' : '2');
    SendRequest(CmdUnit, CmdFunction, CmdRegister, CmdValue, state == 1);
    ReceiveResponse();
    if (state == 1) {
        const QStringList lines = FormatReceivedFrame(m_rxBuf, m_rxLen, m_traits.kind);
        for (const QString& line : lines)
            LogToWindow(line);
    } else {
        const QString exception = ExceptionText(m_rxBuf, m_traits.kind);
        if (!exception.isEmpty())
            LogToWindow(exception);
    }
    return true;
}

void PollEngine::finishRunPhase()
{
    LogToWindow(m_traits.endingText);
    if (!m_linkReleased) {
        m_link.close();
        m_linkReleased = true;
    }
}

void PollEngine::takeMailbox()
{
    Mailbox& mailbox = m_context.mailbox;
    m_putsSeen = mailbox.putCount(); // before the flag: a later put then ends the next wait
    // Nothing put since the last take: the slot is empty, no need to ask the GUI thread.
    if (!mailbox.requestWaiting())
        return;
    PendingCommand taken;
    // Runs on the GUI thread while this thread waits: the request is touched only there.
    m_context.hub.callOnGui([&taken, &mailbox] { taken = mailbox.take(); });
    if (taken.State != 0) {
        CmdUnit = taken.CmdUnit;
        CmdFunction = taken.CmdFunction;
        CmdRegister = taken.CmdRegister;
        CmdValue = taken.CmdValue;
        CmdState = taken.State;
    }
}

void PollEngine::measurementCycle()
{
    PostActivity('>');
    m_link.discardInput();
    m_nextPoll = m_env.tickMs() + m_traits.measurementPeriodMs;
    m_rxBuf.fill(0);

    const bool good = read(RegMeasured, MeasuredRegisterCount);
    m_lastMeasureGood = good;
    PostActivity('<');
    // No good answer: the 35 values are 0.0, which the display's zero test keeps out of the file.
    MeasuredArray values{};
    if (good) {
        for (int i = 0; i < MeasuredCount; ++i) {
            values[i] = DecodeFloat(m_rxBuf, m_d + 4 * i);
            if (IsKiloValue(i))
                values[i] *= KiloFactor;
        }
    }
    m_context.image.setMeasured(values);

    if (m_onLine && !good) {
        // On a shared line a silent meter costs the others one time-out per cycle, not three.
        PostNotify(PN_MEASURED, MeasuredWithoutAnswer);
        return;
    }
    if (m_traits.measuredBeforeUnitInfo) {
        PostNotify(PN_MEASURED, 0);
        readUnitInformation();
    } else {
        readUnitInformation();
        PostNotify(PN_MEASURED, 0);
    }
}

void PollEngine::readUnitInformation()
{
    DeviceImage& image = m_context.image;
    // Without a good answer the blocks keep what they held, and the relay bits posted are those
    // of the kept block, so the window shows nothing new.
    const auto relayBits = [this, &image](bool good, int k) {
        return good ? dataByte(k) : int(image.infoBlock()[std::size_t(m_d + k)]);
    };
    if (m_modularUnit) {
        const bool good = read(RegModuleInfo, ModuleInfoRegisterCount);
        if (good)
            image.setInfoBlock(m_rxBuf.data(), m_d + 2 * ModuleInfoRegisterCount);
        PostNotify(PN_MODULE_INFO, relayBits(good, 3));
        if (read(RegModules, 16))
            image.setModuleBlock(m_rxBuf.data(), ModuleBlockBytes);
    } else {
        const bool good = read(RegUnitInfo, 16);
        if (good)
            image.setInfoBlock(m_rxBuf.data(), UnitInfoBlockBytes);
        PostNotify(PN_UNIT_INFO, relayBits(good, 15));
    }
}

// ---------------------------------------------------------------------------------------------
// A meter on a shared line

void PollEngine::attachToLine(std::uint8_t unit, QString meterId, std::uint16_t& lineTransCounter)
{
    m_onLine = true;
    m_lineUnit = unit;
    m_meterId = std::move(meterId);
    m_transCounter = &lineTransCounter;
}

void PollEngine::lineStart()
{
    m_modularUnit = false;
    m_rxBuf.fill(0);
    CmdState = 0;
    for (int i = 1; i <= 4; ++i)
        m_context.image.setUnitIdent(i, QString());
    PostNotify(PN_STARTING, 0);
    announceUnidentified();
}

bool PollEngine::lineIdentify()
{
    m_identText = QStringLiteral("KVT?");
    // The first read of the identification tells whether the meter is there at all.
    m_lastMeasureGood = false;
    m_goodReads = 0;
    try {
        identifySteps();
    } catch (const std::exception& e) {
        qCWarning(lcPoll) << "identification failed:" << e.what();
        return false;
    }
    return m_goodReads > 0;
}

void PollEngine::lineRun()
{
    m_nextPoll = 0;
    m_lastActivity = 0;
    LogToWindow(QStringLiteral("Running..."));
    PostNotify(PN_RUNNING, 0);
    PostNotify(PN_SHOW_MAIN, 0);
}

bool PollEngine::lineServeRequest()
{
    takeMailbox();
    return serveRequest();
}

bool PollEngine::lineMeasure()
{
    measurementCycle();
    return m_lastMeasureGood;
}

bool PollEngine::lineProbe()
{
    return read(RegMainUnitText, 2);
}

void PollEngine::lineStop()
{
    CmdState = 0;
    PostNotify(PN_STOPPED, 0);
}

} // namespace kvtx
