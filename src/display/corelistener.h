#pragma once

#include <QtGlobal>

namespace kvtx {

struct SampleRecord;

// What the core tells a component that rides along beside it (the MQTT publisher): the
// notifications after the core has handled them, and the samples at the recording pace. Called
// on the GUI thread; a listener must return at once and never call back into the core from
// these calls. Whatever fails inside a listener stays there.
class CoreListener
{
public:
    virtual ~CoreListener() = default;
    // A notification of the poll thread (PN_ codes) after the dispatcher has carried it out.
    virtual void notified(int code, qint32 param) = 0;
    // A sample at the pace the sample table takes its rows (every measurement cycle with data
    // while recording is disabled), stamped with its time and device address.
    virtual void sampleTaken(const SampleRecord& sample) = 0;
};

} // namespace kvtx
