// The board library as AmvToZar binds it: "ZARDLL.DLL" loaded once and the
// 202 exports of its binding table resolved by name, all or none (a
// library that lacks one is freed and the converter runs without a board).
#pragma once

#include <cstddef>

#include "include/zardll.h"
#include "platform/win32/win32.h"

namespace amx {

inline constexpr size_t kBoardApiCount = 202;
// The binding table's names, in its order.
extern const char* const kBoardApiNames[kBoardApiCount];

struct BoardApi {
    HMODULE library = nullptr;
    FARPROC entries[kBoardApiCount] = {};
    // The exports the converter calls.
    decltype(&ZarDcOpen) DcOpen = nullptr;
    decltype(&ZarDcInitialize) DcInitialize = nullptr;
    decltype(&ZarDcClose) DcClose = nullptr;
    decltype(&ZarDcGetSystemPrefs) DcGetSystemPrefs = nullptr;
    decltype(&ZarDcGetVersionInfo) DcGetVersionInfo = nullptr;
    decltype(&ZarPlyCreateClipItem) PlyCreateClipItem = nullptr;
    decltype(&ZarPlyImport) PlyImport = nullptr;
    decltype(&ZarDereferenceObject) DereferenceObject = nullptr;
    bool Bound() const { return library != nullptr; }
};

// Loads 'library' and resolves every name of the table; false, with the
// library freed and 'api' empty, when it cannot be loaded or lacks one.
bool BindBoardApi(const char* library, BoardApi* api);
void UnbindBoardApi(BoardApi* api);

// Board 0 opened and initialised (mode 0, else mode 1); null when there is
// none (the handle closed again when neither mode took).
ZAR_BOARD OpenConverterBoard(const BoardApi& api);
// The board's media drive letter, or 0 when its preferences cannot be read.
char MediaDriveLetter(const BoardApi& api, ZAR_BOARD board);

}  // namespace amx
