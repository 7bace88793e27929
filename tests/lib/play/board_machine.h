// A machine with one simulated board for the play engine's tests, booted
// once for the test program: the board driver loaded, the FPGAs and the
// JPEG codecs set up as the board's initialisation leaves them, and the
// library's application object with its exception queue. Also numbered
// fields: compressed fields whose picture carries their own number, so the
// board's output tells which field it shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "include/zarkd.h"
#include "include/zarkd_jpeg.h"
#include "lib/core/zar_app.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/nt/clock.h"
#include "sim/board.h"
#include "sim/pci_layouts.h"
#include "tests/lib/play/clip_fields.h"
#include "tests/support/folder_claim.h"

namespace boardmachine {

inline std::string folder;
inline sim::BuiltTopology hardware;
inline CZarDll* app = nullptr;
inline bool packets = false;  // the exception queue was made

class BoardEnvironment : public ::testing::Environment {
public:
    // A board's first open in the library needs the file-system driver as
    // well. With 'dve', the board carries a DVE module.
    explicit BoardEnvironment(std::string name, std::vector<std::string> drivers = {"ZARKD"}, bool dve = false)
        : m_name(std::move(name)), m_drivers(std::move(drivers)), m_dve(dve)
    {
    }
    void SetUp() override
    {
        folder = (std::filesystem::temp_directory_path() / (m_name + "-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::string why;
        ASSERT_TRUE(m_claim.Claim(folder, &why)) << why;
        ASSERT_TRUE(fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0,
                                                  &why))
            << why;
        sim::PciLayout layout = sim::BoardsLayout(1);
        for (sim::LayoutSlot& slot : layout.slots)
            if (slot.kind == sim::SlotKind::Board) slot.board.dvePresent = m_dve;
        hardware = sim::BuildTopology(layout);
        embedded::MachineOptions options;
        options.folder = folder;
        options.pci = hardware.topology;
        if (m_dve) WriteDvePresent(options);
        options.drivers = m_drivers;
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        // The codecs run once the board is set up, as the media drive's driver does at its start.
        HANDLE board = CreateFileA("\\\\.\\KIVZAR0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(board, INVALID_HANDLE_VALUE);
        ULONG flex[4] = {};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAR_FLEX_DOWNLOAD, flex, sizeof flex, flex, sizeof flex, &bytes, nullptr));
        ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAR_POST_FPGA_INIT, nullptr, 0, nullptr, 0, &bytes, nullptr));
        // The codecs loaded with their programme, as the board's initialisation leaves them.
        ZAR_JPEG_COMMAND reset{};
        reset.Command = ZAR_JPEG_CMD_RESET;
        reset.Channel = 2;
        ASSERT_TRUE(DeviceIoControl(board, IOCTL_ZAR_JPEG_COMMAND, &reset, sizeof reset, &reset, sizeof reset, &bytes,
                                    nullptr));
        CloseHandle(board);
        // The application object, for the exception packets the workers post.
        app = new CZarDll;
        uint32_t semaphore = 0;
        packets = app->InitInstance() && app->ExInitializeExceptionHandler(&semaphore) == ZAR_OK;
    }
    void TearDown() override
    {
        embedded::ShutdownMachine();
        m_claim.Release();
        std::filesystem::remove_all(folder);
    }

private:
    // The board driver learns at its start that the board carries a DVE
    // module from its parameters: a first boot with no driver writes them
    // into the machine's registry, as an installation would.
    static void WriteDvePresent(const embedded::MachineOptions& options)
    {
        std::string why;
        ASSERT_TRUE(embedded::BootMachine(options, &why)) << why;
        HKEY key = nullptr;
        const DWORD present = 1;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters", 0,
                                  nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExA(key, "DvePresent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&present), sizeof present),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        embedded::ShutdownMachine();
    }

    FolderClaim m_claim;
    std::string m_name;
    std::vector<std::string> m_drivers;
    bool m_dve;
};

inline constexpr int kLines = clipfields::kLines;

// A compressed field showing number k: the left half at luma
// 16 + 10 (k / 16), the right half at 16 + 10 (k % 16).
inline std::vector<uint8_t> NumberedField(uint32_t k)
{
    return clipfields::CompressedField([k](int x) { return uint8_t(16 + 10 * (x < 360 ? k / 16 : k % 16)); });
}

inline std::vector<std::vector<uint8_t>> NumberedFields(uint32_t count)
{
    std::vector<std::vector<uint8_t>> fields;
    for (uint32_t k = 0; k < count; ++k) fields.push_back(NumberedField(k));
    return fields;
}

inline int FieldNumber(const sim::VideoField& field)
{
    const int left = field.Y()[100 * 720 + 100], right = field.Y()[100 * 720 + 600];
    return int(std::lround((left - 16) / 10.0)) * 16 + int(std::lround((right - 16) / 10.0));
}

// Which numbered fields the board's output showed, in the order first seen:
// both output fields looked at just after every field start.
struct OutputWatch : std::enable_shared_from_this<OutputWatch> {
    std::mutex lock;
    std::vector<int> order;
    std::set<int> seen;
    std::atomic<bool> stop{false};

    void Start()
    {
        auto self = shared_from_this();
        nt::ClockSchedule(nt::ClockNow(), [self] { self->Tick(); });
    }
    void Tick()
    {
        if (stop.load()) return;
        sim::Board& board = *hardware.boards[0];
        {
            std::lock_guard<std::mutex> g(lock);
            for (int p = 0; p < 2; ++p) {
                const int n = FieldNumber(board.VideoOut().Field(0, p));
                if (seen.insert(n).second) order.push_back(n);
            }
        }
        auto self = shared_from_this();
        nt::ClockSchedule(board.Clock().NextFieldTime() + 1000, [self] { self->Tick(); });
    }
    std::vector<int> Order()
    {
        std::lock_guard<std::mutex> g(lock);
        return order;
    }
};

}  // namespace boardmachine
