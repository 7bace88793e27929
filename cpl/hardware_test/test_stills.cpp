/*
 * Registers each entry of kStills under its own id as an RCDATA resource of 'module'.
 */
#include "test_stills.h"

namespace teststills {

void RegisterTestStills(HINSTANCE module)
{
    for (const Still& s : kStills) RegisterDataResource(module, UINT(s.id), RT_RCDATA, s.bytes, DWORD(s.size));
}

}  // namespace teststills
