/*
 * Holds the process's single BoardContext and switches it to another opened board. SelectBoard
 * reads that board's version and file-system preferences, sets the frame geometry from its video
 * standard and rewrites the final board digit of each driver registry key.
 */
#include "board_context.h"

#include <cstring>
#include <initializer_list>

BoardContext& TheBoardContext()
{
    static BoardContext context;
    return context;
}

namespace {

// Replaces a trailing digit of the key, or appends after a non-digit end. For example,
// "...Parameters0" becomes "...Parameters3" for board 3 and "...Parameters" for board 0, and a
// later call for board 2 makes it "...Parameters2".
void SetKeyDigit(char* key, uint32_t board)
{
    const size_t n = std::strlen(key);
    // The key always ends in its board's place: a digit, or nothing for 0.
    char* last = key + n - 1;
    if (*last < '0' || *last > '9') last = key + n;
    if (board == 0) {
        *last = '\0';
    } else {
        last[0] = char('0' + board);
        last[1] = '\0';
    }
}

}  // namespace

void SelectBoard(uint32_t listIndex)
{
    BoardContext& c = TheBoardContext();
    // An index at or past the opened count leaves the context unchanged.
    if (listIndex >= c.openedCount) return;
    c.currentIndex = listIndex;
    c.currentBoard = c.opened[listIndex];
    c.current = c.handles[c.currentBoard];
    ZarDcGetVersionInfoEx(c.current, &c.version);
    std::memset(&c.prefs, 0, sizeof c.prefs);
    ZarDcGetFileSystemPrefs(c.current, &c.prefs);
    // A standard other than 525 or 625 keeps the geometry already held.
    if (c.version.Standard == 525) {
        c.frameLines = 525, c.activeLines = 486, c.lastActiveLine = 485;
        c.fieldActiveLines = 243, c.lastFieldActiveLine = 242;
    } else if (c.version.Standard == 625) {
        c.frameLines = 625, c.activeLines = 576, c.lastActiveLine = 575;
        c.fieldActiveLines = 288, c.lastFieldActiveLine = 287;
    }
    c.ioBoardPresent = c.version.IoBoardPresent;
    for (char* key : {c.zarkdKey, c.zarfskdKey, c.zariokdKey}) SetKeyDigit(key, c.currentBoard);
}
