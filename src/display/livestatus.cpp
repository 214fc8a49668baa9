#include "display/livestatus.h"

#include "display/appcore.h"
#include "display/headlessview.h"
#include "display/livestatustext.h"
#include "recording/recorder.h"
#include "shell/settings.h"

namespace kvtx {

std::unique_ptr<LiveStatus> LiveStatus::startOnTerminal(AppCore& core, HeadlessView& view)
{
    if (!TerminalStatusLine::usableTerminal(stderr))
        return nullptr;
    return std::make_unique<LiveStatus>(core, view, stderr, stdout, TerminalStatusLine::isTerminal(stdout));
}

LiveStatus::LiveStatus(AppCore& core, HeadlessView& view, std::FILE* term, std::FILE* other,
                       bool otherIsTerminal)
    : m_core(core), m_view(view), m_line(term, other, otherIsTerminal)
{
    m_view.setStatusLine(&m_line);
    m_connection = QObject::connect(&m_core, &AppCore::measurementsShown, &m_core, [this] { refresh(); });
}

LiveStatus::~LiveStatus()
{
    QObject::disconnect(m_connection);
    m_view.setStatusLine(nullptr);
}

void LiveStatus::refresh()
{
    Recorder& recorder = m_core.recorder();
    const SaveProgress save{m_core.settings().SavePeriod >= 0, recorder.LastSampleIndex() + 1,
                            recorder.nextSaveTime()};
    m_line.show(LiveStatusText(m_core.currentSample(), save));
}

} // namespace kvtx
