// The service on a machine without a board: its start-up fails with the
// service-specific code 3 and logs "no devices found" under its own source,
// once, without touching a driver; and every message of its table reaches
// the machine's event log as the service reports it, with its text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "include/zarsvc_msg.h"
#include "lib/core/zar_app.h"
#include "platform/host/embedded_machine.h"
#include "platform/nt/machine.h"
#include "service/zar_service.h"

namespace {

// A machine of no board, booted for one test in a folder of its own.
class BoardlessMachine {
public:
    explicit BoardlessMachine(const char* name)
        : folder_((std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))).string())
    {
        std::filesystem::remove_all(folder_);
        embedded::MachineOptions options;
        options.folder = folder_;
        booted_ = embedded::BootMachine(options, &why_);
    }
    ~BoardlessMachine()
    {
        if (booted_) embedded::ShutdownMachine();
        std::filesystem::remove_all(folder_);
    }
    bool Booted() const { return booted_; }
    const std::string& Why() const { return why_; }

private:
    std::string folder_, why_;
    bool booted_ = false;
};

}  // namespace

TEST(ServiceStartUp, NoBoardStopsWithCodeThreeAndLogsIt)
{
    BoardlessMachine machine("zarservice-no-board-");
    ASSERT_TRUE(machine.Booted()) << machine.Why();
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
}

TEST(ServiceEventLog, EachOfTheSixteenMessagesIsLoggedUnderTheServiceWithItsText)
{
    BoardlessMachine machine("zarservice-messages-");
    ASSERT_TRUE(machine.Booted()) << machine.Why();
    // The service registers itself as the source whose message file is the
    // program, where the event viewer finds the texts below.
    ASSERT_TRUE(zarsvc::AddEventSource());
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ZARSVC_EVENT_KEY, 0, KEY_READ, &key), ERROR_SUCCESS);
    char file[64] = {};
    DWORD type = 0, size = sizeof file;
    EXPECT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
    EXPECT_EQ(size, 37u);
    EXPECT_STREQ(file, "%SystemRoot%\\System32\\ZarService.exe");
    DWORD types = 0;
    size = sizeof types;
    EXPECT_EQ(RegQueryValueExA(key, "TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(types, 7u);
    RegCloseKey(key);

    // Each record as the service reports it: its own type (the warning is
    // the thread start's alone), category 0, no strings, no data.
    struct Row {
        uint32_t id;
        uint16_t type;
        const char16_t* text;
    };
    const Row rows[] = {
        {0x40070001, EVENTLOG_INFORMATION_TYPE, u"Event logging enabled for ZarService.\r\n"},
        {0x40070002, EVENTLOG_INFORMATION_TYPE, u"ZarService has successfully started.\r\n"},
        {0xC0070003, EVENTLOG_ERROR_TYPE, u"Failed to register service control handler.\r\n"},
        {0xC0070004, EVENTLOG_ERROR_TYPE, u"Failed to report status to Service Control Manager.\r\n"},
        {0x80070005, EVENTLOG_WARNING_TYPE, u"Failed to start a thread.\r\n"},
        {0xC0070006, EVENTLOG_ERROR_TYPE, u"Failed to initialize Pixo Library.\r\n"},
        {0xC0070007, EVENTLOG_ERROR_TYPE, u"Failed to create Stop Event.\r\n"},
        {0xC0070008, EVENTLOG_ERROR_TYPE, u"Failed to get version info from DLL.\r\n"},
        {0xC0070009, EVENTLOG_ERROR_TYPE, u"Failed to open File System kernel driver.\r\n"},
        {0xC007000A, EVENTLOG_ERROR_TYPE, u"Failed to allocate memory.\r\n"},
        {0xC007000B, EVENTLOG_ERROR_TYPE, u"Failed to read preferences from kernel driver.\r\n"},
        {0xC007000C, EVENTLOG_ERROR_TYPE, u"Failed to compute file sizes.\r\n"},
        {0xC007000D, EVENTLOG_ERROR_TYPE, u"Failed to register file types with kernel driver.\r\n"},
        {0xC007000E, EVENTLOG_ERROR_TYPE, u"Failed to intialize DLL, or no devices found.\r\n"},
        {0xC007000F, EVENTLOG_ERROR_TYPE, u"Failed to intialize hardware.\r\n"},
        {0xC0070010, EVENTLOG_ERROR_TYPE, u"Failed to register SDTI flags with kernel driver.\r\n"},
    };
    // Severity from the identifier's top bits: informational, warning, error.
    constexpr std::array<uint16_t, 4> kTypeOfSeverity = {0, EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE,
                                                         EVENTLOG_ERROR_TYPE};
    static_assert(std::size(ZarSvcMessages) == std::size(rows), "one table entry a message, no more");
    nt::EventLogClear();
    for (const Row& row : rows) zarsvc::ReportServiceEvent(row.type, row.id);
    const std::vector<nt::EventLogRecord> log = nt::EventLogRead();
    ASSERT_EQ(log.size(), std::size(rows));
    for (size_t i = 0; i < log.size(); ++i) {
        const nt::EventLogRecord& record = log[i];
        const Row& row = rows[i];
        SCOPED_TRACE(testing::Message() << std::hex << row.id);
        EXPECT_EQ(record.source, u"ZarService");
        EXPECT_EQ(record.eventId, row.id);
        EXPECT_EQ(record.type, row.type);
        EXPECT_EQ(record.type, kTypeOfSeverity[row.id >> 30]) << "the identifier's severity";
        EXPECT_EQ(record.category, 0);
        EXPECT_TRUE(record.strings.empty());
        EXPECT_TRUE(record.data.empty());
        const ZARSVC_MESSAGE* message = ZarSvcFindMessage(record.eventId);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::u16string(message->Text), row.text);
    }
    EXPECT_EQ(ZarSvcFindMessage(0xC0070011), nullptr);
}
