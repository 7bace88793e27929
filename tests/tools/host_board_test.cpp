// A machine host with a board, and client processes that set the board up
// and wait for its fields one after another: what one client did to the
// board (and its exit, which closes its handles) must leave the fields
// running for the clients after it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/embedded_machine.h"
#include "platform/host/host_server.h"
#include "sim/pci_layouts.h"
#include "tests/platform/host/board_machine_boot.h"
#include "tests/platform/host/child_process.h"

namespace {

std::string folder;
sim::BuiltTopology hardware;

class BoardHostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder = hosttest::FreshMachineFolder("host-board-test-");
        std::string why;
        // The library's first open of a board needs the media drive's driver too.
        ASSERT_TRUE(hosttest::BootBoardMachine(folder, {"ZARKD", "ZARFSKD"}, false, &hardware, &why)) << why;
        booted_ = true;
        ASSERT_TRUE(host::StartServer(folder, &why)) << why;
        // Its time is what the waits here watch, before any client too.
        hosttest::WatchedMachines::Of().Add(folder);
    }
    void TearDown() override
    {
        host::StopServer();
        if (booted_) embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }

private:
    bool booted_ = false;
};
const bool registered = (::testing::AddGlobalTestEnvironment(new BoardHostEnvironment), true);

// Each step is a client process run to its end.
struct Step {
    std::vector<std::string> args;
    const char* says;
};

TEST(HostBoard, FieldsGoOnForEveryClientAfterSetUpsByClientsThatExited)
{
    const Step steps[] = {
        {{"setup"}, "set up"},
        {{"fields", "50"}, "50 fields"},
        {{"setup"}, "set up"},  // a second set-up while the board already runs
        {{"fields", "50"}, "50 fields"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args[0]);
        hosttest::Child client(BOARD_CLIENT_PATH, step.args, folder);
        ASSERT_TRUE(client.Started());
        EXPECT_EQ(client.Line(), step.says);
        EXPECT_EQ(client.Wait(), 0);
    }
}

TEST(HostBoard, ASecondHostOnTheFolderRefusesAndNamesTheProcessServingIt)
{
    hosttest::Child second(ZAR_FRONT_PATH, {"host", "--folder", folder}, folder, true);
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.Line(),
              "zar-front: the machine folder " + folder + " is served by process " + std::to_string(getpid()));
    EXPECT_EQ(second.Wait(), 1);
    // The first host serves on, its board with it.
    hosttest::Child client(BOARD_CLIENT_PATH, {"fields", "10"}, folder);
    EXPECT_EQ(client.Line(), "10 fields");
    EXPECT_EQ(client.Wait(), 0);
}

// Recording into a live ring in one client and playing it through the live
// source in another name each process's memory in every request: the
// record channel's descriptor ring, the field staged for the ring's slot,
// the slot staged for the board.
TEST(HostBoard, OneClientRecordsIntoALiveRingAndAnotherPlaysItThroughTheLiveSource)
{
    hosttest::Child setup(BOARD_CLIENT_PATH, {"setup"}, folder);
    ASSERT_EQ(setup.Line(), "set up");
    ASSERT_EQ(setup.Wait(), 0);
    hosttest::Child writer(LIVE_RING_CLIENT_PATH, {"write"}, folder);
    ASSERT_EQ(writer.Line(), "ring");
    hosttest::Child reader(LIVE_RING_CLIENT_PATH, {"read"}, folder);
    EXPECT_EQ(reader.Line(), "played");
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(writer.Line(), "recorded");
    EXPECT_EQ(writer.Wait(), 0);
}

// An audio cue from a client takes the board's audio as it does in the
// process that boots the machine (PlayEndToEnd's audio cue is the same
// cue, embedded). A host without the media drive's driver refused every
// audio cue of its clients with -73: the library's first open of a board
// gives up without the file-system device, before the board's audio
// server is built.
TEST(HostBoard, AClientCuesAToneAndPlaysIt)
{
    hosttest::Child client(AUDIO_CUE_CLIENT_PATH, {}, folder);
    ASSERT_TRUE(client.Started());
    EXPECT_EQ(client.Line(), "cue 0");
    EXPECT_EQ(client.Wait(), 0);
}


// What this process (the host) holds: its open descriptors, each by what it
// names with a deleted file's mark and the descriptor's number dropped
// ("/memfd:section (deleted)", "socket:", "anon_inode:[eventfd]"), counted,
// and its threads.
struct HostHoldings {
    std::map<std::string, int> descriptors;
    int threads = 0;
    bool operator==(const HostHoldings& o) const { return descriptors == o.descriptors && threads == o.threads; }
};

HostHoldings Holdings()
{
    HostHoldings h;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error) continue;  // the iterator's own descriptor, closed by now
        if (target.compare(0, 7, "socket:") == 0) target = "socket:";
        if (target.compare(0, 5, "pipe:") == 0) target = "pipe:";
        // A file another process deletes meanwhile (ctest's own log, which
        // the test inherits) is still the same descriptor; a section's memory
        // file is born deleted and keeps its mark.
        const std::string deleted = " (deleted)";
        if (target.compare(0, 7, "/memfd:") != 0 && target.size() > deleted.size() &&
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
            target.resize(target.size() - deleted.size());
        ++h.descriptors[target];
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) (void)entry, ++h.threads;
    return h;
}

std::string Describe(const HostHoldings& h)
{
    std::string text = std::to_string(h.threads) + " threads;";
    for (const auto& [what, count] : h.descriptors) text += " " + what + " x" + std::to_string(count);
    return text;
}

// The host settles after its clients ended: their processes' objects go as
// their handles close, the workers that served them end. Waits until what
// it holds is 'wanted', or it held the same for StillBound() of the
// machine's own time (a slow host's time is slow too, so it is given that
// much longer), or the machine stood still that long; returns what it
// holds then.
HostHoldings SettledAt(const HostHoldings& wanted)
{
    const long long bound = std::chrono::nanoseconds(hosttest::StillBound()).count();
    HostHoldings now = Holdings();
    long long since = hosttest::MachineProgress().machineTime;
    hosttest::Eventually([&] {
        const HostHoldings before = now;
        now = Holdings();
        const long long time = hosttest::MachineProgress().machineTime;
        if (!(now == before)) since = time;
        return now == wanted || time - since >= bound;
    });
    return now;
}

// What the host holds once it stayed the same for a second of the
// machine's time (StillBound() of it at most, as SettledAt).
HostHoldings Steady()
{
    const long long second = 1'000'000'000;
    const long long bound = std::chrono::nanoseconds(hosttest::StillBound()).count();
    HostHoldings before = Holdings();
    const long long start = hosttest::MachineProgress().machineTime;
    long long since = start;
    hosttest::Eventually([&] {
        const HostHoldings now = Holdings();
        const long long time = hosttest::MachineProgress().machineTime;
        if (!(now == before)) {
            before = now;
            since = time;
        }
        return time - since >= second || time - start >= bound;
    });
    return before;
}

// The clients of one load: a set-up, a live ring recorded in one and played
// in another (each with its named sections) while three clients wait for
// fields at once, then an audio cue; all run to their ends. The first
// process to open the library sets the board's units up again, with the
// field interrupt off meanwhile, so the field waiters run only while the
// library stays open in the writer: started beside it, a slow host let its
// set-up time their waits out.
void RunLoad()
{
    {
        hosttest::Child setup(BOARD_CLIENT_PATH, {"setup"}, folder);
        ASSERT_EQ(setup.Line(), "set up");
        ASSERT_EQ(setup.Wait(), 0);
    }
    hosttest::Child writer(LIVE_RING_CLIENT_PATH, {"write"}, folder);
    ASSERT_EQ(writer.Line(), "ring");
    std::vector<std::unique_ptr<hosttest::Child>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::make_unique<hosttest::Child>(BOARD_CLIENT_PATH, std::vector<std::string>{"fields", "20"}, folder));
    hosttest::Child reader(LIVE_RING_CLIENT_PATH, {"read"}, folder);
    for (auto& client : waiting) {
        EXPECT_EQ(client->Line(), "20 fields");
        EXPECT_EQ(client->Wait(), 0);
    }
    EXPECT_EQ(reader.Line(), "played");
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_EQ(writer.Line(), "recorded");
    EXPECT_EQ(writer.Wait(), 0);
    hosttest::Child cue(AUDIO_CUE_CLIENT_PATH, {}, folder);
    EXPECT_EQ(cue.Line(), "cue 0");
    EXPECT_EQ(cue.Wait(), 0);
}

// Once a load's clients are gone the host holds what it held before them:
// no section, memory file, socket or thread of theirs stays behind, after
// the first load or after a second one. (A load that opens clips leaves
// their body tables' sections with the media file system, up to 32: see
// zarfs_section_holder_test.)
TEST(HostBoard, AfterEachLoadTheHostHoldsTheDescriptorsAndThreadsItHeldBefore)
{
    const HostHoldings start = Steady();
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("load " + std::to_string(run));
        RunLoad();
        if (HasFatalFailure()) return;
        const HostHoldings after = SettledAt(start);
        EXPECT_EQ(Describe(after), Describe(start));
    }
}
}  // namespace
