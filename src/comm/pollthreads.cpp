#include "comm/pollthreads.h"

#include "comm/notifyhub.h"
#include "comm/pendingcommand.h"
#include "comm/pollengine.h"
#include "comm/seriallink.h"
#include "comm/tcplink.h"

#include <QLoggingCategory>

#include <exception>

// Debug messages only when asked for (QT_LOGGING_RULES="kvtx.*.debug=true"): a service's
// journal and the terminal show the communication log alone.
Q_LOGGING_CATEGORY(lcPollThread, "kvtx.comm.thread", QtInfoMsg)

namespace kvtx {

namespace {

// Runs the engine; whatever escapes it (nothing should) ends the connection cleanly instead
// of taking the process down: the link is released and the window learns that the thread ended.
void runEngine(const PollContext& context, Link& link, QThread& thread)
{
    ThreadPollEnv env(thread, context.mailbox);
    PollEngine engine(context, link, env);
    try {
        engine.Execute();
    } catch (const std::exception& e) {
        qCCritical(lcPollThread) << "poll thread failed:" << e.what();
        link.close();
        context.hub.postNotify(PN_STOPPED, 0, context.connection);
    } catch (...) {
        qCCritical(lcPollThread) << "poll thread failed";
        link.close();
        context.hub.postNotify(PN_STOPPED, 0, context.connection);
    }
}

} // namespace

void RequestPollStop(QThread& thread, Mailbox& mailbox)
{
    thread.requestInterruption(); // before the wake: the woken thread must find it set
    mailbox.wakePollThreads();
}

TClntTcpTh::TClntTcpTh(const PollContext& context, QString host, QString port, bool createSuspended)
    : m_context(context), m_host(std::move(host)), m_port(std::move(port))
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (!createSuspended)
        start();
}

void TClntTcpTh::run()
{
    TcpLink link(m_host, m_port);
    runEngine(m_context, link, *this);
}

TSerialTh::TSerialTh(const PollContext& context, bool createSuspended) : m_context(context)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (!createSuspended)
        start();
}

void TSerialTh::run()
{
    SerialLink link(m_context.settings);
    runEngine(m_context, link, *this);
}

} // namespace kvtx
