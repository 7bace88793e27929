// Device initialisation: turns a created board device into one that can take
// requests — DPCs, the bridge's register window, the interrupt, the transfer
// channels' look-aside lists and queues, the DMA adapters and common
// buffers, and the board's three system threads.
//
// Everything set up here is torn down by ZarReleaseHardware, which checks
// each piece, so a failure part-way needs no unwinding of its own.

#include "include/zarkd_msg.h"
#include "zar_audio.h"
#include "zar_brs.h"
#include "zar_debi.h"
#include "zar_device.h"
#include "zar_dpc.h"
#include "zar_eventlog.h"
#include "zar_extension.h"
#include "zar_hps.h"
#include "zar_isr.h"
#include "zar_jpeg.h"
#include "zar_playlist.h"
#include "zar_scsi.h"
#include "zar_timecode.h"
#include "zar_vin.h"

namespace {

// The DVE warp look-up buffer holds 16,384 bytes, which is 4,096 ULONG words; ZAR_DVE_LUT in the
// DVE module caps one block at this length divided by four.
constexpr ULONG kDveWarpLutSize = 16 * 1024;
constexpr ULONG kSmallBufferSize = 256;
constexpr ULONG kPlaylistBufferSize = 32752;
constexpr ULONG kAudioBufferSize = 32 * 1024;
constexpr ULONG kWorkAreaSize = 73728;
constexpr ULONG kCaptureAreaSize = 262144;
constexpr ULONG kCaptureAllocationSize = 528384;  // two areas plus room to align them to a page
// With 4 KB pages, 2 × 262,144 + 4,096 = 528,384, so the constant is exactly two areas plus one
// page. Rounding the start up to a page skips at most 4,095 bytes, and both areas still end inside
// the allocation.
static_assert(kCaptureAllocationSize >= 2 * kCaptureAreaSize + PAGE_SIZE);

// Allocates a zeroed common buffer from an adapter that ZarGetDmaAdapters must already have
// obtained. On failure only VirtualAddress is written, and it is null, so a failed slot can be
// told apart from a filled one. Adapter is recorded so the buffer can later be matched to the
// adapter it came from.
bool ZarAllocCommonBuffer(PZAR_DEVICE_EXTENSION ext, ZAR_COMMON_BUFFER* buffer, ULONG adapterIndex, ULONG length)
{
    PADAPTER_OBJECT adapter = ext->DmaAdapter[adapterIndex];
    buffer->VirtualAddress = HalAllocateCommonBuffer(adapter, length, &buffer->LogicalAddress, FALSE);
    if (buffer->VirtualAddress == nullptr) return false;
    buffer->Length = length;
    buffer->Adapter = adapter;
    RtlZeroMemory(buffer->VirtualAddress, length);
    return true;
}

// Runs first in ZarInitDevice, before the interrupt is connected, so every DPC the interrupt
// routine may queue is already initialised. The ISR's DPC goes through the device object; each of
// the others is a stand-alone KDPC in the extension.
void ZarInitializeDpcs(PZAR_DEVICE_EXTENSION ext)
{
    IoInitializeDpcRequest(ext->DeviceObject, ZarDpcForIsr);
    const struct {
        KDPC* dpc;
        PKDEFERRED_ROUTINE routine;
    } dpcs[] = {
        {&ext->DpcDebiDma, ZarDpcForDebiDma},
        {&ext->DpcBrsDma, ZarDpcForBrsDma},
        {&ext->DpcHpsDma, ZarDpcForHpsDma},
        {&ext->DpcScsiRequestComplete, ZarDpcForScsiRequestComplete},
        {&ext->DpcScsiIrq, ZarDpcForScsiIrq},
        {&ext->DpcAudioRecord, ZarDpcForAudioRecord},
        {&ext->DpcAudioPlayback, ZarDpcForAudioPlayback},
        {&ext->DpcAudioPlaybackSingleDma, ZarDpcForAudioPlaybackSingleDma},
        {&ext->DpcAudioRecordSingleDma, ZarDpcForAudioRecordSingleDma},
        {&ext->DpcAudDSrv, ZarAudDSrvDpcFunc},
        {&ext->DpcWaveDrvPlayback, ZarWaveDrvPlaybackDpc},
        {&ext->DpcWaveDrvCapture, ZarWaveDrvCaptureDpc},
        {&ext->DpcAudioFifoUnderflowLog, ZarDpcForAudioFifoUnderflowLog},
        {&ext->DpcAudioDsp, ZarDpcForAudioDsp},
        {&ext->DpcI2c, ZarDpcForI2c},
        {&ext->DpcVbi, ZarDpcForVbi},
    };
    // Every routine receives the extension as its deferred context.
    for (const auto& d : dpcs) KeInitializeDpc(d.dpc, d.routine, ext);
}

NTSTATUS ZarGetDmaAdapters(PZAR_DEVICE_EXTENSION ext, PZAR_HARDWARE_INFO hardwareInfo)
{
    // One description serves all seven: the bridge masters the PCI bus with
    // 32-bit scatter/gather transfers of up to 4 MB.
    DEVICE_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.BusNumber = hardwareInfo->BusNumber;
    description.InterfaceType = PCIBus;
    description.DmaWidth = Width32Bits;
    description.MaximumLength = ZAR_DMA_MAX_TRANSFER;

    // Each adapter slot gets its own adapter object from the same description. The loop stops at
    // the first failure, and the adapters obtained before it stay in ext->DmaAdapter.
    for (ULONG i = 0; i < ZAR_DMA_ADAPTER_COUNT; ++i) {
        // HalGetAdapter takes this as the number of map registers wanted and writes back the
        // number granted, so it is reset on every pass.
        ULONG mapRegisters = ZAR_MAP_REGISTERS_WANTED;
        ext->DmaAdapter[i] = HalGetAdapter(&description, &mapRegisters);
        if (ext->DmaAdapter[i] == nullptr) {
            ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_DMA_ADAPTER_FAILED,
                        STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ext->MapRegisterCount[i] = mapRegisters;
        // Getting fewer map registers than wanted fails initialisation even though the adapter
        // exists. Both the adapter and the granted count stay recorded.
        if (mapRegisters < ZAR_MAP_REGISTERS_WANTED) {
            ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_MAP_REGISTERS_ALLOC_FAILED,
                        STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZarAllocDmaBuffers(PZAR_DEVICE_EXTENSION ext)
{
    struct Plan {
        ZAR_COMMON_BUFFER* buffer;
        ULONG adapter;
        ULONG length;
        bool pageAligned;  // the channels' page tables must start on a page
    };

    // Page tables and descriptors of the DMA channels, the bridge's pages,
    // and the DVE warp lookup table.
    const Plan pageTables[] = {
        {&ext->ChannelPage[0], 0, PAGE_SIZE, true},
        {&ext->ChannelPage[1], 1, PAGE_SIZE, true},
        {&ext->ChannelPage[2], 2, PAGE_SIZE, true},
        {&ext->ChannelPage[3], 3, PAGE_SIZE, true},
        {&ext->ChannelPage[4], 2, PAGE_SIZE, false},
        {&ext->ChannelPage[5], 1, PAGE_SIZE, false},
        {&ext->ChannelPage[6], 1, PAGE_SIZE, false},
        {&ext->BridgePage[0], 0, PAGE_SIZE, false},
        {&ext->BridgePage[1], 0, PAGE_SIZE, false},
        {&ext->SmallBuffer, 0, kSmallBufferSize, false},
        {&ext->DveWarpLut, 0, kDveWarpLutSize, false},
    };
    // The buffers are taken in table order. The first failure stops the loop, leaving the buffers
    // already allocated in place.
    for (const Plan& p : pageTables) {
        if (!ZarAllocCommonBuffer(ext, p.buffer, p.adapter, p.length)) {
            ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_PAGE_TABLE_ALLOC_FAILED,
                        STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Only the first four channel page tables are checked. For example, a logical address
        // ending in 0xA000 passes, while one ending in 0xA800 has byte offset 0x800 and fails. The
        // misaligned buffer stays allocated.
        if (p.pageAligned && BYTE_OFFSET(p.buffer->LogicalAddress.LowPart) != 0) {
            ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_PAGE_TABLE_ALIGNMENT,
                        STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    // The play-list module allocates its own buffers between the two tables. Its failure is logged
    // and returned with the module's own status rather than mapped to insufficient resources.
    NTSTATUS status = ZarPlyBufferAlloc(ext);
    if (!NT_SUCCESS(status)) {
        ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_PLAYLIST_BUFFER_ALLOC_FAILED, status);
        return status;
    }

    const Plan commonBuffers[] = {
        {&ext->PlaylistBuffer, 0, kPlaylistBufferSize, false},
        {&ext->WorkPage[0], 0, PAGE_SIZE, false},
        {&ext->WorkPage[1], 0, PAGE_SIZE, false},
        {&ext->ExtraPage[0], 0, PAGE_SIZE, false},
        {&ext->ExtraPage[1], 0, PAGE_SIZE, false},
        {&ext->AudioBuffer, 0, kAudioBufferSize, false},
        {&ext->BrsBounce, ZAR_BRS_ADAPTER, ZAR_BRS_BOUNCE_SIZE, false},
    };
    bool ok = true;
    // The && short-circuits, so no allocation is tried after the first one fails.
    for (const Plan& p : commonBuffers) ok = ok && ZarAllocCommonBuffer(ext, p.buffer, p.adapter, p.length);

    // The two pool areas are tried only once every common buffer exists. If just one of them
    // fails, the other stays recorded in the extension.
    if (ok) {
        ext->WorkArea = ExAllocatePoolWithTag(NonPagedPool, kWorkAreaSize, ZAR_TAG_WORK);
        ext->CaptureAreaAllocation = ExAllocatePoolWithTag(NonPagedPool, kCaptureAllocationSize, ZAR_TAG_WORK);
        ok = ext->WorkArea != nullptr && ext->CaptureAreaAllocation != nullptr;
    }
    if (!ok) {
        ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_COMMON_BUFFER_ALLOC_FAILED,
                    STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Rounds the allocation up to the next page boundary. An allocation at 0x…1010 gives 0x…1010 +
    // 0xFFF = 0x…200F, which PAGE_ALIGN turns into 0x…2000. An allocation already on a page
    // boundary is left where it is. CaptureAreaAllocation keeps the unaligned pointer that the
    // pool returned.
    auto* aligned = static_cast<PUCHAR>(PAGE_ALIGN(static_cast<PUCHAR>(ext->CaptureAreaAllocation) + PAGE_SIZE - 1));
    ext->CaptureArea[0] = aligned;
    // The second area follows the first directly, 262,144 bytes later.
    ext->CaptureArea[1] = aligned + kCaptureAreaSize;
    return STATUS_SUCCESS;
}

NTSTATUS ZarInitAudioDma(PZAR_DEVICE_EXTENSION ext)
{
    // The record block is set up first, then playback blocks 0 and 1. The loop condition stops at
    // the first failure.
    NTSTATUS status = ZarAudInitRecDcb(ext);
    for (ULONG playback = 0; playback < 2 && NT_SUCCESS(status); ++playback)
        status = ZarAudInitPlayDcb(ext, playback);
    if (!NT_SUCCESS(status)) {
        ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_COMMON_BUFFER_ALLOC_FAILED, status);
        return status;
    }

    // The count is in place before ZarCalcAudRecDmaSize runs.
    ext->Audio.RecBlockCount = ZAR_AUDIO_REC_BLOCK_COUNT;
    ZarCalcAudRecDmaSize(ext);

    // Each slot of the work-buffer array is filled through the reference. A failure leaves that
    // slot null and the earlier slots allocated.
    for (PVOID& buffer : ext->Audio.WorkBuffer) {
        buffer = ExAllocatePoolWithTag(NonPagedPool, ZAR_AUDIO_WORK_BUFFER_SIZE, ZAR_TAG_WORK);
        if (buffer == nullptr) {
            ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_COMMON_BUFFER_ALLOC_FAILED,
                        STATUS_INSUFFICIENT_RESOURCES);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(buffer, ZAR_AUDIO_WORK_BUFFER_SIZE);
    }
    return STATUS_SUCCESS;
}

void ZarInitQueuesAndEvents(PZAR_DEVICE_EXTENSION ext)
{
    KeInitializeDeviceQueue(&ext->DebiQueue);
    KeInitializeDeviceQueue(&ext->BrsQueue);
    KeInitializeDeviceQueue(&ext->HpsQueue);
    KeInitializeDeviceQueue(&ext->I2c.Queue);
    KeInitializeDeviceQueue(&ext->ScsiQueue);
    // Set only after all five device queues are initialised.
    ext->QueuesReady = TRUE;

    // The bus is free until a caller acquires it.
    KeInitializeEvent(&ext->ScsiOwnershipEvent, SynchronizationEvent, TRUE);
    // The three thread wake events start not signalled and reset on each satisfied wait. They must
    // exist before ZarStartSystemThread, whose failure path signals them.
    KeInitializeEvent(&ext->ScsiThread.Wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ext->VinMonitorThread.Wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ext->DspThread.Wake, SynchronizationEvent, FALSE);

    // The semaphore starts with no count, so a wait on it blocks until something releases it.
    KeInitializeSemaphore(&ext->FieldSemaphore, 0, ZAR_FIELD_SEMAPHORE_LIMIT);
    KeInitializeSpinLock(&ext->FieldSemaphoreLock);
    // The audio data server's locks, once: a client's prepare must not set
    // a lock another client's read or the fill DPC may hold at that moment.
    KeInitializeSpinLock(&ext->AudioDSrv.Lock);
    KeInitializeSpinLock(&ext->AudioDSrv.ExceptionLock);
}

// Starts a system thread with the extension as its context. It keeps a referenced pointer to the
// thread object and closes the handle in every case where one was created.
NTSTATUS ZarStartSystemThread(PZAR_DEVICE_EXTENSION ext, ZAR_SYSTEM_THREAD* thread, PKSTART_ROUTINE routine,
                              ULONG failureMessage)
{
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, ext);
    if (NT_SUCCESS(status)) {
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &thread->Thread,
                                           nullptr);
        if (!NT_SUCCESS(status)) {
            // Without the object nobody could wait for it at release: let it end now.
            thread->Thread = nullptr;
            thread->Stop = TRUE;
            KeSetEvent(&thread->Wake, 0, FALSE);
        }
        ZwClose(handle);
    }
    // Every failure reaches the caller as STATUS_INSUFFICIENT_RESOURCES. The real status is kept
    // only in the event-log entry.
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
    ZarLogEvent(ext->DriverObject, ext->EventLogLevel, failureMessage, status);
    return STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace

// Returns null when the bus address cannot be translated. Otherwise it returns the result of
// mapping the translated address uncached for 'length' bytes.
PVOID ZarPhysicalToVirtual(INTERFACE_TYPE busType, ULONG busNumber, PHYSICAL_ADDRESS address, ULONG length)
{
    ULONG addressSpace = 0;  // memory space
    PHYSICAL_ADDRESS translated;
    translated.QuadPart = 0;
    // Zero on input asks for memory space, not I/O space.
    if (!HalTranslateBusAddress(busType, busNumber, address, &addressSpace, &translated)) return nullptr;
    return MmMapIoSpace(translated, length, MmNonCached);
}

NTSTATUS ZarMapMemory(PZAR_DEVICE_EXTENSION ext, PZAR_HARDWARE_INFO hardwareInfo)
{
    PHYSICAL_ADDRESS aperture;
    aperture.LowPart = hardwareInfo->ApertureLow;
    aperture.HighPart = LONG(hardwareInfo->ApertureHigh);
    auto* registers = static_cast<PUCHAR>(
        ZarPhysicalToVirtual(PCIBus, hardwareInfo->BusNumber, aperture, ZAR_REGISTER_WINDOW));
    // Unlike the other steps, a failed mapping is not logged here.
    if (registers == nullptr) return STATUS_UNSUCCESSFUL;

    ext->Registers = registers;
    // The register pointers are fixed offsets into the mapped window. They are volatile so that
    // every access reaches the bridge.
    ext->DebiCommandRegister = reinterpret_cast<volatile ULONG*>(registers + ZAR_BRIDGE_DEBI_COMMAND);
    ext->DebiDataRegister = reinterpret_cast<volatile ULONG*>(registers + ZAR_BRIDGE_DEBI_AD);
    ext->MainControl1Register = reinterpret_cast<volatile ULONG*>(registers + ZAR_BRIDGE_MC1);
    ext->MainControl2Register = reinterpret_cast<volatile ULONG*>(registers + ZAR_BRIDGE_MC2);
    return STATUS_SUCCESS;
}

NTSTATUS ZarInitDevice(PDRIVER_OBJECT, PZAR_DEVICE_EXTENSION ext, PZAR_HARDWARE_INFO hardwareInfo)
{
    // These steps run whatever the board state, so a foreign bridge still gets its DPCs, locks and
    // JPEG state.
    ZarInitializeDpcs(ext);
    ZarICS2008A_Initialize(ext);
    ZarTandrel_Initialize(ext);
    KeInitializeSpinLock(&ext->Lock);
    ZarJpegInitialize(ext);

    // A foreign bridge had no resources claimed, so its record holds no
    // aperture: its registers are neither mapped nor written.
    if (hardwareInfo->BoardState != ZAR_BOARD_STATE_BOARD) return STATUS_SUCCESS;

    NTSTATUS status = ZarMapMemory(ext, hardwareInfo);
    if (!NT_SUCCESS(status)) return status;
    // Called with an all-ones mask both before the interrupt is connected and again right after.
    // This sets the interrupt mode the same way on both sides of the connection.
    ZarSetIntMode(ext, 0xFFFFFFFF, FALSE);

    KeInitializeSpinLock(&ext->InterruptSpinLock);
    // A single interrupt, so the same IRQL serves as both its level and its synchronise level. A
    // nonzero InterruptMode selects Latched, and zero selects LevelSensitive.
    KIRQL irql = hardwareInfo->Irql;
    status = IoConnectInterrupt(&ext->InterruptObject, ZarIsr, ext, &ext->InterruptSpinLock,
                                hardwareInfo->SystemVector, irql, irql,
                                hardwareInfo->InterruptMode ? Latched : LevelSensitive,
                                hardwareInfo->InterruptShared != 0, hardwareInfo->ProcessorAffinity,
                                hardwareInfo->FloatingSave != 0);
    if (!NT_SUCCESS(status)) {
        // Cleared so that a failed connection leaves no interrupt object recorded.
        ext->InterruptObject = nullptr;
        ZarLogEvent(ext->DriverObject, ext->EventLogLevel, ZAR_MSG_ISR_CONNECT_FAILED, status);
        return status;
    }
    ZarSetIntMode(ext, 0xFFFFFFFF, FALSE);

    // All five look-aside lists use the default pool allocate and free routines and the same
    // depth. LookasidesReady is set only once all five exist, and DEBI is initialised after them.
    ExInitializeNPagedLookasideList(&ext->I2c.Lookaside, nullptr, nullptr, 0, ZAR_I2C_ENTRY_SIZE, ZAR_TAG_I2C,
                                    ZAR_LOOKASIDE_DEPTH);
    ExInitializeNPagedLookasideList(&ext->DebiLookaside, nullptr, nullptr, 0, ZAR_DEBI_ENTRY_SIZE, ZAR_TAG_DEBI,
                                    ZAR_LOOKASIDE_DEPTH);
    ExInitializeNPagedLookasideList(&ext->BrsLookaside, nullptr, nullptr, 0, ZAR_BRS_ENTRY_SIZE, ZAR_TAG_BRS,
                                    ZAR_LOOKASIDE_DEPTH);
    ExInitializeNPagedLookasideList(&ext->HpsLookaside, nullptr, nullptr, 0, ZAR_HPS_ENTRY_SIZE, ZAR_TAG_HPS,
                                    ZAR_LOOKASIDE_DEPTH);
    ExInitializeNPagedLookasideList(&ext->ScsiLookaside, nullptr, nullptr, 0, ZAR_SCSI_ENTRY_SIZE, ZAR_TAG_SCSI,
                                    ZAR_LOOKASIDE_DEPTH);
    ext->LookasidesReady = TRUE;
    ZarDebiInit(ext);

    // The adapters come before the buffers, because every common buffer is allocated from one of
    // them. Audio DMA follows the shared buffers.
    status = ZarGetDmaAdapters(ext, hardwareInfo);
    if (!NT_SUCCESS(status)) return status;
    status = ZarAllocDmaBuffers(ext);
    if (!NT_SUCCESS(status)) return status;
    status = ZarInitAudioDma(ext);
    if (!NT_SUCCESS(status)) return status;

    // Queues and events are prepared before the SCSI layer and the threads, whose start-failure
    // path signals a wake event.
    ZarInitQueuesAndEvents(ext);
    status = ZarScsiInitialize(ext);
    if (!NT_SUCCESS(status)) return status;

    // The threads start in order: SCSI, video-in monitor, then DSP. A later failure returns with
    // the earlier threads still running.
    status = ZarStartSystemThread(ext, &ext->ScsiThread, ZarScsiCommandThread, ZAR_MSG_SCSI_THREAD_START_FAILED);
    if (!NT_SUCCESS(status)) return status;
    status = ZarStartSystemThread(ext, &ext->VinMonitorThread, ZarVinMonitorThread,
                                  ZAR_MSG_VIDEO_MONITOR_THREAD_START_FAILED);
    if (!NT_SUCCESS(status)) return status;
    status = ZarStartSystemThread(ext, &ext->DspThread, ZarDspCommandThread, ZAR_MSG_AUDIO_DSP_THREAD_START_FAILED);
    if (!NT_SUCCESS(status)) return status;

    // The modules' own locks and mutexes join their state as they arrive.
    return STATUS_SUCCESS;
}
