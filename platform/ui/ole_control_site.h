// The least of hosting an OLE control in a dialog: a window of class
// "OleControlSite" whose text names the control's CLSID, optionally
// followed by a blank and its stored property stream as hex bytes:
//   {"OleControlSite", "{28FC62E8-...} 00030000...", 1189, ...}
// At creation the site makes the control (CoCreateInstance; COM must be
// initialised on the window's thread), gives it the site, loads its stream
// (or starts it new), and from then on has it draw itself into the window
// with the window's client rectangle as bounds. The site answers the
// ambient user-mode property (user mode). A control that cannot be made
// leaves an empty window; GetOleControl then fails.
#pragma once

#include "platform/com/olectl.h"
#include "platform/user/user.h"

inline constexpr char kOleControlSiteClass[] = "OleControlSite";

// Registers the window class once per process; TRUE when it is registered.
BOOL RegisterOleControlSite();

// The hosted control's interface 'iid' (one reference), or an error.
HRESULT GetOleControl(HWND site, REFIID iid, void** object);
