// ZARKD's control dispatch, from user mode through \\.\KIVZAR0: the length
// rules and the board-state gate of every code in ZarIoctlTable, the codes
// the dispatch serves itself, the caller's pointers and handles it takes,
// queueing on the transfer channels, and SCSI bus ownership on the virtual
// clock.

#include <gtest/gtest.h>

#include "zarkd_ioctl_machine.h"

namespace {

// The lengths a row's rule accepts and refuses.
struct Lengths {
    std::vector<ULONG> pass, fail;
};
// Worked cases: ZAR_LEN_EXACT with 20 gives pass {20} and fail {19, 21}; with 0 it gives fail {1}
// alone, because 0 - 1 would wrap to 0xFFFFFFFF in a ULONG. ZAR_LEN_AT_LEAST with 8 gives pass {8,
// 108} and fail {7}; with 0 every length passes, so nothing fails. ZAR_LEN_REFUSED passes nothing
// and fails 0, 4 and 64. Any other rule is probed at 0, 3 and 300, and each must pass.
Lengths LengthsFor(ZAR_LENGTH_RULE rule, ULONG length)
{
    switch (rule) {
    case ZAR_LEN_EXACT:
        // The zero check keeps the fail list clear of the wrapped length 0 - 1, which a ULONG
        // cannot hold as a short length.
        return {{length}, length ? std::vector<ULONG>{length - 1, length + 1} : std::vector<ULONG>{1}};
    case ZAR_LEN_AT_LEAST:
        return {{length, length + 100}, length ? std::vector<ULONG>{length - 1} : std::vector<ULONG>{}};
    case ZAR_LEN_REFUSED: return {{}, {0, 4, 64}};
    // Every rule not named above counts as taking any length, so a row with such a rule must draw
    // no size error at any of these three lengths.
    default: return {{0, 3, 300}, {}};
    }
}
// A length the row accepts.
ULONG GoodLength(ZAR_LENGTH_RULE rule, ULONG length) { return rule == ZAR_LEN_REFUSED ? 0 : length; }

// Adds nothing to ZarkdIoctlMachine. It only gives these tests a fixture name of their own beside
// the foreign-bridge one below.
class ZarkdIoctl : public ZarkdIoctlMachine {};

// ---- the frame over every code ----

TEST_F(ZarkdIoctl, EveryCodeKeepsItsLengthRules)
{
    // Queued codes stay queued, so each answer is the dispatch's own.
    HoldQueues();
    // Each row is checked on its own, and the trace names the row that failed. Rows served
    // elsewhere are only checked for their refusal.
    for (const ZAR_IOCTL_ENTRY& e : ZarIoctlTable) {
        SCOPED_TRACE(e.Name);
        if (e.Work == ZAR_WORK_WAVE_FRONT || e.Work == ZAR_WORK_INTERNAL) {
            // Not served by the library's device control: the wave front
            // takes only wave-device requests, internal codes come another way.
            EXPECT_EQ(SendLengths(e.Code, 8, 8).status, STATUS_INVALID_DEVICE_REQUEST);
            continue;
        }
        if (e.Work == ZAR_WORK_TANDREL_ROUTED) {
            // User mode's minor function is 0: the master clock, which has no hook.
            EXPECT_EQ(SendLengths(e.Code, 0, 0).status, STATUS_INVALID_DEVICE_REQUEST) << "not routed";
            continue;
        }
        // While one side is probed, the other side is held at a length its rule takes, so a size
        // error can only come from the side under test. For ZAR_LEN_REFUSED the held length is 0,
        // and that side has an empty pass list anyway.
        ULONG goodOut = GoodLength(e.OutputRule, e.OutputLength);
        ULONG goodIn = GoodLength(e.InputRule, e.InputLength);
        Lengths in = LengthsFor(e.InputRule, e.InputLength);
        Lengths out = LengthsFor(e.OutputRule, e.OutputLength);
        // A send counts as refused for its size only when the answer is
        // STATUS_INVALID_BUFFER_SIZE. Any other status, including a later failure over the
        // content, counts as the lengths having passed.
        auto sized = [&](ULONG inLength, ULONG outLength) {
            return SendLengths(e.Code, inLength, outLength, false).status == STATUS_INVALID_BUFFER_SIZE;
        };
        // These are four sweeps: input passes and fails with the output held good, then output
        // passes and fails with the input held good.
        for (ULONG n : in.pass) EXPECT_FALSE(sized(n, goodOut)) << "in " << n;
        for (ULONG n : in.fail) EXPECT_TRUE(sized(n, goodOut)) << "in " << n;
        for (ULONG n : out.pass) EXPECT_FALSE(sized(goodIn, n)) << "out " << n;
        for (ULONG n : out.fail) EXPECT_TRUE(sized(goodIn, n)) << "out " << n;
        // Give a taken bus back so the next disk request does not wait.
        if (e.Code == IOCTL_ZAR_ACQUIRE_SCSI) SendLengths(IOCTL_ZAR_RELEASE_SCSI, 0, 0);
    }
    // The probes may leave requests waiting on the held queues. They are completed here with
    // STATUS_CANCELLED, and the count is left unchecked because how many rows queue depends on the
    // table.
    DrainQueues(STATUS_CANCELLED);
}

TEST_F(ZarkdIoctl, TheTwoRefusedCodesFailWhateverTheLengths)
{
    // Both codes are sent with equal input and output lengths from 0 to 4096. Every pair must be
    // refused as a size error rather than as an unknown code.
    for (ULONG code : {IOCTL_ZAR_CODE_2220F0, IOCTL_ZAR_CODE_222108})
        for (ULONG n : {0u, 1u, 4u, 16u, 4096u})
            EXPECT_EQ(SendLengths(code, n, n).status, STATUS_INVALID_BUFFER_SIZE) << std::hex << code << " " << n;
}

TEST_F(ZarkdIoctl, UnknownCodesAreInvalidRequests)
{
    // Holes in the code range, a known function with the other method, codes
    // past the ranges and of another device type.
    for (ULONG code : {0x222000u, 0x222018u, 0x222028u, 0x222048u, 0x2220b4u, 0x2221f0u, 0x222005u, 0x222310u,
                       0x2223f8u, 0x222410u, 0x222a00u, 0x223010u, 0x220004u, 0x90004u}) {
        // A 16-byte buffer each way is given, so any refusal here comes from the unknown code and
        // not from a missing buffer.
        Result r = SendLengths(code, 16, 16);
        EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
        // A refused code reports no bytes written.
        EXPECT_EQ(r.bytes, 0u);
    }
}

TEST_F(ZarkdIoctl, HardwareInfoAndDeviceImageReturnTheirSizes)
{
    std::vector<UCHAR> out(400);
    // A 400-byte output is accepted, but only 311 bytes come back. Together with the refusal at
    // 310 below, this shows the output rule is "at least 311".
    Result r = Send(IOCTL_ZAR_GET_HARDWARE_INFO, nullptr, 0, out.data(), 400);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 311u);
    // The bytes returned are a straight copy of the extension's hardware-info block.
    EXPECT_EQ(std::memcmp(out.data(), ext_->HardwareInfo, 311), 0);
    EXPECT_EQ(Send(IOCTL_ZAR_GET_HARDWARE_INFO, nullptr, 0, out.data(), 310).status, STATUS_INVALID_BUFFER_SIZE);

    std::vector<UCHAR> image(ZAR_DEVICE_EXTENSION_SIZE);
    // The whole device extension comes back, exactly ZAR_DEVICE_EXTENSION_SIZE bytes long.
    r = Send(IOCTL_ZAR_GET_DEVICE_EXTENSION, nullptr, 0, image.data(), ULONG(image.size()));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, ZAR_DEVICE_EXTENSION_SIZE);
    ULONG standard;
    // The field is read with memcpy because its offset in the byte vector need not be aligned for
    // a ULONG. Matching the live Standard field shows the image mirrors the extension.
    std::memcpy(&standard, image.data() + offsetof(ZAR_EXTENSION_FIELDS, Standard), 4);
    EXPECT_EQ(standard, ext_->Standard);
}

TEST_F(ZarkdIoctl, PciConfigReadsTheAskedSlotOrNothing)
{
    // Each case gives a bus number and a slot made by ZarPciSlot, plus the byte count expected
    // back.
    struct Case {
        const char* what;
        ZAR_PCI_CONFIG_QUERY query;
        ULONG bytes;
    } cases[] = {
        {"the board", {0, ZarPciSlot(4, 0)}, 256},
        {"the host bridge", {0, ZarPciSlot(0, 0)}, 256},
        {"an empty slot", {0, ZarPciSlot(20, 0)}, 0},
        {"a bus that does not exist", {7, ZarPciSlot(4, 0)}, 0},
    };
    for (const Case& c : cases) {
        UCHAR buffer[256] = {};
        // The query fills the front of the same 256-byte buffer that takes the output. The input
        // length is 8.
        std::memcpy(buffer, &c.query, sizeof(c.query));
        Result r = Send(IOCTL_ZAR_GET_PCI_CONFIG, buffer, 8, buffer, 256);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.what;
        // An empty slot and a bus that does not exist still succeed, with 0 bytes. A caller tells
        // absence by the byte count, not by the status.
        EXPECT_EQ(r.bytes, c.bytes) << c.what;
    }
    UCHAR buffer[256] = {};
    ZAR_PCI_CONFIG_QUERY board{0, ZarPciSlot(4, 0)};
    std::memcpy(buffer, &board, sizeof(board));
    Send(IOCTL_ZAR_GET_PCI_CONFIG, buffer, 8, buffer, 256);
    // In a PCI configuration header the vendor ID is the little-endian word at bytes 0-1 and the
    // device ID the word at bytes 2-3. Here the board's slot must read back the bridge's IDs.
    EXPECT_EQ(buffer[0] | buffer[1] << 8, ZAR_BRIDGE_VENDOR_ID);
    EXPECT_EQ(buffer[2] | buffer[3] << 8, ZAR_BRIDGE_DEVICE_ID);
}

// ---- the board-state gate ----

class ZarkdIoctlForeignBridge : public ZarkdIoctlMachine {
    // This layout brings the machine up with its board state at ZAR_BOARD_STATE_BRIDGE_ONLY, which
    // the test asserts before relying on it.
    const char* Layout() const override { return "foreign-only"; }
};

TEST_F(ZarkdIoctlForeignBridge, OnlyPciConfigAndBoardStatePassTheGate)
{
    ASSERT_EQ(ext_->HardwareInfo->BoardState, ZAR_BOARD_STATE_BRIDGE_ONLY);
    // Every row goes through the gate here, including wave-front, internal and routed rows. A row
    // without AllowedWithoutBoard must draw STATUS_DEVICE_NOT_CONNECTED even where the frame test
    // gives it another refusal, so the gate comes before any row's kind decides its path.
    for (const ZAR_IOCTL_ENTRY& e : ZarIoctlTable) {
        ULONG in = GoodLength(e.InputRule, e.InputLength), out = GoodLength(e.OutputRule, e.OutputLength);
        Result r = SendLengths(e.Code, in, out);
        if (e.AllowedWithoutBoard)
            EXPECT_EQ(r.status, STATUS_SUCCESS) << e.Name;
        else
            EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED) << e.Name;
    }
    // The state is preset to 99 so that a reply that writes nothing cannot pass as a real state.
    ULONG state = 99;
    Result r = Send(IOCTL_ZAR_GET_BOARD_STATE, nullptr, 0, &state, 4);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_EQ(state, ZAR_BOARD_STATE_BRIDGE_ONLY);
    // Unknown codes meet the gate before the switch.
    EXPECT_EQ(SendLengths(0x222000, 4, 4).status, STATUS_DEVICE_NOT_CONNECTED);
}

// ---- codes the dispatch serves itself ----

TEST_F(ZarkdIoctl, DebiRegisterShadowsAreWrittenThroughAndReadBackWithoutTheBoard)
{
    struct Case {
        // For each case: the set code, the get code, the board register offset both act on, and
        // the extension field that shadows that register.
        ULONG set, get, reg;
        PULONG shadow;
    } cases[] = {
        {IOCTL_ZAR_SET_DEBI_REG_5474, IOCTL_ZAR_GET_DEBI_REG_5474, 0x5474, &ext_->DebiShadow5474},
        {IOCTL_ZAR_SET_DEBI_REG_5C00, IOCTL_ZAR_GET_DEBI_REG_5C00, 0x5C00, &ext_->DebiShadow5C00},
        {IOCTL_ZAR_SET_DEBI_REG_5470, IOCTL_ZAR_GET_DEBI_REG_5470, 0x5470, &ext_->DebiShadow5470},
        {IOCTL_ZAR_SET_DEBI_REG_5450, IOCTL_ZAR_GET_DEBI_REG_5450, 0x5450, &ext_->DebiShadow5450},
    };
    // The simulated board's register file. Peek shows what a set really wrote to the board.
    sim::BoardRegs& regs = built_.boards[0]->Regs();
    ULONG value = 0x1230;
    for (const Case& c : cases) {
        // Each case gets its own value, 0x1231 to 0x1234, so a shadow or register mixed up with
        // another shows up as a mismatch.
        ++value;
        // A set gives nothing back: the caller's own output word stays.
        ULONG in = value, out = 0xA5A5A5A5;
        const Result r = Send(c.set, &in, 4, &out, 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, 0u) << std::hex << c.reg;
        EXPECT_EQ(out, 0xA5A5A5A5u) << std::hex << c.reg;
        EXPECT_EQ(regs.Peek(c.reg), value) << std::hex << c.reg;
    }
    // Each shadow holds its own value; the get codes never read the board.
    value = 0x1230;
    for (const Case& c : cases) {
        ++value;
        // The register is first overwritten with 0xDEAD on the board. A get that still returns the
        // value set must be answering from the shadow.
        regs.Write(c.reg, 0xDEAD);
        // The same increment rebuilds the values the first pass stored, case by case.
        ULONG in = 0, out = 0;
        Result r = Send(c.get, &in, 4, &out, 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, 4u);
        EXPECT_EQ(out, value) << std::hex << c.reg;
        EXPECT_EQ(*c.shadow, value);
    }
}

TEST_F(ZarkdIoctl, SystemPrefsTakeOnlyTheirTwoBits)
{
    // The shadow starts at 0xF0, so it shows which bits a set keeps.
    ext_->SystemPrefs = 0xF0;
    // The input has every bit set except bit 1. Traced: the upper bits 0xF0 stay and the low two
    // bits become the input's 01, giving 0xF1 on register 0x5468.
    ULONG in = 0xFFFFFFFD, out = 0xA5A5A5A5;
    const Result set = Send(IOCTL_ZAR_SET_SYSTEM_PREFS, &in, 4, &out, 4);
    ASSERT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(set.bytes, 0u);
    EXPECT_EQ(out, 0xA5A5A5A5u);
    EXPECT_EQ(built_.boards[0]->Regs().Peek(0x5468), 0xF1);
    Result r = Send(IOCTL_ZAR_GET_SYSTEM_PREFS, &in, 4, &out, 4);
    EXPECT_EQ(r.bytes, 4u);
    // The get returns the stored word 0xF1, not the raw 0xFFFFFFFD that was sent.
    EXPECT_EQ(out, 0xF1u);
}

TEST_F(ZarkdIoctl, StoredBlocksAndOptionWordsComeBackAsKept)
{
    // The kept blocks are filled with distinct non-zero values, so a copy from the wrong field or
    // a zeroed reply fails the compare.
    ext_->Genlock = {31, 200, 1, 1, 77};
    ext_->Encoder = {{1, 0, 5}};
    ext_->Calibration = {{120, 130, 140, 150}};
    ext_->M2Routing = {{1, 2, 0, 1, 9}};
    ext_->Eeprom625Support = 1;
    ext_->Eeprom24FpsSupport = 3;
    struct Case {
        // inLength is 4 for the two EEPROM support words and 0 for the four blocks. length is both
        // the output size given and the exact byte count expected back.
        ULONG code, inLength, length;
        const void* kept;
    } cases[] = {
        {IOCTL_ZAR_GET_GENLOCK, 0, 20, &ext_->Genlock},
        {IOCTL_ZAR_GET_ENCODER, 0, 12, &ext_->Encoder},
        {IOCTL_ZAR_GET_CALIBRATION, 0, 16, &ext_->Calibration},
        {IOCTL_ZAR_GET_M2_ROUTING, 0, 20, &ext_->M2Routing},
        {IOCTL_ZAR_GET_625_SUPPORT, 4, 4, &ext_->Eeprom625Support},
        {IOCTL_ZAR_GET_24FPS_SUPPORT, 4, 4, &ext_->Eeprom24FpsSupport},
    };
    for (const Case& c : cases) {
        UCHAR in[4] = {}, out[32] = {};
        Result r = Send(c.code, in, c.inLength, out, c.length);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << c.code;
        EXPECT_EQ(r.bytes, c.length) << std::hex << c.code;
        // The reply must match the kept field byte for byte over the returned length.
        EXPECT_EQ(std::memcmp(out, c.kept, c.length), 0) << std::hex << c.code;
    }
}

TEST_F(ZarkdIoctl, SetIntModeReadiesTheBoardForADownload)
{
    // The board is first made ready and given an interrupt mode, so the code has state to undo.
    ext_->BoardReady = TRUE;
    ZarSetIntMode(ext_, 0x100, TRUE);
    uint64_t start = nt::ClockNow();
    // The wait is measured on the virtual clock. The call spends at least a quarter second and
    // less than 0.3 s, which rules out both no delay and a runaway one.
    ASSERT_EQ(SendLengths(IOCTL_ZAR_SET_INT_MODE, 0, 0).status, STATUS_SUCCESS);
    EXPECT_GE(Seconds(nt::ClockNow() - start), 0.25);
    EXPECT_LT(Seconds(nt::ClockNow() - start), 0.3);
    EXPECT_FALSE(ext_->BoardReady);
    EXPECT_TRUE(ext_->VinMonitorPaused);
    // Interrupts end up off in both places: the extension's enable word and the bridge's IER
    // register.
    EXPECT_EQ(ext_->InterruptEnable, 0u);
    EXPECT_EQ(READ_REGISTER_ULONG(ZarBridgeRegister(ext_, ZAR_BRIDGE_IER)), 0u);
}

TEST_F(ZarkdIoctl, WarpTableDmaSizeMustFitItsBuffer)
{
    // The limit is the warp table buffer's length counted in 4-byte words.
    ULONG limit = ext_->DveWarpLut.Length / 4;
    ASSERT_GT(limit, 4u);
    struct Case {
        ULONG words;
        NTSTATUS status;
    } cases[] = {{64, STATUS_SUCCESS}, {4, STATUS_SUCCESS}, {limit, STATUS_SUCCESS}, {limit + 1, STATUS_INVALID_PARAMETER},
                 {0xFFFFFFFF, STATUS_INVALID_PARAMETER}, {3, STATUS_INVALID_PARAMETER}, {0, STATUS_INVALID_PARAMETER}};
    for (const Case& c : cases) {
        ULONG before = ext_->DveWticDmaSizeWords;
        EXPECT_EQ(Send(IOCTL_ZAR_DVE_SET_WTIC_DMA_SIZE, &c.words, 4, nullptr, 0).status, c.status) << c.words;
        // An accepted count is stored, and a refused one leaves the previous count in place. For
        // example, the limit stays stored after limit + 1 is refused.
        EXPECT_EQ(ext_->DveWticDmaSizeWords, c.status == STATUS_SUCCESS ? c.words : before) << c.words;
    }
}

TEST_F(ZarkdIoctl, SynchronizeExecutionNeedsAWordEachWay)
{
    // A word each way is needed: 3 bytes in or 3 bytes out are refused for size, and so is 0/0.
    // With 4 and 4 the check passes, whatever the code then answers.
    ULONG in[2] = {2, 0}, out[2] = {};
    EXPECT_EQ(Send(IOCTL_ZAR_SYNCHRONIZE_EXECUTION, in, 3, out, 4).status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Send(IOCTL_ZAR_SYNCHRONIZE_EXECUTION, in, 4, out, 3).status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Send(IOCTL_ZAR_SYNCHRONIZE_EXECUTION, in, 0, out, 0).status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_NE(Send(IOCTL_ZAR_SYNCHRONIZE_EXECUTION, in, 4, out, 4).status, STATUS_INVALID_BUFFER_SIZE);
}

// ---- the caller's memory and handles ----

TEST_F(ZarkdIoctl, CallerPointersAreProbedNotTrusted)
{
    // A pointer that faults, one the user probe refuses outright, and a
    // good one (which reaches the module: not written yet).
    UCHAR good[64] = {};
    // The fixture's no-access address is cut to 32 bits, because these codes carry the caller's
    // pointers as ULONG fields.
    const ULONG faulting = ULONG(reinterpret_cast<ULONG_PTR>(noAccess_));
    // Four bytes below the end of the user range: every block the codes
    // take runs past it, whatever the process happens to map up there (its
    // stack may lie at 0xFFFF8000 in a 32-bit process).
    const ULONG top = 0xFFFFEFFC;
    const ULONG goodAddress = ULONG(reinterpret_cast<ULONG_PTR>(good));
    struct Case {
        const char* what;
        ULONG code;
        ULONG pointer;      // where the code looks for the caller's memory
        bool inRecord;      // the pointer travels inside a node-command block
        NTSTATUS status;
    } cases[] = {
        {"proc-amp table at a faulting address", IOCTL_ZAR_VIN_LOAD_PROC_AMP_TABLE, faulting, false, STATUS_ACCESS_VIOLATION},
        {"proc-amp table at the top of the space", IOCTL_ZAR_VIN_LOAD_PROC_AMP_TABLE, top, false, STATUS_ACCESS_VIOLATION},
        {"node command with a faulting block", IOCTL_ZAR_POST_NODE_COMMAND, faulting, false, STATUS_ACCESS_VIOLATION},
        {"node command with a faulting ring", IOCTL_ZAR_POST_NODE_COMMAND, faulting, true, STATUS_ACCESS_VIOLATION},
        {"node command with a good ring", IOCTL_ZAR_POST_NODE_COMMAND, goodAddress, true, STATUS_UNSUCCESSFUL},  // group 10 is no play group
        {"next entry with a faulting block", IOCTL_ZAR_JPEG_GET_NEXT_ENTRY, faulting, false, STATUS_ACCESS_VIOLATION},
        {"next entry into a faulting ring", IOCTL_ZAR_JPEG_GET_NEXT_ENTRY, faulting, true, STATUS_ACCESS_VIOLATION},
        {"next entry into a refused ring", IOCTL_ZAR_JPEG_GET_NEXT_ENTRY, top, true, STATUS_ACCESS_VIOLATION},
        {"next entry into a good ring", IOCTL_ZAR_JPEG_GET_NEXT_ENTRY, goodAddress, true, STATUS_UNSUCCESSFUL},  // nothing recorded
        {"wave data from a faulting block", IOCTL_ZAR_AUD_GET_WAVE_DATA, faulting, false, STATUS_ACCESS_VIOLATION},
        {"field release from a faulting block", IOCTL_ZAR_JPEG_RELEASE_SDRAM_FIELD, faulting, false, STATUS_ACCESS_VIOLATION},
        {"field release from a refused block", IOCTL_ZAR_JPEG_RELEASE_SDRAM_FIELD, top, false, STATUS_ACCESS_VIOLATION},
        {"field release from a good block", IOCTL_ZAR_JPEG_RELEASE_SDRAM_FIELD, goodAddress, false, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        // The block holds group 10, then 0, then the pointer under test. It is used where the
        // pointer travels inside the record.
        ZAR_NODE_COMMAND block{10, 0, c.pointer};
        ULONG out[4] = {};
        Result r;
        // There are three ways to hand over the pointer: as the proc-amp input dword, inside a
        // node-command block, or as the input buffer itself.
        if (c.code == IOCTL_ZAR_VIN_LOAD_PROC_AMP_TABLE) {
            // Buffered: the table's address is the input dword.
            r = Send(c.code, &c.pointer, 4, nullptr, 0);
        } else if (c.inRecord) {
            r = Send(c.code, &block, sizeof(block), out, sizeof(out));
        } else {
            // Here the pointer itself is the input buffer, so the dispatch must read the block
            // from the caller's memory. A release block is 8 bytes and the others are 12.
            PVOID p = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(c.pointer));
            ULONG inLength = c.code == IOCTL_ZAR_JPEG_RELEASE_SDRAM_FIELD ? 8 : 12;
            r = Send(c.code, p, inLength, out, sizeof(out));
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        // No case reports bytes, not even the successful field release.
        EXPECT_EQ(r.bytes, 0u) << c.what;
    }
    // A readable table reaches the video-input module.
    std::vector<ULONG> table(256, 7);
    // A 256-word table that is readable all through, filled with 7s.
    ULONG address = ULONG(reinterpret_cast<ULONG_PTR>(table.data()));
    EXPECT_EQ(Send(IOCTL_ZAR_VIN_LOAD_PROC_AMP_TABLE, &address, 4, nullptr, 0).status, STATUS_SUCCESS);
    // Wave data into an output that faults or is too small for the positions.
    ULONG half = 0, small = 0;
    // Wave data is refused with an access violation when its output faults.
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_GET_WAVE_DATA, &half, 4, noAccess_, 64).status, STATUS_ACCESS_VIOLATION);
    // When a readable 4-byte output is too small for the positions, the answer is
    // STATUS_BUFFER_TOO_SMALL, not a length-rule size error.
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_GET_WAVE_DATA, &half, 4, &small, 4).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ZarkdIoctl, HandlesMustNameTheirObjectType)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 10, nullptr);
    // Handles are cut to 32 bits, the width of the handle words these codes take.
    auto h = [](HANDLE handle) { return ULONG(reinterpret_cast<ULONG_PTR>(handle)); };
    struct Case {
        const char* what;
        ULONG code;
        ULONG handle;
        NTSTATUS status;
    } cases[] = {
        {"audio events: a semaphore", IOCTL_ZAR_AUD_REGISTER_EVENTS, h(semaphore), STATUS_OBJECT_TYPE_MISMATCH},
        {"audio events: no such handle", IOCTL_ZAR_AUD_REGISTER_EVENTS, 0x7FF0, STATUS_INVALID_HANDLE},
        {"audio events: an event", IOCTL_ZAR_AUD_REGISTER_EVENTS, h(event), STATUS_SUCCESS},
        {"exception semaphore: an event", IOCTL_ZAR_DIAG_SET_EXCEPTION_HANDLER, h(event), STATUS_OBJECT_TYPE_MISMATCH},
        {"exception semaphore: no such handle", IOCTL_ZAR_DIAG_SET_EXCEPTION_HANDLER, 0x7FF0, STATUS_INVALID_HANDLE},
        {"exception semaphore: a semaphore", IOCTL_ZAR_DIAG_SET_EXCEPTION_HANDLER, h(semaphore), STATUS_SUCCESS},
        {"exception semaphore: none", IOCTL_ZAR_DIAG_SET_EXCEPTION_HANDLER, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        // The handle goes in the last slot, after five good events, so a
        // failure has references to give back.
        ULONG in[6] = {h(event), h(event), h(event), h(event), h(event), c.handle};
        // The exception handler takes one handle in a 4-byte input, so the tested handle goes in
        // slot 0. Event registration takes all six slots, 24 bytes.
        if (c.code == IOCTL_ZAR_DIAG_SET_EXCEPTION_HANDLER) in[0] = c.handle;
        ULONG length = c.code == IOCTL_ZAR_AUD_REGISTER_EVENTS ? 24 : 4;
        EXPECT_EQ(Send(c.code, in, length, nullptr, 0).status, c.status) << c.what;
    }
    // Registered events are held until the next registration, which here
    // names none.
    ULONG none[6] = {};
    // An all-zero registration is accepted and gives back the events the earlier successful case
    // left held.
    EXPECT_EQ(Send(IOCTL_ZAR_AUD_REGISTER_EVENTS, none, sizeof(none), nullptr, 0).status, STATUS_SUCCESS);
    // Every reference taken was given back: closing the handles deletes
    // the objects (a leaked reference would keep them alive).
    PVOID object = nullptr;
    // Taking one more reference and dropping it must leave a count of 1, the handle's own. So the
    // driver holds no reference after the failed and replaced registrations.
    ASSERT_EQ(ObReferenceObjectByHandle(event, 0, ExEventObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ObDereferenceObject(object), 1);
    ASSERT_EQ(ObReferenceObjectByHandle(semaphore, 0, ExSemaphoreObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ObDereferenceObject(object), 1);
    CloseHandle(event);
    CloseHandle(semaphore);
}

// ---- transfer channels ----

TEST_F(ZarkdIoctl, DebiRequestsAreCheckedBeforeTheyQueue)
{
    HoldQueues();
    std::vector<UCHAR> data(8192);
    // The buffer is rounded up to the next 4096-byte boundary inside the 8192-byte vector. For
    // example, data at 0x1010 gives 0x1010 + 4096 - 0x10 = 0x2000, with a full 4096 bytes after
    // it.
    const ULONG buffer = ULONG(reinterpret_cast<ULONG_PTR>(data.data()) + 4096 - (reinterpret_cast<ULONG_PTR>(data.data()) & 4095));
    const ULONG faulting = ULONG(reinterpret_cast<ULONG_PTR>(noAccess_));
    struct Case {
        const char* what;
        ZAR_DEBI_REQUEST request;
        NTSTATUS status;
        // locked means the queued entry must carry an MDL over the caller's buffer.
        bool locked;
    } cases[] = {
        {"programmed write", {ZAR_DEBI_OP_PIO_WRITE, 9, 0x5474, 0, 1, 0, 0}, STATUS_PENDING, false},
        {"programmed read", {ZAR_DEBI_OP_PIO_READ, 0, 0x5474, 0, 0, 0, 0}, STATUS_PENDING, false},
        {"DMA to the board", {ZAR_DEBI_OP_DMA_TO_BOARD, 0, 0, 4096, 0, buffer, 0}, STATUS_PENDING, true},
        {"DMA to the host, bounce", {ZAR_DEBI_OP_DMA_TO_HOST, 2, 0, 32752, 0, buffer - 4096, 0}, STATUS_PENDING, true},
        {"unknown operation", {0x103, 0, 0, 4096, 0, buffer, 0}, STATUS_INVALID_DEVICE_REQUEST, false},
        {"unknown mode", {ZAR_DEBI_OP_DMA_TO_BOARD, 3, 0, 4096, 0, buffer, 0}, STATUS_INVALID_DEVICE_REQUEST, false},
        {"too short", {ZAR_DEBI_OP_DMA_TO_BOARD, 0, 0, 0, 0, buffer, 0}, STATUS_INVALID_BUFFER_SIZE, false},
        {"too long", {ZAR_DEBI_OP_DMA_TO_BOARD, 1, 0, 0x400004, 0, buffer, 0}, STATUS_INVALID_BUFFER_SIZE, false},
        {"too long to bounce", {ZAR_DEBI_OP_DMA_TO_HOST, 2, 0, 32756, 0, buffer, 0}, STATUS_INVALID_BUFFER_SIZE, false},
        {"odd length", {ZAR_DEBI_OP_DMA_TO_BOARD, 0, 0, 4094, 0, buffer, 0}, STATUS_DATATYPE_MISALIGNMENT, false},
        {"odd address", {ZAR_DEBI_OP_DMA_TO_BOARD, 0, 0, 4096, 0, buffer + 2, 0}, STATUS_DATATYPE_MISALIGNMENT, false},
        {"faulting buffer", {ZAR_DEBI_OP_DMA_TO_HOST, 0, 0, 4096, 0, faulting, 0}, STATUS_ACCESS_VIOLATION, false},
    };
    // The size and alignment bounds these cases pin: a length of 0 and one of 0x400004 are too
    // long or short. For host-bound mode 2, 32752 bytes queue and 32756 do not. A length or
    // address two off a multiple of four is refused.
    ULONG queued = 0;
    for (const Case& c : cases) {
        ZAR_DEBI_REQUEST out{};
        Result r = Send(IOCTL_ZAR_DEBI_IO, &c.request, 28, &out, 28, false);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Only pending requests reach the queue. A refusal must leave the count where it was,
        // which the next queued case checks.
        if (r.status != STATUS_PENDING) continue;
        ++queued;
        ASSERT_EQ(Waiting(&ext_->DebiQueue), queued) << c.what;
        // The newest entry sits at the tail, Blink. Its system buffer must hold the 28-byte
        // request exactly as sent.
        auto* entry = CONTAINING_RECORD(ext_->DebiQueue.DeviceListHead.Blink, ZAR_DEBI_ENTRY, QueueEntry.DeviceListEntry);
        EXPECT_EQ(std::memcmp(entry->SystemBuffer, &c.request, 28), 0) << c.what;
        EXPECT_NE(entry->Irp, nullptr);
        EXPECT_EQ(entry->Mdl != nullptr, c.locked) << c.what;
        if (entry->Mdl) {
            EXPECT_TRUE(entry->Mdl->MdlFlags & MDL_PAGES_LOCKED);
            // A DMA request's MDL is locked and covers exactly the request's byte length.
            // Programmed I/O requests carry none.
            EXPECT_EQ(MmGetMdlByteCount(entry->Mdl), c.request.ByteLength);
        }
    }
    // Draining must cancel exactly the four requests that queued, no more and no fewer.
    EXPECT_EQ(DrainQueues(STATUS_CANCELLED), queued);
}

TEST_F(ZarkdIoctl, ARequestBehindABusyChannelStartsWhenTheChannelMovesOn)
{
    HoldQueues();
    ZAR_DEBI_REQUEST first{ZAR_DEBI_OP_PIO_WRITE, 0, 0x5474, 0, 1, 0, 0}, second = first, out{};
    second.Value = 2;
    // The first write holds the channel busy, so the second one has to wait behind it.
    ASSERT_EQ(Send(IOCTL_ZAR_DEBI_IO, &first, 28, &out, 28, false).status, STATUS_PENDING);
    OVERLAPPED ov{};
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ov.hEvent = done;
    // The second write goes overlapped with its own event, so the test can see when it completes
    // after the channel moves on.
    ASSERT_FALSE(DeviceIoControl(handle_, IOCTL_ZAR_DEBI_IO, &second, 28, &out, 28, nullptr, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(Waiting(&ext_->DebiQueue), 2u);
    // The channel's completion path takes the next entry to its start
    // routine, which serves both in turn and leaves the queue idle.
    KIRQL old;
    // KeRemoveDeviceQueue and the start routine run at DISPATCH_LEVEL, as a completion path would.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PKDEVICE_QUEUE_ENTRY next = KeRemoveDeviceQueue(&ext_->DebiQueue);
    ZarDebiIoStartIo(ext_, CONTAINING_RECORD(next, ZAR_DEBI_ENTRY, QueueEntry));
    KeLowerIrql(old);
    held_ = false;
    // The waiting request's event is signalled without any wait. Its status is no longer pending,
    // and the queue has gone idle.
    EXPECT_EQ(WaitForSingleObject(done, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_NE(NTSTATUS(ov.Internal), STATUS_PENDING);
    EXPECT_FALSE(ext_->DebiQueue.Busy);
    CloseHandle(done);
}

TEST_F(ZarkdIoctl, DiskRequestLocksTheBufferItNames)
{
    HoldQueues();
    std::vector<UCHAR> data(2048);
    ZAR_DISK_REQUEST request{};
    request.Operation = ZAR_DISK_OP_READ;
    request.OwnsScsi = 1;
    request.UserBuffer = ULONG(reinterpret_cast<ULONG_PTR>(data.data()));
    request.UserBufferLength = 2048;
    ZAR_DISK_REQUEST out{};
    // The request must carry a 104-byte record each way and names 2048 bytes of the test's own
    // memory.
    ASSERT_EQ(Send(IOCTL_ZAR_DISK_REQUEST, &request, 104, &out, 104, false).status, STATUS_PENDING);
    // With only one request queued, the head entry at Flink is the one just sent.
    auto* entry = CONTAINING_RECORD(ext_->ScsiQueue.DeviceListHead.Flink, ZAR_SCSI_ENTRY, QueueEntry.DeviceListEntry);
    ASSERT_NE(entry->Mdl, nullptr);
    EXPECT_EQ(MmGetMdlVirtualAddress(entry->Mdl), data.data());
    EXPECT_EQ(MmGetMdlByteCount(entry->Mdl), 2048u);

    request.UserBuffer = ULONG(reinterpret_cast<ULONG_PTR>(noAccess_));
    // A buffer that cannot be locked is refused with an access violation, and the request does not
    // queue.
    EXPECT_EQ(Send(IOCTL_ZAR_DISK_REQUEST, &request, 104, &out, 104, false).status, STATUS_ACCESS_VIOLATION);
    request.UserBufferLength = 0;
    // A zero length still queues, but no MDL is built for it.
    EXPECT_EQ(Send(IOCTL_ZAR_DISK_REQUEST, &request, 104, &out, 104, false).status, STATUS_PENDING);
    EXPECT_EQ(CONTAINING_RECORD(ext_->ScsiQueue.DeviceListHead.Blink, ZAR_SCSI_ENTRY, QueueEntry.DeviceListEntry)->Mdl,
              nullptr);
    // Two requests queued: the first read and the zero-length one.
    EXPECT_EQ(DrainQueues(STATUS_CANCELLED), 2u);
}

// ---- SCSI bus ownership ----

TEST_F(ZarkdIoctl, ScsiOwnershipWaitsOnTheClock)
{
    HoldQueues();
    ZAR_DISK_REQUEST request{}, out{};
    request.Operation = ZAR_DISK_OP_TEST_UNIT_READY;
    // Measures the virtual clock across a single send. Disk requests carry the 104-byte record
    // both ways, and the bus codes carry none.
    auto timed = [&](ULONG code, const void* in, ULONG inLength, NTSTATUS* status) {
        uint64_t start = nt::ClockNow();
        *status = Send(code, in, inLength, &out, code == IOCTL_ZAR_DISK_REQUEST ? 104 : 0, false).status;
        return Seconds(nt::ClockNow() - start);
    };
    NTSTATUS status;

    // Nobody holds the bus: a disk request goes straight on.
    EXPECT_LT(timed(IOCTL_ZAR_DISK_REQUEST, &request, 104, &status), 0.001);
    EXPECT_EQ(status, STATUS_PENDING);
    // A holder makes the next one wait a second, then it overtakes the bus.
    EXPECT_LT(timed(IOCTL_ZAR_ACQUIRE_SCSI, nullptr, 0, &status), 0.001);
    EXPECT_EQ(status, STATUS_SUCCESS);
    double waited = timed(IOCTL_ZAR_DISK_REQUEST, &request, 104, &status);
    // The wait is one second on the clock, give or take under 10 ms. The request is then queued,
    // not refused.
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 1.01);
    EXPECT_EQ(status, STATUS_PENDING);
    // ...and leaves it free: the next holder gets it at once.
    EXPECT_LT(timed(IOCTL_ZAR_ACQUIRE_SCSI, nullptr, 0, &status), 0.001);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // A request of the holder itself does not wait.
    request.OwnsScsi = 1;
    EXPECT_LT(timed(IOCTL_ZAR_DISK_REQUEST, &request, 104, &status), 0.001);
    EXPECT_EQ(status, STATUS_PENDING);
    // A second holder gives up after 3 s.
    waited = timed(IOCTL_ZAR_ACQUIRE_SCSI, nullptr, 0, &status);
    // The wait lasts three seconds before the acquire fails with STATUS_UNSUCCESSFUL.
    EXPECT_GE(waited, 3.0);
    EXPECT_LT(waited, 3.01);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // Released, the bus is there for the asking.
    EXPECT_EQ(SendLengths(IOCTL_ZAR_RELEASE_SCSI, 0, 0).status, STATUS_SUCCESS);
    EXPECT_LT(timed(IOCTL_ZAR_ACQUIRE_SCSI, nullptr, 0, &status), 0.001);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Three disk requests were left queued: the free one, the one that waited out the holder, and
    // the holder's own.
    EXPECT_EQ(DrainQueues(STATUS_CANCELLED), 3u);
}

}  // namespace
