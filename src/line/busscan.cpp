/*
 * Scans a Modbus line, serial RTU or TCP, for meters. A BusScan on its owner's thread starts a
 * Worker thread. For each pass of line settings, the worker opens a fresh link, probes every
 * requested address with a two-register read, and identifies the addresses that answer well.
 * Findings, progress and notices go back to the BusScan by queued calls. The BusScan collects the
 * findings, and takeEnd waits for the thread before emitting finished. On RTU, extra passes can
 * try the common baud and parity combinations, and an address found in an earlier pass is not
 * asked again in a later one.
 */
#include "line/busscan.h"

#include "comm/identification.h"
#include "comm/link.h"
#include "comm/modbuscodec.h"
#include "comm/seriallink.h"
#include "comm/tcplink.h"
#include "line/lineengine.h"
#include "line/lineoptions.h"
#include "shell/settings.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcScan, "kvtx.scan", QtInfoMsg)

namespace kvtx {

namespace {

// The reads of a scan: the probe is two registers of the description text (as the line's probe
// of an offline meter), the identification reads are those of the poll engine.
constexpr std::uint16_t ProbeRegisters = 2;
// With two registers the RTU answer is 9 bytes: address, function, byte count, four data bytes and
// two CRC bytes.
constexpr int ProbeAnswerBytes = 5 + 2 * ProbeRegisters; // address, function, count, data, CRC
// A Modbus RTU read request: address, function, register and count (two bytes each), CRC.
constexpr int RtuRequestBytes = 8;
constexpr int DamagedRetries = 2;         // a damaged answer is asked again twice
// Modbus gateway exception codes: path unavailable, and target device failed to respond.
constexpr std::uint8_t GatewayPathUnavailable = 0x0A;
constexpr std::uint8_t GatewayTargetFailed = 0x0B;

} // namespace

QString ScanLineSettings::text() const
{
    // Baud rate, data bits, upper-cased parity and the stop-bit text run together after the baud,
    // e.g. 19200, 8, 'e' gives "19200 8E" followed by the stop-bit text.
    return QStringLiteral("%1 %2%3%4")
        .arg(baudRate)
        .arg(dataBits)
        .arg(parity.toUpper())
        .arg(SerialLink::stopBitsText(stopBits));
}

// Copies both the serial and the TCP fields whatever the mode, so switching modes later keeps
// them. Only RTU gets a default pause between frames, and tryCommonSettings keeps its default.
BusScanRequest BusScanRequest::fromSettings(const Settings& settings, QList<quint8> units)
{
    BusScanRequest r;
    r.rtu = settings.RtuMode;
    r.serialPort = settings.SerialPort;
    r.line.baudRate = settings.BaudRate;
    r.line.dataBits = settings.DataBits;
    r.line.parity = settings.Parity;
    r.line.stopBits = settings.StopBits;
    r.host = settings.IpAddress;
    r.port = settings.TcpPort;
    r.units = std::move(units);
    r.lineGapMs = settings.RtuMode ? DefaultRtuLineGapMs : 0;
    return r;
}

// Writes back only the fields of the chosen mode; the other mode's saved settings stay as they
// were.
void BusScanRequest::applyTo(Settings& settings) const
{
    settings.RtuMode = rtu;
    if (rtu) {
        settings.SerialPort = serialPort;
        settings.BaudRate = line.baudRate;
        settings.DataBits = line.dataBits;
        settings.Parity = line.parity;
        settings.StopBits = line.stopBits;
    } else {
        settings.IpAddress = host;
        settings.TcpPort = port;
    }
}

// Nine settings, baud-major: 9600 N, 9600 E, 9600 O, then 19200 ..., all with 8 data bits and stop
// bits 0.
QList<ScanLineSettings> CommonScanSettings()
{
    QList<ScanLineSettings> out;
    for (const qint32 baud : {9600, 19200, 38400})
        for (const char parity : {'N', 'E', 'O'})
            out.append(ScanLineSettings{baud, 8, QLatin1Char(parity), 0});
    return out;
}

// E.g. "address 5 (9600 8N...): KVT3 "...", modules A, B, answer in 12.3 ms"; a damaged finding
// ends after the address with the warning and no identity.
QString ScanFindingText(const ScanFinding& finding, bool rtu, bool withSettings)
{
    QString text = (rtu ? QStringLiteral("address ") : QStringLiteral("unit ")) + QString::number(finding.unit);
    if (rtu && withSettings)
        text += QStringLiteral(" (%1)").arg(finding.line.text());
    text += QStringLiteral(": ");
    if (finding.damaged)
        return text + QStringLiteral("damaged answers: two meters with the same address?");
    text += finding.family.isEmpty() ? QStringLiteral("other device") : finding.family;
    text += QStringLiteral(" \"%1\", ").arg(finding.identity);
    if (finding.modules.isEmpty())
        text += QStringLiteral("no modules");
    else
        text += (finding.modules.size() == 1 ? QStringLiteral("module ") : QStringLiteral("modules ")) +
                finding.modules.join(QStringLiteral(", "));
    return text + QStringLiteral(", answer in %1 ms").arg(finding.answerMs, 0, 'f', 1);
}

// Worked at 9600 baud: (8 + 9) * 11 + 38.5 = 225.5 bits, 225.5 * 1000 / 9600 = 23.5, rounded up to
// 24 ms, plus ProbeAnswerDelayMs. A baud rate of zero or less counts no wire time.
int RtuProbeTimeoutMs(qint32 baudRate)
{
    // The request and the probe's answer on the wire, 11 bits a character, and 3.5 characters of
    // silence before the answer; then the meter's own time to begin answering.
    const double bits = (RtuRequestBytes + ProbeAnswerBytes) * 11.0 + 3.5 * 11.0;
    const int wireMs = baudRate > 0 ? int(std::ceil(bits * 1000.0 / double(baudRate))) : 0;
    return wireMs + ProbeAnswerDelayMs;
}

// ---------------------------------------------------------------------------------------------
// The worker

// Owns the link on its own thread and reports to the BusScan by queued calls, which Qt drops
// once the BusScan is gone (it waits for this thread before that anyway). The request is a copy
// made before the thread starts; nothing else is shared.
class BusScan::Worker final : public QThread
{
public:
    Worker(BusScanRequest request, BusScan* owner) : m_request(std::move(request)), m_owner(owner) {}
    ~Worker() override
    {
        requestInterruption();
        wait();
    }

protected:
    void run() override;

private:
    struct Answer
    {
        // None: nothing came in time; Good: a valid read answer; Exception: a whole Modbus
        // exception frame; Damaged: something that fails the answer checks; LinkError: the send or
        // receive itself failed.
        enum class Kind { None, Good, Exception, Damaged, LinkError };
        Kind kind = Kind::None;
        int error = 0;            // LinkError: the link's error number
        std::uint8_t exception = 0;
        double elapsedMs = 0;
        QString exceptionText;
    };

    // Every loop of the scan checks this, so cancel() takes effect between exchanges, never within
    // one.
    [[nodiscard]] bool stopped() const { return isInterruptionRequested(); }
    [[nodiscard]] LinkKind kind() const { return m_request.rtu ? LinkKind::Rtu : LinkKind::Tcp; }
    // One read of `count` registers from `reg` at `unit`, waiting at most waitMs for its answer;
    // a good answer is in m_rx.
    Answer exchange(std::uint8_t unit, std::uint16_t reg, std::uint16_t count, int waitMs);
    // The probe, asked again when its answer is damaged.
    Answer probe(std::uint8_t unit);
    // Fills family, identity and modules of a finding whose probe answered well; an empty family
    // means a device that is neither KVT3 nor KVT1.
    void identify(ScanFinding& finding);
    void post(const ScanFinding& finding);
    void post(const BusScanProgress& progress);
    void notice(const QString& text);

    const BusScanRequest m_request;
    BusScan* const m_owner;
    Settings m_linkSettings; // the serial link reads its settings from here; the pass's copy
    std::unique_ptr<Link> m_link;
    RxBuffer m_rx{};
    // The TCP transaction identifier of the next request, restarted at 0 with every pass.
    std::uint16_t m_transaction = 0;
    // Microseconds of silence needed before a request: the RTU frame gap plus the line's pause; 0
    // on TCP.
    qint64 m_gapUs = 0;
    QElapsedTimer m_clock;
    // The m_clock time, in microseconds, at which the line last fell quiet: the end of the last
    // exchange or the opening of the link.
    qint64 m_quietFromUs = 0;
};

void BusScan::Worker::post(const ScanFinding& finding)
{
    // The finding is captured by value, so the worker's copy can go before the owner's thread runs
    // the call.
    QMetaObject::invokeMethod(m_owner, [owner = m_owner, finding] { owner->takeFinding(finding); },
                              Qt::QueuedConnection);
}

void BusScan::Worker::post(const BusScanProgress& progress)
{
    QMetaObject::invokeMethod(m_owner, [owner = m_owner, progress] { emit owner->progress(progress); },
                              Qt::QueuedConnection);
}

void BusScan::Worker::notice(const QString& text)
{
    QMetaObject::invokeMethod(m_owner, [owner = m_owner, text] { emit owner->notice(text); }, Qt::QueuedConnection);
}

BusScan::Worker::Answer BusScan::Worker::exchange(std::uint8_t unit, std::uint16_t reg, std::uint16_t count,
                                                  int waitMs)
{
    Answer answer;
    // Function 4, read input registers.
    const ModbusRequest request{unit, 4, reg, count};
    // Frames need air: 3.5 characters and the line's pause since the line last fell quiet.
    const qint64 wait = m_quietFromUs + m_gapUs - m_clock.nsecsElapsed() / 1000;
    if (wait > 0)
        QThread::usleep(static_cast<unsigned long>(wait));
    m_link->drainUntilQuiet(0); // whatever a former exchange left is not this answer

    // The request goes out with the current counter, and the checks below match the answer against
    // that same value.
    const std::uint16_t transaction = m_transaction;
    m_transaction = NextTransCounter(m_transaction);
    QElapsedTimer took;
    took.start();
    SendOutcome sent;
    if (kind() == LinkKind::Tcp) {
        const auto frame = BuildTcpRequest(transaction, request);
        sent = m_link->send(frame);
    } else {
        const auto frame = BuildRtuRequest(request);
        sent = m_link->send(frame);
    }
    // A send that wrote nothing, or reported an error, ends the exchange as a link failure; the
    // link's last error stands in when the send gave no number.
    if (!sent.written || sent.error != 0) {
        answer.kind = Answer::Kind::LinkError;
        answer.error = sent.error != 0 ? sent.error : m_link->lastError();
        return answer;
    }

    const std::span<std::uint8_t> into(m_rx.data(), RxFillLimit);
    ReceiveOutcome out = m_link->receiveWithin(into, waitMs);
    // Another address's late answer is read past, as the poll engine does; the probe's own
    // answer may still come within its time.
    constexpr int MaxStrays = 64;
    // StrayFrameLength gives the length of a leading frame that belongs to another request, or 0
    // when the bytes are not such a frame. Bytes after the stray are put back, so the next receive
    // starts with them. Reading past strays stops at 64 of them.
    for (int strays = 0; out.status == ReceiveStatus::Data && out.error == 0 && out.count > 0 && strays < MaxStrays;
         ++strays) {
        const auto got = std::span<const std::uint8_t>(m_rx.data(), std::size_t(std::min(out.count, RxFillLimit)));
        const int stray = StrayFrameLength(got, kind(), CheckReadAnswer(got, kind(), transaction, request));
        if (stray == 0)
            break;
        const bool more = stray < int(got.size());
        if (more)
            m_link->unread(got.subspan(std::size_t(stray)));
        const qint64 left = waitMs - took.elapsed();
        // With the time used up and nothing put back, the exchange counts as no answer rather than
        // waiting again.
        if (left <= 0 && !more) {
            out = {ReceiveStatus::NothingReadable, 0, 0};
            break;
        }
        out = m_link->receiveWithin(into, int(std::max<qint64>(0, left)));
    }
    // The answer time runs from just before the send, so it includes strays read past.
    answer.elapsedMs = double(took.nsecsElapsed()) / 1e6;
    m_quietFromUs = m_clock.nsecsElapsed() / 1000;

    // A timeout number with data or without it is not a link failure; it ends as no answer or is
    // judged by the bytes that came.
    const bool linkError = out.error != 0 && out.error != TimeoutErrorNumber;
    switch (out.status) {
    case ReceiveStatus::NothingReadable:
        answer.kind = linkError ? Answer::Kind::LinkError : Answer::Kind::None;
        answer.error = out.error;
        return answer;
    case ReceiveStatus::ReadableButEmpty:
        // On TCP the peer closed the connection; on a serial line nothing usable came.
        answer.kind = (linkError || kind() == LinkKind::Tcp) ? Answer::Kind::LinkError : Answer::Kind::None;
        answer.error = out.error != 0 ? out.error : m_link->lastError();
        return answer;
    case ReceiveStatus::Data:
        break;
    }
    if (linkError) {
        answer.kind = Answer::Kind::LinkError;
        answer.error = out.error;
        return answer;
    }
    const auto got = std::span<const std::uint8_t>(m_rx.data(), std::size_t(std::clamp(out.count, 0, RxFillLimit)));
    const AnswerFault fault = CheckReadAnswer(got, kind(), transaction, request);
    if (fault == AnswerFault::None) {
        answer.kind = Answer::Kind::Good;
    } else if (fault == AnswerFault::Exception && (kind() == LinkKind::Tcp || RtuFrameLength(got) == int(got.size()))) {
        // A whole exception frame (on RTU with its CRC right).
        answer.kind = Answer::Kind::Exception;
        // The exception code is read at the byte just before dataStart of this link kind.
        answer.exception = got[std::size_t(dataStart(kind()) - 1)];
        answer.exceptionText = ExceptionText(got, kind());
    } else {
        qCDebug(lcScan) << "unit" << unit << "damaged answer:" << AnswerFaultText(fault);
        answer.kind = Answer::Kind::Damaged;
    }
    return answer;
}

// Worked case: damaged, then no answer, then an exception gives the first, damaged answer back;
// only a good answer or a link failure on a retry replaces it.
BusScan::Worker::Answer BusScan::Worker::probe(std::uint8_t unit)
{
    const int waitMs = m_request.rtu ? RtuProbeTimeoutMs(m_linkSettings.BaudRate) : TcpProbeWaitMs;
    Answer first = exchange(unit, RegMainUnitText, ProbeRegisters, waitMs);
    // One damaged answer may be noise; damaged answers again and again are what two meters
    // answering together give.
    for (int i = 0; i < DamagedRetries && first.kind == Answer::Kind::Damaged && !stopped(); ++i) {
        const Answer again = exchange(unit, RegMainUnitText, ProbeRegisters, waitMs);
        if (again.kind == Answer::Kind::Good || again.kind == Answer::Kind::LinkError)
            return again;
    }
    return first;
}

void BusScan::Worker::identify(ScanFinding& finding)
{
    // As the poll engine identifies a meter: the model and module texts, then the description
    // texts, with the link's own answer time (these answers are long).
    const int waitMs = m_link->responseWaitMs();
    // A view of m_rx taken once: every exchange below writes its answer into the same buffer, so
    // the view always shows the latest good answer.
    const auto buf = std::span<const std::uint8_t>(m_rx);
    const int d = dataStart(kind());
    QString model;
    // Forty registers from RegIdentification hold the main unit text in slot 0 and the module
    // texts in slots 1 to 4; only a model text containing "KVT3" makes the family KVT3.
    const Answer ident = exchange(finding.unit, RegIdentification, 40, waitMs);
    if (ident.kind == Answer::Kind::Good) {
        model = UnitIdentText(buf, d, 0);
        if (model.contains(QLatin1String("KVT3"))) {
            finding.family = QStringLiteral("KVT3");
            finding.identity = model;
            for (int slot = 1; slot <= 4; ++slot) {
                const QString module = UnitIdentText(buf, d, slot);
                if (!module.isEmpty())
                    finding.modules << module;
            }
        }
    }
    if (stopped())
        return;
    // If the description read fails, a device that is not KVT3 keeps the model text, which may be
    // empty, as its identity.
    const Answer desc = exchange(finding.unit, RegMainUnitText, 32, waitMs);
    if (desc.kind != Answer::Kind::Good) {
        if (finding.identity.isEmpty())
            finding.identity = model;
        return;
    }
    const QString description = MainUnitDescription(buf, d);
    // KVT1 is tried only when KVT3 was not found; its only module is listed as "Internal".
    if (finding.family.isEmpty() && description.contains(QLatin1String("KVT1"))) {
        finding.family = QStringLiteral("KVT1");
        finding.identity = DecodeTextTrim(buf, d, 16);
        finding.modules = QStringList{QStringLiteral("Internal")};
    } else if (finding.family.isEmpty()) {
        finding.identity = description;
    }
}

void BusScan::Worker::run()
{
    m_clock.start();
    BusScanOutcome outcome;
    QList<ScanLineSettings> passes;
    if (m_request.rtu) {
        // The request's own settings come first; common settings equal to them are not tried
        // twice.
        passes << m_request.line;
        if (m_request.tryCommonSettings) {
            for (const ScanLineSettings& s : CommonScanSettings())
                if (!passes.contains(s))
                    passes << s;
        }
    } else {
        // TCP has a single pass with default line settings, which findings also carry.
        passes << ScanLineSettings{};
    }
    const int units = int(m_request.units.size());
    BusScanProgress progress;
    // E.g. 10 addresses over 9 RTU passes give a total of 90; skipped or refused passes still
    // count their addresses as done.
    progress.total = int(passes.size()) * units;
    // Holds damaged addresses too, so a clash already reported is not reported again under other
    // settings.
    QSet<quint8> answered; // found (or damaged) in an earlier pass: not asked again
    bool failed = false;

    for (const ScanLineSettings& pass : std::as_const(passes)) {
        if (stopped() || failed)
            break;
        progress.line = pass;
        m_transaction = 0;
        if (m_request.rtu) {
            m_linkSettings.RtuMode = true;
            m_linkSettings.SerialPort = m_request.serialPort;
            m_linkSettings.BaudRate = pass.baudRate;
            m_linkSettings.DataBits = pass.dataBits;
            m_linkSettings.Parity = pass.parity;
            m_linkSettings.StopBits = pass.stopBits;
            m_link = std::make_unique<SerialLink>(m_linkSettings);
            // Each pass builds a new serial link from m_linkSettings with that pass's settings,
            // and the gap follows its baud rate.
            m_gapUs = qint64(RtuFrameGapUs(pass.baudRate)) + qint64(m_request.lineGapMs) * 1000;
        } else {
            m_link = std::make_unique<TcpLink>(m_request.host, m_request.port);
            m_gapUs = 0;
        }
        m_link->setSharedLine(true);
        m_link->open();
        // A port that cannot be opened, or a host that cannot be reached, ends the whole scan; no
        // later pass is tried.
        if (m_link->lastError() != 0) {
            outcome.end = BusScanOutcome::End::LinkFailed;
            outcome.error = m_request.rtu
                                ? QStringLiteral("cannot open %1 (error %2)").arg(m_request.serialPort).arg(m_link->lastError())
                                : QStringLiteral("cannot connect to %1 port %2 (error %3)")
                                      .arg(m_request.host, m_request.port)
                                      .arg(m_link->lastError());
            m_link.reset();
            break;
        }
        m_link->configure();
        // Settings the port refuses skip only that pass, with a notice. When it is the only pass,
        // the scan ends as failed instead.
        if (m_link->lastError() != 0) {
            const QString text = QStringLiteral("%1: the port refuses these settings (error %2)")
                                     .arg(pass.text())
                                     .arg(m_link->lastError());
            m_link->close();
            m_link.reset();
            if (passes.size() == 1) {
                outcome.end = BusScanOutcome::End::LinkFailed;
                outcome.error = text;
                break;
            }
            notice(text);
            progress.done += units;
            continue;
        }
        m_quietFromUs = m_clock.nsecsElapsed() / 1000;

        for (const quint8 unit : m_request.units) {
            if (stopped())
                break;
            if (answered.contains(unit)) {
                ++progress.done;
                continue;
            }
            progress.unit = unit;
            // Posted before the probe, so the progress names the address now being asked.
            post(progress);
            const Answer answer = probe(unit);
            ++progress.done;
            // A link failure while probing ends every pass, not just the current one.
            if (answer.kind == Answer::Kind::LinkError) {
                outcome.end = BusScanOutcome::End::LinkFailed;
                outcome.error = QStringLiteral("the link failed while probing %1 (error %2)")
                                    .arg(MeterShortName(unit))
                                    .arg(answer.error);
                failed = true;
                break;
            }
            if (answer.kind == Answer::Kind::None)
                continue;
            // A gateway that reports an unreachable target stands for an empty address, not a
            // device.
            if (answer.kind == Answer::Kind::Exception &&
                (answer.exception == GatewayPathUnavailable || answer.exception == GatewayTargetFailed))
                continue; // the gateway says nobody is there
            ScanFinding finding;
            finding.unit = unit;
            finding.line = m_request.rtu ? pass : ScanLineSettings{};
            finding.answerMs = answer.elapsedMs;
            // Damaged findings are counted apart and never in meters.
            if (answer.kind == Answer::Kind::Damaged) {
                finding.damaged = true;
                ++outcome.damaged;
            } else if (answer.kind == Answer::Kind::Exception) {
                // Something answers at this address, though not with the meter's registers.
                finding.identity = QStringLiteral("exception answer (%1)")
                                       .arg(answer.exceptionText.isEmpty()
                                                ? QStringLiteral("code %1").arg(answer.exception)
                                                : answer.exceptionText);
                ++outcome.meters;
            } else {
                identify(finding);
                ++outcome.meters;
            }
            answered.insert(unit);
            progress.found = outcome.meters;
            post(finding);
        }
        if (m_link) {
            m_link->close();
            m_link.reset();
        }
    }
    if (m_link) {
        m_link->close();
        m_link.reset();
    }
    // Cancellation is reported only when nothing else ended the scan; a link failure stays a link
    // failure even if it was also stopped.
    if (outcome.end == BusScanOutcome::End::Completed && stopped())
        outcome.end = BusScanOutcome::End::Cancelled;
    progress.found = outcome.meters;
    // A completed scan always reports full progress.
    if (outcome.end == BusScanOutcome::End::Completed)
        progress.done = progress.total;
    post(progress);
    outcome.elapsedMs = m_clock.elapsed();
    // The last post of the thread; takeEnd relies on nothing being posted after it.
    QMetaObject::invokeMethod(m_owner, [owner = m_owner, outcome] { owner->takeEnd(outcome); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// The scan as its owner sees it

BusScan::BusScan(QObject* parent) : QObject(parent)
{
    // Registered so that these types can travel in queued signals between the threads.
    qRegisterMetaType<kvtx::ScanLineSettings>();
    qRegisterMetaType<kvtx::BusScanRequest>();
    qRegisterMetaType<kvtx::ScanFinding>();
    qRegisterMetaType<kvtx::BusScanProgress>();
    qRegisterMetaType<kvtx::BusScanOutcome>();
}

BusScan::~BusScan()
{
    m_worker.reset(); // asks the thread to stop and waits for it
}

// Refuses while a scan runs or with no addresses. A finished worker is destroyed first, and its
// destructor waits for its thread.
bool BusScan::start(const BusScanRequest& request)
{
    if (m_running || request.units.isEmpty())
        return false;
    m_worker.reset();
    m_findings.clear();
    m_running = true;
    m_worker = std::make_unique<Worker>(request, this);
    m_worker->start();
    return true;
}

// Only asks; the worker stops at its next check, and finished still comes, normally with
// Cancelled.
void BusScan::cancel()
{
    if (m_worker)
        m_worker->requestInterruption();
}

// Runs on the owner's thread by the worker's queued call, so m_findings is only touched there.
void BusScan::takeFinding(const ScanFinding& finding)
{
    m_findings.append(finding);
    emit found(finding);
}

void BusScan::takeEnd(const BusScanOutcome& outcome)
{
    if (m_worker)
        m_worker->wait(); // it posted this as its last act
    // Cleared before finished is emitted, so a handler of finished may start a new scan at once.
    m_running = false;
    emit finished(outcome);
}

} // namespace kvtx
