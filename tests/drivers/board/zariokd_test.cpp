// The digital-I/O option's stand-in as user mode reaches it through
// \\.\ZARIO<n>: every code the system sends answers with its record length,
// settings read back as set, the firmware sequence, the tape deck, the DV
// port's capture and playback over a pool of the caller's buffers, and the
// refusals a caller acts on.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "outside/zariokd.h"
#include "platform/win32/win32.h"
#include "tests/support/zarkd_machine.h"

namespace {

// Each test gets a fresh machine with the option installed and its driver loaded, and opens device
// 0 with share mode 0, so no other handle can open it.
class ZarIoOption : public ZarkdMachineFixture {
protected:
    void SetUp() override
    {
        ZarkdMachineFixture::SetUp();
        // A fatal failure in the base SetUp returns here, so nothing is installed on a machine
        // that did not start.
        if (HasFatalFailure()) return;
        ASSERT_EQ(ZarIoKdInstall(3), STATUS_SUCCESS);
        ASSERT_EQ(LoadDriver(u"ZARIOKD"), STATUS_SUCCESS);
        handle_ = CreateFileA("\\\\.\\ZARIO0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override
    {
        // The handle is closed before the base TearDown takes the machine down.
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        ZarkdMachineFixture::TearDown();
    }

    // Sends 'record' in and out; returns the byte count, or -1 with the
    // Win32 error in error_.
    long Send(ULONG code, void* record, ULONG inLength, ULONG outLength)
    {
        DWORD bytes = 0;
        // The same buffer is passed as input and output, so the driver's answer overwrites the
        // record that was sent, and bytes is the length written back.
        if (!DeviceIoControl(handle_, code, record, inLength, record, outLength, &bytes, nullptr)) {
            error_ = GetLastError();
            return -1;
        }
        return long(bytes);
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    // Holds the last failure only; a Send that succeeds does not clear it.
    DWORD error_ = 0;
};

TEST_F(ZarIoOption, SettingsReadBackAsTheyWereSet)
{
    const struct {
        ULONG set, get, length;
    } settings[] = {
        {IOCTL_ZARIO_SET_DV_CODEC, IOCTL_ZARIO_GET_DV_CODEC, 12},
        {IOCTL_ZARIO_SET_CAPTURE_PROC_AMP, IOCTL_ZARIO_GET_CAPTURE_PROC_AMP, 10},
        {IOCTL_ZARIO_SET_FRAMESTORE, IOCTL_ZARIO_GET_FRAMESTORE, 8},
        {IOCTL_ZARIO_SET_SDI_MODE, IOCTL_ZARIO_GET_SDI_MODE, 4},
        {IOCTL_ZARIO_SET_SDI_AUDIO_RECEIVE, IOCTL_ZARIO_GET_SDI_AUDIO_RECEIVE, 16},
        {IOCTL_ZARIO_SET_SDI_AUDIO_TRANSMIT, IOCTL_ZARIO_GET_SDI_AUDIO_TRANSMIT, 16},
        {IOCTL_ZARIO_SET_AES_TRANSMIT, IOCTL_ZARIO_GET_AES_TRANSMIT, 8},
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s.set);
        std::vector<UCHAR> written(s.length), read(s.length, 0xEE);
        // Byte i gets the low byte of s.set + 7 * i, giving each code its own pattern; read starts
        // filled with 0xEE, so a get that writes nothing cannot match.
        for (ULONG i = 0; i < s.length; ++i) written[i] = UCHAR(s.set + 7 * i);
        // A copy is sent because Send may overwrite it with the answer, and written stays the
        // reference.
        std::vector<UCHAR> record = written;
        EXPECT_EQ(Send(s.set, record.data(), s.length, s.length), long(s.length));
        EXPECT_EQ(Send(s.get, read.data(), s.length, s.length), long(s.length));
        EXPECT_EQ(read, written);
        // Exactly the record: one byte short or long is refused.
        EXPECT_EQ(Send(s.set, record.data(), s.length - 1, s.length), -1);
        EXPECT_EQ(error_, DWORD(ERROR_INVALID_USER_BUFFER));
        std::vector<UCHAR> longer(s.length + 1);
        EXPECT_EQ(Send(s.set, longer.data(), s.length + 1, s.length + 1), -1);
    }
    // Settings that are only ever sent come back as they went.
    const struct {
        ULONG code, inLength, outLength;
    } sends[] = {
        {IOCTL_ZARIO_SET_M2_ROUTING, 20, 20}, {IOCTL_ZARIO_SET_VIDEO_INPUT_MODE, 20, 20},
        {IOCTL_ZARIO_SET_SDI_OUTPUT, 8, 8},   {IOCTL_ZARIO_SET_24FPS_MODE, 4, 4},
        {IOCTL_ZARIO_DV_SET_AUDIO_MIX, 4, 0}, {IOCTL_ZARIO_SET_AUDIO_SOURCE, 4, 4},
        {IOCTL_ZARIO_HPS_CAPTURE_IMAGE, 56, 56},
    };
    for (const auto& s : sends) {
        SCOPED_TRACE(s.code);
        std::vector<UCHAR> record(s.inLength, 0x5A);
        // The answer is outLength bytes and the record comes back unchanged, so these codes return
        // what was sent; DV_SET_AUDIO_MIX sends 4 bytes and returns 0.
        EXPECT_EQ(Send(s.code, record.data(), s.inLength, s.outLength), long(s.outLength));
        EXPECT_EQ(record, std::vector<UCHAR>(s.inLength, 0x5A));
    }
}

TEST_F(ZarIoOption, FirstOpenSequenceFindsTheOptionAndProgramsItsFirmware)
{
    ULONG state = 0;
    EXPECT_EQ(Send(IOCTL_ZARIO_GET_BOARD_STATE, &state, 0, 4), 4);
    EXPECT_EQ(state, ZARIO_BOARD_PRESENT);

    // FIRMWARE_DONE must come after a program command; before one it is refused.
    EXPECT_EQ(Send(IOCTL_ZARIO_FIRMWARE_DONE, nullptr, 0, 0), -1) << "nothing to start before the firmware";
    ZARIO_FIRMWARE_REQUEST firmware{ZARIO_FIRMWARE_REPORT, 99, {}};
    EXPECT_EQ(Send(IOCTL_ZARIO_FIRMWARE, &firmware, 16, 16), 16);
    EXPECT_EQ(firmware.Answer, ZARIO_FIRMWARE_NONE);
    // A program command answers LOADED with a non-zero identification, and only after it does
    // FIRMWARE_DONE succeed.
    firmware = {ZARIO_FIRMWARE_PROGRAM, 0, {}};
    EXPECT_EQ(Send(IOCTL_ZARIO_FIRMWARE, &firmware, 16, 16), 16);
    EXPECT_EQ(firmware.Answer, ZARIO_FIRMWARE_LOADED);
    EXPECT_NE(firmware.Identification[0], 0u);
    EXPECT_EQ(Send(IOCTL_ZARIO_FIRMWARE_DONE, nullptr, 0, 0), 0);
    // The same record is reused with a command number the option does not handle.
    firmware.Command = 7;
    EXPECT_EQ(Send(IOCTL_ZARIO_FIRMWARE, &firmware, 16, 16), -1) << "no such firmware command";

    // The capability record is three words, and the first two must be non-zero once the firmware
    // is done.
    ULONG capabilities[3] = {};
    EXPECT_EQ(Send(IOCTL_ZARIO_GET_CAPABILITIES, capabilities, 12, 12), 12);
    EXPECT_NE(capabilities[0], 0u);
    EXPECT_NE(capabilities[1], 0u);
    ULONG fps24 = 0;
    EXPECT_EQ(Send(IOCTL_ZARIO_GET_24FPS_SUPPORT, &fps24, 4, 4), 4);
    EXPECT_EQ(fps24 & 1, 1u);
}

class ZarIoDvPort : public ZarIoOption {
protected:
    void SetUp() override
    {
        ZarIoOption::SetUp();
        if (HasFatalFailure()) return;
        // The port tests need the firmware programmed and finished first, in this order, as the
        // sequence test shows.
        ZARIO_FIRMWARE_REQUEST firmware{ZARIO_FIRMWARE_PROGRAM, 0, {}};
        ASSERT_EQ(Send(IOCTL_ZARIO_FIRMWARE, &firmware, 16, 16), 16);
        ASSERT_EQ(Send(IOCTL_ZARIO_FIRMWARE_DONE, nullptr, 0, 0), 0);
        pool_.assign(kBuffers, std::vector<UCHAR>(kBufferBytes));
    }

    // A file in the machine's drive C and its kernel path.
    std::u16string DriveFile(const std::string& name)
    {
        // The host folder drives/C/dv backs the machine's C:\dv, so a file written at
        // HostFile(name) is the one the driver opens at DriveFile(name).
        std::filesystem::create_directories(Folder() + "/drives/C/dv");
        std::u16string path = u"\\??\\C:\\dv\\";
        // Each char is widened on its own, which keeps ASCII names unchanged.
        for (char c : name) path += char16_t(c);
        return path;
    }
    std::string HostFile(const std::string& name) { return Folder() + "/drives/C/dv/" + name; }

    bool Control(ULONG command, ULONG frames = 0)
    {
        // Every control names kFrameBytes as the frame size and a frame count, which defaults to
        // 0.
        ZARIO_DV_CONTROL control{command, kFrameBytes, frames, {}};
        return Send(IOCTL_ZARIO_DV_CONTROL, &control, 44, 44) == 44;
    }
    ZARIO_DV_STATUS Status(ULONG taken = 0, ULONG last = 0)
    {
        // Each status query carries the caller's taken count and last-frame value; Status() sends
        // zeros for both.
        ZARIO_DV_STATUS status{};
        status.Taken = taken;
        status.LastFrame = last;
        EXPECT_EQ(Send(IOCTL_ZARIO_DV_STATUS, &status, 136, 136), 136);
        return status;
    }
    bool RegisterPool()
    {
        ZARIO_DV_BUFFER_TABLE table{};
        table.Count = kBuffers;
        // Each buffer's address goes to the port, which fills or drains the caller's memory
        // directly, as the pool checks below show.
        for (ULONG i = 0; i < kBuffers; ++i) table.Address[i] = ULONG(uintptr_t(pool_[i].data()));
        return Send(IOCTL_ZARIO_DV_BUFFER_TABLE, &table, 1028, 1028) == 1028;
    }

    static constexpr ULONG kBuffers = 4;
    static constexpr ULONG kFrameBytes = 120000;
    // The port locks each buffer for its largest frame (625 lines), whatever
    // the frames it then moves: a smaller buffer has the lock reach past its
    // end into whatever the heap holds there.
    static constexpr ULONG kBufferBytes = 144000;
    // Frame n lands in buffer n % kBuffers.
    std::vector<std::vector<UCHAR>> pool_;
};

TEST_F(ZarIoDvPort, ACaptureLoopsOverTheSourceAndStopsAtAFullPool)
{
    // Three source frames, each filled with its number.
    const std::u16string sourcePath = DriveFile("source.dv");
    {
        std::ofstream source(HostFile("source.dv"), std::ios::binary);
        for (int f = 0; f < 3; ++f) source << std::string(kFrameBytes, char(0x10 + f));
    }
    ZarIoKdSetDvFiles(0, sourcePath, u"");
    // The order matters: capture is refused with no pool, refused with a pool but an unprepared
    // port, and accepted only after PREPARE_PORT.
    EXPECT_FALSE(Control(ZARIO_DV_CAPTURE)) << "no pool registered, no port prepared";
    ASSERT_TRUE(RegisterPool());
    EXPECT_FALSE(Control(ZARIO_DV_CAPTURE)) << "the port is not prepared";
    ASSERT_EQ(Send(IOCTL_ZARIO_DV_PREPARE_PORT, nullptr, 0, 0), 0);
    ASSERT_TRUE(Control(ZARIO_DV_CAPTURE, 6));
    // A capture command leaves the port PREPARED until PLAY makes it RUNNING.
    EXPECT_EQ(Status().State, ZARIO_DV_PREPARED);
    EXPECT_FALSE(Control(ZARIO_DV_CAPTURE)) << "one transfer at a time";
    ASSERT_TRUE(Control(ZARIO_DV_PLAY));
    EXPECT_EQ(Status().State, ZARIO_DV_RUNNING);

    // Nothing taken: the pool fills and the port drops what does not fit.
    Sleep(300);
    ZARIO_DV_STATUS s = Status();
    EXPECT_EQ(s.Done, kBuffers);
    EXPECT_GT(s.Dropped, 0u);
    // The capture loops over the three-frame source, so buffer k holds frame k % 3; buffer 3 holds
    // frame 0's byte, 0x10.
    for (ULONG k = 0; k < kBuffers; ++k) EXPECT_EQ(pool_[k][kFrameBytes - 1], UCHAR(0x10 + k % 3)) << k;
    // Taking them lets the rest of the six in, then the capture holds.
    Status(kBuffers);
    Sleep(300);
    s = Status(kBuffers);
    EXPECT_EQ(s.Done, 6u);
    EXPECT_EQ(pool_[4 % kBuffers][0], UCHAR(0x10 + 4 % 3));
    // After six frames the run stays RUNNING until STOP returns it to IDLE, and RELEASE then frees
    // the port.
    EXPECT_EQ(s.State, ZARIO_DV_RUNNING);
    EXPECT_TRUE(Control(ZARIO_DV_STOP));
    EXPECT_EQ(Status().State, ZARIO_DV_IDLE);
    EXPECT_EQ(Send(IOCTL_ZARIO_DV_RELEASE, nullptr, 0, 0), 0);
}

TEST_F(ZarIoDvPort, APlaybackSendsWhatWasPutInAndEndsAfterTheLastFrame)
{
    ZarIoKdSetDvFiles(0, u"", DriveFile("sink.dv"));
    ASSERT_EQ(Send(IOCTL_ZARIO_DV_PREPARE_PORT, nullptr, 0, 0), 0);
    ASSERT_TRUE(RegisterPool());
    // Buffer k is filled with 0xA0 + k, so each frame can be recognised in the sink file.
    for (ULONG k = 0; k < 3; ++k) std::fill(pool_[k].begin(), pool_[k].end(), UCHAR(0xA0 + k));
    ASSERT_TRUE(Control(ZARIO_DV_PREPARE_PLAYBACK));
    ASSERT_TRUE(Control(ZARIO_DV_PLAY));
    // Reports three frames put in with a last-frame value of 1, then polls at most 50 times, 30 ms
    // apart, until the run leaves RUNNING.
    Status(3, 1);
    for (int i = 0; i < 50 && Status(3, 1).State == ZARIO_DV_RUNNING; ++i) Sleep(30);
    ZARIO_DV_STATUS s = Status();
    EXPECT_EQ(s.State, ZARIO_DV_IDLE) << "the run ends once the last frame went out";
    EXPECT_EQ(s.Done, 3u);
    EXPECT_EQ(Send(IOCTL_ZARIO_DV_RELEASE, nullptr, 0, 0), 0);
    std::ifstream sink(HostFile("sink.dv"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(sink)), std::istreambuf_iterator<char>());
    // The sink must hold exactly three frames, 360000 bytes, and byte 7 of each frame carries its
    // buffer's fill byte.
    ASSERT_EQ(bytes.size(), size_t(3 * kFrameBytes));
    for (ULONG k = 0; k < 3; ++k) EXPECT_EQ(UCHAR(bytes[k * kFrameBytes + 7]), UCHAR(0xA0 + k));
}

TEST_F(ZarIoOption, TheTapeDeckAnswersAvcAndReportsItsTransportState)
{
    // Builds a 33-byte frame with kind, ctype, subunit, opcode and operand in bytes 0 to 4, and
    // the answer overwrites it in place. With the defaults, kind 4 and subunit 0x20, commands are
    // answered, and changing either one alone is rejected below.
    auto send = [&](UCHAR ctype, UCHAR opcode, UCHAR operand, UCHAR kind = 4, UCHAR subunit = 0x20) {
        std::vector<UCHAR> frame(33, 0);
        frame[0] = kind;
        frame[1] = ctype;
        frame[2] = subunit;
        frame[3] = opcode;
        frame[4] = operand;
        EXPECT_EQ(Send(IOCTL_ZARIO_DV_FCP_COMMAND, frame.data(), 33, 33), 33);
        return frame;
    };
    std::vector<UCHAR> state = send(ZARIO_AVC_CTYPE_STATUS, 0xD0, 0x7F);
    // The answer code is the low four bits of byte 1.
    EXPECT_EQ(state[1] & 0x0F, ZARIO_AVC_STABLE);
    EXPECT_EQ(state[3], 0xC4);
    // A status query returns the transport state in bytes 3 and 4; once control 0xC3 with 0x75 is
    // accepted, the query reports those two bytes.
    EXPECT_EQ(state[4], 0x60) << "a new deck is stopped";
    EXPECT_EQ(send(ZARIO_AVC_CTYPE_CONTROL, 0xC3, 0x75)[1] & 0x0F, ZARIO_AVC_ACCEPTED);
    state = send(ZARIO_AVC_CTYPE_STATUS, 0xD0, 0x7F);
    EXPECT_EQ(state[3], 0xC3);
    EXPECT_EQ(state[4], 0x75);
    EXPECT_EQ(send(ZARIO_AVC_CTYPE_CONTROL, 0x42, 0)[1] & 0x0F, 8) << "not implemented";
    EXPECT_EQ(send(ZARIO_AVC_CTYPE_CONTROL, 0xC3, 0x75, 3)[1] & 0x0F, ZARIO_AVC_REJECTED);
    EXPECT_EQ(send(ZARIO_AVC_CTYPE_CONTROL, 0xC3, 0x75, 4, 0x21)[1] & 0x0F, ZARIO_AVC_REJECTED);

    UCHAR record[20];
    // A code outside the option's set fails with ERROR_INVALID_FUNCTION.
    EXPECT_EQ(Send(0x222120, record, 4, 4), -1) << "a code the option does not have";
    EXPECT_EQ(error_, DWORD(ERROR_INVALID_FUNCTION));
}

TEST(ZarIoOptionAbsent, WithoutItsServiceKeyTheDeviceIsNotThere)
{
    // The local subclass makes the base SetUp and TearDown public, so a plain TEST can start a
    // machine without installing the option; TestBody must be defined because it is pure virtual
    // in testing::Test.
    class Machine : public ZarkdMachineFixture {
    public:
        void TestBody() override {}
        using ZarkdMachineFixture::SetUp;
        using ZarkdMachineFixture::TearDown;
    } machine;
    machine.SetUp();
    // No install step ran, so opening the device fails with ERROR_FILE_NOT_FOUND.
    HANDLE handle = CreateFileA("\\\\.\\ZARIO0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    machine.TearDown();
}

}  // namespace
