/*
 * Provides one Qt application and a temporary data folder for the whole test program, plus the
 * bodies of the test doubles. LogCapture keeps the text of each log line written while it lives.
 * FakeRemoteAccess records what the engine stores and dials, and replays scripted status answers.
 * FakeInterfaceTable replays scripted table reads. Both scripted queues keep their last answer, so
 * it repeats on every later call.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

namespace {

// A Qt application and a private data folder for the whole test program.
class EngineTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Static because QCoreApplication keeps references to argc and argv for its whole
        // lifetime.
        static int argc = 1;
        static char name[] = "engine_unit_tests";
        static char* argv[] = {name, nullptr};
        m_app = new QCoreApplication(argc, argv);
        // Set before InitLog, so data paths resolved from it point into the temporary folder.
        qputenv("XDG_DATA_HOME", m_data.path().toUtf8());
        InitLog();
    }

private:
    QTemporaryDir m_data;
    QCoreApplication* m_app = nullptr;
};

// Registered during static initialisation, so gtest runs SetUp before any test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EngineTestEnvironment);

}  // namespace

LogCapture::LogCapture() {
    m_id = AddLogObserver([this](const QString& line) {
        // The 20 characters dropped are the timestamp and its trailing space, and chopped(1)
        // removes the newline.
        std::lock_guard lock(m_mutex);
        // "YYYY-MM-DD HH:MM:SS text\n"
        m_lines.append(line.mid(20).chopped(1));
    });
}

LogCapture::~LogCapture() {
    // Unregistering first keeps the callback from touching a destroyed capture.
    RemoveLogObserver(m_id);
}

QStringList LogCapture::Texts() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

int FakeRemoteAccess::GetEntryProperties(const QString& name, VpnEntry* out) {
    if (name != entryName) {
        return RasError::kCannotFindEntry;
    }
    *out = entry;
    return 0;
}

int FakeRemoteAccess::SetEntryProperties(const QString& name, const VpnEntry& e) {
    entryName = name;
    entry = e;
    return setEntryResult;
}

int FakeRemoteAccess::SetCredentials(const QString& name, const QString& psk) {
    (void)name;
    preSharedKey = psk;
    return setCredentialsResult;
}

int FakeRemoteAccess::Dial(const QString& name, const QString& user, const QString& password,
                           ConnectionHandle& handle) {
    (void)name;
    (void)user;
    (void)password;
    ++dialCalls;
    handle.Set(dialHandle);
    if (dialWaitsForHangUp) {
        std::unique_lock lock(m_mutex);
        // Blocks until any handle has been hung up, because HangUp appends under this same mutex
        // and then notifies.
        m_hungUp.wait(lock, [this] { return !hungUp.isEmpty(); });
    }
    return dialResult;
}

int FakeRemoteAccess::GetConnectStatus(uint64_t handle, uint32_t* state) {
    (void)handle;
    std::lock_guard lock(m_mutex);
    // With no script the connection reads as connected with code 0.
    if (statusAnswers.empty()) {
        *state = kRasConnected;
        return 0;
    }
    const auto [code, s] = statusAnswers.front();
    if (statusAnswers.size() > 1) {
        statusAnswers.pop_front();
    }
    *state = s;
    return code;
}

void FakeRemoteAccess::HangUp(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    hungUp.append(handle);
    m_hungUp.notify_all();
}

int FakeInterfaceTable::Read(QList<InterfaceRow>* rows) {
    std::lock_guard lock(m_mutex);
    // Needs at least one scripted answer; the last one stays queued and repeats.
    const Answer answer = m_answers.front();
    if (m_answers.size() > 1) {
        m_answers.pop_front();
    }
    *rows = answer.rows;
    ++reads;
    return answer.code;
}
