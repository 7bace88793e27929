// Two client processes of one machine host, on its real clock, on one
// board: A (take_client) records a take of 60 frames; B (take_other_client),
// once A's recording began, does nothing, sends the record stop, or cues a
// play on the codec that records or on the other one. A's take is judged
// from the drive: every field its clip kept is read back and decoded.
//
// Another process's stop, or a play that takes the recording codec, ends
// the take before its out point: its owner is told it is short (-75), and
// what it kept is whole fields the status counts. A play on the other
// codec, or nothing, leaves the take whole. The cue that takes the
// recording codec is told so (-76). The real clock decides the field of the
// cut, so only the classes are asserted: whole or short, the codes, every
// kept field whole, the counts agreeing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "include/zarply.h"
#include "tests/tools/host_takes.h"

namespace {

struct OtherAct {
    const char* act;  // take_other_client's
    bool cuts;        // whether it ends A's take short
    int32_t told;     // what B's call returns
};
// In this order the takes after a cut show the codec recording again.
constexpr OtherAct kActs[] = {
    {"nothing", false, ZAR_OK},
    {"stop", true, ZAR_OK},  // B has no take of its own to stop
    {"cue0", true, ZAR_E_RECORDING_TAKEN},
    {"cue1", false, ZAR_OK},
};
constexpr int kFrames = 60;

TEST(HostOtherProcess, ATakeIsShortOnlyWhenAnotherProcessStopsItOrTakesItsCodec)
{
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("host-other-process-test-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    {
        hosttest::Child host(ZAR_FRONT_PATH, {"host", "--folder", folder}, folder, true);
        ASSERT_TRUE(host.Started());
        std::string said;
        ASSERT_FALSE(hosttest::LineStarting(host, "Machine host serving", &said).empty())
            << "the host did not come up:\n" << said;

        for (const OtherAct& c : kActs) {
            const std::string act = c.act;
            SCOPED_TRACE("B's act: " + act);
            const std::string event = "HostOtherProcessBegun-" + act;
            // B first, so it is ready to act before A's take begins.
            hosttest::Child other(TAKE_OTHER_CLIENT_PATH, {act, event}, folder, true);
            ASSERT_TRUE(other.Started());
            ASSERT_EQ(other.Line(), "ready");
            hosttest::Child taker(TAKE_CLIENT_PATH, {"1", std::to_string(kFrames), "other-" + act, "0", event}, folder,
                                  true);
            ASSERT_TRUE(taker.Started());
            ASSERT_EQ(taker.Line(), "clip 0 recording");

            const std::string told = other.Line();
            int code = 1;
            EXPECT_EQ(std::sscanf(told.c_str(), (act + " returned %d").c_str(), &code), 1) << told;
            EXPECT_EQ(code, c.told) << "what B's call returned";

            const hosttest::Take t = hosttest::ReadTake(taker);
            std::printf("B %s; A %s; %s\n", told.c_str(), t.took.c_str(), t.read.c_str());
            ASSERT_TRUE(t.parsed) << t.took << " / " << t.read;
            EXPECT_EQ(t.asked, 2 * kFrames);
            if (c.cuts) {
                EXPECT_EQ(t.stop, int32_t(ZAR_E_FIELDS_LOST)) << "what A's stop says of a take cut short";
                EXPECT_LT(t.kept, t.asked) << t.took;
                // B acted well inside the range: A had kept fields by then.
                EXPECT_GT(t.kept, 0) << t.took;
                EXPECT_EQ(t.stored, t.kept) << "the clip keeps what A's status counts: " << t.read;
                EXPECT_EQ(t.whole, t.stored) << "a field made once the codec left recording was kept: " << t.read;
            } else {
                hosttest::ExpectWhole(t);
            }
            EXPECT_EQ(taker.Line().rfind("took 1 clips", 0), 0u);
            EXPECT_EQ(taker.Wait(), 0);
            if (act.rfind("cue", 0) == 0) {
                EXPECT_EQ(other.Line(), "played to its end");
            }
            EXPECT_EQ(other.Wait(), 0);
        }

        host.Signal(SIGTERM);
        const std::string line = hosttest::LineStarting(host, "Machine host served", &said);
        std::printf("%s\n", line.c_str());
        EXPECT_EQ(host.Wait(), 0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
