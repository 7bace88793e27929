// The DVE as vari-speed play needs it: every parameter group at rest with
// the position registers of the play's sub-line shifts, and the perspective
// and 2-D filter put back after the play. The play engine reaches these
// through the engine services, since the DVE stands on the floor above it.
#pragma once

#include <cstdint>

class CBoardConnection;

void ResetDveForVariPlay(CBoardConnection& connection, uint32_t index, bool half, uint32_t (&images)[6][13]);
void RestoreDveAfterVariPlay(CBoardConnection& connection);
