// ZARIOKD stand-in: one device \Device\ZarIo<n> with the link \??\ZARIO<n>
// per Solvane board, numbered as the board driver numbers them (the boards
// in PCI scan order). It answers create and close and every code the system
// sends (include/zario.h) with the least model that stays consistent: the
// option board is present, its firmware is loaded by the firmware request,
// settings read back as they were set, a tape deck answers AV/C commands
// of its tape subunit, and a DV port moves frames between the caller's
// pool of frame buffers and a file: a capture reads them from the board's
// DV source file (looping over it; blank frames without one), a playback
// appends what it sends to the board's DV sink file. Frames move at the
// line standard's frame rate on the machine's clock. Any other code is
// refused, and so is a record of another length.
//
// What it assumes: the option sits on every board of the machine; a
// bridge with foreign subsystem ids carries no option.

#include "outside/zariokd.h"

#include <cstddef>
#include <string>

#include "platform/nt/machine.h"

namespace {

constexpr USHORT kBridgeVendor = 0x1131;
constexpr USHORT kBridgeDevice = 0x7146;
constexpr USHORT kBoardSubVendor = 0x5A52;
constexpr ULONG kMaxBuses = 256;

// One option board: what the codes set and read back. Requests of one
// device are served under its lock, so a setting is never read half written.
//
// The DV port's state has a lock of its own, a fast mutex taken at passive
// level (in a critical region): its requests lock the caller's pages and
// open files, which a spin lock or a raised level forbids. Its worker
// takes the same mutex for each frame it moves.
struct ZARIO_DV_PORT {
    FAST_MUTEX Lock;         // guards every field below; no wait for the worker while held
    BOOLEAN PortPrepared;
    ULONG State;             // ZARIO_DV_IDLE, _PREPARED, _RUNNING
    ULONG Direction;         // ZARIO_DV_PREPARE_PLAYBACK or ZARIO_DV_CAPTURE while not idle
    ULONG FrameBytes;
    ULONG FramesWanted;      // capture: 0 until stopped
    ULONG Buffers;
    PMDL Mdl[ZARIO_DV_MAX_BUFFERS];
    PUCHAR Frame[ZARIO_DV_MAX_BUFFERS];
    ULONG Done, Taken, Dropped;
    BOOLEAN LastFrame;
    HANDLE File;             // the source (capture) or sink (playback) while running
    LONGLONG FileFrames;     // capture: whole frames in the source file
    PKTHREAD Worker;
    KEVENT StopWorker;
    BOOLEAN Stopping;
    // The tape deck: the transport command it last took.
    UCHAR DeckOpcode, DeckOperand;
};

struct ZARIO_EXTENSION {
    ULONG Board;
    KSPIN_LOCK Lock;
    BOOLEAN FirmwareLoaded;
    BOOLEAN Running;  // firmware loaded and started
    ZARIO_DV_PORT Dv;
    UCHAR M2Routing[20];
    UCHAR VideoInputMode[20];
    UCHAR DvCodec[12];
    ULONG DvAudioMix;
    UCHAR CaptureProcAmp[10];
    UCHAR Framestore[8];
    UCHAR SdiOutput[8];
    ULONG SdiMode;
    UCHAR SdiAudioReceive[16];
    UCHAR SdiAudioTransmit[16];
    UCHAR AesTransmit[8];
    ULONG Mode24Fps;
    ULONG AudioSource;
};

void LockDv(ZARIO_DV_PORT& dv)
{
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(&dv.Lock);
}
void UnlockDv(ZARIO_DV_PORT& dv)
{
    ExReleaseFastMutexUnsafe(&dv.Lock);
    KeLeaveCriticalRegion();
}

// Each board's DV source and sink files (kernel paths), set by the
// machine's owner before a transfer starts, whether its deck is empty, and
// whether its capture pool counts as full.
struct DvFiles {
    std::u16string source, sink;
};
DvFiles g_dvFiles[ZARIO_MAX_BOARDS];
bool g_deckEmpty[ZARIO_MAX_BOARDS];
bool g_dvPoolHeld[ZARIO_MAX_BOARDS];
// Guards g_dvFiles, g_deckEmpty and g_dvPoolHeld; nothing else is done while held (0: free).
KSPIN_LOCK g_dvFilesLock = 0;

bool DvPoolHeld(ULONG board)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_dvFilesLock, &irql);
    const bool held = g_dvPoolHeld[board];
    KeReleaseSpinLock(&g_dvFilesLock, irql);
    return held;
}

bool DeckEmpty(ULONG board)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_dvFilesLock, &irql);
    const bool empty = g_deckEmpty[board];
    KeReleaseSpinLock(&g_dvFilesLock, irql);
    return empty;
}

// The firmware's identification words, as the option reports them.
constexpr ULONG kFirmwareId[2] = {0x5A494F31, ZARIO_REVISION};

void MakeName(PWCHAR buffer, const char16_t* prefix, ULONG board, PUNICODE_STRING name)
{
    ULONG i = 0;
    for (; prefix[i] != 0; ++i) buffer[i] = prefix[i];
    buffer[i++] = WCHAR(u'0' + board);
    buffer[i] = 0;
    RtlInitUnicodeString(name, buffer);
}

bool IsBoard(const PCI_COMMON_CONFIG& config)
{
    return config.VendorID == kBridgeVendor && config.DeviceID == kBridgeDevice &&
           config.SubVendorID == kBoardSubVendor && (config.SubSystemID == 0x0202 || config.SubSystemID == 0x0203);
}

ULONG CountBoards()
{
    ULONG boards = 0;
    for (ULONG bus = 0; bus < kMaxBuses; ++bus) {
        for (ULONG device = 0; device < 32; ++device) {
            for (ULONG function = 0; function < 8; ++function) {
                PCI_COMMON_CONFIG config;
                ULONG slot = (device & 0x1F) | (function << 5);
                ULONG got = HalGetBusData(PCIConfiguration, bus, slot, &config, sizeof(config));
                if (got == 0) return boards;  // no such bus: the scan is over
                if (config.VendorID == 0xFFFF) break;
                if (got >= sizeof(config) && IsBoard(config) && boards < ZARIO_MAX_BOARDS) ++boards;
            }
        }
    }
    return boards;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ZarIoCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

// How a code is served: a setting stored from the record, a setting copied
// into the record, or a routine of its own. Every routine returns the
// status; the byte count is the code's output length on success.
enum class ZarIoServe { Store, Load, Routine, DvRoutine };
using ZarIoRoutine = NTSTATUS (*)(ZARIO_EXTENSION* option, PUCHAR record);

struct ZARIO_CODE {
    ULONG Code;
    ULONG InputLength;
    ULONG OutputLength;
    ZarIoServe Serve;
    size_t Field;  // offset of the setting in ZARIO_EXTENSION (Store, Load)
    ZarIoRoutine Routine;
};

NTSTATUS ZarIoBoardState(ZARIO_EXTENSION*, PUCHAR record)
{
    ULONG state = ZARIO_BOARD_PRESENT;
    RtlCopyMemory(record, &state, sizeof(state));
    return STATUS_SUCCESS;
}

NTSTATUS ZarIoFirmware(ZARIO_EXTENSION* option, PUCHAR record)
{
    ZARIO_FIRMWARE_REQUEST request;
    RtlCopyMemory(&request, record, sizeof(request));
    if (request.Command == ZARIO_FIRMWARE_PROGRAM) {
        option->FirmwareLoaded = TRUE;
        option->Running = FALSE;
    } else if (request.Command != ZARIO_FIRMWARE_REPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    request.Answer = option->FirmwareLoaded ? ZARIO_FIRMWARE_LOADED : ZARIO_FIRMWARE_NONE;
    request.Identification[0] = option->FirmwareLoaded ? kFirmwareId[0] : 0;
    request.Identification[1] = option->FirmwareLoaded ? kFirmwareId[1] : 0;
    RtlCopyMemory(record, &request, sizeof(request));
    return STATUS_SUCCESS;
}

NTSTATUS ZarIoFirmwareDone(ZARIO_EXTENSION* option, PUCHAR)
{
    if (!option->FirmwareLoaded) return STATUS_DEVICE_NOT_READY;
    option->Running = TRUE;
    return STATUS_SUCCESS;
}

// Both capability words nonzero: SDI, DV and AES are all fitted.
NTSTATUS ZarIoCapabilities(ZARIO_EXTENSION*, PUCHAR record)
{
    const ULONG words[3] = {1, 1, 0};
    RtlCopyMemory(record, words, sizeof(words));
    return STATUS_SUCCESS;
}

NTSTATUS ZarIo24FpsSupport(ZARIO_EXTENSION*, PUCHAR record)
{
    ULONG allowed = 1;
    RtlCopyMemory(record, &allowed, sizeof(allowed));
    return STATUS_SUCCESS;
}

NTSTATUS ZarIoSet24Fps(ZARIO_EXTENSION* option, PUCHAR record)
{
    ZARIO_24FPS_REPLY reply;
    RtlCopyMemory(&reply.Mode, record, sizeof(reply.Mode));
    option->Mode24Fps = reply.Mode;
    reply.Revision = ZARIO_REVISION;
    reply.Board = option->Board;
    RtlCopyMemory(record, &reply, sizeof(reply));
    return STATUS_SUCCESS;
}

// Answers with an all-clear record: no tape, no time code, no EDH errors,
// no AES signal locked.
NTSTATUS ZarIoNothingToReport(ZARIO_EXTENSION*, PUCHAR) { return STATUS_SUCCESS; }

// An AV/C command of the tape subunit. The deck takes the transport
// commands (record 0xC2, play 0xC3, wind 0xC4) and remembers the last; an
// empty deck rejects them. The transport-state inquiry (0xD0, status)
// answers stable with the last one taken. Another frame kind or subunit is
// rejected, another opcode not implemented.
constexpr UCHAR kAvcNotImplemented = 8;
constexpr UCHAR kAvcTransportState = 0xD0;

NTSTATUS ZarIoFcpCommand(ZARIO_EXTENSION* option, PUCHAR frame)
{
    ZARIO_DV_PORT& dv = option->Dv;
    const UCHAR ctype = frame[1] & 0x0F, opcode = frame[3];
    UCHAR response = ZARIO_AVC_REJECTED;
    if (frame[0] == ZARIO_AVC_FRAME_KIND && frame[2] == ZARIO_AVC_TAPE_SUBUNIT) {
        if (ctype == ZARIO_AVC_CTYPE_STATUS && opcode == kAvcTransportState) {
            frame[3] = dv.DeckOpcode;
            frame[4] = dv.DeckOperand;
            response = ZARIO_AVC_STABLE;
        } else if (ctype == ZARIO_AVC_CTYPE_CONTROL && opcode >= 0xC2 && opcode <= 0xC4) {
            if (DeckEmpty(option->Board)) {
                response = ZARIO_AVC_REJECTED;
            } else {
                dv.DeckOpcode = opcode;
                dv.DeckOperand = frame[4];
                response = ZARIO_AVC_ACCEPTED;
            }
        } else {
            response = kAvcNotImplemented;
        }
    }
    frame[1] = UCHAR((frame[1] & 0xF0) | response);
    return STATUS_SUCCESS;
}

// ---- The DV port (its routines run at passive level under Dv.Lock) ----

LONGLONG FramePeriod(ULONG frameBytes) { return frameBytes == 144000 ? 400000 : 333667; }  // 100 ns

NTSTATUS OpenDvFile(const std::u16string& path, bool sink, HANDLE* file, LONGLONG* bytes)
{
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK iosb{};
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(path.c_str()));
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = ZwCreateFile(file, sink ? FILE_GENERIC_WRITE : FILE_GENERIC_READ, &attributes, &iosb, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, sink ? FILE_OVERWRITE_IF : FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (!NT_SUCCESS(status) || sink) return status;
    FILE_STANDARD_INFORMATION info{};
    status = ZwQueryInformationFile(*file, &iosb, &info, sizeof(info), FileStandardInformation);
    if (NT_SUCCESS(status)) *bytes = info.EndOfFile.QuadPart;
    else ZwClose(*file);
    return status;
}

void ReleaseDvBuffers(ZARIO_DV_PORT& dv)
{
    for (ULONG i = 0; i < dv.Buffers; ++i) {
        if (dv.Mdl[i] == nullptr) continue;
        MmUnlockPages(dv.Mdl[i]);
        IoFreeMdl(dv.Mdl[i]);
        dv.Mdl[i] = nullptr;
        dv.Frame[i] = nullptr;
    }
    dv.Buffers = 0;
}

// One frame moved: the next source frame into the pool, or the next
// played frame out of it. A frame captured into a full pool is lost.
void MoveDvFrame(ZARIO_DV_PORT& dv, bool poolHeld)
{
    IO_STATUS_BLOCK iosb{};
    if (dv.Direction == ZARIO_DV_CAPTURE) {
        if (dv.FramesWanted != 0 && dv.Done >= dv.FramesWanted) return;
        if (poolHeld || dv.Done - dv.Taken >= dv.Buffers) {
            ++dv.Dropped;
            return;
        }
        PUCHAR frame = dv.Frame[dv.Done % dv.Buffers];
        RtlZeroMemory(frame, dv.FrameBytes);
        if (dv.File != nullptr && dv.FileFrames > 0) {
            LARGE_INTEGER at;
            at.QuadPart = LONGLONG(dv.Done % dv.FileFrames) * dv.FrameBytes;
            ZwReadFile(dv.File, nullptr, nullptr, nullptr, &iosb, frame, dv.FrameBytes, &at, nullptr);
        }
        ++dv.Done;
        return;
    }
    if (dv.Done == dv.Taken) {
        if (dv.LastFrame) dv.State = ZARIO_DV_IDLE;  // the whole run went out
        return;
    }
    if (dv.File != nullptr) {
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(dv.Done) * dv.FrameBytes;
        ZwWriteFile(dv.File, nullptr, nullptr, nullptr, &iosb, dv.Frame[dv.Done % dv.Buffers], dv.FrameBytes, &at,
                    nullptr);
    }
    ++dv.Done;
}

void DvWorker(PVOID context)
{
    auto* option = static_cast<ZARIO_EXTENSION*>(context);
    ZARIO_DV_PORT& dv = option->Dv;
    LARGE_INTEGER period;
    period.QuadPart = -FramePeriod(dv.FrameBytes);
    while (KeWaitForSingleObject(&dv.StopWorker, Executive, KernelMode, FALSE, &period) == STATUS_TIMEOUT) {
        const bool poolHeld = DvPoolHeld(option->Board);
        LockDv(dv);
        if (dv.State == ZARIO_DV_RUNNING) MoveDvFrame(dv, poolHeld);
        UnlockDv(dv);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Stops a running worker and closes the transfer's file. Called with the
// lock held; drops it while waiting, as the worker takes it a frame.
void StopDvTransfer(ZARIO_DV_PORT& dv)
{
    if (dv.Worker != nullptr) {
        PKTHREAD worker = dv.Worker;
        dv.Worker = nullptr;
        KeSetEvent(&dv.StopWorker, 0, FALSE);
        UnlockDv(dv);
        KeWaitForSingleObject(worker, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(worker);
        LockDv(dv);
    }
    if (dv.File != nullptr) ZwClose(dv.File);
    dv.File = nullptr;
    dv.State = ZARIO_DV_IDLE;
}

NTSTATUS StartDvWorker(ZARIO_EXTENSION* option)
{
    ZARIO_DV_PORT& dv = option->Dv;
    KeClearEvent(&dv.StopWorker);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DvWorker, option);
    if (!NT_SUCCESS(status)) return status;
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        KeSetEvent(&dv.StopWorker, 0, FALSE);  // nobody could wait for it: let it end now
        return status;
    }
    dv.Worker = static_cast<PKTHREAD>(thread);
    return STATUS_SUCCESS;
}

// The port's preparation: a transfer needs it; refused while a transfer
// still holds the port.
NTSTATUS ZarIoDvPreparePort(ZARIO_EXTENSION* option, PUCHAR)
{
    if (option->Dv.State != ZARIO_DV_IDLE) return STATUS_DEVICE_BUSY;
    option->Dv.PortPrepared = TRUE;
    return STATUS_SUCCESS;
}

// The pool: every buffer locked for the transfers to come (FrameBytes of
// the next control, at most one DV frame of 625 lines, is what is locked).
NTSTATUS ZarIoDvBufferTable(ZARIO_EXTENSION* option, PUCHAR record)
{
    ZARIO_DV_PORT& dv = option->Dv;
    ZARIO_DV_BUFFER_TABLE table;
    RtlCopyMemory(&table, record, sizeof(table));
    if (table.Count == 0 || table.Count > ZARIO_DV_MAX_BUFFERS) return STATUS_INVALID_PARAMETER;
    if (dv.State != ZARIO_DV_IDLE) return STATUS_DEVICE_BUSY;
    ReleaseDvBuffers(dv);
    constexpr ULONG kFrameBytes = 144000;
    for (ULONG i = 0; i < table.Count; ++i) {
        PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(ULONG_PTR(table.Address[i])), kFrameBytes, FALSE, FALSE,
                                 nullptr);
        NTSTATUS status = mdl ? SehTry([&] { MmProbeAndLockPages(mdl, UserMode, IoModifyAccess); })
                              : STATUS_INSUFFICIENT_RESOURCES;
        if (!NT_SUCCESS(status)) {
            if (mdl) IoFreeMdl(mdl);
            dv.Buffers = i;
            ReleaseDvBuffers(dv);
            return status;
        }
        dv.Mdl[i] = mdl;
        dv.Frame[i] = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        dv.Buffers = i + 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZarIoDvControl(ZARIO_EXTENSION* option, PUCHAR record)
{
    ZARIO_DV_PORT& dv = option->Dv;
    ZARIO_DV_CONTROL control;
    RtlCopyMemory(&control, record, sizeof(control));
    switch (control.Command) {
    case ZARIO_DV_STOP:
        StopDvTransfer(dv);
        return STATUS_SUCCESS;
    case ZARIO_DV_PREPARE_PLAYBACK:
    case ZARIO_DV_CAPTURE: {
        if (dv.State != ZARIO_DV_IDLE) return STATUS_DEVICE_BUSY;
        if (!dv.PortPrepared || dv.Buffers == 0) return STATUS_DEVICE_NOT_READY;
        if (control.FrameBytes != 120000 && control.FrameBytes != 144000) return STATUS_INVALID_PARAMETER;
        std::u16string path;
        KIRQL irql;
        KeAcquireSpinLock(&g_dvFilesLock, &irql);
        path = control.Command == ZARIO_DV_CAPTURE ? g_dvFiles[option->Board].source : g_dvFiles[option->Board].sink;
        KeReleaseSpinLock(&g_dvFilesLock, irql);
        dv.File = nullptr;
        dv.FileFrames = 0;
        if (!path.empty()) {
            LONGLONG bytes = 0;
            NTSTATUS status = OpenDvFile(path, control.Command != ZARIO_DV_CAPTURE, &dv.File, &bytes);
            if (!NT_SUCCESS(status)) return status;
            dv.FileFrames = bytes / control.FrameBytes;
        }
        dv.Direction = control.Command;
        dv.FrameBytes = control.FrameBytes;
        dv.FramesWanted = control.Command == ZARIO_DV_CAPTURE ? control.Frames : 0;
        dv.Done = dv.Taken = dv.Dropped = 0;
        dv.LastFrame = FALSE;
        dv.State = ZARIO_DV_PREPARED;
        return STATUS_SUCCESS;
    }
    case ZARIO_DV_PLAY: {
        if (dv.State != ZARIO_DV_PREPARED) return STATUS_DEVICE_NOT_READY;
        NTSTATUS status = StartDvWorker(option);
        if (!NT_SUCCESS(status)) return status;
        dv.State = ZARIO_DV_RUNNING;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS ZarIoDvStatus(ZARIO_EXTENSION* option, PUCHAR record)
{
    ZARIO_DV_PORT& dv = option->Dv;
    ZARIO_DV_STATUS status;
    RtlCopyMemory(&status, record, sizeof(status));
    // The caller's progress: never behind what it said before, never ahead
    // of what the pool can hold.
    if (dv.State != ZARIO_DV_IDLE) {
        if (dv.Direction == ZARIO_DV_CAPTURE) {
            if (status.Taken > dv.Taken && status.Taken <= dv.Done) dv.Taken = status.Taken;
        } else {
            if (status.Taken > dv.Taken && status.Taken <= dv.Done + dv.Buffers) dv.Taken = status.Taken;
            if (status.LastFrame) dv.LastFrame = TRUE;
        }
    }
    RtlZeroMemory(&status, sizeof(status));
    status.State = dv.State;
    status.Done = dv.Done;
    status.Taken = dv.Taken;
    status.LastFrame = dv.LastFrame;
    status.Dropped = dv.Dropped;
    RtlCopyMemory(record, &status, sizeof(status));
    return STATUS_SUCCESS;
}

NTSTATUS ZarIoDvRelease(ZARIO_EXTENSION* option, PUCHAR)
{
    StopDvTransfer(option->Dv);
    ReleaseDvBuffers(option->Dv);
    return STATUS_SUCCESS;
}

#define ZARIO_FIELD(name) offsetof(ZARIO_EXTENSION, name)

const ZARIO_CODE kCodes[] = {
    {IOCTL_ZARIO_GET_BOARD_STATE, 0, 4, ZarIoServe::Routine, 0, ZarIoBoardState},
    {IOCTL_ZARIO_FIRMWARE, 16, 16, ZarIoServe::Routine, 0, ZarIoFirmware},
    {IOCTL_ZARIO_FIRMWARE_DONE, 0, 0, ZarIoServe::Routine, 0, ZarIoFirmwareDone},
    {IOCTL_ZARIO_GET_CAPABILITIES, 12, 12, ZarIoServe::Routine, 0, ZarIoCapabilities},
    {IOCTL_ZARIO_GET_24FPS_SUPPORT, 4, 4, ZarIoServe::Routine, 0, ZarIo24FpsSupport},
    {IOCTL_ZARIO_SET_24FPS_MODE, 4, 4, ZarIoServe::Store, ZARIO_FIELD(Mode24Fps), nullptr},
    {IOCTL_ZARIO_SET_M2_ROUTING, 20, 20, ZarIoServe::Store, ZARIO_FIELD(M2Routing), nullptr},
    {IOCTL_ZARIO_SET_VIDEO_INPUT_MODE, 20, 20, ZarIoServe::Store, ZARIO_FIELD(VideoInputMode), nullptr},
    {IOCTL_ZARIO_GET_DV_VCR_STATUS, 20, 20, ZarIoServe::Routine, 0, ZarIoNothingToReport},
    {IOCTL_ZARIO_QUERY_DV_VCR_TIMECODE, 8, 8, ZarIoServe::Routine, 0, ZarIoNothingToReport},
    {IOCTL_ZARIO_DV_FCP_COMMAND, 33, 33, ZarIoServe::DvRoutine, 0, ZarIoFcpCommand},
    {IOCTL_ZARIO_SET_DV_CODEC, 12, 12, ZarIoServe::Store, ZARIO_FIELD(DvCodec), nullptr},
    {IOCTL_ZARIO_GET_DV_CODEC, 12, 12, ZarIoServe::Load, ZARIO_FIELD(DvCodec), nullptr},
    {IOCTL_ZARIO_DV_SET_AUDIO_MIX, 4, 0, ZarIoServe::Store, ZARIO_FIELD(DvAudioMix), nullptr},
    {IOCTL_ZARIO_SDI_QUERY_EDH, 20, 20, ZarIoServe::Routine, 0, ZarIoNothingToReport},
    {IOCTL_ZARIO_SET_CAPTURE_PROC_AMP, 10, 10, ZarIoServe::Store, ZARIO_FIELD(CaptureProcAmp), nullptr},
    {IOCTL_ZARIO_GET_CAPTURE_PROC_AMP, 10, 10, ZarIoServe::Load, ZARIO_FIELD(CaptureProcAmp), nullptr},
    {IOCTL_ZARIO_SET_FRAMESTORE, 8, 8, ZarIoServe::Store, ZARIO_FIELD(Framestore), nullptr},
    {IOCTL_ZARIO_GET_FRAMESTORE, 8, 8, ZarIoServe::Load, ZARIO_FIELD(Framestore), nullptr},
    {IOCTL_ZARIO_SET_SDI_OUTPUT, 8, 8, ZarIoServe::Store, ZARIO_FIELD(SdiOutput), nullptr},
    {IOCTL_ZARIO_SET_SDI_MODE, 4, 4, ZarIoServe::Store, ZARIO_FIELD(SdiMode), nullptr},
    {IOCTL_ZARIO_GET_SDI_MODE, 4, 4, ZarIoServe::Load, ZARIO_FIELD(SdiMode), nullptr},
    {IOCTL_ZARIO_SET_SDI_AUDIO_RECEIVE, 16, 16, ZarIoServe::Store, ZARIO_FIELD(SdiAudioReceive), nullptr},
    {IOCTL_ZARIO_GET_SDI_AUDIO_RECEIVE, 16, 16, ZarIoServe::Load, ZARIO_FIELD(SdiAudioReceive), nullptr},
    {IOCTL_ZARIO_SET_SDI_AUDIO_TRANSMIT, 16, 16, ZarIoServe::Store, ZARIO_FIELD(SdiAudioTransmit), nullptr},
    {IOCTL_ZARIO_GET_SDI_AUDIO_TRANSMIT, 16, 16, ZarIoServe::Load, ZARIO_FIELD(SdiAudioTransmit), nullptr},
    {IOCTL_ZARIO_SET_AES_TRANSMIT, 8, 8, ZarIoServe::Store, ZARIO_FIELD(AesTransmit), nullptr},
    {IOCTL_ZARIO_GET_AES_TRANSMIT, 8, 8, ZarIoServe::Load, ZARIO_FIELD(AesTransmit), nullptr},
    {IOCTL_ZARIO_GET_AES_RECEIVE_STATUS, 4, 4, ZarIoServe::Routine, 0, ZarIoNothingToReport},
    {IOCTL_ZARIO_HPS_CAPTURE_IMAGE, 56, 56, ZarIoServe::Routine, 0, ZarIoNothingToReport},
    {IOCTL_ZARIO_DV_CONTROL, 44, 44, ZarIoServe::DvRoutine, 0, ZarIoDvControl},
    {IOCTL_ZARIO_DV_STATUS, 136, 136, ZarIoServe::DvRoutine, 0, ZarIoDvStatus},
    {IOCTL_ZARIO_DV_BUFFER_TABLE, 1028, 1028, ZarIoServe::DvRoutine, 0, ZarIoDvBufferTable},
    {IOCTL_ZARIO_DV_RELEASE, 0, 0, ZarIoServe::DvRoutine, 0, ZarIoDvRelease},
    {IOCTL_ZARIO_DV_PREPARE_PORT, 0, 0, ZarIoServe::DvRoutine, 0, ZarIoDvPreparePort},
    {IOCTL_ZARIO_SET_24FPS, 12, 12, ZarIoServe::Routine, 0, ZarIoSet24Fps},
    {IOCTL_ZARIO_SET_AUDIO_SOURCE, 4, 4, ZarIoServe::Store, ZARIO_FIELD(AudioSource), nullptr},
};

#undef ZARIO_FIELD

const ZARIO_CODE* ZarIoFindCode(ULONG code)
{
    for (const ZARIO_CODE& entry : kCodes)
        if (entry.Code == code) return &entry;
    return nullptr;
}

NTSTATUS ZarIoDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ZARIO_CODE* entry = ZarIoFindCode(stack->Parameters.DeviceIoControl.IoControlCode);
    if (!entry) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    // A code without input ignores what came in; one with input takes
    // exactly its record, and the answer must fit.
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    if ((entry->InputLength != 0 && inputLength != entry->InputLength) ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < entry->OutputLength)
        return Complete(irp, STATUS_INVALID_BUFFER_SIZE, 0);
    auto* option = static_cast<ZARIO_EXTENSION*>(device->DeviceExtension);
    auto* record = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    auto* field = reinterpret_cast<PUCHAR>(option) + entry->Field;
    ULONG fieldLength = entry->InputLength != 0 ? entry->InputLength : entry->OutputLength;
    NTSTATUS status = STATUS_SUCCESS;
    if (entry->Serve == ZarIoServe::DvRoutine) {
        LockDv(option->Dv);
        status = entry->Routine(option, record);
        UnlockDv(option->Dv);
        return Complete(irp, status, NT_SUCCESS(status) ? entry->OutputLength : 0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&option->Lock, &irql);
    switch (entry->Serve) {
    case ZarIoServe::Store:
        RtlCopyMemory(field, record, fieldLength);
        break;
    case ZarIoServe::Load:
        RtlCopyMemory(record, field, fieldLength);
        break;
    case ZarIoServe::Routine:
    case ZarIoServe::DvRoutine:
        status = entry->Routine(option, record);
        break;
    }
    KeReleaseSpinLock(&option->Lock, irql);
    return Complete(irp, status, NT_SUCCESS(status) ? entry->OutputLength : 0);
}

void ZarIoUnload(PDRIVER_OBJECT driver)
{
    PDEVICE_OBJECT device = driver->DeviceObject;
    while (device != nullptr) {
        PDEVICE_OBJECT next = device->NextDevice;
        WCHAR buffer[32];
        UNICODE_STRING link;
        auto* option = static_cast<ZARIO_EXTENSION*>(device->DeviceExtension);
        LockDv(option->Dv);
        StopDvTransfer(option->Dv);
        ReleaseDvBuffers(option->Dv);
        UnlockDv(option->Dv);
        MakeName(buffer, u"\\??\\ZARIO", option->Board, &link);
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(device);
        device = next;
    }
}

NTSTATUS ZarIoDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    ULONG boards = CountBoards();
    if (boards == 0) return STATUS_NO_SUCH_DEVICE;
    driver->MajorFunction[IRP_MJ_CREATE] = ZarIoCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = ZarIoCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ZarIoDeviceControl;
    driver->DriverUnload = ZarIoUnload;

    for (ULONG board = 0; board < boards; ++board) {
        WCHAR deviceBuffer[32], linkBuffer[32];
        UNICODE_STRING deviceName, linkName;
        MakeName(deviceBuffer, u"\\Device\\ZarIo", board, &deviceName);
        MakeName(linkBuffer, u"\\??\\ZARIO", board, &linkName);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driver, sizeof(ZARIO_EXTENSION), &deviceName, FILE_DEVICE_UNKNOWN, 0,
                                         FALSE, &device);
        if (NT_SUCCESS(status)) {
            auto* option = static_cast<ZARIO_EXTENSION*>(device->DeviceExtension);
            RtlZeroMemory(option, sizeof(*option));
            option->Board = board;
            KeInitializeSpinLock(&option->Lock);
            ExInitializeFastMutex(&option->Dv.Lock);
            KeInitializeEvent(&option->Dv.StopWorker, NotificationEvent, FALSE);
            option->Dv.DeckOpcode = 0xC4;  // the deck starts stopped
            option->Dv.DeckOperand = 0x60;
            device->Flags |= DO_BUFFERED_IO;
            status = IoCreateSymbolicLink(&linkName, &deviceName);
            if (!NT_SUCCESS(status)) IoDeleteDevice(device);
        }
        if (!NT_SUCCESS(status)) {
            ZarIoUnload(driver);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZarIoKdInstall(ULONG start) { return nt::WriteDriverServiceKey(u"ZARIOKD", start); }

void ZarIoKdSetDvFiles(ULONG board, const std::u16string& source, const std::u16string& sink)
{
    if (board >= ZARIO_MAX_BOARDS) return;
    KIRQL irql;
    KeAcquireSpinLock(&g_dvFilesLock, &irql);
    g_dvFiles[board].source = source;
    g_dvFiles[board].sink = sink;
    KeReleaseSpinLock(&g_dvFilesLock, irql);
}

void ZarIoKdSetDeckCassette(ULONG board, bool loaded)
{
    if (board >= ZARIO_MAX_BOARDS) return;
    KIRQL irql;
    KeAcquireSpinLock(&g_dvFilesLock, &irql);
    g_deckEmpty[board] = !loaded;
    KeReleaseSpinLock(&g_dvFilesLock, irql);
}

void ZarIoKdHoldDvPool(ULONG board, bool held)
{
    if (board >= ZARIO_MAX_BOARDS) return;
    KIRQL irql;
    KeAcquireSpinLock(&g_dvFilesLock, &irql);
    g_dvPoolHeld[board] = held;
    KeReleaseSpinLock(&g_dvFilesLock, irql);
}

NT_REGISTER_DRIVER_IMAGE("ZARIOKD.sys", ZarIoDriverEntry);
