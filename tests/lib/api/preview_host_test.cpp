// The preview handed over between two client processes of a machine host
// with a simulated board: the second takes it over within two seconds of
// machine time, and the first, no longer its owner, cannot stop it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/embedded_machine.h"
#include "platform/host/host_server.h"
#include "platform/win32/win32.h"
#include "sim/pci_layouts.h"
#include "tests/platform/host/board_machine_boot.h"
#include "tests/platform/host/child_process.h"

namespace {

std::string folder;
sim::BuiltTopology hardware;

class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        folder = hosttest::FreshMachineFolder("zardll-preview-");
        std::string why;
        ASSERT_TRUE(hosttest::BootBoardMachine(folder, {"ZARKD", "ZARFSKD"}, false, &hardware, &why)) << why;
        ::setenv("ZAR_DLL_PATH", ZAR_LIBRARY_DIR, 1);  // the clients' COM finds the drawing object here
        HMODULE server = LoadLibraryA(ZAR_LIBRARY_DIR "/libddraw.so");
        ASSERT_NE(server, nullptr);
        auto registerServer = reinterpret_cast<int32_t (*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(server, "DllRegisterServer")));
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), 0);
        ASSERT_TRUE(host::StartServer(folder, &why)) << why;
    }
    void TearDown() override
    {
        host::StopServer();
        embedded::ShutdownMachine();
        std::filesystem::remove_all(folder);
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new HostEnvironment), true);

TEST(PreviewHandOver, ASecondProcessTakesThePreviewOverAndTheFirstCannotStopIt)
{
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "ZarPreviewTestRelease");
    ASSERT_NE(release, nullptr);
    hosttest::Child first(PREVIEW_CLIENT_PATH, {"first"}, folder);
    ASSERT_TRUE(first.Started());
    ASSERT_EQ(first.Line(), "started 0");
    hosttest::Child second(PREVIEW_CLIENT_PATH, {"second"}, folder);
    EXPECT_EQ(second.Line(), "started 0 owner 1 took under 2 s");
    EXPECT_EQ(first.Line(), "taken 1 stop 0 active 1 same owner 1");
    EXPECT_EQ(first.Wait(), 0);
    SetEvent(release);
    EXPECT_EQ(second.Wait(), 0);
    CloseHandle(release);
}

}  // namespace
