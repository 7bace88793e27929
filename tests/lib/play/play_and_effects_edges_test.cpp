// Edges of the play engine and the effects that a caller sees over a whole
// run rather than in one call: a wave record fed block by block keeps every
// ratio-th board frame of the record, whatever the blocks' lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "include/zarply.h"
#include "lib/play/zar_wave_item.h"
#include "tests/platform/win32/w32_machine.h"

namespace {

std::string HostPath(const char* name) { return nt::Machine::Folder() + "/drives/C/" + name; }

std::vector<uint8_t> HostFile(const char* name)
{
    std::ifstream in(HostPath(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Board frame g of the record: left = g, right = ~g (16 bits each), so every
// kept sample names the frame it came from.
std::vector<uint8_t> BoardFrames(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> out(size_t(count) * 4);
    for (uint32_t k = 0; k < count; ++k) {
        const uint16_t left = uint16_t(first + k), right = uint16_t(~(first + k));
        std::memcpy(&out[size_t(k) * 4], &left, 2);
        std::memcpy(&out[size_t(k) * 4 + 2], &right, 2);
    }
    return out;
}

// The model: frames 0, r, 2r, ... of the whole record, reduced as asked.
std::vector<uint8_t> Expected(uint32_t totalFrames, uint32_t ratio, uint32_t channelCode, bool eightBit)
{
    std::vector<uint8_t> out;
    for (uint32_t g = 0; g < totalFrames; g += ratio) {
        const uint16_t left = uint16_t(g), right = uint16_t(~g);
        std::vector<uint16_t> samples;
        if (channelCode == ZAR_WAVE_STEREO) samples = {left, right};
        else samples = {channelCode == ZAR_WAVE_MONO_RIGHT ? right : left};
        for (uint16_t s : samples) {
            if (eightBit) {
                out.push_back(uint8_t((s >> 8) + 128));
            } else {
                out.push_back(uint8_t(s));
                out.push_back(uint8_t(s >> 8));
            }
        }
    }
    return out;
}

TEST(WaveRecordBlocks, DecimationRunsOverTheWholeRecordAcrossBlocks)
{
    struct Case {
        const char* what;
        uint32_t rate, channelCode;
        bool eightBit;
        std::vector<uint32_t> blocks;  // board frames handed over per write
    };
    const Case cases[] = {
        {"16 kHz from three full halves (8,192 frames, not a multiple of 3)", 16000, ZAR_WAVE_STEREO, false,
         {8192, 8192, 8192}},
        {"8 kHz from blocks shorter than the ratio", 8000, ZAR_WAVE_MONO_LEFT, false, {5, 1, 7, 8192, 3, 2}},
        {"24 kHz from odd blocks", 24000, ZAR_WAVE_STEREO, false, {8191, 1, 3, 8192}},
        {"16 kHz mono right 8-bit", 16000, ZAR_WAVE_MONO_RIGHT, true, {4, 4, 4, 1, 2, 8192}},
        {"48 kHz keeps every frame", 48000, ZAR_WAVE_STEREO, false, {3, 8192, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t total = std::accumulate(c.blocks.begin(), c.blocks.end(), 0u);
        {
            CWaveItem item;
            ZAR_WAVE_CREATE r{};
            r.mode = ZAR_WAVE_MODE_FILE;
            r.path = "C:\\blocks.wav";
            r.rate = c.rate;
            r.channelCode = c.channelCode;
            r.eightBit = c.eightBit;
            r.flags = ZAR_WAVE_CREATE_ALWAYS;
            ASSERT_EQ(item.Create(r), 0);
            ASSERT_EQ(item.PrepareForRecord(48000), 0);
            uint32_t first = 0;
            for (uint32_t frames : c.blocks) {
                const std::vector<uint8_t> block = BoardFrames(first, frames);
                ASSERT_EQ(item.Write(block.data(), uint32_t(block.size())), 0);
                first += frames;
            }
            ASSERT_EQ(item.Finish(), 0);
        }
        const std::vector<uint8_t> file = HostFile("blocks.wav");
        const std::vector<uint8_t> expected = Expected(total, 48000 / c.rate, c.channelCode, c.eightBit);
        ASSERT_EQ(file.size(), 44 + expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + 44));
        uint32_t dataSize = 0;
        std::memcpy(&dataSize, &file[40], 4);
        EXPECT_EQ(dataSize, expected.size());
    }
    // A seeded sweep: every ratio the board's 48 kHz allows, blocks of any
    // length from 1 frame to a little over a half, each channel choice.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const uint32_t rates[] = {48000, 24000, 16000, 12000, 9600, 8000, 6000, 4800, 4000, 3000, 2000, 1000};
    for (int round = 0; round < 24; ++round) {
        const uint32_t rate = rates[random() % std::size(rates)], channelCode = random() % 3;
        const bool eightBit = random() % 2;
        std::vector<uint32_t> blocks(1 + random() % 6);
        for (uint32_t& b : blocks) b = random() % 3 == 0 ? 1 + random() % 7 : 1 + random() % 9000;
        const uint32_t total = std::accumulate(blocks.begin(), blocks.end(), 0u);
        {
            CWaveItem item;
            ZAR_WAVE_CREATE r{};
            r.mode = ZAR_WAVE_MODE_FILE;
            r.path = "C:\\sweep.wav";
            r.rate = rate;
            r.channelCode = channelCode;
            r.eightBit = eightBit;
            r.flags = ZAR_WAVE_CREATE_ALWAYS;
            ASSERT_EQ(item.Create(r), 0);
            ASSERT_EQ(item.PrepareForRecord(48000), 0);
            uint32_t first = 0;
            for (uint32_t frames : blocks) {
                const std::vector<uint8_t> block = BoardFrames(first, frames);
                ASSERT_EQ(item.Write(block.data(), uint32_t(block.size())), 0);
                first += frames;
            }
            ASSERT_EQ(item.Finish(), 0);
        }
        const std::vector<uint8_t> file = HostFile("sweep.wav");
        const std::vector<uint8_t> expected = Expected(total, 48000 / rate, channelCode, eightBit);
        ASSERT_EQ(file.size(), 44 + expected.size()) << "rate " << rate << " blocks " << blocks.size();
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + 44)) << "rate " << rate;
    }

    // The next ordinary use: a new record into the same item starts its
    // decimation at its own first frame.
    CWaveItem item;
    ZAR_WAVE_CREATE r{};
    r.mode = ZAR_WAVE_MODE_FILE;
    r.path = "C:\\again.wav";
    r.rate = 16000;
    r.channelCode = ZAR_WAVE_MONO_LEFT;
    r.flags = ZAR_WAVE_CREATE_ALWAYS;
    ASSERT_EQ(item.Create(r), 0);
    ASSERT_EQ(item.PrepareForRecord(48000), 0);
    const std::vector<uint8_t> one = BoardFrames(0, 4);
    ASSERT_EQ(item.Write(one.data(), uint32_t(one.size())), 0);
    ASSERT_EQ(item.PrepareForRecord(48000), 0);
    ASSERT_EQ(item.Write(one.data(), uint32_t(one.size())), 0);
    ASSERT_EQ(item.Finish(), 0);
    const std::vector<uint8_t> file = HostFile("again.wav");
    const std::vector<uint8_t> twice{0, 0, 3, 0, 0, 0, 3, 0};
    ASSERT_EQ(file.size(), 44 + twice.size());
    EXPECT_TRUE(std::equal(twice.begin(), twice.end(), file.begin() + 44));
}

}  // namespace
