#pragma once

#include "display/terminalstatusline.h"

#include <QMetaObject>

#include <cstdio>
#include <memory>

namespace kvtx {

class AppCore;
class HeadlessView;

// The live values of the headless logger on a terminal: after every measurement cycle the
// latest sample and where the recording stands are drawn on one line at the bottom of standard
// error, and the view prints its log lines and status texts above it. Lives on the GUI thread,
// shorter than the core and the view it is attached to.
class LiveStatus
{
public:
    // Attaches to the view when standard error is a terminal; null otherwise, so that a pipe,
    // a file or a service's journal gets exactly the plain lines.
    [[nodiscard]] static std::unique_ptr<LiveStatus> startOnTerminal(AppCore& core, HeadlessView& view);

    LiveStatus(AppCore& core, HeadlessView& view, std::FILE* term, std::FILE* other, bool otherIsTerminal);
    ~LiveStatus(); // detaches from the view and clears the line
    LiveStatus(const LiveStatus&) = delete;
    LiveStatus& operator=(const LiveStatus&) = delete;

    [[nodiscard]] TerminalStatusLine& line() { return m_line; }

private:
    void refresh();

    AppCore& m_core;
    HeadlessView& m_view;
    TerminalStatusLine m_line;
    QMetaObject::Connection m_connection;
};

} // namespace kvtx
