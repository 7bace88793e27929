/*
 * Reads a board's drive list from its text file and opens each drive's image file. ParseDrives
 * splits the text into lines and hands each to ParseLine, which fills one DriveConfig through the
 * field, number and size helpers and returns an error string, empty on success. LoadDrives reads
 * the board's drive file, then the board's record of images that have already held data, and
 * clears createImage for every drive whose image the record names. OpenDriveImage later uses that
 * flag: it refuses to recreate or grow such an image, and appends newly made images to the record
 * so later loads protect them.
 */
#include "drive_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// Every size is checked and stored in these 512-byte blocks; OpenDriveImage multiplies back by it,
// so a drive of 2^32 blocks needs 2^41 bytes, well within 64 bits.
constexpr uint64_t kBlock = 512;
// The most a drive can report: READ CAPACITY gives the last block in 32 bits.
constexpr uint64_t kMaxBlocks = 1ull << 32;
// Name of the record file inside the board folder; it is shared by LoadDrives, which reads it, and
// OpenDriveImage, which appends to it.
constexpr char kImageRecordName[] = "images.txt";

// Splits a line into key=value fields; quotes group spaces into a value.
bool SplitFields(std::string_view line, std::vector<std::pair<std::string, std::string>>& fields, std::string& error)
{
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size()) break;
        // A key runs up to '=' or whitespace; reaching the line's end or a blank first means a
        // bare word, which is an error. For example, "id 3" fails at "id".
        size_t keyStart = i;
        while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '\t') ++i;
        if (i >= line.size() || line[i] != '=') {
            error = "expected key=value at '" + std::string(line.substr(keyStart, i - keyStart)) + "'";
            return false;
        }
        std::string key(line.substr(keyStart, i - keyStart));
        ++i;
        std::string value;
        // A quoted value runs to the next quote with no escapes, so a value cannot itself contain
        // '"'; parsing resumes just after the closing quote.
        if (i < line.size() && line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) {
                error = "unclosed quote in " + key;
                return false;
            }
            value = std::string(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            value = std::string(line.substr(start, i - start));
        }
        // Fields keep their order and duplicates are not merged, so ParseLine applies them left to
        // right and a repeated key overrides an earlier one.
        fields.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

// Decimal digits only, with no sign or spaces. The overflow test is slightly conservative: it
// rejects any v above (2^64-10)/10 before multiplying, so values near UINT64_MAX may fail even
// when they would fit.
bool ParseUnsigned(const std::string& s, uint64_t& out)
{
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = v;
    return true;
}

// One trailing binary suffix scales the number, so "4G" gives 4 * 2^30 = 4294967296 bytes. Without
// a suffix the value is in bytes: "4096" is 8 blocks, and "4" later fails the 512-byte check.
bool ParseSize(const std::string& s, uint64_t& bytes)
{
    if (s.empty()) return false;
    uint64_t scale = 1;
    std::string digits = s;
    switch (s.back()) {
    case 'K': case 'k': scale = 1ull << 10; break;
    case 'M': case 'm': scale = 1ull << 20; break;
    case 'G': case 'g': scale = 1ull << 30; break;
    case 'T': case 't': scale = 1ull << 40; break;
    default: break;
    }
    if (scale != 1) digits.pop_back();
    uint64_t n;
    // The scale test rejects products that would wrap: with the T suffix, any n above UINT64_MAX /
    // 2^40 fails instead of wrapping.
    if (!ParseUnsigned(digits, n) || n > UINT64_MAX / scale) return false;
    bytes = n * scale;
    return true;
}

bool ParseBit(const std::string& s, bool& out)
{
    if (s == "0") out = false;
    else if (s == "1") out = true;
    else return false;
    return true;
}

// Fills 'd' from one non-blank line and returns an error message, or an empty string when the line
// is usable. 'd' may be partly filled when an error comes back, so the caller drops it.
std::string ParseLine(std::string_view line, const std::string& boardFolder, DriveConfig& d)
{
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;
    if (!SplitFields(line, fields, error)) return error;

    bool haveId = false, haveSize = false;
    for (auto& [key, value] : fields) {
        uint64_t n = 0;
        if (key == "id") {
            if (!ParseUnsigned(value, n) || n > 15) return "id must be 0..15";
            if (n == 7) return "id 7 is the host adapter's";
            d.id = int(n);
            haveId = true;
        } else if (key == "size") {
            // The size must be non-zero and a whole number of blocks. "1000" fails because 1000 %
            // 512 = 488, while "1M" gives 2048 blocks.
            if (!ParseSize(value, n) || n == 0 || n % kBlock) return "size must be a whole number of 512-byte blocks";
            if (n / kBlock > kMaxBlocks) return "size above 2T, the most a drive can report";
            d.blocks = n / kBlock;
            haveSize = true;
        } else if (key == "blocks") {
            if (!ParseUnsigned(value, n) || n == 0) return "blocks must be a positive number";
            if (n > kMaxBlocks) return "blocks above 4294967296, the most a drive can report";
            d.blocks = n;
            haveSize = true;
        } else if (key == "vendor" || key == "product" || key == "revision" || key == "serial") {
            // The limits are 8, 16, 4 and 20 characters, in the order vendor, product, revision,
            // serial; the value is stored as given and not padded here.
            size_t limit = key == "vendor" ? 8 : key == "product" ? 16 : key == "revision" ? 4 : 20;
            if (value.size() > limit) return key + " longer than " + std::to_string(limit) + " characters";
            (key == "vendor" ? d.vendor : key == "product" ? d.product : key == "revision" ? d.revision : d.serial) = value;
        } else if (key == "image") {
            if (value.empty()) return "empty image path";
            d.image = value;
        } else if (key == "spinup") {
            char* end = nullptr;
            double seconds = std::strtod(value.c_str(), &end);
            // The empty check is needed because strtod accepts "" and leaves end at the
            // terminator. The !(seconds >= 0) form also rejects NaN, and "inf" fails the 3600
            // limit. For example, "1.5" becomes 1500000000 ns.
            if (value.empty() || *end || !(seconds >= 0) || seconds > 3600) return "spinup must be 0..3600 seconds";
            d.spinUpNs = uint64_t(std::llround(seconds * 1e9));
        } else if (key == "start") {
            if (value == "power-on") d.startAtPowerOn = true;
            else if (value == "command") d.startAtPowerOn = false;
            else return "start must be power-on or command";
        } else if (key == "width") {
            if (value == "8") d.wide = false;
            else if (value == "16") d.wide = true;
            else return "width must be 8 or 16";
        } else if (key == "period") {
            if (!ParseUnsigned(value, n) || n == 0 || n > 255) return "period must be 1..255";
            d.minPeriod = uint8_t(n);
        } else if (key == "offset") {
            if (!ParseUnsigned(value, n) || n > 255) return "offset must be 0..255";
            d.maxOffset = uint8_t(n);
        } else if (key == "rcd" || key == "wce" || key == "dexcpt") {
            bool bit;
            if (!ParseBit(value, bit)) return key + " must be 0 or 1";
            (key == "rcd" ? d.rcd : key == "wce" ? d.wce : d.dexcpt) = bit;
        } else if (key == "fixed") {
            // Each comma-separated name makes that bit read-only. An empty item such as the middle
            // one in "rcd,,wce" is not a known name, so it is reported as an error.
            std::stringstream list(value);
            std::string name;
            while (std::getline(list, name, ',')) {
                if (name == "rcd") d.rcdChangeable = false;
                else if (name == "wce") d.wceChangeable = false;
                else if (name == "dexcpt") d.dexcptChangeable = false;
                else return "fixed lists rcd, wce or dexcpt, not '" + name + "'";
            }
        } else {
            return "unknown key '" + key + "'";
        }
    }
    // id and a capacity are required because there is no default for either; image, by contrast,
    // gets one below.
    if (!haveId) return "missing id";
    if (!haveSize) return "missing size or blocks";
    if (d.image.empty()) d.image = "drive" + std::to_string(d.id) + ".img";
    // Relative paths are joined to the board folder, so "drive3.img" on board folder "/m/boards/1"
    // becomes "/m/boards/1/drive3.img". Absolute paths, and any path when no folder is given, stay
    // as they are.
    if (d.image[0] != '/' && !boardFolder.empty()) d.image = boardFolder + "/" + d.image;
    return {};
}

}  // namespace

// Each bad line is reported and skipped while the rest still load, so a list can come back with
// both drives and errors.
DriveList ParseDrives(std::string_view text, const std::string& boardFolder, const std::string& fileName)
{
    DriveList list;
    int lineNo = 0;
    size_t pos = 0;
    // Using <= gives a final pass at the end of the text: a last line without '\n' is still
    // parsed, and after a trailing '\n' the pass sees an empty line and skips it.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // Everything from '#' onward is a comment, even inside quotes, so a quoted value cannot
        // contain '#'.
        if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;

        DriveConfig d;
        std::string error = ParseLine(line, boardFolder, d);
        // On a repeated id the first line wins and the later one is reported: "id 2 given twice".
        if (error.empty())
            for (const DriveConfig& other : list.drives)
                if (other.id == d.id) error = "id " + std::to_string(d.id) + " given twice";
        if (!error.empty()) {
            // Errors carry the file name and a 1-based line number, blank and comment lines
            // included, for example "drives.txt:3: missing id".
            list.errors.push_back(fileName + ":" + std::to_string(lineNo) + ": " + error);
            continue;
        }
        list.drives.push_back(std::move(d));
    }
    return list;
}

namespace {

// The whole file; 0, or the errno of the failed open or read.
int ReadWholeFile(const std::string& path, std::string* text)
{
    // Appends to *text; the caller passes an empty string. It returns 0 or the errno of the
    // failing call.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried, so EINTR never reaches the caller.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        text->append(buffer, size_t(n));
    }
    ::close(fd);
    return 0;
}

// The image's path inside 'folder' ("drive0.img"), or "" when it lies
// elsewhere (an image= of drives.txt may name any file).
std::string InsideFolder(const std::string& image, const std::string& folder)
{
    // The image must start with the folder followed by '/', plus at least one more character. With
    // folder "/m/b/0", "/m/b/0/d.img" gives "d.img" and "/m/b/01/d.img" gives "".
    if (folder.empty() || image.size() <= folder.size() + 1 || image.compare(0, folder.size(), folder) != 0 ||
        image[folder.size()] != '/')
        return {};
    const std::string rest = image.substr(folder.size() + 1);
    // A rest that steps out of the folder through a "../" component is treated as lying elsewhere,
    // so it is recorded and matched by its full path.
    if (rest.find('/') != std::string::npos && (rest.rfind("../", 0) == 0 || rest.find("/../") != std::string::npos))
        return {};
    return rest;
}

}  // namespace

// The drive file and the image record both live in <machineFolder>/boards/<board>.
DriveList LoadDrives(const std::string& machineFolder, int board)
{
    std::string folder = machineFolder + "/boards/" + std::to_string(board);
    std::string path = folder + "/drives.txt";
    std::string text;
    if (int error = ReadWholeFile(path, &text)) {
        DriveList list;
        // A missing drive file is not an error: the list is simply empty. Any other read failure
        // is reported in fileError.
        if (error != ENOENT) list.fileError = path + ": cannot read: " + std::strerror(error);
        return list;
    }
    DriveList list = ParseDrives(text, folder, path);
    // The images this board's drives have held: one named there that is
    // missing had data, and is not silently made again, empty.
    std::string record = folder + "/" + kImageRecordName, recorded;
    // A missing record means no image has held data yet. An unreadable record drops every drive,
    // since without it a lost image could not be told apart from a new one.
    if (int error = ReadWholeFile(record, &recorded); error && error != ENOENT) {
        list.fileError = record + ": cannot read: " + std::strerror(error);
        list.drives.clear();
        return list;
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < recorded.size();) {
        size_t end = recorded.find('\n', at);
        if (end == std::string::npos) end = recorded.size();
        // Empty lines are dropped, so every kept line has at least one character and line[0] below
        // is always valid.
        if (end > at) lines.push_back(recorded.substr(at, end - at));
        at = end + 1;
    }
    // Used to match old absolute lines. For example, "/old/boards/0/drive0.img" ends with
    // "/boards/0/" + "drive0.img", so it still protects drive0.img after the machine folder moved.
    // The size test requires at least one character in front of the tail.
    const std::string tail = "/boards/" + std::to_string(board) + "/";
    for (DriveConfig& d : list.drives) {
        d.imageRecord = record;
        // Every drive gets the record path, whether or not it is found there, so OpenDriveImage
        // can append newly made images.
        const std::string inside = InsideFolder(d.image, folder);
        for (const std::string& line : lines) {
            // A relative line names an image of this board folder, wherever
            // the folder now is. An absolute one (as records were once kept)
            // is the image itself, or, in a machine folder moved since, the
            // image at the same place inside its board folder.
            const bool held = line[0] != '/' ? !inside.empty() && line == inside
                                             : line == d.image || (!inside.empty() && line.size() > tail.size() + inside.size() &&
                                                                   line.compare(line.size() - inside.size() - tail.size(),
                                                                                std::string::npos, tail + inside) == 0);
            if (held) {
                d.createImage = false;
                break;
            }
        }
    }
    return list;
}

int OpenDriveImage(const DriveConfig& config, std::string* error)
{
    auto fail = [&](const char* what) {
        if (error) *error = config.image + ": " + what + ": " + std::strerror(errno);
        return -1;
    };
    // O_CREAT is passed only when the drive may start empty; otherwise a missing file comes back
    // as ENOENT and is reported below with how to allow recreation.
    int fd = ::open(config.image.c_str(), O_RDWR | (config.createImage ? O_CREAT : 0) | O_LARGEFILE | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && !config.createImage) {
        if (error)
            *error = config.image + ": missing, and this drive had data in it: not made again empty (take its "
                     "line out of " + config.imageRecord + " to start the drive empty)";
        return -1;
    }
    if (fd < 0) return fail("cannot open");
    struct stat64 st;
    // errno is saved across close so that fail() reports the fstat error rather than anything
    // close set.
    if (::fstat64(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return fail("cannot stat");
    }
    // Capacity in bytes; for 2048 blocks this is 1048576.
    uint64_t bytes = config.blocks * kBlock;
    // An image that held data and is now shorter than its drive was cut
    // (or the drive's size changed): growing it back would pass zeros off
    // as the lost blocks, so it is refused, as a missing one is.
    if (uint64_t(st.st_size) < bytes && !config.createImage) {
        ::close(fd);
        if (error)
            *error = config.image + ": " + std::to_string(st.st_size) + " bytes, shorter than its drive's " +
                     std::to_string(bytes) + ", and this drive had data in it: not grown back (give the drive " +
                     std::to_string(st.st_size / kBlock) + " blocks in drives.txt, or take its line out of " +
                     config.imageRecord + " to grow it)";
        return -1;
    }
    // ftruncate leaves a hole: the image costs only what has been written.
    if (uint64_t(st.st_size) < bytes && ::ftruncate64(fd, off64_t(bytes)) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return fail("cannot set size");
    }
    // Every image opened while createImage is set is appended to the record, including one that
    // already existed but was not listed. A failure to record is only printed, and the descriptor
    // is still returned.
    if (config.createImage && !config.imageRecord.empty()) {
        // Remembered from now on; a record that cannot be written only
        // loses that protection, so the drive still comes up.
        int record = ::open(config.imageRecord.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // Kept relative to the record's folder when the image lies in it, so
        // that a machine folder copied or moved keeps its guard.
        const std::string folder = config.imageRecord.substr(0, config.imageRecord.rfind('/') + 1);
        // The folder keeps its trailing '/', which is dropped before matching. A record path with
        // no '/' gives an empty folder (npos + 1 is 0), so the image is recorded by its full path.
        const std::string inside = folder.empty() ? std::string() : InsideFolder(config.image, folder.substr(0, folder.size() - 1));
        std::string line = (inside.empty() ? config.image : inside) + "\n";
        // A short write is treated like a failed one and only reported on stderr.
        if (record < 0 || ::write(record, line.data(), line.size()) != ssize_t(line.size()))
            std::fprintf(stderr, "board: %s: %s\n", config.imageRecord.c_str(), std::strerror(errno));
        if (record >= 0) ::close(record);
    }
    return fd;
}

}  // namespace sim
