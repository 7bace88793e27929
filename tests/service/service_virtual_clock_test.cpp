// ZarService.exe in its console as a client process of a machine on the
// virtual clock, as the demo runs it: it starts, serves board 0 and ends on
// its console break. Time there moves only while every machine thread waits
// in the machine, so a thread that waits outside it (the program's signal
// watcher on its pipe, this test on the program's output) must be none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/host/embedded_machine.h"
#include "platform/host/host_server.h"
#include "platform/nt/clock.h"
#include "sim/pci_layouts.h"
#include "tests/platform/host/board_machine_boot.h"
#include "tests/platform/host/child_process.h"

namespace {


class VirtualClockHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = hosttest::FreshMachineFolder("zarservice-virtual-");
        std::string why;
        ASSERT_TRUE(hosttest::BootBoardMachine(folder_, {"ZARKD", "ZARFSKD"}, true, &hardware_, &why)) << why;
        booted_ = true;
        ASSERT_TRUE(host::StartServer(folder_, &why)) << why;
    }
    void TearDown() override
    {
        // Stopping joins the threads that serve clients, which may wait on
        // machine time meanwhile: this thread waits outside the machine.
        nt::ClockLeave();
        host::StopServer();
        nt::ClockEnter();
        if (booted_) embedded::ShutdownMachine();
        std::filesystem::remove_all(folder_);
    }

    std::string folder_;
    sim::BuiltTopology hardware_;
    bool booted_ = false;
};

TEST_F(VirtualClockHost, TheServiceInItsConsoleStartsServesAndEndsOnItsBreak)
{
    hosttest::Child child(ZARSERVICE_PATH, {"-d"}, folder_, true);
    ASSERT_TRUE(child.Started());
    // From here this thread waits on the program's output, outside the machine.
    nt::ClockLeave();
    std::string output, line;
    do {
        line = child.Line();
        output += line + "\n";
    } while (!line.empty() && line.rfind("Started service for device 0", 0) != 0);
    EXPECT_NE(output.find("Started service for device 0"), std::string::npos) << output;
    // The watcher takes the break and the program's loops end.
    child.Signal(SIGTERM);
    std::string after;
    for (line = child.Line(); !line.empty(); line = child.Line()) after += line + "\n";
    EXPECT_EQ(child.Wait(), 0) << after;
    nt::ClockEnter();
}

}  // namespace
