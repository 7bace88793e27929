// The static-parameter DVE builder: one record of static DVE parameters (a
// preset move by number, its length, its progress curve, the start values
// of the other groups and their motions) turned into the four node arrays
// of a DVE effect item, by driving the ordinary DVE setters field by field
// while capturing and storing the register values they leave.
#pragma once

#include <cstdint>

#include "zar_dve_move_nodes.h"
#include "zar_dve_static_moves.h"

class CBoardConnection;

// The progress of field f of n fields (f / (n - 2), at most 1; a 1-frame
// move divides by the guard value 1e-10 instead of 0) shaped by the curve
// (1 cosine, 2 a damped sine with k, 3 t², 4 √t, else t), and reversed
// when asked.
double DveStaticStep(uint32_t fields);
double DveStaticProgress(uint32_t field, double step, uint32_t curve, double k, bool reverse);

// Under the DVE lock with the capture flag set. 0; ZAR_E_BAD_ARGUMENT for
// a record or block not accessible at its size or a value out of range
// (frames below 1, or twice the frames beyond 32 bits, among them); or
// the first failing setter's result (the nodes made so far stay).
int32_t BuildDveStaticMove(CDveMoveNodes& move, CBoardConnection& connection, const void* record);
