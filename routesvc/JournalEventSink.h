#pragma once

#include "RouteTable.h"

namespace wayhelm {

// Writes events to the journal as informational messages of "Wayhelm"; with
// WAYHELM_LOG_STDERR=1 in the environment they also go to standard error (tests read them).
class JournalEventSink : public IEventSink {
public:
    JournalEventSink();
    void Write(const std::string& message) override;

private:
    bool m_alsoStderr;
};

}  // namespace wayhelm
