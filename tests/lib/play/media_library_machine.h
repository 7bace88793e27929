// The media-drive machine for tests that call the library's classes from
// the test's own thread. A test program boots a machine for each test, while
// the library keeps some handles for its process's lifetime (a request event
// a thread, a field-sync mutex a board, the effect streams' events and
// loader threads a board and channel, the transport's start, started and
// stop events): they are closed with the machine
// they were made in, so the next test's first use makes new ones instead of
// naming handles of a machine that is gone.
#pragma once

#include "lib/core/zar_connection.h"
#include "lib/core/zar_library_threads.h"
#include "lib/effects/zar_effect_channels.h"
#include "lib/effects/zar_effect_stream_files.h"
#include "lib/play/zar_clip_stream.h"
#include "lib/play/zar_file.h"
#include "lib/play/zar_stream_groups.h"
#include "lib/play/zar_transport.h"
#include "platform/nt/nt_internal.h"
#include "tests/drivers/mediafs/mediafs_machine.h"

class MediaLibraryMachine : public MediaFsMachine {
protected:
    static constexpr DWORD kLibraryThreadsWaitMs = 10000;

    void TearDown() override
    {
        ReleaseThreadRequestEvent();
        // The file-loading streams' loaders wait for requests until told to end.
        StopFileLoadersAtUnload();
        // The left events of the library's ended threads go with the
        // machine: a handle of them kept past it would name another object
        // of the next one, and the next thread start would wait on that
        // object and close it.
        WaitForLibraryThreads(kLibraryThreadsWaitMs);
        DropLeftLibraryThreads();
        // A loader's lock contended on this machine waits on its event.
        ResetFileLoaderLocks();
        for (uint32_t board = 0; board < CZarFile::kMaxBoards; ++board) CZarFile::CloseFieldSyncMutex(board);
        for (uint32_t board = 0; board < CClipStream::kMaxBoards; ++board) CClipStream::CloseTransferHandles(board);
        for (uint32_t board = 0; board < ZAR_DLL_MAX_BOARDS; ++board) CEffectChannels::CloseBoardHandles(board);
        CloseTransportEvents();
        CStreamGroups::Instance().Clear();
        MediaFsMachine::TearDown();
    }
};

// The calling thread works in another process for a while (a recording
// application's, say, which dies with the machine); the library's
// per-thread request event is a handle of the process it was made in, so it
// is let go on the way in and on the way out.
class InProcess {
public:
    explicit InProcess(PEPROCESS process) : previous_(PsGetThreadProcess(KeGetCurrentThread()))
    {
        ReleaseThreadRequestEvent();
        PsSetThreadProcess(KeGetCurrentThread(), process);
    }
    ~InProcess()
    {
        ReleaseThreadRequestEvent();
        PsSetThreadProcess(KeGetCurrentThread(), previous_);
    }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

private:
    PEPROCESS previous_;
};
