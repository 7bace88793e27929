// The read-back tests: the JPEG/SCSI SDRAM buffer, the SCSI controller's
// register and a drive's blocks, and the time-code chip's register. Each
// writes known values, reads them back and reports every differing bit.
#include "hardware_tests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cpl/applet_strings.h"
#include "audio_test.h"
#include "image_tests.h"
#include "include/zarkd.h"
#include "jpeg_codec_test.h"
#include "test_page.h"

namespace hardwaretests {

using testpage::HardwareTest;
using testpage::Step;

namespace {

// The SCSI addresses below are board addresses for the DEBI requests in RegisterCycle.
// kLoadCounter is written to kScsiCommand after each value so that the read which follows returns
// the counter and not just a latch.
constexpr uint32_t kScsiRegister = 0xA000;  // the controller's transfer counter, low byte
constexpr uint32_t kScsiCommand = 0xA00C;
constexpr uint8_t kLoadCounter = 0x80;      // a DMA no-op: loads the counter from what was written
// kBufferBytes is the single 512-byte block the SDRAM buffer test moves. kDeviceBytes is the drive
// test's transfer: 131072 / 512 = 256 blocks, starting at block kFirstBlock (see Command).
constexpr uint32_t kBufferBytes = 512;
constexpr uint32_t kDeviceBytes = 131072;
constexpr uint32_t kFirstBlock = 512;
// The number of random values the register test writes after its 0x00 and 0xFF cycles.
constexpr int kRandomCycles = 1024;

// Both block tests run kPatterns in order: all zeros, all ones, then random bytes.
struct Pattern {
    const char* line;  // the pattern line printed before a failure
    int fill;          // the byte, or -1 for rand()'s low bytes
};
const Pattern kPatterns[] = {{"-->Data Pattern: 0x00", 0x00},
                             {"-->Data Pattern: 0xFF", 0xFF},
                             {"-->Data Pattern: <Random Data>", -1}};

// Formats one value into a 160-byte buffer; snprintf truncates anything longer, so the string is
// always terminated.
std::string Number(const char* format, long value)
{
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void Fill(std::vector<uint8_t>& buffer, int fill)
{
    // A fill of -1 draws a new rand() byte for each position, so every call to the random pattern
    // writes different data.
    for (uint8_t& b : buffer) b = uint8_t(fill >= 0 ? fill : std::rand() & 0xFF);
}

// Differing bytes among the first 'bytes', and the OR of their XORs.
int Compare(const uint8_t* a, const uint8_t* b, size_t bytes, uint32_t* mask)
{
    // The mask keeps every bit that differed in any byte. For example, 0x0F against 0x0D (XOR
    // 0x02) and 0xF0 against 0x70 (XOR 0x80) give 2 errors and mask 0x82.
    int errors = 0;
    *mask = 0;
    for (size_t i = 0; i < bytes; ++i)
        if (a[i] != b[i]) ++errors, *mask |= uint32_t(a[i] ^ b[i]);
    return errors;
}

// Every transfer starts at kFirstBlock with offset 0 and request mode 0. Only the low 32 bits of
// the buffer's address are stored.
ZAR_SCSI_COMMAND Command(uint32_t operation, uint32_t id, uint32_t blocks, void* buffer)
{
    ZAR_SCSI_COMMAND c{};
    c.Operation = operation;
    c.ScsiId = id;
    c.FirstBlock = kFirstBlock;
    c.BlockCount = blocks;
    c.Buffer = uint32_t(reinterpret_cast<uintptr_t>(buffer));
    c.BufferOffset = 0;
    c.RequestMode = 0;
    return c;
}

// The failure report is, in order: the pattern line, a beep, the test's message, then the mask as
// MaskText renders it with the given 'sixteen' flag.
void Failure(CPpTest& page, const std::string& pattern, const std::string& what, uint32_t mask, bool sixteen)
{
    page.PrintLine(pattern);
    MessageBeep(MB_OK);
    page.PrintLine(what);
    page.PrintLine("Data Fail Mask: " + testref::MaskText(mask, sixteen));
}

// One write and read-back of a pattern through two prepared commands; the
// calls' results count only when 'examine'.
Step WriteAndRead(CPpTest& page, BoardAccess& board, ZAR_SCSI_COMMAND write, ZAR_SCSI_COMMAND read, bool examine,
                  const char* writeFailed, const char* readFailed)
{
    // Callers pass 'examine' as true only for the first pattern. From the second pattern on, a
    // failing write or read is not reported here, and the comparison that follows decides the
    // step.
    if (board.scsiCommand(page.m_board, &write) < 0 && examine) {
        MessageBeep(MB_OK);
        page.PrintLine(writeFailed);
        return Step::kFailed;
    }
    if (board.scsiCommand(page.m_board, &read) < 0 && examine) {
        MessageBeep(MB_OK);
        page.PrintLine(readFailed);
        return Step::kFailed;
    }
    return Step::kPassed;
}

// One cycle of the controller register test: the bus held, v written to the
// counter, loaded, read back. False (after the message) when the bus could
// not be had.
bool RegisterCycle(CPpTest& page, BoardAccess& board, uint8_t v, uint8_t* result)
{
    // The bus is taken before any register access. When it cannot be had, nothing was acquired, so
    // nothing is released.
    if (!board.control(page.m_board, IOCTL_ZAR_ACQUIRE_SCSI, nullptr, 0, nullptr, 0)) {
        MessageBoxA(page.m_hWnd, "Failed to acquire SCSI mutex.", LoadAppletString(kStringApplicationTitle).c_str(),
                    MB_OK | MB_ICONSTOP);
        return false;
    }
    // Each DEBI request is sent and returned in the same struct. The control call's result is
    // ignored, so a failed read returns the value that was sent, which is 0 for the read below.
    auto debi = [&](uint32_t op, uint32_t address, uint32_t value) {
        ZAR_DEBI_REQUEST r{};
        r.Operation = op;
        r.BoardAddress = address;
        r.Value = value;
        board.control(page.m_board, IOCTL_ZAR_DEBI_IO, &r, sizeof r, &r, sizeof r);
        return r.Value;
    };
    debi(ZAR_DEBI_OP_PIO_WRITE, kScsiRegister, v);
    debi(ZAR_DEBI_OP_PIO_WRITE, kScsiCommand, kLoadCounter);
    *result = uint8_t(debi(ZAR_DEBI_OP_PIO_READ, kScsiRegister, 0));
    // Reached on every path after a successful acquire, so the bus is always given back.
    board.control(page.m_board, IOCTL_ZAR_RELEASE_SCSI, nullptr, 0, nullptr, 0);
    return true;
}

Step ControllerRegisters(CPpTest& page, BoardAccess& board)
{
    // The mask is 0 when the failure was the bus not being had, rather than a wrong value.
    auto fail = [&](const char* pattern, uint32_t mask) {
        Failure(page, pattern, "SCSI Controller Register R/W Failed.", mask, false);
        return Step::kFailed;
    };
    uint8_t result = 0;
    if (!RegisterCycle(page, board, 0x00, &result)) return fail("-->Data Pattern: 0x00.", 0);
    if (result != 0) return fail("-->Data Pattern: 0x00.", result);
    if (!page.PumpMessages()) return Step::kAborted;
    if (!RegisterCycle(page, board, 0xFF, &result)) return fail("-->Data Pattern: 0xFF.", 0);
    // For a byte, 0xFF - result equals 0xFF ^ result. For example, a read-back of 0xF7 reports
    // mask 0x08.
    if (result < 0xFF) return fail("-->Data Pattern: 0xFF.", 0xFFu - result);
    for (int n = 0; n < kRandomCycles; ++n) {
        // Messages are pumped every 64 cycles (n = 0, 64, ...), which is 16 times in 1024. False
        // from PumpMessages ends the test as aborted.
        if (n % 64 == 0 && !page.PumpMessages()) return Step::kAborted;
        const uint8_t v = uint8_t(std::rand() & 0xFF);
        if (!RegisterCycle(page, board, v, &result)) return fail("-->Data Pattern: <Random Data>.", 0);
        if (result != v) return fail("-->Data Pattern: <Random Data>.", uint32_t(result ^ v));
    }
    return Step::kPassed;
}

Step DeviceBlocks(CPpTest& page, BoardAccess& board, std::vector<uint8_t>& source, std::vector<uint8_t>& result)
{
    const uint32_t id = uint32_t(page.m_scsiTestId);
    page.PrintLine(Number("SCSI Device R/W Testing: (SCSI ID = %d)", long(id)));
    // The two commands are built once and reused for every pattern, because the buffers never
    // move: operation 1 writes 256 blocks from 'source' and operation 0 reads them into 'result'.
    const ZAR_SCSI_COMMAND write = Command(1, id, kDeviceBytes / 512, source.data());
    const ZAR_SCSI_COMMAND read = Command(0, id, kDeviceBytes / 512, result.data());
    // Only the first pattern's write and read failures are reported (see WriteAndRead).
    bool first = true;
    for (const Pattern& p : kPatterns) {
        if (!page.PumpMessages()) return Step::kAborted;
        Fill(source, p.fill);
        const Step s = WriteAndRead(page, board, write, read, first, "Write to SCSI device failed.",
                                    "Read from SCSI device failed.");
        if (s != Step::kPassed) return s;
        first = false;
        uint32_t mask = 0;
        // A transfer is compared by its first block: the drive's path is
        // what is tested, not every byte of the bus.
        if (const int errors = Compare(source.data(), result.data(), 512, &mask)) {
            Failure(page, p.line, Number("SCSI Device Test Failed: Found %d Errors", errors), mask, false);
            return Step::kFailed;
        }
    }
    return Step::kPassed;
}

}  // namespace

// A null board makes every control call return false without reaching the driver. The driver
// handle is kept as an integer in BoardDevice and is turned back into a HANDLE.
BoardAccess RealBoard()
{
    BoardAccess a;
    a.control = [](ZAR_BOARD board, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize) {
        if (!board) return false;
        const HANDLE device = reinterpret_cast<HANDLE>(uintptr_t(board->BoardDevice));
        DWORD returned = 0;
        return DeviceIoControl(device, code, in, inSize, out, outSize, &returned, nullptr) != FALSE;
    };
    // The library's result is passed through unchanged; WriteAndRead treats a negative value as a
    // failure.
    a.scsiCommand = [](ZAR_BOARD board, ZAR_SCSI_COMMAND* command) { return ZarScsiCommand(board, command); };
    return a;
}

HardwareTest BufferTest(CPpTest& page)
{
    // The buffers are shared through shared_ptr by prepare, pass and finish, so they live as long
    // as any copy of the test. 'page' is captured by reference and must outlive the test.
    auto source = std::make_shared<std::vector<uint8_t>>();
    auto result = std::make_shared<std::vector<uint8_t>>();
    HardwareTest t;
    t.title = "JPEG/SCSI SDRAM Buffer R/W Testing:";
    t.button = testpage::kTestBuffer;
    t.prepare = [source, result] {
        source->assign(kBufferBytes, 0);
        result->assign(kBufferBytes, 0);
        return true;
    };
    t.pass = [&page, source, result] {
        // Each command moves a single block (kBufferBytes) with device id 0.
        const ZAR_SCSI_COMMAND write = Command(101, 0, 1, source->data());
        const ZAR_SCSI_COMMAND read = Command(100, 0, 1, result->data());
        bool first = true;
        for (const Pattern& p : kPatterns) {
            if (!page.PumpMessages()) return Step::kAborted;
            Fill(*source, p.fill);
            const Step s = WriteAndRead(page, page.m_access, write, read, first, "Write to JPEG buffer failed.",
                                        "Read from JPEG buffer failed.");
            if (s != Step::kPassed) return s;
            first = false;
            uint32_t mask = 0;
            // All kBufferBytes are compared. This is the only test that passes true for MaskText's
            // 'sixteen' argument.
            if (const int errors = Compare(source->data(), result->data(), kBufferBytes, &mask)) {
                Failure(page, p.line, Number("JPEG Buffer Test Failed: Found %d Errors", errors), mask, true);
                return Step::kFailed;
            }
        }
        return Step::kPassed;
    };
    t.finish = [source, result] {
        source->clear();
        result->clear();
    };
    return t;
}

HardwareTest ScsiTest(CPpTest& page)
{
    auto source = std::make_shared<std::vector<uint8_t>>();
    auto result = std::make_shared<std::vector<uint8_t>>();
    HardwareTest t;
    t.title = "SCSI Controller Register R/W Testing:";
    t.button = testpage::kRunScsi;
    t.prepare = [source, result] {
        // Both buffers hold the whole 256-block transfer, zero-filled until Fill writes the
        // pattern.
        source->assign(kDeviceBytes, 0);
        result->assign(kDeviceBytes, 0);
        return true;
    };
    t.pass = [&page, source, result] {
        // The drive test runs only after the controller register test passes, and "Passed." is
        // printed between the two.
        const Step registers = ControllerRegisters(page, page.m_access);
        if (registers != Step::kPassed) return registers;
        page.PrintLine("Passed.");
        return DeviceBlocks(page, page.m_access, *source, *result);
    };
    t.finish = [source, result] {
        source->clear();
        result->clear();
    };
    return t;
}

// The chip's exchange with the driver's time-code work is off while the
// test owns the register, and back on after it whatever happened.
HardwareTest TimecodeTest(CPpTest& page)
{
    // The control call's result is ignored. 'page' is captured by reference.
    auto exchange = [&page](uint32_t on) {
        page.m_access.control(page.m_board, IOCTL_ZAR_ENABLE_TIMECODE_DATA_EXCHANGE, &on, sizeof on, nullptr, 0);
    };
    HardwareTest t;
    t.title = "Timecode Processing Test";
    t.button = testpage::kTestTimecode;
    // Exchange is turned off in prepare and turned back on in finish.
    t.prepare = [exchange] {
        exchange(0);
        return true;
    };
    t.pass = [&page] {
        // Writes values 0 to 63 and pumps messages at 0, 16, 32 and 48.
        for (uint32_t v = 0; v < 64; ++v) {
            if (v % 16 == 0 && !page.PumpMessages()) return Step::kAborted;
            ZAR_TC_REGISTER_ACCESS w{1, 2, v};
            page.m_access.control(page.m_board, IOCTL_ZAR_TC_REG_WRITE, &w, sizeof w, &w, sizeof w);
            ZAR_TC_REGISTER_ACCESS r{1, 2, 0};
            page.m_access.control(page.m_board, IOCTL_ZAR_TC_REG_READ, &r, sizeof r, &r, sizeof r);
            // The read record starts at 0, so a read that fails matches only when v is 0.
            if (r.Value != v) {
                page.PrintLine("-->Timecode chip register access test...");
                MessageBeep(MB_OK);
                page.PrintLine("Timecode chip register test failed.");
                // For example, writing 5 and reading 7 back reports mask 0x02.
                page.PrintLine("Data Fail Mask: " + testref::MaskText((r.Value ^ v) & 0xFF));
                return Step::kFailed;
            }
        }
        return Step::kPassed;
    };
    t.finish = [exchange] { exchange(1); };
    return t;
}

std::vector<HardwareTest> GroupTests(CPpTest& page)
{
    // Each call builds a fresh test with its own buffers. Run Tests goes through them in this
    // order.
    return {BufferTest(page),
            ScsiTest(page),
            imagetests::VideoFramestoreTest(page),
            imagetests::VideoMixerTest(page),
            imagetests::GraphicsMixerTest(page),
            jpegtest::JpegCodecTest(page),
            audiotest::AudioTest(page),
            TimecodeTest(page)};
}

}  // namespace hardwaretests
