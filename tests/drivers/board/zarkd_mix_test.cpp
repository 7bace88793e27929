// ZARKD's mixer, bus and proc-amp modules against the simulated effect
// units: the registers each setting writes, what is kept and read back, a
// bus that stays busy, and play-list nodes reaching the hardware on their
// fields.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/drivers/board/zarkd_fx_machine.h"

namespace {

using Writes = std::vector<std::pair<uint32_t, uint16_t>>;

// Builds a 10-byte proc-amp record with the five levels at bytes 4, 5, 6, 8 and 9; bytes 0 to 3
// and byte 7 stay zero, where ProcAmpMatte puts a ULONG 1 instead.
std::vector<UCHAR> ProcAmpLevels(UCHAR a, UCHAR b, UCHAR c, UCHAR d, UCHAR e)
{
    std::vector<UCHAR> r(10, 0);
    r[4] = a, r[5] = b, r[6] = c, r[8] = d, r[9] = e;
    return r;
}
// Builds a 10-byte record with a ULONG 1 in bytes 0 to 3 and the colour ULONG in bytes 4 to 7,
// both in native byte order; bytes 8 and 9 stay zero.
std::vector<UCHAR> ProcAmpMatte(ULONG colour)
{
    std::vector<UCHAR> r(10, 0);
    ULONG one = 1;
    std::memcpy(&r[0], &one, 4);
    std::memcpy(&r[4], &colour, 4);
    return r;
}

// Colours put red in the low byte and blue in the high byte. The output comes out as Cb, Y, Cr and
// then a fourth byte of 255 for every colour listed. The halving table is not a plain shift: 101
// gives 50 and 254 gives 127, but 255 gives 128.
TEST(ZarkdMixConversion, RgbToYuvAndTheHalvingTable)
{
    const struct {
        ULONG colour;
        UCHAR cb, y, cr;
    } colours[] = {
        {0x000000, 128, 16, 128},
        {0xFFFFFF, 128, 235, 128},
        {0x0000FF, 90, 81, 240},   // red
        {0x00FF00, 54, 145, 34},   // green
        {0xFF0000, 240, 41, 110},  // blue
    };
    for (const auto& c : colours) {
        SCOPED_TRACE(c.colour);
        UCHAR out[4];
        ZarMixRgbToYuv(c.colour, out);
        EXPECT_EQ(out[0], c.cb);
        EXPECT_EQ(out[1], c.y);
        EXPECT_EQ(out[2], c.cr);
        EXPECT_EQ(out[3], 255);
    }
    EXPECT_EQ(ZarMixHalve(0), 0);
    EXPECT_EQ(ZarMixHalve(101), 50);
    EXPECT_EQ(ZarMixHalve(254), 127);
    EXPECT_EQ(ZarMixHalve(255), 128);
}

// Each row pairs a source and a mode with the preview register value expected. Source 0xF with
// mode 0 must give the same low bits as source 7, so a source wider than three bits cannot spill
// into the mode bits.
TEST(ZarkdMixConversion, PreviewRegisterBySourceAndMode)
{
    const struct {
        ULONG source, mode, value;
    } cases[] = {
        {5, 0, 0x1D}, {2, 0, 0x02}, {3, 1, 0x13}, {2, 1, 0x02}, {2, 2, 0x1A},
        {1, 3, 0x31}, {1, 4, 0x51}, {7, 9, 0x07}, {0xF, 0, 0x1F},  // only the low 3 bits of the source
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << c.source << " mode " << c.mode);
        EXPECT_EQ(ZarMixPreviewValue(c.source, c.mode), c.value);
    }
}

// Fixture for the mixer tests; Send, Fx, Logged, Insert, Nodes, EnableMask, Play and the
// field-running calls all come from ZarkdFxMachine.
class ZarkdMix : public ZarkdFxMachine {};

// Each case sends a record through a SET code, with the record as both the in and the out buffer.
// It then compares the logged writes in 0x5400 to 0x5424 and reads the record back through the
// matching GET code. Level A of 255 is written as 254, but the read-back still returns 255, so the
// driver keeps the record as sent rather than the register values.
TEST_F(ZarkdMix, ProcAmpSettingsWriteTheirFiveRegisters)
{
    const struct {
        const char* what;
        ULONG code;
        std::vector<UCHAR> record;
        Writes writes;
    } cases[] = {
        {"neutral levels", IOCTL_ZAR_MIX_SET_PROC_AMP0, ProcAmpLevels(128, 128, 128, 128, 128),
         {{0x5400, 128}, {0x5400, 128}, {0x5404, 128}, {0x5408, 16}, {0x540C, 0}, {0x5410, 0}}},
        {"level A 255 stays below the matte mark", IOCTL_ZAR_MIX_SET_PROC_AMP0, ProcAmpLevels(255, 0, 0, 0, 255),
         {{0x5400, 254}, {0x5400, 254}, {0x5404, 0}, {0x5408, 0xD0}, {0x540C, 0xC0}, {0x5410, 63}}},
        {"white matte", IOCTL_ZAR_MIX_SET_PROC_AMP1, ProcAmpMatte(0xFFFFFF),
         {{0x5414, 255}, {0x5418, 0}, {0x541C, 235}, {0x5420, 0}, {0x5424, 0}}},
        {"red matte", IOCTL_ZAR_MIX_SET_PROC_AMP1, ProcAmpMatte(0x0000FF),
         {{0x5414, 255}, {0x5418, 0}, {0x541C, 81}, {0x5420, 218}, {0x5424, 112}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the log keeps the Logged comparison to this case's own writes.
        Fx().ClearLog();
        std::vector<UCHAR> record = c.record;
        ASSERT_EQ(Send(c.code, record.data(), 10, record.data(), 10).status, STATUS_SUCCESS);
        EXPECT_EQ(Logged(0x5400, 0x5424), c.writes);
        std::vector<UCHAR> back(10);
        ULONG get = c.code == IOCTL_ZAR_MIX_SET_PROC_AMP0 ? IOCTL_ZAR_MIX_GET_PROC_AMP0 : IOCTL_ZAR_MIX_GET_PROC_AMP1;
        ASSERT_EQ(Send(get, nullptr, 0, back.data(), 10).status, STATUS_SUCCESS);
        // Read-back must equal the record byte for byte, including its selector ULONG and its
        // unused bytes.
        EXPECT_EQ(back, c.record);
    }
    UCHAR record[10] = {};
    // Called directly with 2 as its last argument, the setter returns STATUS_UNSUCCESSFUL.
    EXPECT_EQ(ZarMixIoSetProcAmp(ext_, record, 2), STATUS_UNSUCCESSFUL);
}

TEST_F(ZarkdMix, MixerSettingsWriteTheirRegisters)
{
    // The nine effect bytes go to nine registers 4 apart, 0x5428 through 0x5448, each value
    // unchanged.
    UCHAR effects[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_MIX_EFFECTS, effects, 9, nullptr, 0).status, STATUS_SUCCESS);
    Writes expected;
    for (ULONG i = 0; i < 9; ++i) expected.emplace_back(0x5428 + 4 * i, i + 1);
    EXPECT_EQ(Logged(0x5428, 0x5448), expected);

    const struct {
        ULONG code;
        uint32_t first;
        uint32_t level;
    } keys[] = {{IOCTL_ZAR_MIX_SET_DVE, 0x5488, 0x544C}, {IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, 0x5450, 0x5460}};
    // An 11-byte key record sends bytes 0 and 1 as one little-endian word (0x1234), byte 4 and
    // byte 5 alone, and bytes 6 and 7 as a word (0x9ABC). Its level byte 10 goes through the
    // halving table, so 255 is written as 128. The DVE key starts at 0x5488 with its level at
    // 0x544C; the down-stream key starts at 0x5450 with its level at 0x5460.
    for (const auto& k : keys) {
        Fx().ClearLog();
        UCHAR key[11] = {0x34, 0x12, 0, 0, 0x56, 0x78, 0xBC, 0x9A, 0, 0, 255};
        ASSERT_EQ(Send(k.code, key, 11, nullptr, 0).status, STATUS_SUCCESS);
        // The range spans both keys' registers, so any write to the other key's registers would
        // show up here as an extra entry.
        Writes writes = Logged(0x5428, 0x5494);
        EXPECT_EQ(writes, (Writes{{k.first, 0x1234}, {k.first + 4, 0x56}, {k.first + 8, 0x78}, {k.first + 12, 0x9ABC},
                                  {k.level, 128}}));
    }

    // The fade register holds 255 minus the level: 0 gives 255, 255 gives 0, 100 gives 155. The
    // GET code still returns the level as sent.
    const struct {
        UCHAR level;
        uint16_t reg;
    } fades[] = {{0, 255}, {255, 0}, {100, 155}};
    for (const auto& f : fades) {
        Fx().ClearLog();
        UCHAR level = f.level;
        ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_MASTER_FADE, &level, 1, nullptr, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(Logged(0x5464, 0x5464), (Writes{{0x5464, f.reg}}));
        UCHAR back = 0;
        ASSERT_EQ(Send(IOCTL_ZAR_MIX_GET_MASTER_FADE, &back, 1, &back, 1).status, STATUS_SUCCESS);
        EXPECT_EQ(back, f.level);
    }

    // Source 5 with mode 0 gives 0x1D, as in the conversion table. The GET code returns both words
    // as they were set.
    ULONG preview[2] = {5, 0};
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_PREVIEW, preview, 8, preview, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(Fx().Register(0x5470), 0x1D);
    ULONG back[2] = {};
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_GET_PREVIEW, back, 8, back, 8).status, STATUS_SUCCESS);
    EXPECT_EQ(back[0], 5u);
    EXPECT_EQ(back[1], 0u);
}

// Bit 0x10 of register 0x5C00 is the UV filter. With the first video-prefs word at 0, the filter
// is on while either key's level is non-zero. Setting the word to 2 holds it on even with both
// keys at 0. Setting it to 1 holds it off even with the DVE key at 90. The final read shows the
// word is kept.
TEST_F(ZarkdMix, AutomaticUvFilterFollowsBothKeys)
{
    auto setPrefs = [&](ULONG uv) {
        ULONG prefs[4] = {uv, 4, 4, 4};
        return Send(IOCTL_ZAR_SET_VIDEO_PREFS, prefs, 16, prefs, 16).status;
    };
    auto setKey = [&](ULONG code, UCHAR level) {
        UCHAR key[11] = {};
        key[10] = level;
        return Send(code, key, 11, nullptr, 0).status;
    };
    // Reads the board's register directly, so the result reflects the hardware rather than any
    // driver shadow.
    auto filterOn = [&] { return (Board().Regs().Peek(0x5C00) & 0x10) != 0; };
    ASSERT_EQ(setPrefs(0), STATUS_SUCCESS);
    EXPECT_FALSE(filterOn());
    ASSERT_EQ(setKey(IOCTL_ZAR_MIX_SET_DVE, 40), STATUS_SUCCESS);
    EXPECT_TRUE(filterOn());
    ASSERT_EQ(setKey(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, 40), STATUS_SUCCESS);
    ASSERT_EQ(setKey(IOCTL_ZAR_MIX_SET_DOWN_STREAM_KEY, 0), STATUS_SUCCESS);
    EXPECT_TRUE(filterOn()) << "the DVE key still needs it";
    ASSERT_EQ(setKey(IOCTL_ZAR_MIX_SET_DVE, 0), STATUS_SUCCESS);
    EXPECT_FALSE(filterOn());
    ASSERT_EQ(setPrefs(2), STATUS_SUCCESS);
    EXPECT_TRUE(filterOn());
    ASSERT_EQ(setKey(IOCTL_ZAR_MIX_SET_DVE, 0), STATUS_SUCCESS);
    EXPECT_TRUE(filterOn()) << "a filter chosen on stays on";
    ASSERT_EQ(setPrefs(1), STATUS_SUCCESS);
    ASSERT_EQ(setKey(IOCTL_ZAR_MIX_SET_DVE, 90), STATUS_SUCCESS);
    EXPECT_FALSE(filterOn());
    ULONG prefs[4] = {};
    ASSERT_EQ(Send(IOCTL_ZAR_GET_VIDEO_PREFS, prefs, 16, prefs, 16).status, STATUS_SUCCESS);
    EXPECT_EQ(prefs[0], 1u);
}

// A key whose registers went out but whose filter write did not: the key
// is not taken as on, and the filter and the video control shadow stay as
// they were, so the next key setting finds them true.
TEST_F(ZarkdMix, AKeyWhoseFilterWriteFailsChangesNothingItKeeps)
{
    // The first prefs word of 0 picks the automatic filter, so a non-zero key level would turn the
    // filter on.
    ULONG prefs[4] = {0, 4, 4, 4};  // automatic filter
    ASSERT_EQ(Send(IOCTL_ZAR_SET_VIDEO_PREFS, prefs, 16, prefs, 16).status, STATUS_SUCCESS);
    const ULONG shadow = ext_->DebiShadow5C00;
    ASSERT_EQ(shadow & ZAR_VIDEO_INPUT_UV_FILTER, 0u);

    // With field interrupts off and the clock drained, the only bus accesses left are the key
    // setting's own.
    ZarSetIntMode(ext_, ZAR_INT_FIELD, FALSE);  // no field's accesses meanwhile
    nt::ClockRunUntilIdle();
    // The bus stops answering after the key-level write, so the registers before it land but the
    // filter write that follows cannot.
    Board().DebiUnit().HangAfterWriteTo(ZAR_REG_DVE_KEY_LEVEL);
    UCHAR key[11] = {};
    key[10] = 40;
    EXPECT_EQ(Send(IOCTL_ZAR_MIX_SET_DVE, key, 11, nullptr, 0).status, STATUS_UNSUCCESSFUL);
    Board().DebiUnit().ReleaseHang();
    // Level 40 halves to 20, which shows the key-level write itself reached the board before the
    // hang.
    EXPECT_EQ(Fx().Register(ZAR_REG_DVE_KEY_LEVEL), 20) << "the key's own registers went out";
    // Because the setting failed, neither the key's active flag nor the filter flag is set, and
    // the 0x5C00 shadow still matches the hardware.
    EXPECT_FALSE(ext_->Mix.DveKeyActive);
    EXPECT_FALSE(ext_->Mix.UvFilterActive);
    EXPECT_EQ(ext_->DebiShadow5C00, shadow);

    // Tried again, it goes through whole.
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_DVE, key, 11, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(ext_->Mix.DveKeyActive);
    EXPECT_NE(Board().Regs().Peek(0x5C00) & ZAR_VIDEO_INPUT_UV_FILTER, 0u);
    // Turns field interrupts back on, as they were before the hang.
    ZarSetIntMode(ext_, ZAR_INT_FIELD, TRUE);
}

// A setting that could not reach the board is neither reported as done nor kept.
TEST_F(ZarkdMix, ABusThatStaysBusyFailsTheSettingAndKeepsTheOldOne)
{
    // The old proc-amp levels and a fade of 30 are set first, so the failed settings can be
    // checked against them.
    std::vector<UCHAR> before = ProcAmpLevels(100, 110, 120, 130, 140);
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_PROC_AMP0, before.data(), 10, before.data(), 10).status, STATUS_SUCCESS);
    UCHAR fade = 30;
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_SET_MASTER_FADE, &fade, 1, nullptr, 0).status, STATUS_SUCCESS);

    // No field may run meanwhile: its own accesses end the held state.
    ZarSetIntMode(ext_, ZAR_INT_FIELD, FALSE);
    // While the bus is held busy, both settings return STATUS_UNSUCCESSFUL.
    HoldDebiBusy(true);
    std::vector<UCHAR> after = ProcAmpLevels(1, 2, 3, 4, 5);
    EXPECT_EQ(Send(IOCTL_ZAR_MIX_SET_PROC_AMP0, after.data(), 10, after.data(), 10).status, STATUS_UNSUCCESSFUL);
    UCHAR newFade = 200;
    EXPECT_EQ(Send(IOCTL_ZAR_MIX_SET_MASTER_FADE, &newFade, 1, nullptr, 0).status, STATUS_UNSUCCESSFUL);
    HoldDebiBusy(false);

    std::vector<UCHAR> back(10);
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_GET_PROC_AMP0, nullptr, 0, back.data(), 10).status, STATUS_SUCCESS);
    // The GET codes still return the earlier values, and the fade register still holds 255 minus
    // 30, which is 225.
    EXPECT_EQ(back, before);
    UCHAR fadeBack = 0;
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_GET_MASTER_FADE, &fadeBack, 1, &fadeBack, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(fadeBack, 30);
    EXPECT_EQ(Fx().Register(0x5464), 225);
}

// Nodes of the mixer, the bus and the proc amps are written in the field the
// module's position reaches theirs, each once, in order.
// The M2 route register from its five words: path A in bits 0-1, path B
// in bits 2-3, bit 0 of the third word in bit 4, mode 1 in bit 6, a
// non-zero enable in bit 7, the register's other bits kept; from a scrub
// entry and from a node of channel 501 as the bus plays.
TEST_F(ZarkdMix, TheM2RouteRegisterTakesItsFieldsAndKeepsItsOtherBits)
{
    // Worked example: for the words 3, 2, 1, 1, 5 with 0x0120 kept, the mask 0xDF leaves 0x0120.
    // The fields then add 3, 2<<2=8 and 1<<4=0x10 to give 0x013B. Mode 1 adds 0x40 and the
    // non-zero enable adds 0x80, for 0x01FB.
    auto expected = [](const ULONG w[5], ULONG kept) {
        ULONG v = kept & ~ULONG(0x00DF);
        v |= (w[0] & 3) | (w[1] & 3) << 2 | (w[2] & 1) << 4;
        if (w[3] == 1) v |= 0x40;
        if (w[4] != 0) v |= 0x80;
        return v;
    };
    // Bit 5 (0x20) and bit 8 (0x100) lie outside the mask 0xDF, so both must survive every write.
    const ULONG kKept = 0x0120;  // bit 5 and a bit above the route's: not the route's own
    ext_->Mix.M2RouteShadow = kKept;
    // In the third row only the low bits count: 3, 2 and 1 go into the fields. The fourth word is
    // 0 rather than 1, so bit 6 stays clear, and the top-bit-only fifth word still sets bit 7.
    const ULONG rows[][5] = {
        {3, 2, 1, 1, 5}, {1, 0, 2, 2, 0}, {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0, 0x80000000}, {0, 3, 0, 1, 0},
    };
    for (const auto& words : rows) {
        SCOPED_TRACE(testing::Message() << words[0] << " " << words[1] << " " << words[2] << " " << words[3] << " "
                                        << words[4]);
        // A part entry with tag 0x2000 carries the row's address in its second field. The commit
        // entry that follows makes the driver apply it, and the three fields run afterwards let
        // the write reach the register.
        ZAR_SCRUB_LIST_NODE part{0x2000, ULONG(reinterpret_cast<ULONG_PTR>(words))};
        ASSERT_EQ(Send(IOCTL_ZAR_SCRUB_LIST_SET_NODE, &part, sizeof(part), nullptr, 0).status, STATUS_SUCCESS);
        ZAR_SCRUB_LIST_NODE commit{ZAR_SCRUB_COMMIT, 0};
        ASSERT_EQ(Send(IOCTL_ZAR_SCRUB_LIST_SET_NODE, &commit, sizeof(commit), nullptr, 0).status, STATUS_SUCCESS);
        RunFields(3);
        EXPECT_EQ(Fx().Register(0x5478), expected(words, kKept) & 0xFFFF);
        // Beyond the register, the driver keeps all five words in M2Route, even for values the
        // register drops.
        EXPECT_EQ(std::memcmp(ext_->Mix.M2Route, words, sizeof(words)), 0) << "the whole record is kept";
    }

    // A node of channel 501 as the bus plays.
    const ULONG node[5] = {2, 1, 1, 1, 1};
    std::vector<UCHAR> payload(20);
    std::memcpy(payload.data(), node, sizeof(node));
    // One 20-byte node at field 12 goes on the M2 route channel. Bit 0x2 of the bus module's mask
    // enables it, and playing from field 10 for 100 fields reaches it within six fields. The final
    // stop ends the play before teardown.
    ASSERT_EQ(Insert(ZAR_FX_CHANNEL_M2_ROUTE, Nodes(ZAR_FX_CHANNEL_M2_ROUTE, {{12, payload}})), STATUS_SUCCESS);
    ASSERT_EQ(EnableMask(ZAR_PLY_MODULE_BUS, 0x2), STATUS_SUCCESS);
    ZAR_PLAY_COMMAND play = Play(10, 100);
    ASSERT_EQ(Send(IOCTL_ZAR_BUS_PLAY_COMMAND, &play, sizeof(play), &play, sizeof(play)).status, STATUS_SUCCESS);
    RunFields(6);
    EXPECT_EQ(Fx().Register(0x5478), expected(node, kKept) & 0xFFFF);
    play.Command = ZAR_PLAY_STOP;
    ASSERT_EQ(Send(IOCTL_ZAR_BUS_PLAY_COMMAND, &play, sizeof(play), &play, sizeof(play)).status, STATUS_SUCCESS);
}

TEST_F(ZarkdMix, NodesReachTheHardwareOnTheirFields)
{
    // Nodes sit at fixed offsets from the start: fades at +2 (level 0) and +5 (level 255), the
    // preview at +3, and the white matte at +4.
    constexpr ULONG kStart = 10;
    ASSERT_EQ(Insert(ZAR_FX_CHANNEL_MASTER_FADE, Nodes(ZAR_FX_CHANNEL_MASTER_FADE, {{kStart + 2, {0}}, {kStart + 5, {255}}})),
              STATUS_SUCCESS);
    ASSERT_EQ(EnableMask(ZAR_PLY_MODULE_MIXER, 0x8), STATUS_SUCCESS);
    ASSERT_EQ(Insert(ZAR_FX_CHANNEL_PREVIEW_BUS, Nodes(ZAR_FX_CHANNEL_PREVIEW_BUS, {{kStart + 3, {2, 0, 0, 0, 2, 0, 0, 0}}})),
              STATUS_SUCCESS);
    ASSERT_EQ(EnableMask(ZAR_PLY_MODULE_BUS, 0x1), STATUS_SUCCESS);
    ASSERT_EQ(Insert(ZAR_FX_CHANNEL_PROC_AMP1, Nodes(ZAR_FX_CHANNEL_PROC_AMP1, {{kStart + 4, ProcAmpMatte(0xFFFFFF)}})),
              STATUS_SUCCESS);
    // The proc amps' channel is bit 1 of their mask: bit 0 alone plays nothing.
    ASSERT_EQ(EnableMask(ZAR_PLY_MODULE_PROC_AMP1, 0x1), STATUS_SUCCESS);

    // All three start at the same parity-1 field.
    RunToParity(0);
    Fx().ClearLog();
    ZAR_PLAY_COMMAND play = Play(kStart, 100);
    // Wait is cleared, so each play command starts at once on the parity field reached above.
    play.Wait = 0;
    ASSERT_EQ(Send(IOCTL_ZAR_MIX_PLAY_COMMAND, &play, sizeof(play), &play, sizeof(play)).status, STATUS_SUCCESS);
    ASSERT_EQ(Send(IOCTL_ZAR_BUS_PLAY_COMMAND, &play, sizeof(play), &play, sizeof(play)).status, STATUS_SUCCESS);
    UCHAR procPlay[36] = {};
    // The proc-amp play command is sent as a raw 36-byte record of nine ULONGs, with the start
    // command first and the start field and length among them.
    ULONG words[9] = {ZAR_PLAY_START, 1, 1, 0, kStart, kStart, 100, 0, 0};
    std::memcpy(procPlay, words, sizeof(words));
    ASSERT_EQ(Send(IOCTL_ZAR_PROC_AMP_PLAY_COMMAND, procPlay, 36, procPlay, 36).status, STATUS_SUCCESS);
    RunFields(8);

    // The field (as the board counts them) of each logged write.
    auto fieldOf = [&](uint32_t address, uint16_t value) -> int64_t {
        for (const sim::FxWrite& w : Fx().Log())
            if (w.address == address && w.value == value) return int64_t(w.field);
        return -1;
    };
    // Because the fade register holds 255 minus the level, value 255 marks the level-0 node at +2
    // and value 0 marks the level-255 node at +5. That gives a gap of 3, and the preview node at
    // +3 lands one field after the first fade.
    int64_t fadeIn = fieldOf(0x5464, 255);
    int64_t fadeOut = fieldOf(0x5464, 0);
    // Preview node words 2 and 2 are source 2 with mode 2, which the conversion table maps to
    // 0x1A.
    int64_t preview = fieldOf(0x5470, 0x1A);
    ASSERT_GE(fadeIn, 0);
    ASSERT_GE(fadeOut, 0);
    ASSERT_GE(preview, 0);
    EXPECT_EQ(fadeOut - fadeIn, 3);
    EXPECT_EQ(preview - fadeIn, 1);
    EXPECT_EQ(Logged(0x5464, 0x5464).size(), 2u) << "each node once";
    EXPECT_TRUE(Logged(0x5414, 0x5424).empty()) << "proc amp 1 played with bit 1 of its mask clear";

    // Enabling bit 1 lets the pending matte node play; its five writes match the white matte case
    // of the proc-amp settings test.
    ASSERT_EQ(EnableMask(ZAR_PLY_MODULE_PROC_AMP1, 0x2), STATUS_SUCCESS);
    RunFields(2);
    EXPECT_EQ(Logged(0x5414, 0x5424), (Writes{{0x5414, 255}, {0x5418, 0}, {0x541C, 235}, {0x5420, 0}, {0x5424, 0}}));
}

}  // namespace
