// What the settings pages share: their message boxes (captioned with the
// applet's title), the product name inserted into messages, and REG_DWORD
// values of the current board's driver keys under HKEY_LOCAL_MACHINE, and
// the whole text of a dialog item.
#pragma once

#include <cstdint>
#include <string>

#include "platform/user/user.h"

inline constexpr char kAppletTitle[] = "Solvane Hardware Manager";
inline constexpr UINT kProductNameString = 10107;

// String 10107 of the applet's resources ("Solvane").
std::string ProductName();
int PageMessage(HWND owner, const std::string& text, UINT type = MB_OK);

// The key is opened for each call, as the drivers' keys may be changed by
// others between the page's reads.
bool ReadBoardDword(const char* key, const char* value, uint32_t* out);
bool WriteBoardDword(const char* key, const char* value, uint32_t data);

// The whole text of a dialog's item, however long; "" when there is no
// such item.
std::string DialogItemText(HWND dialog, int id);
