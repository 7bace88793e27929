// The perspective words a DVE position node carries, their parity
// conversion and immediate image, and the precomputed position nodes of
// vari-speed moves: a picture shifted vertically by (k - 128) / 64 of a
// frame line (offset table, 2 x 257) or horizontally by (k - 128) / 64 of a
// pixel (second table, 2 x 129), for each field parity. The tables are kept
// one pair a video standard, so boards of both standards in one process
// each get their own standard's nodes.
#pragma once

#include <cstdint>

class CBoardConnection;

enum : uint32_t {
    kDvePositionWords = 13,  // nine coefficients, the filter and flag word, three further coefficients
    kDveOffsetNodes = 2 * 257,
    kDveShiftNodes = 2 * 129,
};

struct DvePositionNode {
    uint32_t position = 0;
    uint32_t words[kDvePositionWords] = {};
    uint32_t parity = 0;  // position & 1 when loaded

    // From the perspective register record (96 bytes): the ten words of
    // 'parity' and the three further coefficients.
    void LoadFromRecord(uint32_t fieldPosition, const uint8_t* record);
    // This node's words as the other parity's: the first three changed by
    // the further coefficients (minus at 525 lines, plus at 625).
    void ConvertParity(bool pal, const DvePositionNode& source);
    // The 96-byte perspective register record the node stands for: its own
    // words in its parity's half, the other half derived.
    void Image(bool pal, uint8_t (&record)[96]) const;
};

// Builds both tables of the board's standard (under the DVE lock, with the
// capture flag set: nothing is sent). A table of a standard is built once.
void BuildVariSpeedNodeTables(CBoardConnection& connection);

// The offset-table node of 'level' (-1 … 1; outside that, 0) for the
// parity of 'fieldPosition', its position and parity set; null before the
// standard's tables were built.
DvePositionNode* LookupVariSpeedNode(bool pal, uint32_t fieldPosition, double level);
// The same words copied into 'words': 1, or 0 (nothing copied) for a level outside -1 … 1.
int LookupVariSpeedWords(bool pal, uint32_t fieldPosition, double level, uint32_t (&words)[kDvePositionWords]);
// The second table's node of 'level' (-1 … 0; outside that, 0).
DvePositionNode* LookupVariSpeedShiftNode(bool pal, uint32_t fieldPosition, double level);
