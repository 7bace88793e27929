// KivSync from a client process of a machine host with the board and the
// time-code driver: the LTC generator started at 10:00:00;00 and 100 frames
// read back in order, through the library in the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/host/embedded_machine.h"
#include "platform/host/host_server.h"
#include "sim/pci_layouts.h"
#include "tests/platform/host/board_machine_boot.h"
#include "tests/platform/host/child_process.h"

namespace {

TEST(KivSyncHost, AClientReadsAHundredFramesInOrderThroughTheLibrary)
{
    const std::string folder = hosttest::FreshMachineFolder("kivsync-host-test-");
    std::string why;
    sim::BuiltTopology hardware;
    // The client waits in real time.
    ASSERT_TRUE(hosttest::BootBoardMachine(folder, {"ZARKD", "TANDRELKD"}, false, &hardware, &why)) << why;
    ASSERT_TRUE(host::StartServer(folder, &why)) << why;
    {
        hosttest::Child client(KIVSYNC_CLIENT_PATH, {}, folder);
        ASSERT_TRUE(client.Started());
        EXPECT_EQ(client.Line(), "100 frames in order from 10:00:00;00");
        EXPECT_EQ(client.Wait(), 0);
    }
    host::StopServer();
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
}

}  // namespace
