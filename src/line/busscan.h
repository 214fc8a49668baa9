#pragma once

#include <QChar>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace kvtx {

struct Settings;

// The serial settings of one scan pass (RTU); unused on TCP.
struct ScanLineSettings
{
    qint32 baudRate = 9600;
    qint32 dataBits = 8;
    QChar parity = QLatin1Char('N');
    qint32 stopBits = 0; // 0 one, 1 one and a half, 2 two stop bits (as Settings::StopBits)

    // "19200 8E1"
    [[nodiscard]] QString text() const;
    friend bool operator==(const ScanLineSettings&, const ScanLineSettings&) = default;
};

// What a scan asks: one line (a serial port with its settings, or a TCP host and port that is
// usually a gateway) and the addresses to probe on it, in this order.
struct BusScanRequest
{
    bool rtu = false;
    QString serialPort;         // RTU: the port's name as /p gives it
    ScanLineSettings line;      // RTU: the settings of the first pass
    QString host;               // TCP
    QString port;               // TCP
    QList<quint8> units;        // RTU addresses or TCP unit ids
    bool tryCommonSettings = false; // RTU: after the given settings, every other one of
                                    // 9600, 19200, 38400 baud with parity N, E, O (8 data bits, 1 stop bit)
    int lineGapMs = 5;          // RTU: the extra pause between two frames (on top of 3.5 characters)

    // The line of the command line's options (/r, /p, /b, /f, /g, /k, /a): RTU or TCP as RtuMode says.
    [[nodiscard]] static BusScanRequest fromSettings(const Settings& settings, QList<quint8> units);
    // Writes the line back into settings (RtuMode, port, speed, data bits, parity, stop bits;
    // address and port on TCP), for logging the meters found on it.
    void applyTo(Settings& settings) const;
};

// The settings the common-settings passes try, in this order: 9600, 19200, 38400 baud, each
// with parity N, E, O.
[[nodiscard]] QList<ScanLineSettings> CommonScanSettings();

// One address that answered.
struct ScanFinding
{
    quint8 unit = 0;
    ScanLineSettings line; // RTU: the settings it answered with
    // Answers came, but none of them whole: most often two meters that share the address.
    bool damaged = false;
    QString family;        // "KVT3", "KVT1", or empty for another device
    QString identity;      // the description text ("KVT3 A.1.23"), or what the device said
    QStringList modules;   // KVT3: the module slots that are not empty; KVT1: "Internal"
    double answerMs = -1;  // the probe's time from sending the request to its whole answer
};

// One line for a finding, as the headless scan prints it and the dialog lists it:
//   address 5: KVT3 "KVT3 A", modules QM4.0100, QM1.0200, QM12.0300, answer in 12 ms
//   unit 3 ...                        (TCP)
//   address 5 (19200 8E1): ...        (withSettings: when several settings were tried)
//   address 7: damaged answers: two meters with the same address?
[[nodiscard]] QString ScanFindingText(const ScanFinding& finding, bool rtu, bool withSettings);

struct BusScanProgress
{
    int done = 0;        // probes made (addresses skipped in a later pass count as made)
    int total = 0;       // probes of the whole scan, every pass
    quint8 unit = 0;     // the address being probed now
    ScanLineSettings line;
    int found = 0;       // meters found so far
};

struct BusScanOutcome
{
    enum class End { Completed, Cancelled, LinkFailed };
    End end = End::Completed;
    QString error;       // LinkFailed: what failed ("cannot open /dev/ttyUSB0: error 2")
    int meters = 0;      // meters found (damaged addresses not counted)
    int damaged = 0;     // addresses with damaged answers
    qint64 elapsedMs = 0;
};

// How long a probe waits on RTU for the answer of an address that may be empty: the time the
// request and the probe's answer take on the wire (11 bits a character) and the silence before
// the answer, plus ProbeAnswerDelayMs for the meter to begin its answer.
inline constexpr int ProbeAnswerDelayMs = 80;
// On TCP the wire time is the gateway's: a probe waits this long for an answer or an exception.
inline constexpr int TcpProbeWaitMs = 300;
[[nodiscard]] int RtuProbeTimeoutMs(qint32 baudRate);

// Finds the meters on a line: probes each address with one short read (function 4, never a
// write), identifies each that answers as the poll engine does (model and module texts,
// description text), and reports damaged answers. The work runs on a thread of its own that
// owns the link; everything it reports arrives as queued signals on the thread that owns this
// object, so a window or the headless front end can show it directly. cancel() ends the scan
// after the probe under way (a probe waits at most its time-out). Destroying the object cancels
// and waits for the thread.
class BusScan final : public QObject
{
    Q_OBJECT
public:
    explicit BusScan(QObject* parent = nullptr);
    ~BusScan() override;

    // Starts a scan; false (nothing starts) while one runs or when the request has no address.
    bool start(const BusScanRequest& request);
    // Any time; finished() follows with End::Cancelled unless the scan was ending anyway.
    void cancel();
    // From start() until finished() has been emitted.
    [[nodiscard]] bool isRunning() const { return m_running; }
    // The findings of the last scan, in the order found.
    [[nodiscard]] const QList<ScanFinding>& findings() const { return m_findings; }

signals:
    void progress(const kvtx::BusScanProgress& progress);
    void found(const kvtx::ScanFinding& finding);
    // A note for the user: a pass the port refused ("9600 8E1: the port refuses these settings").
    void notice(const QString& text);
    void finished(const kvtx::BusScanOutcome& outcome);

private:
    class Worker;
    // The worker's reports, on this object's thread.
    void takeFinding(const ScanFinding& finding);
    void takeEnd(const BusScanOutcome& outcome);

    std::unique_ptr<Worker> m_worker;
    QList<ScanFinding> m_findings;
    bool m_running = false;
};

} // namespace kvtx

Q_DECLARE_METATYPE(kvtx::ScanLineSettings)
Q_DECLARE_METATYPE(kvtx::BusScanRequest)
Q_DECLARE_METATYPE(kvtx::ScanFinding)
Q_DECLARE_METATYPE(kvtx::BusScanProgress)
Q_DECLARE_METATYPE(kvtx::BusScanOutcome)
