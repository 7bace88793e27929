// The applet's current-board state: the boards the double-click opened,
// the one the board tabs made current, and what every page reads of it
// (its version record, its file-system preferences, its frame geometry and
// the registry keys of its drivers). One instance for the process.
#pragma once

#include <cstdint>

#include "include/zardll.h"
#include "include/zarfs.h"

struct BoardContext {
    ZAR_BOARD handles[ZAR_DLL_MAX_BOARDS] = {};  // by board number; null when not opened
    uint32_t opened[ZAR_DLL_MAX_BOARDS] = {};    // board numbers in the order they opened
    uint32_t openedCount = 0;

    uint32_t currentIndex = 0;  // into 'opened'
    uint32_t currentBoard = 0;  // selects the registry keys and the pages' per-board state
    ZAR_BOARD current = nullptr;

    ZAR_VERSION_INFO_EX version{};
    ZAR_FILE_SYSTEM_PREFS prefs{};

    // Frame geometry of the running standard.
    uint32_t frameLines = 525;
    uint32_t activeLines = 486;
    uint32_t lastActiveLine = 485;
    uint32_t fieldActiveLines = 243;
    uint32_t lastFieldActiveLine = 242;

    uint32_t ioBoardPresent = 0;

    // Under HKEY_LOCAL_MACHINE; the last character is the board's digit, cut
    // off for board 0.
    char zarkdKey[64] = "System\\CurrentControlSet\\Services\\ZARKD\\Parameters0";
    char zarfskdKey[64] = "System\\CurrentControlSet\\Services\\ZARFSKD\\Parameters0";
    char zariokdKey[64] = "System\\CurrentControlSet\\Services\\ZARIOKD\\Parameters0";
};

BoardContext& TheBoardContext();

// Makes entry 'listIndex' of the opened boards current and reads what the
// pages need of it.
void SelectBoard(uint32_t listIndex);
