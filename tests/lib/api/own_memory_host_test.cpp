// Exports whose records name the caller's own memory (a block on the
// library's stack, a progress word in its data, a capture ring's list and
// status block, a heap buffer), called from a client process of a machine
// host and, the same code, embedded in this process, which serves the host:
// the client must get what the embedded caller gets. The machine has one
// simulated board with two drives holding a media volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/host/host_server.h"
#include "sim/pci_layouts.h"
#include "tests/lib/api/media_clips.h"
#include "tests/lib/api/own_memory_exports.h"
#include "tests/platform/host/child_process.h"
#include "tools/media_volumes.h"

namespace {

std::string folder;
sim::BuiltTopology hardware;
constexpr char kVolume[] = "P:\\KIV\\Media";

class OwnMemoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Clients wait in real time.
        BootMediaMachine("own-memory-host", false, &folder, &hardware, &booted_);
        if (::testing::Test::HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(host::StartServer(folder, &why)) << why;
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
const bool registered = (::testing::AddGlobalTestEnvironment(new OwnMemoryEnvironment), true);

// One run of the client program, its line.
std::string InClient(const std::vector<std::string>& args)
{
    hosttest::Child client(OWN_MEMORY_CLIENT_PATH, args, folder, true);
    EXPECT_TRUE(client.Started());
    std::string line = client.Line();
    EXPECT_EQ(client.Wait(), 0) << line;
    return line;
}

// The same run in this process, on a board it opens for it.
template <typename Run>
std::string Embedded(Run run)
{
    ZAR_BOARD board = nullptr;
    EXPECT_EQ(ZarDcOpenEx(0, &board), ZAR_OK);
    if (!board) return "open failed";
    std::string line = run(board);
    ZarDcClose(board);
    return line;
}

// The volume with gaps: four clips written, the second and fourth deleted.
// Written the same way each time on an emptied volume, it has the same
// layout, so two compactions of it move the same blocks.
std::vector<std::string> VolumeWithGaps()
{
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(WriteClip("gap" + std::to_string(i) + ".kiv", 3 + i, i));
    EXPECT_TRUE(DeleteFileA(paths[1].c_str()));
    EXPECT_TRUE(DeleteFileA(paths[3].c_str()));
    return {paths[0], paths[2]};
}

TEST(OwnMemoryExports, TrackControlFromABlockOnTheLibrarysStack)
{
    const std::string here = Embedded([](ZAR_BOARD b) { return ownmemory::SetTrackControl(b, 200, 150); });
    EXPECT_EQ(here, "set 0 get 0 track 3 pan 200 level 150");
    Embedded([](ZAR_BOARD b) { return ownmemory::SetTrackControl(b, 77, 0); });
    EXPECT_EQ(InClient({"track", "200", "150"}), here);
    // What the client set is the board's.
    EXPECT_EQ(Embedded(ownmemory::TrackControl), "get 0 track 3 pan 200 level 150");
}

TEST(OwnMemoryExports, AScsiCommandReadsIntoAHeapBuffer)
{
    for (uint32_t first : {0u, 1024u}) {
        SCOPED_TRACE("from block " + std::to_string(first));
        const std::string here = Embedded([first](ZAR_BOARD b) { return ownmemory::ScsiRead(b, first); });
        EXPECT_EQ(here.rfind("scsi 0 ", 0), 0u) << here;
        EXPECT_EQ(InClient({"scsi", std::to_string(first)}), here);
    }
}

TEST(OwnMemoryExports, ALiveExportDeliversItsFrames)
{
    const std::string here = Embedded(ownmemory::LiveExport);
    EXPECT_EQ(here, "live 0 result 0 delivered 3 frames 3 of 699840 bytes opens 1 ends 1 with 0");
    EXPECT_EQ(InClient({"live"}), here);
}

TEST(OwnMemoryExports, TheOptimiserCompactsAVolumeWithGapsAndItsProgressReachesTheCaller)
{
    std::vector<std::string> files = VolumeWithGaps();
    const std::string here = Embedded([](ZAR_BOARD b) { return ownmemory::Optimise(b, kVolume); });
    EXPECT_EQ(here.rfind("optimise 0 ended 1 result 0 total ", 0), 0u) << here;
    EXPECT_EQ(here.find(" total 0 "), std::string::npos) << "nothing moved: " << here;

    for (const std::string& f : files) EXPECT_TRUE(DeleteFileA(f.c_str()));
    files = VolumeWithGaps();
    EXPECT_EQ(InClient({"optimise", kVolume}), here);
    for (const std::string& f : files) DeleteFileA(f.c_str());
}

}  // namespace
