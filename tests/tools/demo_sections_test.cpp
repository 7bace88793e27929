// The demo's sections when a picture cannot be written (its name taken by a
// folder, a disk that takes no more) or a section throws: that section
// fails a check naming the picture, the sections after it run, and the
// summary comes and says the run failed. While a section runs, a line
// says now and then that it still does.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/user/snapshot.h"
#include "platform/user/user.h"
#include "tests/platform/win32/w32_machine.h"
#include "tests/support/temp_folder.h"
#include "tools/demo_picture.h"
#include "tools/demo_sections.h"
#include "tools/demo_verdict.h"

namespace {

namespace fs = std::filesystem;

const uint8_t kRgb[2 * 2 * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};

// The lines of the summary's table: "  <section padded to 34> ok (...)" and
// the like, by section name.
std::string SummaryRow(const std::string& summary, const std::string& section)
{
    size_t at = 0;
    while ((at = summary.find("\n  " + section + " ", at)) != std::string::npos) {
        const size_t end = summary.find('\n', at + 1);
        const std::string row = summary.substr(at + 3, end - at - 3);
        const size_t word = row.find_first_not_of(' ', section.size());
        if (word != std::string::npos && row.size() > word) return row.substr(word);
        at = end;
    }
    return {};
}

TEST(DemoSections, APictureThatCannotBeWrittenFailsItsSectionAndTheRunGoesOnToItsSummary)
{
    TempFolder folder;
    const fs::path machine = folder.Path() / "machine", output = machine / "output";
    fs::create_directories(output / "still.png");  // the picture's name taken by a folder
    verdict::SetMachineFolder(machine);
    user::SetPictureFolder(output.string());

    bool lastRan = false;
    std::vector<DemoSection> sections = {
        {"picture over a folder",
         [&] {
             std::string why;
             EXPECT_FALSE(WriteRgbPng(output / "still.png", 2, 2, kRgb, &why));
             EXPECT_NE(why.find("still.png"), std::string::npos) << why;
         }},
        {"picture on a full disk",
         [&] {
             // Every write to /dev/full fails as on a disk with no room left.
             std::string why;
             EXPECT_FALSE(WriteRgbPng("/dev/full", 2, 2, kRgb, &why));
         }},
        {"window picture over a folder",
         [&] {
             HWND window = CreateWindowExA(0, "STATIC", "", WS_POPUP | WS_VISIBLE, 0, 0, 40, 30, nullptr, nullptr,
                                           nullptr, nullptr);
             ASSERT_NE(window, nullptr);
             // The demo prints where it wrote the picture: with none
             // written, that is said, not thrown.
             const std::string path = SnapshotPicture(window, "still");
             EXPECT_EQ(path, "");
             EXPECT_EQ(verdict::Shown(path), "(nothing written)");
             DestroyWindow(window);
         }},
        {"a section that throws", [] { throw fs::filesystem_error("cannot make absolute path", std::error_code()); }},
        {"pictures written",
         [&] {
             std::string why;
             EXPECT_TRUE(WriteRgbPng(output / "written.png", 2, 2, kRgb, &why)) << why;
             verdict::Check(true, "a picture that can be written is written");
             lastRan = true;
         }},
    };
    testing::internal::CaptureStdout();
    RunDemoSections(sections);
    const bool passed = verdict::PrintSummary();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(lastRan) << "the sections after the failures ran";
    EXPECT_FALSE(passed) << "the run's summary says it failed (the demo exits non-zero)";
    const size_t summaryAt = out.find("== Summary ==");
    ASSERT_NE(summaryAt, std::string::npos) << out;
    const std::string summary = out.substr(summaryAt);
    const struct {
        const char* section;
        const char* row;  // how the summary's row begins
        const char* names;
    } rows[] = {
        {"picture over a folder", "FAILED (1 of 1 checks): the picture", "still.png"},
        {"picture on a full disk", "FAILED (1 of 1 checks): the picture", "/dev/full"},
        {"window picture over a folder", "FAILED (1 of 1 checks): the picture", "still.png"},
        {"a section that throws", "FAILED (1 of 1 checks): the section runs to its end", "cannot make absolute path"},
        {"pictures written", "ok (1 checks)", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.section);
        const std::string row = SummaryRow(summary, r.section);
        EXPECT_EQ(row.rfind(r.row, 0), 0u) << row;
        EXPECT_NE(row.find(r.names), std::string::npos) << row;
    }
    // Nothing but the folder under the taken name, and no torn picture.
    EXPECT_TRUE(fs::is_directory(output / "still.png"));
    EXPECT_TRUE(fs::is_empty(output / "still.png"));
    EXPECT_NE(summary.find("section(s) FAILED a check"), std::string::npos);
}

TEST(DemoSections, ASectionThatRunsLongIsSaidToStillRunWithoutChangingItsVerdict)
{
    TempFolder folder;
    const fs::path log = folder.Path() / "progress.txt";
    FILE* out = std::fopen(log.c_str(), "w+");
    ASSERT_NE(out, nullptr);
    // Read back whole with the stream held, so the progress thread's line
    // is not written at the position the rewind left.
    auto lines = [&] {
        flockfile(out);
        std::fflush(out);
        std::string text;
        std::rewind(out);
        for (int c; (c = std::fgetc(out)) != EOF;) text += char(c);
        std::fseek(out, 0, SEEK_END);
        funlockfile(out);
        return text;
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    };
    std::string seenWhileRunning;
    const std::vector<DemoSection> sections = {
        {"slow",
         [&] {
             // Until two lines have come, however long the host takes.
             while (count(seenWhileRunning = lines(), "still runs") < 2)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }},
    };
    const int failedBefore = verdict::FailedChecks();
    RunDemoSections(sections, SectionProgress{std::chrono::milliseconds(20), out});
    std::fclose(out);
    EXPECT_GE(count(seenWhileRunning, "  (the slow section still runs: "), 2u) << seenWhileRunning;
    EXPECT_EQ(verdict::FailedChecks(), failedBefore);
}

// A section that has begun a line (a list it prints piece by piece) when the
// "still runs" line comes: that line stands on a line of its own, and the
// section's own line is not cut in two.
TEST(DemoSections, AStillRunsLineNeverLandsInsideALineTheSectionHasBegun)
{
    TempFolder folder;
    const fs::path log = folder.Path() / "progress.txt";
    FILE* out = std::fopen(log.c_str(), "w+");
    ASSERT_NE(out, nullptr);
    // Read back whole, the stream held meanwhile so no line is written
    // while it reads.
    auto text = [&] {
        flockfile(out);
        std::fflush(out);
        std::string t;
        std::rewind(out);
        for (int c; (c = std::fgetc(out)) != EOF;) t += char(c);
        std::fseek(out, 0, SEEK_END);
        funlockfile(out);
        return t;
    };
    const std::vector<DemoSection> sections = {
        {"listing",
         [&] {
             std::fprintf(out, "  exported frames written:");
             // Until a "still runs" line has come.
             while (text().find("still runs") == std::string::npos)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             std::fprintf(out, " output/a.png output/b.png\n");
         }},
    };
    RunDemoSections(sections, SectionProgress{std::chrono::milliseconds(20), out});
    const std::string all = text();
    std::fclose(out);
    std::printf("%s", all.c_str());
    EXPECT_NE(all.find("  exported frames written: output/a.png output/b.png\n"), std::string::npos) << all;
    for (size_t at = 0; (at = all.find("  (the listing section still runs", at)) != std::string::npos; ++at)
        EXPECT_TRUE(at == 0 || all[at - 1] == '\n') << "a progress line inside the section's line:\n" << all;
}


// As the demo prints, to a line-buffered stream whose begun line is still in
// its buffer when the "still runs" line comes (a terminal or a pipe, which
// cannot be read back): the progress line comes out first and the
// section's line after it, whole and once, with the earlier lines kept.
TEST(DemoSections, AStillRunsLineComesBeforeALineTheSectionHasBegunInItsBuffer)
{
    TempFolder folder;
    const fs::path log = folder.Path() / "progress.txt";
    FILE* out = std::fopen(log.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::setvbuf(out, nullptr, _IOLBF, BUFSIZ), 0);
    // What the file holds, read through a stream of its own: the section's
    // stream is not flushed by it.
    auto onDisk = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<DemoSection> sections = {
        {"listing",
         [&] {
             std::fprintf(out, "  frames exported: 2\n  exported frames written:");
             while (onDisk().find("still runs") == std::string::npos)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             std::fprintf(out, " output/a.png output/b.png\n");
         }},
    };
    RunDemoSections(sections, SectionProgress{std::chrono::milliseconds(20), out});
    std::fclose(out);
    const std::string all = onDisk();
    const size_t progress = all.find("  (the listing section still runs");
    ASSERT_NE(progress, std::string::npos) << all;
    EXPECT_EQ(all.substr(0, progress), "  frames exported: 2\n") << all;
    const std::string whole = "  exported frames written: output/a.png output/b.png\n";
    const size_t line = all.find(whole);
    ASSERT_NE(line, std::string::npos) << all;
    EXPECT_GT(line, progress) << all;
    EXPECT_EQ(all.find("written:", line + whole.size()), std::string::npos) << "the section's line comes out twice:\n"
                                                                            << all;
    EXPECT_EQ(all.back(), '\n') << all;
}

}  // namespace
