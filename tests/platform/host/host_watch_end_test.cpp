// Synchronous change watches of many threads of a client on one folder
// handle of the media drive, served by a machine host: whatever ends them
// (a change for each, the client ending on its own, its handle closed
// under them), every wait ends, the host's connections and the drive's
// watch list come back to where they were, and the next client is served
// whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/host_server.h"
#include "platform/win32/w32_host.h"
#include "tests/drivers/mediafs/mediafs_drive.h"
#include "tests/platform/host/child_process.h"

namespace {

const char kClips[] = "\\??\\P:\\KIV\\Media\\Clips";

class HostWatchEnd : public MediaDrive {
protected:
    void Configure(nt::MachineOptions& options) override
    {
        MediaDrive::Configure(options);
        options.clock = nt::ClockMode::Real;
    }
    void SetUp() override
    {
        w32host::StayEmbedded();
        MediaDrive::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        HandClaimToHost();
        ASSERT_TRUE(host::StartServer(Folder(), &why)) << why;
    }
    void TearDown() override
    {
        host::StopServer();
        MediaDrive::TearDown();
    }
    hosttest::Child Client(std::vector<std::string> args)
    {
        return hosttest::Child(WATCH_END_CLIENT_PATH, args, Folder());
    }
    bool Watched()
    {
        PLIST_ENTRY list = &Card()->Vcb.NotifyList;
        return __atomic_load_n(&list->Flink, __ATOMIC_ACQUIRE) != list;
    }
    // The next ordinary client: one watch, ended by its own change.
    void ExpectNextClientServed(const char* after)
    {
        SCOPED_TRACE(std::string("the next client after ") + after);
        hosttest::Child next = Client({"change", kClips, "1"});
        EXPECT_EQ(next.Line(), "watching");
        EXPECT_EQ(next.Line(), "changed 0x10c");
        EXPECT_EQ(next.Line(), "done");
        EXPECT_EQ(next.Wait(), 0);
    }
};

// 1, 2 and 3 threads, each way of ending; after each, the host as it was
// and the next client served.
TEST_F(HostWatchEnd, EveryWaitOfManyThreadsEndsWhateverEndsThemAndTheNextClientIsServed)
{
    const int connections = host::ConnectionCount();
    for (const char* how : {"change", "exit", "close"}) {
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE(std::string(how) + " with " + std::to_string(threads) + " threads");
            hosttest::Child watcher = Client({how, kClips, std::to_string(threads)});
            // The client says so once its threads have been in their calls
            // a while, and goes straight on to end them.
            ASSERT_EQ(watcher.Line(), "watching");
            const std::string what(how);
            if (what == "change") {
                for (int i = 0; i < threads; i++) EXPECT_EQ(watcher.Line(), "changed 0x10c") << "wait " << i;
                EXPECT_EQ(watcher.Line(), "done");
                EXPECT_EQ(watcher.Wait(), 0);
            } else if (what == "exit") {
                EXPECT_EQ(watcher.Wait(), 0) << "the client that ended on its own";
            } else {
                // Each wait ends as the handle's cleanup ends it. Looked for
                // within a bound of the wall clock: a close that never ends
                // would leave the machine moving and this test waiting for
                // good; the client is then killed, and what it left is
                // judged as after any other end.
                for (int i = 0; i < threads; i++)
                    EXPECT_EQ(watcher.Line(30000), "changed 0x10b") << "wait " << i << ": " << watcher.LastSeen();
                EXPECT_EQ(watcher.Line(30000), "closed") << watcher.LastSeen();
                watcher.Kill();
                watcher.Wait();
            }
            // Bounded on the wall clock: on the real clock the machine always
            // moves, and a host that never lets go would keep this waiting.
            EXPECT_TRUE(hosttest::Eventually(
                [&] { return !Watched() && host::ClientProcessCount() == 0 && host::ConnectionCount() == connections; },
                60000)) << "watched " << Watched() << ", clients " << host::ClientProcessCount() << ", connections "
                << host::ConnectionCount() << " of " << connections;
            ExpectNextClientServed(how);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
