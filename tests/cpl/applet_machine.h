// A machine for the settings pages' tests: two simulated boards (board 0
// running 525, board 1 running 625) with their drivers, the digital I/O
// option and the kernel wave service's stand-in; the board library made as
// its loader makes it; WinMM listing ZARWAV.dll; both boards opened into
// the applet's board context and board 0 made current. A page is shown in a
// sheet of its own and driven with the window layer's script.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cpl/sheet/board_context.h"
#include "include/zardll.h"
#include "cpl/sheet/settings_templates.h"
#include "mmddk.h"
#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "platform/nt/kernel.h"
#include "platform/nt/machine.h"
#include "platform/ui/propsheet.h"
#include "platform/user/script.h"
#include "platform/user/snapshot.h"
#include "platform/win32/win32.h"
#include "sim/pci_layouts.h"
#include "tests/support/folder_claim.h"

namespace appletmachine {

inline HINSTANCE Module() { return reinterpret_cast<HINSTANCE>(0x610000); }

// The machine's simulated boards, as the environment built them.
inline sim::BuiltTopology& Hardware()
{
    static sim::BuiltTopology built;
    return built;
}
inline sim::BuiltTopology& hardware = Hardware();

class Environment : public ::testing::Environment {
public:
    // 'drives': SCSI drives of board 0 (their images made in the machine's
    // folder); 'dveOnBoardZero': board 0 carries the DVE module, as the
    // demo's board 0 does.
    explicit Environment(std::string name, std::vector<sim::DriveConfig> drives = {}, bool dveOnBoardZero = false)
        : name_(std::move(name)), drives_(std::move(drives)), dve_(dveOnBoardZero)
    {
    }

    void SetUp() override
    {
        folder_ = (std::filesystem::temp_directory_path() / (name_ + "-" + std::to_string(getpid()))).string();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        std::string why;
        HKEY key = nullptr;
        ASSERT_TRUE(claim_.Claim(folder_, &why)) << why;
        ASSERT_TRUE(
            fpgaimages::InstallImageFiles(std::filesystem::path(folder_) / "drives/C/WINNT/system32/drivers", 0, &why))
            << why;
        sim::PciLayout layout = sim::BoardsLayout(2, 4);
        layout.slots[1].board.standard = 625;
        layout.slots[0].board.dvePresent = dve_;
        for (sim::DriveConfig d : drives_) {
            d.image = folder_ + "/drive" + std::to_string(d.id) + ".img";
            layout.slots[0].board.drives.push_back(d);
        }
        embedded::MachineOptions machine;
        machine.folder = folder_;
        Hardware() = sim::BuildTopology(layout);
        machine.pci = Hardware().topology;
        ASSERT_TRUE(embedded::BootMachine(machine, &why)) << why;
        // The board driver takes each board's standard from its key when it starts.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters1", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD pal = 625;
        RegSetValueExA(key, "Standard", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pal), sizeof pal);
        // Board 1 would take board 0's DVE value without one of its own.
        const DWORD noDve = 0, dve = dve_ ? 1 : 0;
        RegSetValueExA(key, "DvePresent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&noDve), sizeof noDve);
        RegCloseKey(key);
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\ZARKD\\Parameters", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "DvePresent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dve), sizeof dve);
        RegCloseKey(key);
        for (const char* driver : {"ZARIOKD", "ZARKD", "ZARFSKD", "ZARWAV"}) ASSERT_TRUE(LoadDriver(driver)) << driver;

        ::setenv("ZAR_DLL_PATH", ZARWAV_LIBRARY_DIR, 1);
        ListWaveDriver("ZARWAV.dll");
        mmReloadDrivers();

        CDialog::SetResourceModule(Module());
        RegisterSettingsTemplates(Module());
        RegisterStringResource(Module(), 10107, "Solvane");
        user::SetPictureFolder(PictureFolder());

        BoardContext& c = Board();
        for (uint32_t n = 0; n < 2; ++n) {
            ASSERT_EQ(ZarDcOpenEx(n, &c.handles[n]), 0) << "board " << n;
            c.opened[c.openedCount++] = n;
        }
        SelectBoard(0);
    }

    void TearDown() override
    {
        BoardContext& c = Board();
        for (uint32_t i = 0; i < c.openedCount; ++i) {
            ZarDcClose(c.handles[c.opened[i]]);
            c.handles[c.opened[i]] = nullptr;
        }
        c.openedCount = 0;
        mmReloadDrivers();  // ZARWAV.dll detaches while its machine still runs
        embedded::ShutdownMachine();
        hardware = {};
        claim_.Release();
        std::filesystem::remove_all(folder_);
    }

    // Pictures stay where ZAR_TEST_PICTURES names, else in the machine's folder.
    std::string PictureFolder() const
    {
        const char* keep = std::getenv("ZAR_TEST_PICTURES");
        return keep && *keep ? std::string(keep) : folder_ + "/output";
    }

    // A kernel driver's service key and its load, as the machine's boot does.
    static bool LoadDriver(const std::string& name)
    {
        std::u16string service(name.begin(), name.end());
        std::u16string image = u"System32\\drivers\\" + service + u".sys";
        RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(service.c_str()));
        ULONG kernelDriver = 1;
        RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, service.c_str(), u"Type", REG_DWORD, &kernelDriver, 4);
        RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, service.c_str(), u"ImagePath", REG_EXPAND_SZ,
                              const_cast<char16_t*>(image.c_str()), ULONG((image.size() + 1) * sizeof(char16_t)));
        return NT_SUCCESS(nt::IoLoadDriver(service));
    }

    static void ListWaveDriver(const char* library)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMmDriversKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        for (const char* value : {"wave", "mixer"})
            RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(library),
                           DWORD(std::strlen(library) + 1));
        RegCloseKey(key);
    }

private:
    std::string name_;
    std::vector<sim::DriveConfig> drives_;
    bool dve_ = false;
    std::string folder_;
    FolderClaim claim_;
};

inline bool Register(const std::string& name, std::vector<sim::DriveConfig> drives = {}, bool dveOnBoardZero = false)
{
    ::testing::AddGlobalTestEnvironment(new Environment(name, std::move(drives), dveOnBoardZero));
    return true;
}

// Shows 'page' alone in a sheet and runs 'steps' (each given the page's
// window) from inside the sheet's modal loop, then closes the sheet with
// Cancel unless a step closed it; the sheet's result.
inline INT_PTR RunPage(CPropertyPage& page, std::vector<std::function<void(HWND page)>> steps, bool closeWithCancel = true)
{
    CPropertySheet sheet("Solvane Hardware Manager");
    sheet.AddPage(&page);
    std::vector<user::script::Step> script;
    for (auto& step : steps) script.push_back([&page, step](HWND) { step(page.m_hWnd); });
    if (closeWithCancel)
        script.push_back([&page](HWND) { ::PostMessageA(::GetParent(page.m_hWnd), PSM_PRESSBUTTON, PSBTN_CANCEL, 0); });
    user::script::SetIdleSteps(std::move(script));
    const INT_PTR result = sheet.DoModal();
    user::script::ClearIdleSteps();
    return result;
}

// Makes list entry 'index' current, as a board tab's change does.
inline void Select(uint32_t index) { SelectBoard(index); }

inline uint32_t ReadDword(const char* key, const char* value)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0xDEADBEEF;
    DWORD data = 0xDEADBEEF, size = sizeof data, type = 0;
    RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(k);
    return data;
}

inline void DeleteValue(const char* key, const char* value)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
    RegDeleteValueA(k, value);
    RegCloseKey(k);
}

}  // namespace appletmachine
