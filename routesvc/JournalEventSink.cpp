/*
 * Sends each event to the systemd journal at informational priority under the identifier Wayhelm,
 * and copies it to standard error when the environment asks for it.
 */
#include "JournalEventSink.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wayhelm {

JournalEventSink::JournalEventSink() {
    const char* flag = std::getenv("WAYHELM_LOG_STDERR");
    // Only the exact value "1" turns copying on; it is read once.
    m_alsoStderr = flag != nullptr && std::strcmp(flag, "1") == 0;
}

void JournalEventSink::Write(const std::string& message) {
    // The field list ends with nullptr, as sd_journal_send requires.
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_INFO,
                    "SYSLOG_IDENTIFIER=Wayhelm", nullptr);
    if (m_alsoStderr) {
        std::fprintf(stderr, "Wayhelm: %s\n", message.c_str());
        std::fflush(stderr);
    }
}

}  // namespace wayhelm
