// The applet's current board: what every page reads. One per process,
// written only on the user-interface thread.
#pragma once

#include <cstdint>

#include "include/zardll.h"
#include "include/zarfs.h"

struct BoardContext {
    ZAR_BOARD handles[ZAR_DLL_MAX_BOARDS] = {};  // by board number; null when not opened
    uint32_t opened[ZAR_DLL_MAX_BOARDS] = {};    // board numbers in the order they opened
    uint32_t openedCount = 0;
    uint32_t currentIndex = 0;  // into 'opened'
    uint32_t currentBoard = 0;
    ZAR_BOARD current = nullptr;
    ZAR_VERSION_INFO_EX version{};
    ZAR_FILE_SYSTEM_PREFS prefs{};
    // Frame geometry of the running standard: line count, active lines a
    // frame, the last of them, active lines a field, the last of them.
    uint32_t lines = 525, activeLines = 486, lastActiveLine = 485, fieldLines = 243, lastFieldLine = 242;
    uint32_t ioBoardPresent = 0;
    // HKEY_LOCAL_MACHINE keys of the current board's settings.
    char boardKey[64] = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters0";
    char fileSystemKey[64] = "System\\CurrentControlSet\\Services\\ZARFSKD\\Parameters0";
    char ioKey[64] = "System\\CurrentControlSet\\Services\\ZARIOKD\\Parameters0";
};

BoardContext& Board();

// Makes opened-list entry 'listIndex' current: handle, version record,
// file-system preferences, frame geometry and key names.
void SelectBoard(uint32_t listIndex);
