/*
 * Runs the interface monitor against fake remote-access and interface-table services and checks
 * the callbacks it posts and the lines it logs. Each MonitorConfig bundles the remote-access fake,
 * a table, the shared Attempt, the entry name, a callback taking kind, reading and code, and a
 * sleep slice in milliseconds. Tests that call MonitorThread directly raise attempt->monitorRun
 * themselves and run it on the test thread until it posts its loss. Tests that use
 * StartMonitorThread stop it by clearing that flag and then wait on the WorkerHandle. The last
 * tests cover the simulated dial script parser and how unchanged readings are kept back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "EngineTestSupport.h"
#include "engine/MonitorThread.h"
#include "engine/linux/SimulatedRemoteAccess.h"

namespace {

// One posted callback, kept so whole runs can be compared; in the expected lists a kind of 0
// carries an "out,in" reading and each run ends with a single kind 2.
struct Event {
    int kind;
    QString reading;
    int code;
    // The defaulted comparison is what lets EXPECT_EQ compare vectors of events.
    bool operator==(const Event&) const = default;
};

// Lets gtest print a mismatched Event as {kind, "reading", code} instead of raw bytes.
void PrintTo(const Event& e, std::ostream* os) {
    *os << "{" << e.kind << ", \"" << e.reading.toStdString() << "\", " << e.code << "}";
}

// Arguments are name, alias, then the out and in counters; the reading text puts them in that same
// order, as "out,in".
InterfaceRow Row(const char* name, const char* alias, int64_t out, int64_t in) {
    return InterfaceRow{name, alias, out, in};
}

// One scripted run: queued answers for the table reads and the status checks, and the events and
// log lines expected over the whole run.
struct MonitorCase {
    const char* name;
    std::deque<FakeInterfaceTable::Answer> tables;
    // Each pair is the status check's return code and the state it reports, which matters only
    // when the code is 0.
    std::deque<std::pair<int, uint32_t>> statuses;
    std::vector<Event> events;  // every event until the thread ends
    QStringList logged;
};

class MonitorThreadTest : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorThreadTest, ReportsReadingsThenOneLoss) {
    const MonitorCase& c = GetParam();
    LogCapture log;
    auto ras = std::make_shared<FakeRemoteAccess>();
    ras->statusAnswers = c.statuses;
    auto attempt = std::make_shared<Attempt>();
    // A non-empty connection handle; without one the monitor posts a loss and logs nothing, as
    // EmptyHandleIsALossWithoutALogLine shows.
    attempt->connection.Set(42);
    std::vector<Event> events;
    MonitorConfig config{ras,
                         std::make_shared<FakeInterfaceTable>(c.tables),
                         attempt,
                         kEntryName,
                         [&](int kind, const QString& reading, int code) {
                             events.push_back({kind, reading, code});
                         },
                         1};
    // StartMonitorThread is what otherwise raises this flag (StopEndsQuietlyAndPromptly checks
    // it), so a direct call must raise it here.
    attempt->monitorRun = true;
    MonitorThread(config);  // on this thread: it ends by itself with the loss
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(log.Texts(), c.logged);
}

const InterfaceRow kLo = Row("lo", "", 500, 500);
const InterfaceRow kTunnel = Row("QuillNET_L2TP", "", 1000, 2000);

// A failed first read ends the run with its own code in the loss and logs it after a blank. A
// later failed read logs after a colon and the loss carries 0. Status error 6 is logged as a
// disconnection and other status errors with their code, while a disconnected state posts only the
// loss. The lo row never matches; the alias match and the name match are both reported in table
// order, and the lower-case name never is. Counters past 32 bits come through whole.
INSTANTIATE_TEST_SUITE_P(
    Paths, MonitorThreadTest,
    ::testing::Values(
        MonitorCase{"FirstReadFails",
                    {{-22, {}}},
                    {},
                    {{2, "", -22}},
                    {"GetIfTable failed with error code -22"}},
        MonitorCase{"InvalidHandleAfterReadings",
                    {{0, {kLo, kTunnel}}},
                    {{0, kRasConnected}, {0, kRasConnected}, {6, 0}},
                    {{0, "1000,2000", 0}, {0, "1000,2000", 0}, {2, "", 0}},
                    {"Check status: disconnected"}},
        MonitorCase{"DisconnectedState",
                    {{0, {kTunnel}}},
                    {{0, kRasDisconnected}},
                    {{2, "", 0}},
                    {"Check status: disconnected"}},
        MonitorCase{"StatusError",
                    {{0, {kTunnel}}},
                    {{711, 0}},
                    {{2, "", 0}},
                    {"Check status failed with error code 711"}},
        MonitorCase{"LaterReadFails",
                    {{0, {kTunnel}}, {0, {kTunnel}}, {105, {}}},
                    {{0, kRasConnected}},
                    {{0, "1000,2000", 0}, {2, "", 0}},
                    {"GetIfTable failed with error code:105"}},
        MonitorCase{
            "AliasAndNameBothMatchInTableOrder",
            {{0, {}},
             {0,
              {Row("ppp0", "QuillNET_L2TP", 7, 8), kLo, kTunnel, Row("quillnet_l2tp", "", 1, 1)}},
             {105, {}}},
            {{0, kRasConnected}},
            {{0, "7,8", 0}, {0, "1000,2000", 0}, {2, "", 0}},
            {"GetIfTable failed with error code:105"}},
        MonitorCase{"SixtyFourBitCounters",
                    {{0, {}}, {0, {Row("QuillNET_L2TP", "", 5000000000, 3000000000)}}, {105, {}}},
                    {{0, kRasConnected}},
                    {{0, "5000000000,3000000000", 0}, {2, "", 0}},
                    {"GetIfTable failed with error code:105"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A table whose links carry their kernel indexes, recording what the monitor asks it. After its
// second by-index answer the tunnel's link is made again under a new index.
class IndexedTable : public IInterfaceTable {
public:
    // lo sits at index 1 and the tunnel at index 7, set in the constructor.
    QList<InterfaceRow> rows = {Row("lo", "", 500, 500), Row("QuillNET_L2TP", "", 1000, 2000)};
    // Every request in order: "table" for a full read, "link N" for a by-index one.
    QStringList asked;

    IndexedTable() {
        rows[0].index = 1;
        rows[1].index = 7;
    }
    int Read(QList<InterfaceRow>* out) override {
        asked.append(QStringLiteral("table"));
        *out = rows;
        return 0;
    }
    // Answers the row with this index and then adds 100 to its out counter, so each answer shows
    // 100 more than the one before. The second answer moves the row to index 9, and an index no
    // row has gets ENODEV.
    int ReadLink(int index, InterfaceRow* row) override {
        asked.append(QStringLiteral("link %1").arg(index));
        for (InterfaceRow& r : rows) {
            if (r.index == index) {
                *row = r;
                r.outOctets += 100;
                if (++m_linkAnswers == 2) {
                    r.index = 9;
                }
                return 0;
            }
        }
        return ENODEV;
    }

private:
    // Counts successful by-index answers over all rows.
    int m_linkAnswers = 0;
};

TEST(MonitorThread, AsksForTheTunnelsLinkAloneOnceItIsFound) {
    LogCapture log;
    auto ras = std::make_shared<FakeRemoteAccess>();
    ras->statusAnswers = {{0, kRasConnected}, {0, kRasConnected}, {0, kRasConnected}, {6, 0}};
    auto table = std::make_shared<IndexedTable>();
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(42);
    std::vector<Event> events;
    MonitorConfig config{ras,
                         table,
                         attempt,
                         kEntryName,
                         [&](int kind, const QString& reading, int code) {
                             events.push_back({kind, reading, code});
                         },
                         1};
    attempt->monitorRun = true;
    MonitorThread(config);
    // The third ask for link 7 gets ENODEV because the second answer moved the tunnel to index 9,
    // so the monitor reads the whole table again and gets the counter raised to 1200. The ENODEV
    // ends nothing; the loss comes from the fourth status, error 6.
    EXPECT_EQ(table->asked, (QStringList{"table", "link 7", "link 7", "link 7", "table"}));
    EXPECT_EQ(events,
              (std::vector<Event>{
                  {0, "1000,2000", 0}, {0, "1100,2000", 0}, {0, "1200,2000", 0}, {2, "", 0}}));
    EXPECT_EQ(log.Texts(), QStringList{"Check status: disconnected"});
}

TEST(MonitorThread, EmptyHandleIsALossWithoutALogLine) {
    LogCapture log;
    // No connection.Set here, so the handle stays empty.
    auto attempt = std::make_shared<Attempt>();
    std::vector<Event> events;
    MonitorConfig config{std::make_shared<FakeRemoteAccess>(),
                         std::make_shared<FakeInterfaceTable>(
                             std::deque<FakeInterfaceTable::Answer>{{0, {kTunnel}}}),
                         attempt,
                         kEntryName,
                         [&](int kind, const QString& r, int code) {
                             events.push_back({kind, r, code});
                         },
                         1};
    attempt->monitorRun = true;
    MonitorThread(config);
    // The loss carries code 0 and no line is logged, unlike the status failures.
    EXPECT_EQ(events, (std::vector<Event>{{2, "", 0}}));
    EXPECT_TRUE(log.Texts().isEmpty());
}

TEST(MonitorThread, StopEndsQuietlyAndPromptly) {
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(42);
    std::atomic<int> readings{0};
    std::atomic<int> losses{0};
    MonitorConfig config{
        std::make_shared<FakeRemoteAccess>(),
        std::make_shared<FakeInterfaceTable>(
            std::deque<FakeInterfaceTable::Answer>{{0, {kTunnel}}}),
        attempt,
        kEntryName,
        [&](int kind, const QString&, int) { (kind == kMonitorReading ? readings : losses)++; },
        5};
    WorkerHandle worker = StartMonitorThread(config);
    ASSERT_TRUE(worker.Valid());
    // The flag is already raised when StartMonitorThread returns.
    EXPECT_TRUE(attempt->monitorRun.load());
    // Waits for two readings so the stop lands while the loop is running.
    while (readings.load() < 2) {
        std::this_thread::yield();
    }
    attempt->monitorRun = false;
    ASSERT_TRUE(worker.Wait(1500));
    EXPECT_EQ(losses.load(), 0);
}

// The monitor sleeps a whole cycle at once; a stop must still end it at once rather than when
// the cycle is over.
TEST(MonitorThread, StopWakesTheMonitorFromItsSleep) {
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(42);
    auto table = std::make_shared<FakeInterfaceTable>(
        std::deque<FakeInterfaceTable::Answer>{{0, {kTunnel}}});
    std::atomic<int> events{0};
    MonitorConfig config{std::make_shared<FakeRemoteAccess>(),
                         table,
                         attempt,
                         kEntryName,
                         [&](int, const QString&, int) { events++; },
                         /*sliceMs=*/3'600'000};
    WorkerHandle worker = StartMonitorThread(config);
    ASSERT_TRUE(worker.Valid());
    while (table->reads.load() < 1) {  // past the first read, so asleep or about to be
        std::this_thread::yield();
    }
    attempt->monitorRun = false;
    ASSERT_TRUE(worker.Wait(5000));
    // Nothing is posted, not even a loss, when the stop comes during the first sleep.
    EXPECT_EQ(events.load(), 0);
}

TEST(MonitorThread, StopBeforeTheThreadRunsIsNotUndone) {
    auto attempt = std::make_shared<Attempt>();
    attempt->connection.Set(42);
    std::atomic<int> events{0};
    MonitorConfig config{std::make_shared<FakeRemoteAccess>(),
                         std::make_shared<FakeInterfaceTable>(
                             std::deque<FakeInterfaceTable::Answer>{{0, {kTunnel}}}),
                         attempt,
                         kEntryName,
                         [&](int, const QString&, int) { events++; },
                         1};
    WorkerHandle worker = StartMonitorThread(config);
    attempt->monitorRun = false;  // a stop right after the start
    // If the thread raised the flag again when it began, this stop would be lost and the monitor
    // would run past the Wait limit.
    ASSERT_TRUE(worker.Wait(1500));
    EXPECT_EQ(events.load(), 0);
}

// The expected parse of one script line; fail, delay and drop are checked only when ok is true.
struct ScriptCase {
    const char* line;
    bool ok;
    int fail;
    int delay;
    int drop;
};

class SimulatedDialScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(SimulatedDialScriptTest, Parses) {
    const ScriptCase& c = GetParam();
    SimulatedDialScript script;
    QString error;
    // The parser's error text is printed when the result differs.
    EXPECT_EQ(ParseSimulatedDialScript(c.line, &script, &error), c.ok) << error.toStdString();
    if (c.ok) {
        EXPECT_EQ(script.failCode, c.fail);
        EXPECT_EQ(script.delayMs, c.delay);
        EXPECT_EQ(script.dropAfterSeconds, c.drop);
    } else {
        EXPECT_FALSE(error.isEmpty());
    }
}

// An empty line gives fail 0, delay 0 and drop -1, and keys may come in any order among extra
// blanks. A value that is not a number, a negative value, a key without a value, a value without a
// key, or an unknown key is refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, SimulatedDialScriptTest,
    ::testing::Values(ScriptCase{"", true, 0, 0, -1}, ScriptCase{"fail=619", true, 619, 0, -1},
                      ScriptCase{" delay=300  drop=4 ", true, 0, 300, 4},
                      ScriptCase{"fail=691 delay=10", true, 691, 10, -1},
                      ScriptCase{"fail=x", false, 0, 0, 0}, ScriptCase{"delay=-5", false, 0, 0, 0},
                      ScriptCase{"drop", false, 0, 0, 0}, ScriptCase{"=3", false, 0, 0, 0},
                      ScriptCase{"hang=3", false, 0, 0, 0}));

// While the window says its rates rest at zero after the last reading posted, a reading equal
// to it is kept back (the window's thread is not woken for it); the next one that differs is
// posted with how long the counters had read the same. A window that has not yet applied the
// last reading, or whose rates do not rest, gets every reading.
TEST(MonitorThread, KeepsBackUnchangedReadingsOnlyWhileTheRatesRestAfterTheLastOne) {
    // How the callback, acting as the window, answers: AtRest marks the rates at zero after each
    // reading it gets, Behind marks them only after the reading before it, and Moving never marks
    // them.
    enum class Window { AtRest, Behind, Moving };
    const InterfaceRow later = Row("QuillNET_L2TP", "", 1500, 2600);
    for (const Window window : {Window::AtRest, Window::Behind, Window::Moving}) {
        auto ras = std::make_shared<FakeRemoteAccess>();
        // Six connected checks, then error 6 ends the run.
        ras->statusAnswers = {{0, kRasConnected}, {0, kRasConnected}, {0, kRasConnected},
                              {0, kRasConnected}, {0, kRasConnected}, {0, kRasConnected},
                              {6, 0}};
        auto attempt = std::make_shared<Attempt>();
        attempt->connection.Set(42);
        std::vector<Event> events;
        // Seven table answers, four with the first counters and three with later ones; when
        // nothing is kept back, three readings of each are expected.
        MonitorConfig config{ras,
                             std::make_shared<FakeInterfaceTable>(std::deque<FakeInterfaceTable::Answer>{
                                 {0, {kTunnel}},
                                 {0, {kTunnel}},
                                 {0, {kTunnel}},
                                 {0, {kTunnel}},
                                 {0, {later}},
                                 {0, {later}},
                                 {0, {later}}}),
                             attempt,
                             kEntryName,
                             [&](int kind, const QString& reading, int code) {
                                 events.push_back({kind, reading, code});
                                 // The count of events so far includes the reading just applied.
                                 const uint64_t applied = events.size();
                                 if (window == Window::AtRest) {
                                     attempt->ratesAtZeroAfter.store(applied);
                                 } else if (window == Window::Behind) {
                                     // One less, so the mark always names the reading before the
                                     // one just posted.
                                     attempt->ratesAtZeroAfter.store(applied - 1);
                                 }
                             },
                             1};
        attempt->monitorRun = true;
        MonitorThread(config);
        // Codes are zeroed for the AtRest comparison, because how long the counters read the same
        // depends on timing.
        std::vector<Event> codeless = events;
        for (Event& e : codeless) {
            e.code = 0;
        }
        if (window == Window::AtRest) {
            // Three equal readings, then two: the first of each is posted.
            ASSERT_EQ(codeless, (std::vector<Event>{{0, "1000,2000", 0}, {0, "1500,2600", 0},
                                                    {2, "", 0}}));
            // The first reading has nothing before it, so its code is 0.
            EXPECT_EQ(events[0].code, 0);
            EXPECT_GT(events[1].code, 0) << "how long the counters read the same";
        } else {
            // Every reading is posted here with code 0, and codes are compared exactly.
            EXPECT_EQ(events, (std::vector<Event>{{0, "1000,2000", 0},
                                                  {0, "1000,2000", 0},
                                                  {0, "1000,2000", 0},
                                                  {0, "1500,2600", 0},
                                                  {0, "1500,2600", 0},
                                                  {0, "1500,2600", 0},
                                                  {2, "", 0}}));
        }
    }
}

}  // namespace
