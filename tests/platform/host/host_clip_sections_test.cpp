// The shared-memory sections a machine host keeps for the clips its clients
// recorded and played: the media file system keeps the body tables of the
// last 32 clips released, one section (memory file) each, and nothing more,
// however many clips were recorded, whether their recordings ended, were
// given up with a client killed mid-recording, or were only played. The
// host runs in this process, so its descriptors are this process's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/mediafs/zarfs_bodytable.h"
#include "platform/host/host_server.h"
#include "platform/win32/win32.h"
#include "platform/win32/w32_host.h"
#include "tests/drivers/mediafs/mediafs_machine.h"
#include "tests/platform/host/child_process.h"

namespace {

// A formatted two-drive volume with the folder "Clips", the board's fields
// on the real clock (clients record and wait in real time), served to
// client processes.
class HostClipSections : public MediaFsMachine {
protected:
    std::vector<sim::DriveConfig> Drives() override { return {Drive(0, 32768), Drive(1, 32768)}; }
    void Configure(nt::MachineOptions& options) override
    {
        MediaFsMachine::Configure(options);
        options.clock = nt::ClockMode::Real;
    }
    void SetUp() override
    {
        w32host::StayEmbedded();
        MediaFsMachine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Format(u"Media", {0, 1}), ZARFS_FORMAT_OK);
        ASSERT_TRUE(CreateDirectoryA("P:\\KIV\\Media\\Clips", nullptr)) << GetLastError();
        std::string why;
        HandClaimToHost();
        ASSERT_TRUE(host::StartServer(Folder(), &why)) << why;
    }
    void TearDown() override
    {
        host::StopServer();
        MediaFsMachine::TearDown();
    }

    // No client left, nor one whose handles the host is still closing: a
    // client's end begins when its process has gone, and what it held is
    // closed only after that, however late a busy host gets to it.
    static bool ClientsEndedWhole() { return host::ClientProcessCount() == 0 && host::EndingClientCount() == 0; }

    // A client run to its end, saying 'says', and ended by the host whole
    // before the next one starts.
    void Run(std::vector<std::string> args, const std::string& says)
    {
        SCOPED_TRACE(args[0]);
        hosttest::Child client(CLIP_CLIENT_PATH, args, Folder());
        ASSERT_TRUE(client.Started());
        EXPECT_EQ(client.Line(), says);
        EXPECT_EQ(client.Wait(), 0);
        EXPECT_TRUE(hosttest::Eventually(ClientsEndedWhole));
    }

    // Once every client is gone and the host has closed what they held,
    // the sections it keeps beyond 'start', at most 'bound' of them: what it
    // holds once the count is within the bound, or once the count stood
    // still for the watchers' bound (a slow host closes them slowly, so the
    // count falling is what is waited on, not the wall clock).
    int SectionsKeptBeyond(int start, int bound)
    {
        EXPECT_TRUE(hosttest::Eventually(ClientsEndedWhole));
        hosttest::WaitWhileMoving([&] { return SectionFiles() - start <= bound; },
                                  [] { return hosttest::Progress{SectionFiles(), 0}; }, hosttest::StillBound(),
                                  hosttest::RealClock(), nullptr, std::chrono::milliseconds(10));
        return SectionFiles() - start;
    }
};

TEST_F(HostClipSections, FortyClipsRecordedGivenUpAndPlayedLeaveNoMoreThanTheLast32ClipsTables)
{
    const int bound = int(ZARFS_BT_UNREFERENCED_MAX);
    const int start = SectionFiles();

    ASSERT_NO_FATAL_FAILURE(Run({"record", "40"}, "recorded 40"));
    EXPECT_LE(SectionsKeptBeyond(start, bound), bound) << "after 40 recordings";

    // Recordings whose clients die mid-recording: their clips are given up
    // or kept as far as they got, and their tables go with them.
    for (int i = 0; i < 3; ++i) {
        hosttest::Child holder(CLIP_CLIENT_PATH, {"hold", "held" + std::to_string(i)}, Folder());
        ASSERT_EQ(holder.Line(), "recording");
        holder.Kill();
        EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
    }
    EXPECT_LE(SectionsKeptBeyond(start, bound), bound) << "after 3 recordings given up";

    // Clips played and let go stay cached, the last 32 of them.
    ASSERT_NO_FATAL_FAILURE(Run({"make", "40"}, "made 40"));
    ASSERT_NO_FATAL_FAILURE(Run({"open", "40"}, "opened 40"));
    EXPECT_EQ(SectionsKeptBeyond(start, bound), bound) << "after 40 clips played";
    ASSERT_NO_FATAL_FAILURE(Run({"open", "40"}, "opened 40"));
    EXPECT_EQ(SectionsKeptBeyond(start, bound), bound) << "after the same 40 played again";
}

// Clips a client still holds open when it ends: another client opens them
// beside it, and again while the host closes what the ended one left; the
// host then keeps the last 32 clips' tables, as after any play.
TEST_F(HostClipSections, ClipsLeftOpenByAnEndedClientOpenForTheNext)
{
    const int bound = int(ZARFS_BT_UNREFERENCED_MAX);
    const int start = SectionFiles();
    ASSERT_NO_FATAL_FAILURE(Run({"make", "40"}, "made 40"));

    hosttest::Child holder(CLIP_CLIENT_PATH, {"keep", "40"}, Folder());
    ASSERT_EQ(holder.Line(), "kept 40");
    {
        hosttest::Child beside(CLIP_CLIENT_PATH, {"open", "40"}, Folder());
        EXPECT_EQ(beside.Line(), "opened 40");
        EXPECT_EQ(beside.Wait(), 0);
    }
    {
        // The next user comes as soon as the holder's process is gone,
        // whether or not the host has closed its clips yet.
        hosttest::Child next(CLIP_CLIENT_PATH, {"open", "40"}, Folder());
        holder.Kill();
        EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
        EXPECT_EQ(next.Line(), "opened 40");
        EXPECT_EQ(next.Wait(), 0);
    }
    EXPECT_EQ(SectionsKeptBeyond(start, bound), bound) << "after the holder ended";
    ASSERT_NO_FATAL_FAILURE(Run({"open", "40"}, "opened 40"));
    EXPECT_EQ(SectionsKeptBeyond(start, bound), bound) << "after the next play";
}

}  // namespace
