/*
 * Keeps the demo's verdicts in process-wide lists guarded by one mutex: the sections in the order
 * begun, the files written, and the closing notes. Each section holds its passed count, its failed
 * expectations and its skipped parts. Check, Skip and Note add to the last section begun, while
 * Wrote and CheckFilesWritten build the file list. SetMachineFolder has to run before files are
 * written, because Shown, CheckFilesWritten and the summary resolve paths against the folder and
 * the start time it records. PrintSummary reads everything at the end and reports whether any
 * section failed.
 */
#include "tools/demo_verdict.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "tools/demo_file_type.h"

namespace fs = std::filesystem;

namespace verdict {
namespace {

// A check counts once, either in passed or as a line in failed, so passed plus failed.size() is
// the section's check count that the summary prints.
struct SectionResult {
    std::string name;
    int passed = 0;
    std::vector<std::string> failed;   // the expectations not met
    std::vector<std::string> skipped;  // the parts this configuration does not show
};

// Every public function takes this lock itself, and std::mutex is not recursive, so no function
// may call another locking one while holding it.
std::mutex gLock;
std::vector<SectionResult> gSections;
std::vector<fs::path> gFiles;
std::vector<std::string> gNotes;
fs::path gFolder;
// Stays at min() until SetMachineFolder runs; until then CheckFilesWritten takes every regular
// file it finds, however old.
fs::file_time_type gStarted = fs::file_time_type::min();

// The caller must hold gLock. Checks made before the first BeginSection go into a section named
// "start" rather than being lost.
SectionResult& Current()
{
    if (gSections.empty()) gSections.push_back({"start", 0, {}, {}});
    return gSections.back();
}

}  // namespace

void BeginSection(const std::string& name)
{
    std::lock_guard<std::mutex> hold(gLock);
    gSections.push_back({name, 0, {}, {}});
}

bool Check(bool ok, const std::string& expected, const std::string& got)
{
    std::lock_guard<std::mutex> hold(gLock);
    SectionResult& section = Current();
    if (ok) {
        ++section.passed;
        std::printf("  check: %s: ok\n", expected.c_str());
    } else {
        // The failure line keeps the expectation and adds what came instead, e.g. "left side ...
        // at 1002 Hz and -18.0 dBFS; got 996 Hz at -18.1 dBFS"; an empty got leaves the
        // expectation alone.
        section.failed.push_back(got.empty() ? expected : expected + "; got " + got);
        std::printf("  CHECK FAILED: %s\n", section.failed.back().c_str());
    }
    return ok;
}

void Skip(const std::string& what, const std::string& why)
{
    std::lock_guard<std::mutex> hold(gLock);
    Current().skipped.push_back(what + ": " + why);
    std::printf("  not shown: %s\n", Current().skipped.back().c_str());
}

void Wrote(const fs::path& file)
{
    if (file.empty()) return;  // nothing was written
    std::lock_guard<std::mutex> hold(gLock);
    std::error_code error;
    // Paths are stored absolute and normalised, so "out/a.png" and "./out/a.png" are listed once
    // and match what CheckFilesWritten finds; a path that cannot be made absolute is dropped.
    const fs::path path = fs::absolute(file, error).lexically_normal();
    if (error) return;
    for (const fs::path& known : gFiles)
        if (known == path) return;
    gFiles.push_back(path);
}

bool WroteOrFailed(bool written, const fs::path& file, const std::string& why)
{
    // Wrote and Check each take gLock, so this function must not hold it.
    if (written)
        Wrote(file);
    else
        Check(false, "the file " + Shown(file) + " is written", why);
    return written;
}

void Note(const std::string& text)
{
    std::lock_guard<std::mutex> hold(gLock);
    // Duplicate notes are dropped, so a note raised by several sections prints once.
    for (const std::string& known : gNotes)
        if (known == text) return;
    gNotes.push_back(text);
}

void SetMachineFolder(const fs::path& folder)
{
    std::lock_guard<std::mutex> hold(gLock);
    gFolder = fs::absolute(folder).lexically_normal();
    // The file system stamps a file from a coarser clock than this one:
    // a second's margin keeps the run's first file in, and no earlier run
    // ends that close to this one's start.
    gStarted = fs::file_time_type::clock::now() - std::chrono::seconds(1);
}

void CheckFilesWritten()
{
    std::vector<std::string> unlisted, wrongType;
    {
        std::lock_guard<std::mutex> hold(gLock);
        std::error_code error;
        std::vector<fs::path> found;
        // Walking with an error_code means an absent or unreadable output/ ends the walk quietly
        // instead of throwing, and found stays empty.
        for (fs::recursive_directory_iterator it(gFolder / "output", error), end; !error && it != end;
             it.increment(error)) {
            std::error_code stat;
            // last_write_time runs before stat is tested, so the trailing "|| stat" catches a
            // failure in either call; files older than gStarted belong to earlier runs.
            if (!it->is_regular_file(stat) || it->last_write_time(stat) < gStarted || stat) continue;
            found.push_back(it->path().lexically_normal());
        }
        // Sorting makes unnoted files get appended and reported in path order.
        std::sort(found.begin(), found.end());
        for (const fs::path& file : found)
            if (std::find(gFiles.begin(), gFiles.end(), file) == gFiles.end()) {
                gFiles.push_back(file);
                unlisted.push_back(file.lexically_relative(gFolder).string());
            }
        // The type check covers every listed file, including ones noted outside output/ and ones
        // just added; an empty problem string means the file is fine.
        for (const fs::path& file : gFiles) {
            const std::string problem = FileTypeProblem(file);
            if (!problem.empty()) wrongType.push_back(file.lexically_relative(gFolder).string() + ": " + problem);
        }
    }
    auto joined = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
        return text;
    };
    // Runs after the locked block has closed, because Check takes gLock again.
    Check(unlisted.empty(), "every file the demo wrote into output/ is in the list of files written",
          "not noted by its section: " + joined(unlisted));
    Check(wrongType.empty(), "every file written is there and of the type its name says", joined(wrongType));
}

std::string Shown(const fs::path& file)
{
    // A section shows the path a writer gave back, which is empty when
    // nothing could be written.
    if (file.empty()) return "(nothing written)";
    std::error_code error;
    const fs::path path = fs::absolute(file, error).lexically_normal();
    if (error) return file.string();
    if (gFolder.empty()) return path.string();
    const fs::path relative = path.lexically_relative(gFolder);
    // A first element ".." means the file lies outside the folder: with folder /m, /m/output/a.wav
    // shows as output/a.wav, but /x/a.wav stays absolute instead of ../x/a.wav.
    if (relative.empty() || *relative.begin() == "..") return path.string();
    return relative.string();
}

std::string Number(double value, int decimals)
{
    char text[32];
    // %.* takes the decimals as an argument: Number(-18.06) gives "-18.1", and Number(1002, 0)
    // gives "1002".
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

bool CheckTone(const std::string& what, double hz, double dbfs, double expectedHz, double expectedDbfs)
{
    // The intervals are open: with 1002 Hz and -18 dBFS expected, 999 < hz < 1005 and -18.5 < dbfs
    // < -17.5 pass, and exactly 3 Hz off fails.
    const bool ok = hz > expectedHz - kPitchToleranceHz && hz < expectedHz + kPitchToleranceHz &&
                    dbfs > expectedDbfs - kLevelToleranceDb && dbfs < expectedDbfs + kLevelToleranceDb;
    return Check(ok, what + " at " + Number(expectedHz, 0) + " Hz and " + Number(expectedDbfs) + " dBFS",
                 Number(hz, 0) + " Hz at " + Number(dbfs) + " dBFS");
}

int SkippedParts()
{
    std::lock_guard<std::mutex> hold(gLock);
    int skipped = 0;
    for (const SectionResult& section : gSections) skipped += static_cast<int>(section.skipped.size());
    return skipped;
}

int FailedChecks()
{
    std::lock_guard<std::mutex> hold(gLock);
    int failed = 0;
    for (const SectionResult& section : gSections) failed += static_cast<int>(section.failed.size());
    return failed;
}

bool PrintSummary()
{
    std::lock_guard<std::mutex> hold(gLock);
    std::printf("\n== Summary ==\n");
    int failedSections = 0, skippedParts = 0;
    for (const SectionResult& section : gSections) {
        if (!section.failed.empty()) {
            ++failedSections;
            // The row shows the first failure and the count as failed of failed+passed, e.g.
            // "FAILED (1 of 3 checks)"; further failures follow on indented rows.
            std::printf("  %-34s FAILED (%zu of %zu checks): %s\n", section.name.c_str(), section.failed.size(),
                        section.failed.size() + section.passed, section.failed.front().c_str());
            for (size_t i = 1; i < section.failed.size(); ++i)
                std::printf("  %-34s        %s\n", "", section.failed[i].c_str());
        } else if (section.passed > 0) {
            std::printf("  %-34s ok (%d checks)\n", section.name.c_str(), section.passed);
        } else if (!section.skipped.empty()) {
            std::printf("  %-34s skipped (nothing shown): %s\n", section.name.c_str(), section.skipped.front().c_str());
        } else {
            std::printf("  %-34s shown (nothing to check)\n", section.name.c_str());
        }
        // What the configuration did not let the section show, under its
        // verdict: the first already stands on a row that shows nothing.
        const bool firstOnRow = section.failed.empty() && section.passed == 0;
        for (size_t i = firstOnRow ? 1 : 0; i < section.skipped.size(); ++i)
            std::printf("  %-34s        not shown: %s\n", "", section.skipped[i].c_str());
        // Skipped parts only choose the closing line; they never make the summary return false.
        skippedParts += static_cast<int>(section.skipped.size());
    }
    if (!gNotes.empty()) std::printf("\n  notes:\n");
    for (const std::string& note : gNotes) std::printf("    %s\n", note.c_str());
    std::printf("\n  files written (in %s):\n", gFolder.empty() ? "." : gFolder.c_str());
    if (gFiles.empty()) std::printf("    (none)\n");
    for (const fs::path& file : gFiles) {
        const fs::path relative = gFolder.empty() ? file : file.lexically_relative(gFolder);
        const bool inside = !relative.empty() && *relative.begin() != "..";
        std::printf("    %s\n", inside ? relative.c_str() : file.c_str());
    }
    if (failedSections == 0 && skippedParts == 0)
        std::printf("\n  every check passed\n");
    else if (failedSections == 0)
        std::printf("\n  every check passed; %d part(s) this configuration does not show are named above\n",
                    skippedParts);
    else
        std::printf("\n  %d section(s) FAILED a check: see the lines marked CHECK FAILED above\n", failedSections);
    return failedSections == 0;
}

}  // namespace verdict
