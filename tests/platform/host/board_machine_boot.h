// The machine of a test whose clients are processes of their own: one
// simulated board, booted in this process into a fresh folder of its own
// with the board's FPGA images where its driver loads them, for the
// machine host to serve. The test starts the host when the machine is set
// up as it needs (registry values, a board set up, a server registered).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "outside/fpga_images.h"
#include "platform/host/embedded_machine.h"
#include "sim/pci_layouts.h"

namespace hosttest {

// "<temporary folder>/<stem><process id>", made empty.
inline std::string FreshMachineFolder(const std::string& stem)
{
    const std::string folder = (std::filesystem::temp_directory_path() / (stem + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Boots a machine of one board in 'folder' with 'drivers' loaded; its
// hardware in 'hardware'. virtualClock false: clients wait in real time.
// False, and why, when the images or the boot failed.
inline bool BootBoardMachine(const std::string& folder, std::vector<std::string> drivers, bool virtualClock,
                             sim::BuiltTopology* hardware, std::string* why)
{
    if (!fpgaimages::InstallImageFiles(std::filesystem::path(folder) / "drives/C/WINNT/system32/drivers", 0, why))
        return false;
    *hardware = sim::BuildTopology(sim::BoardsLayout(1));
    embedded::MachineOptions options;
    options.folder = folder;
    options.pci = hardware->topology;
    options.virtualClock = virtualClock;
    options.drivers = std::move(drivers);
    return embedded::BootMachine(options, why);
}

}  // namespace hosttest
