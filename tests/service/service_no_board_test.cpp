// The service's start-up on a machine without a board: it fails with the
// service-specific code 3 and logs "no devices found" under its own source,
// once, without touching a driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "include/zarsvc_msg.h"
#include "lib/core/zar_app.h"
#include "platform/host/embedded_machine.h"
#include "platform/nt/machine.h"
#include "service/zar_service.h"

TEST(ServiceStartUp, NoBoardStopsWithCodeThreeAndLogsIt)
{
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("zarservice-no-board-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    embedded::MachineOptions options;
    options.folder = folder;
    std::string why;
    ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
    {
        CZarDll app;
        app.InitInstance();
        ASSERT_TRUE(zarsvc::InitServiceContext(true, true));
        EXPECT_EQ(zarsvc::InitializeService(), (zarsvc::WorkerResult{zarsvc::kServiceSpecificError, 3}));
        zarsvc::CleanupProcess();
        app.ExitInstance();
    }
    int logged = 0;
    for (const nt::EventLogRecord& r : nt::EventLogRead())
        if (r.source == u"ZarService") {
            ++logged;
            EXPECT_EQ(r.eventId, ZARSVC_MSG_DLL_INIT_FAILED);
            EXPECT_EQ(r.type, 1) << "an error";
            EXPECT_TRUE(r.strings.empty() && r.data.empty());
        }
    EXPECT_EQ(logged, 1);
    embedded::ShutdownMachine();
    std::filesystem::remove_all(folder);
}
