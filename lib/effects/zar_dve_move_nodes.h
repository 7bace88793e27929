// What a DVE move builder produces: the four node arrays of the move (key,
// border, pixel effect and freeze; position; warp and cropping;
// trail/shadow), its length in fields and its name, as plain data the DVE
// effect item takes over. Also the ways every builder stores a node: each
// from the register records the DVE settings just computed while
// capturing, set-or-inserted at its field.
//
// The builders run under the DVE lock with the capture flag set (the item
// that runs them holds both); CaptureScope does that for a caller that is
// not an item.
#pragma once

#include <cstdint>
#include <string>

#include "zar_dve_nodes.h"
#include "zar_effect_item_nodes.h"

class CBoardConnection;

struct CDveMoveNodes {
    CNodeArray<CDveUsNode> us;
    CNodeArray<CDvePxNode> px;
    CNodeArray<CDveWpNode> wp;
    CNodeArray<CDveDsNode> ds;
    uint32_t fields = 0;  // the item's length
    bool named = false;
    std::string name;
};

namespace dvemove {

// The DVE lock and the capture flag for one build; at its end the field
// parity goes back to 0 and the capture flag to what it was (a scope
// inside a caller that already captures leaves it capturing).
class CaptureScope {
public:
    CaptureScope();
    ~CaptureScope();
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

private:
    bool m_wasCapturing = false;
};

bool IsPal(const CBoardConnection& connection);

// A node at 'field' from the register records the settings left.
void StoreUs(CDveMoveNodes& move, CBoardConnection& connection, uint32_t field);
// The perspective register record's half of the field's parity.
void StorePx(CDveMoveNodes& move, CBoardConnection& connection, uint32_t field);
void StoreWp(CDveMoveNodes& move, CBoardConnection& connection, uint32_t field);
void StoreDs(CDveMoveNodes& move, CBoardConnection& connection, uint32_t field);

// Ends the position list on a node pair: a last node at an even field p
// gets a node at p + 1 with its words in the other parity; a last node at
// an odd field takes the other-parity words of the node before it (a lone
// node at an odd field stays as it is).
void ClosePositionList(CDveMoveNodes& move, bool pal);

// A name text of the caller's (at most MAX_PATH characters are read):
// false when it is not readable.
bool ReadName(uint32_t address, std::string& name);

}  // namespace dvemove
