/*
 * Holds the process's one BoardContext and switches it to another opened board. A switch reloads
 * the version record and file-system preferences, sets the frame geometry for the board's
 * standard, and rewrites the three registry key names to end in that board's digit.
 */
#include "board_context.h"

#include <cstring>

namespace {

// Board 0's keys end in "Parameters", board n's in "Parameters<n>": the
// key names keep room for the digit.
void SetKeyDigit(char* key, size_t size, uint32_t board)
{
    const size_t n = strnlen(key, size);
    size_t end = n;
    // A trailing digit is dropped before the new one is written. For example, "Parameters0" with
    // board 2 becomes "Parameters2", and with board 0 it becomes "Parameters".
    if (end > 0 && key[end - 1] >= '0' && key[end - 1] <= '9') --end;
    if (board == 0) key[end] = '\0';
    else {
        key[end] = static_cast<char>('0' + board);
        key[end + 1] = '\0';
    }
}

}  // namespace

BoardContext& Board()
{
    static BoardContext context;
    return context;
}

void SelectBoard(uint32_t listIndex)
{
    BoardContext& b = Board();
    // An index past the opened count leaves the whole context unchanged.
    if (listIndex >= b.openedCount) return;
    b.currentIndex = listIndex;
    b.currentBoard = b.opened[listIndex];
    b.current = b.handles[b.currentBoard];
    ZarDcGetVersionInfoEx(b.current, &b.version);
    std::memset(&b.prefs, 0, sizeof b.prefs);
    ZarDcGetFileSystemPrefs(b.current, &b.prefs);
    // A standard other than 525 or 625 leaves the geometry of the previously selected board in
    // place.
    if (b.version.Standard == 525) {
        b.lines = 525, b.activeLines = 486, b.lastActiveLine = 485, b.fieldLines = 243, b.lastFieldLine = 242;
    } else if (b.version.Standard == 625) {
        b.lines = 625, b.activeLines = 576, b.lastActiveLine = 575, b.fieldLines = 288, b.lastFieldLine = 287;
    }
    b.ioBoardPresent = b.version.IoBoardPresent;
    SetKeyDigit(b.boardKey, sizeof b.boardKey, b.currentBoard);
    SetKeyDigit(b.fileSystemKey, sizeof b.fileSystemKey, b.currentBoard);
    SetKeyDigit(b.ioKey, sizeof b.ioKey, b.currentBoard);
}
