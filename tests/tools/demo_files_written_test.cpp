// The demo's list of the files it wrote: a file a section wrote into
// output/ without noting it is listed all the same and fails the run's
// check, as does a listed file that is missing or whose bytes are not the
// type its name says; a file of an earlier run is left out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tools/demo_picture.h"
#include "tools/demo_verdict.h"
#include "tools/wave_file.h"

namespace {

namespace fs = std::filesystem;

void Put(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

// An uncompressed TGA of w x h pixels at 24 bits, cut to 'keep' bytes of pixels.
std::string Tga(int w, int h, size_t keep)
{
    std::string header(18, '\0');
    header[2] = 2;
    header[12] = char(w);
    header[14] = char(h);
    header[16] = 24;
    return header + std::string(std::min(keep, size_t(w) * h * 3), '\x40');
}

TEST(DemoFilesWritten, EveryFileOfTheRunIsListedAndJudgedByItsBytes)
{
    TempFolder folder;
    const fs::path machine = folder.Path() / "machine", output = machine / "output";
    fs::create_directories(output);
    // A file an earlier run left: neither listed nor judged.
    Put(output / "earlier.png", "P6\n2 2\n255\n");
    fs::last_write_time(output / "earlier.png", fs::file_time_type::clock::now() - std::chrono::hours(1));

    verdict::SetMachineFolder(machine);
    verdict::BeginSection("files written");
    const int failedBefore = verdict::FailedChecks();
    std::string why;
    const uint8_t rgb[2 * 2 * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    ASSERT_TRUE(WriteRgbPng(output / "picture.png", 2, 2, rgb, &why)) << why;
    const int16_t samples[4] = {0, 1000, 0, -1000};
    ASSERT_TRUE(wavefile::Write((output / "tone.wav").string(), samples, 4, 1, 48000, &why)) << why;
    verdict::Wrote(output / "tone.wav");
    Put(output / "frame0044.TGA", Tga(2, 2, 12));
    verdict::Wrote(output / "frame0044.TGA");
    Put(output / "cut.TGA", Tga(2, 2, 5));
    verdict::Wrote(output / "cut.TGA");
    verdict::Wrote(output / "never.png");
    // A portable pixmap under a PNG name, not noted: what a section that
    // wrote the programme's capture did.
    Put(output / "programme.png", "P6\n2 2\n255\n" + std::string(12, '\x10'));

    testing::internal::CaptureStdout();
    verdict::CheckFilesWritten();
    verdict::PrintSummary();
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(verdict::FailedChecks() - failedBefore, 2) << printed;
    EXPECT_NE(printed.find("not noted by its section: output/programme.png\n"), std::string::npos) << printed;
    for (const char* problem : {"output/programme.png: not a PNG (it starts P6", "output/cut.TGA: a TGA cut short",
                                "output/never.png: not there"})
        EXPECT_NE(printed.find(problem), std::string::npos) << problem << "\n" << printed;
    for (const char* fine : {"picture.png:", "tone.wav:", "frame0044.TGA:"})
        EXPECT_EQ(printed.find(fine), std::string::npos) << fine << " judged wrong\n" << printed;
    // The list: what was noted, in order, then what was found unnoted.
    const std::string list = printed.substr(printed.find("files written (in"));
    size_t at = 0;
    for (const char* file : {"output/picture.png", "output/tone.wav", "output/frame0044.TGA", "output/cut.TGA",
                             "output/never.png", "output/programme.png"}) {
        const size_t found = list.find(std::string("    ") + file + "\n", at);
        ASSERT_NE(found, std::string::npos) << file << " not listed in its place\n" << list;
        at = found;
    }
    EXPECT_EQ(list.find("earlier.png"), std::string::npos) << list;
}

}  // namespace
