// The exports whose bodies are not built yet (the table's LATER group): the
// play engine's and the effects code's work still to come, the option
// board's still capture, and the equaliser and mix-effects calls that wait
// on the track's filter design and the effects code's colour space. Each
// tests its arguments in the frame, then fails with -1 and one line on the
// debug output naming itself.

#include "zar_export_frame.h"

#define ZAR_EXPAND_LATER ZAR_DEFINE_NOT_BUILT
#include "zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)
