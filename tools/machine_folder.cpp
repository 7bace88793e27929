/*
 * Keeps a demo machine's folder on the host disk. It checks that the folder can be written, and
 * deletes it on a reset only after every name at the top, under drives/ and under boards/ has
 * passed a check. Before a boot it fills boards/<n> for each board slot with a drive list and an
 * EEPROM path, and installs the FPGA image files. Once the boards are built, CheckBoardFiles adds
 * their own complaints to the same MachineFolderReport. WriteDvePresentValues works on the booted
 * machine's registry, while BoardsSetTo625Lines parses registry.txt itself so it can run before
 * anything boots.
 */
#include "machine_folder.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <unistd.h>

#include "outside/fpga_images.h"
#include "platform/nt/nt_zw.h"
#include "sim/drive_config.h"

namespace fs = std::filesystem;

namespace {

// What a machine writes at the top of its folder; drives/ holds one folder
// per drive letter and boards/ one per board number. The host's files, the
// claim on the folder and the log an earlier demo with a host left there are
// the machine's too, and so is the machine time its host publishes.
const std::set<std::string> kMachineEntries = {"registry.txt", "registry.txt.tmp", "eventlog.txt", "drives",
                                               "boards",       "output",           "host.lock",    "host.pid",
                                               "host.log",     "host.sock",        "demo-peer.log",
                                               "machine.time"};

// The only names drives/ may hold: one upper-case letter, so "C" passes while "c" or "CD" make a
// reset refuse the whole folder.
bool IsDriveLetter(const std::string& name) { return name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z'; }

bool IsBoardNumber(const std::string& name)
{
    // Board folders are decimal numbers of one or two digits, "0" to "99"; an empty name, "100" or
    // "1a" counts as a stranger.
    return !name.empty() && name.size() <= 2 && name.find_first_not_of("0123456789") == std::string::npos;
}

// The first entry of 'folder' that 'allowed' refuses, or "" when there is
// none; a listing that fails names the folder.
std::string Stranger(const fs::path& folder, bool (*allowed)(const std::string&), std::string* why)
{
    std::error_code error;
    // The iterator reports failure through 'error' instead of throwing and the loop stops there,
    // so a caller tells a stranger from a failed listing by whether the return value or 'why' is
    // set.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (!allowed(it->path().filename().string())) return it->path().string();
    if (error) *why = "cannot list " + folder.string() + ": " + error.message();
    return {};
}

// Written as each new board's drives.txt: two 2G drives at SCSI ids 0 and 1, after two '#' lines
// that list the keys a drive line may carry.
constexpr char kDefaultDrives[] =
    "# The SCSI drives of this board: id=, size= (or blocks=), vendor=, product=, revision=,\n"
    "# spinup= seconds, width=, period=, offset=, rcd= wce= dexcpt=, fixed=\n"
    "id=0 size=2G vendor=SOLVSIM product=\"MEDIA DISK A\" revision=0100 spinup=0.5\n"
    "id=1 size=2G vendor=SOLVSIM product=\"MEDIA DISK B\" revision=0100 spinup=0.5\n";

}  // namespace

bool UsableMachineFolder(const fs::path& folder, std::string* why)
{
    std::error_code error;
    // The error_code form does not throw; a path that cannot be looked at counts as missing and
    // goes on to the create step.
    const fs::file_status status = fs::status(folder, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
        *why = "the machine folder " + folder.string() + " is a file, not a folder";
        return false;
    }
    if (!fs::exists(status)) {
        fs::create_directories(folder, error);
        if (error) {
            *why = "cannot make the machine folder " + folder.string() + ": " + error.message();
            return false;
        }
    }
    // Adding entries to a folder needs both write and search permission on it, so both are asked
    // for; errno names the cause when either is lacking.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *why = "cannot write in the machine folder " + folder.string() + ": " + std::strerror(errno) +
               " (a machine keeps its registry and drive images there)";
        return false;
    }
    return true;
}

bool ResetMachineFolder(const fs::path& folder, std::string* why, const std::set<std::string>& kept)
{
    why->clear();
    std::error_code error;
    // symlink_status does not follow a link, so a link named as the machine folder is not a
    // directory here and is refused rather than having its target emptied.
    const fs::file_status status = fs::symlink_status(folder, error);
    // A folder that is not there already counts as reset.
    if (!fs::exists(status)) return true;
    if (!fs::is_directory(status)) {
        *why = folder.string() + " is not a folder";
        return false;
    }
    std::string stranger = Stranger(
        folder, [](const std::string& name) { return kMachineEntries.count(name) != 0; }, why);
    // drives/ and boards/ are only searched when the top level passed and each is a real folder,
    // not a link; otherwise the names were judged at the top level alone.
    if (stranger.empty() && why->empty() && fs::is_directory(fs::symlink_status(folder / "drives", error)))
        stranger = Stranger(folder / "drives", IsDriveLetter, why);
    if (stranger.empty() && why->empty() && fs::is_directory(fs::symlink_status(folder / "boards", error)))
        stranger = Stranger(folder / "boards", IsBoardNumber, why);
    // A failed listing wins over a stranger, because the folder has not been fully checked.
    if (!why->empty()) return false;
    if (!stranger.empty()) {
        *why = folder.string() + " holds " + stranger + ", which no machine keeps there: not deleting anything";
        return false;
    }
    if (kept.empty()) {
        fs::remove_all(folder, error);
    } else {
        std::vector<fs::path> entries;
        // Entries are gathered first and removed afterwards, so nothing is deleted from the folder
        // while it is still being iterated.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (!kept.count(it->path().filename().string())) entries.push_back(it->path());
        for (size_t i = 0; !error && i < entries.size(); ++i) fs::remove_all(entries[i], error);
    }
    // 'error' carries the first failure from either branch, whether it came from the listing or
    // from a removal.
    if (error) {
        *why = "cannot delete " + folder.string() + ": " + error.message();
        return false;
    }
    return true;
}

bool PrepareMachineFolder(const fs::path& folder, sim::PciLayout& layout, MachineFolderReport& report)
{
    std::error_code error;
    uint32_t board = 0;
    // 'board' counts Board slots only, so a layout whose second and fourth slots are boards uses
    // boards/0 and boards/1.
    for (sim::LayoutSlot& slot : layout.slots) {
        if (slot.kind != sim::SlotKind::Board) continue;
        const fs::path boardFolder = folder / "boards" / std::to_string(board);
        fs::create_directories(boardFolder, error);
        if (error) {
            report.errors.push_back("cannot create " + boardFolder.string() + ": " + error.message());
            // The number still advances, so the later boards keep their folders; this slot is left
            // without an EEPROM path or drives.
            ++board;
            continue;
        }
        const fs::path drives = boardFolder / "drives.txt";
        // An existing drives.txt, edited or not, is never overwritten; only a missing one gets the
        // default list.
        if (!fs::exists(fs::symlink_status(drives, error))) {
            FILE* file = std::fopen(drives.c_str(), "w");
            if (!file || std::fputs(kDefaultDrives, file) < 0)
                report.errors.push_back("cannot write " + drives.string());
            if (file) std::fclose(file);
        }
        slot.board.eepromPath = (boardFolder / "eeprom.bin").string();
        // A file that cannot be read stops the boot as an error, while a bad line only drops that
        // drive and becomes a note.
        sim::DriveList list = sim::LoadDrives(folder.string(), static_cast<int>(board));
        if (!list.fileError.empty()) report.errors.push_back(list.fileError);
        for (const std::string& line : list.errors) report.notes.push_back(line + " (drive not attached)");
        slot.board.drives = list.drives;
        ++board;
    }
    std::string why;
    if (!fpgaimages::InstallImageFiles(folder / "drives/C/WINNT/system32/drivers", 0, &why,
                                       fpgaimages::Install::WhereMissing))
        report.errors.push_back("cannot install the FPGA image files: " + why);
    // True only when the report holds no error at all, including errors left in it by an earlier
    // call that shared it.
    return report.errors.empty();
}

bool CheckBoardFiles(const sim::BuiltTopology& hardware, MachineFolderReport& report)
{
    for (const auto& board : hardware.boards) {
        for (const std::string& line : board->UnreadableFiles()) report.errors.push_back(line);
        for (const std::string& line : board->FileNotes()) report.notes.push_back(line);
        for (const std::string& line : board->DrivesLeftOff()) report.notes.push_back(line);
    }
    return report.errors.empty();
}

void FitDveModule(sim::PciLayout& layout)
{
    uint32_t board = 0;
    for (sim::LayoutSlot& slot : layout.slots) {
        if (slot.kind != sim::SlotKind::Board) continue;
        // Only the first Board slot, whatever its position in the layout, gets the module.
        slot.board.dvePresent = board == 0;
        ++board;
    }
}

void WriteDvePresentValues(uint32_t boards)
{
    // The key's suffix is a single digit, so at most ten boards are covered: board 0 uses
    // ZARKD\Parameters and board 3 uses ZARKD\Parameters3.
    for (uint32_t board = 0; board < boards && board < 10; ++board) {
        std::u16string key = u"ZARKD\\Parameters";
        if (board != 0) key += char16_t(u'0' + board);
        auto* path = const_cast<PWSTR>(key.c_str());
        // Any value of that name counts as there, whatever its type.
        RTL_QUERY_REGISTRY_TABLE query[2] = {};
        // The routine does nothing; with RTL_QUERY_REGISTRY_REQUIRED the query fails when the
        // value is absent, so success means a value exists.
        query[0].QueryRoutine = [](PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) -> NTSTATUS { return STATUS_SUCCESS; };
        query[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
        query[0].Name = const_cast<PWSTR>(u"DvePresent");
        if (NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, path, query, nullptr, nullptr))) continue;
        ULONG present = board == 0 ? 1 : 0;
        // The key is made before the write in case the board's Parameters key does not exist yet.
        RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, path);
        RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, path, u"DvePresent", REG_DWORD, &present, sizeof present);
    }
}

std::vector<std::string> BoardsSetTo625Lines(const fs::path& folder, uint32_t boards)
{
    std::vector<std::string> found;
    std::ifstream file(folder / "registry.txt");
    if (!file) return found;  // a new machine: every board starts at 525
    auto lower = [](std::string text) {
        for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Board n's parameters: ...\Services\ZARKD\Parameters, then the digit n
    // for boards 1 to 9 (the names are the registry's: any case).
    const std::string parameters = "\\services\\zarkd\\parameters";
    // -1 marks a section that is not a board's parameters key; the value lines under it are
    // skipped until the next '[' line.
    int board = -1;
    std::string key, line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // The key is the text between '[' and the last ']', or the rest of the line when there
            // is no ']'.
            key = line.substr(1, line.rfind(']') == std::string::npos ? std::string::npos : line.rfind(']') - 1);
            const std::string path = lower(key);
            const size_t at = path.rfind(parameters);
            board = -1;
            if (at != std::string::npos) {
                // Only an empty rest or one digit from 1 to 9 names a board, so
                // "...\Parameters\Sub" or "...\Parameters12" does not.
                const std::string rest = path.substr(at + parameters.size());
                if (rest.empty()) board = 0;
                else if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') board = rest[0] - '0';
            }
            continue;
        }
        if (board < 0 || uint32_t(board) >= boards) continue;
        const std::string text = lower(line);
        // Only value lines that start with "standard" in quotes count, in any case.
        if (text.rfind("\"standard\"", 0) != 0) continue;
        const size_t dword = text.find("dword:");
        if (dword == std::string::npos) continue;
        // The digits after "dword:" are hex: "dword:00000271" gives 625, and "dword:00000625"
        // gives 0x625 (1573), which is what typing 625 as hex produces; both are reported.
        const unsigned long value = std::strtoul(text.c_str() + dword + 6, nullptr, 16);
        if (value == 625 || value == 0x625)
            found.push_back("board " + std::to_string(board) + " is set to 625 lines: Standard " +
                            (value == 625 ? "625" : "0x625") + " in [" + key + "] of " + (folder / "registry.txt").string());
    }
    return found;
}
