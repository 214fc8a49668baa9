#pragma once

#include "comm/link.h"
#include "comm/modbuscodec.h"
#include "comm/pollthreads.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>

class QThread;

namespace kvtx {

class Mailbox;

// Time, waiting and the stop request as the engine sees them; tests inject a virtual clock.
class PollEnv
{
public:
    virtual ~PollEnv() = default;
    [[nodiscard]] virtual qint64 tickMs() = 0; // monotonic milliseconds
    // Waits until the first of: tickMs() > dueTick (no such limit when dueTick < 0), a request
    // put into the mailbox after its put count was putsSeen, a stop request. May return early;
    // the caller looks again.
    virtual void waitForWork(qint64 dueTick, quint64 putsSeen) = 0;
    [[nodiscard]] virtual bool stopRequested() = 0;
    virtual void requestStop() = 0;
};

// The real thing: the monotonic clock, the mailbox's wake-up and the interruption flag of the
// thread. Whoever asks the thread to stop calls Mailbox::wakePollThreads() after
// requestInterruption() (RequestPollStop does both), so a waiting thread ends at once.
class ThreadPollEnv final : public PollEnv
{
public:
    ThreadPollEnv(QThread& thread, Mailbox& mailbox) : m_thread(thread), m_mailbox(mailbox) {}
    [[nodiscard]] qint64 tickMs() override;
    void waitForWork(qint64 dueTick, quint64 putsSeen) override;
    [[nodiscard]] bool stopRequested() override;
    void requestStop() override;

private:
    QThread& m_thread;
    Mailbox& m_mailbox;
};

// The poll logic that both poll threads run over their link: start, identification of the
// device and its modules, the run phase with the mailbox and the measurement cycle, and the
// end. It fills the DeviceImage and reports to the window only through the NotifyHub:
// notifications, log lines (waited for) and the mailbox take (run on the GUI thread).
//
// Everything here belongs to the poll thread that runs Execute(); nothing is shared except
// through the context objects, which have their own sharing rules.
class PollEngine
{
public:
    PollEngine(const PollContext& context, Link& link, PollEnv& env);
    PollEngine(const PollEngine&) = delete;
    PollEngine& operator=(const PollEngine&) = delete;

    // Runs the whole life of a connection; returns after the last PN_STOPPED was posted.
    void Execute();

    [[nodiscard]] std::uint16_t transCounter() const { return *m_transCounter; }

    // The steps of a meter on a line that several meters share, for the line's worker, which
    // owns the link (already open) and calls them in turn for every meter. Requests go to
    // `unit`, the data folder's last level is `meterId`, the transaction counter is the line's,
    // and a read without an answer ends the identification or the measurement cycle it
    // begins (a silent meter costs the others one time-out). The line supervises itself: the
    // meter's core is told not to count the send and receive results.
    void attachToLine(std::uint8_t unit, QString meterId, std::uint16_t& lineTransCounter);
    void lineStart();        // PN_STARTING, the meter unidentified
    bool lineIdentify();     // the identification; true when the meter answered its first read
    void lineRun();          // "Running...", PN_RUNNING, PN_SHOW_MAIN
    bool lineServeRequest(); // takes the mailbox and sends what it held; true when it sent
    bool lineMeasure();      // a measurement cycle; true when the measurement read answered
    bool lineProbe();        // one short read; true when it was answered
    void lineStop();         // PN_STOPPED: offline, the line closed, or the end
    [[nodiscard]] qint64 nextPoll() const { return m_nextPoll; }
    void setNextPoll(qint64 tick) { m_nextPoll = tick; }
    [[nodiscard]] quint64 putsSeen() const { return m_putsSeen; }
    // The last exchange failed on the link itself (could not send, a link error, the peer
    // closed), not for a missing or damaged answer of the meter.
    [[nodiscard]] bool lastExchangeLinkFailure() const { return m_linkFailure; }
    // Reads made, answered and failed on the link itself, since the engine was made.
    [[nodiscard]] quint64 exchangeCount() const { return m_exchangeCount; }
    [[nodiscard]] quint64 answerCount() const { return m_answerCount; }
    [[nodiscard]] quint64 linkFailureCount() const { return m_linkFailureCount; }
    // The tick from which this meter may be asked without waiting for its late answer first.
    [[nodiscard]] qint64 settledAt() const
    {
        return m_unsettledAt < 0 ? 0 : m_unsettledAt + m_link.settleQuietMs();
    }
    // Stray frames (late answers, other units' answers) read past and dropped.
    [[nodiscard]] quint64 strayFrameCount() const { return m_strayCount; }

private:
    void PostNotify(int code, qint32 param);
    void PostActivity(char c); // PN_ACTIVITY, remembering the character
    void LogToWindow(const QString& text);
    // After an exchange that ended without its answer, the line must have been quiet for the
    // link's settle time before this meter is asked again: its late answer is dropped then
    // instead of being taken for the next answer.
    void settleBeforeRequest();
    void SendRequest(std::uint8_t unit, std::uint8_t function, std::uint16_t reg, std::uint16_t value, bool logged);
    // Without an expected answer (manual requests, the line-clearing receive) whatever came is
    // put into RxBuf as it is. With one, the answer is checked first: only a good answer reaches
    // RxBuf; a damaged one is treated as no answer (RxLen 0, RxBuf untouched) and reported as
    // BadMessageErrorNumber. Returns true for a good answer.
    struct ExpectedAnswer
    {
        std::uint16_t transaction = 0;
        ModbusRequest request;
    };
    bool ReceiveResponse(const ExpectedAnswer* expected = nullptr);
    // Function 4 to the poll unit, not logged; true when a good answer is in RxBuf.
    [[nodiscard]] bool read(std::uint16_t start, std::uint16_t count);
    [[nodiscard]] int dataByte(int k) const { return m_rxBuf[m_d + k]; }

    void announceUnidentified();
    // Returns false after an initialization error (already handled: link released, 70, logged).
    bool identify();
    void identifySteps();
    void runPhase();
    void takeMailbox();
    // Sends the manual request taken (CmdState 1 or 2) and logs its answer; false when none.
    bool serveRequest();
    void measurementCycle();
    void readUnitInformation();
    void finishRunPhase();

    const PollContext m_context;
    Link& m_link;
    PollEnv& m_env;
    const LinkTraits m_traits;
    const int m_d; // data start in RxBuf

    RxBuffer m_rxBuf{};
    RxBuffer m_rxCheck{}; // where an answer waits for its check before it reaches m_rxBuf
    qint32 m_rxLen = 0;
    qint32 m_lastErr = 0;
    std::uint16_t m_ownTransCounter = 0;
    std::uint16_t* m_transCounter = &m_ownTransCounter; // the line's when attached to one
    bool m_onLine = false;       // a meter of a shared line: requests go to m_lineUnit
    std::uint8_t m_lineUnit = 0;
    QString m_meterId;           // on a line: the last level of the data folder
    bool m_linkFailure = false;
    bool m_lastMeasureGood = false; // the last measurement read was answered
    int m_goodReads = 0;            // answered reads since the identification began
    quint64 m_exchangeCount = 0;
    quint64 m_answerCount = 0;
    quint64 m_linkFailureCount = 0;
    quint64 m_strayCount = 0;
    qint64 m_unsettledAt = -1; // tick when an exchange ended without its answer; -1: settled
    qint64 m_nextPoll = 0;
    bool m_modularUnit = false;
    QString m_identText;
    QString m_logLine;
    bool m_linkReleased = false;
    char m_lastActivity = 0; // the last PN_ACTIVITY character posted in this run phase
    quint64 m_putsSeen = 0;  // the mailbox's put count when it was last looked at for a take

    // The manual request taken from the mailbox.
    qint32 CmdState = 0;
    std::uint8_t CmdUnit = 0;
    std::uint8_t CmdFunction = 0;
    std::uint16_t CmdRegister = 0;
    std::uint16_t CmdValue = 0;
};

} // namespace kvtx
