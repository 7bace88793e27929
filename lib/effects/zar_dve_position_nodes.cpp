// Position nodes. The perspective register record holds field 0's nine
// coefficients and word at 4, field 1's at 44, the further three at 84.

#include "zar_dve_position_nodes.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "lib/core/zar_connection.h"
#include "zar_dve_settings.h"

namespace {

// Converts perspective register records to and from the 13 words a position node keeps, and
// precomputes the vari-speed position nodes. BuildVariSpeedNodeTables drives the DVE settings to
// set a perspective for each step and parity, reads each resulting record back with
// LoadFromRecord, and then restores the board's stored DVE state. The lookups index the static
// per-standard tables and stamp the requested position and parity onto the entry they return.
// Until a standard's build has run, its lookups return nothing, and the built flag is only ever
// set.
struct Tables {
    bool built = false;
    DvePositionNode offset[kDveOffsetNodes];
    DvePositionNode shift[kDveShiftNodes];
};

Tables& TablesOf(bool pal)
{
    // One Tables per standard, with index 1 for PAL.
    static Tables tables[2];
    return tables[pal ? 1 : 0];
}

uint32_t Word(const uint8_t* record, uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

bool InRange(double level, double low, double high) { return level >= low && level <= high; }

}  // namespace

void DvePositionNode::LoadFromRecord(uint32_t fieldPosition, const uint8_t* record)
{
    position = fieldPosition;
    parity = fieldPosition & 1;
    // Parity 1 reads the second field's ten words at 44 and parity 0 the first field's at 4; both
    // take the further three from 84.
    const uint32_t half = parity ? 44 : 4;
    for (uint32_t i = 0; i < 10; ++i) words[i] = Word(record, half + 4 * i);
    for (uint32_t i = 0; i < 3; ++i) words[10 + i] = Word(record, 84 + 4 * i);
}

void DvePositionNode::ConvertParity(bool pal, const DvePositionNode& source)
{
    for (uint32_t i = 0; i < kDvePositionWords; ++i) words[i] = source.words[i];
    // Only the first three coefficients differ between the fields: PAL adds the further
    // coefficient and 525 lines subtract it. Image applies the inverse, so the two round-trip.
    for (uint32_t i = 0; i < 3; ++i) words[i] = pal ? source.words[i] + source.words[10 + i] : source.words[i] - source.words[10 + i];
}

void DvePositionNode::Image(bool pal, uint8_t (&record)[96]) const
{
    uint32_t field0[10], field1[10];
    // Words 3-9 are the same in both halves; only the first three of the other parity's half are
    // derived.
    for (uint32_t i = 0; i < 10; ++i) field0[i] = field1[i] = words[i];
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t further = words[10 + i];
        if (parity) field0[i] = pal ? words[i] - further : words[i] + further;
        else field1[i] = pal ? words[i] + further : words[i] - further;
    }
    // The record's first word is 3, then field 0 at 4, field 1 at 44 and the further coefficients
    // at 84, 96 bytes in all.
    const uint32_t three = 3;
    std::memcpy(record, &three, 4);
    std::memcpy(record + 4, field0, sizeof field0);
    std::memcpy(record + 44, field1, sizeof field1);
    std::memcpy(record + 84, words + 10, 12);
}

void BuildVariSpeedNodeTables(CBoardConnection& connection)
{
    if (!connection.m_pShared) return;
    const bool pal = connection.m_pShared->Standard == 625;
    dve::LockGuard guard;
    Tables& tables = TablesOf(pal);
    // The flag is checked under the lock, so a second caller waits for the first build and then
    // returns.
    if (tables.built) return;
    const bool wasCapturing = dve::Capturing();
    dve::SetCapture(true);
    // The board's stored DVE state is every process's: the tables' sets
    // leave it as it was.
    auto* dveState = connection.m_pShared->DvePerspective;
    const size_t dveBytes = offsetof(ZAR_BOARD_SHARED, VinMode) - offsetof(ZAR_BOARD_SHARED, DvePerspective);
    // A copy of the shared bytes from DvePerspective up to VinMode, written back once the sets are
    // done.
    std::vector<uint8_t> kept(dveState, dveState + dveBytes);
    const double lines = pal ? 576 : 486;
    auto fill = [&connection](DvePositionNode* table, uint32_t stride, int first, uint32_t axis, double unit) {
        // Axis 1 runs k from -128 to 128 (257 steps) and axis 0 stops at 0 (129 steps), matching
        // each table's stride; index k + 128 puts k = -128 at entry 0.
        for (int k = first; k <= (axis == 1 ? 128 : 0); ++k) {
            double d[16] = {};
            // Entries 6, 7, 8 and 11 are 1 and only d[axis] moves; the doubles are copied over the
            // record as its bytes.
            d[6] = d[7] = d[8] = d[11] = 1.0;
            d[axis] = k * unit;
            ZAR_DVE_PERSPECTIVE record;
            std::memcpy(&record, d, sizeof record);
            for (uint32_t parity = 0; parity < 2; ++parity) {
                dve::SetFieldParity(parity);
                dve::SetPerspective(connection, &record);
                table[parity * stride + uint32_t(k + 128)].LoadFromRecord(parity, dve::PerspectiveRecord(connection.m_board));
            }
        }
    };
    // At 625 lines one offset step is 1 / 36864, so k = 64 gives 1/576.
    fill(tables.offset, 257, -128, 1, 1.0 / (64 * lines));
    fill(tables.shift, 129, -128, 0, 1.0 / 46080);
    std::memcpy(dveState, kept.data(), dveBytes);
    // Field parity is left at 0, whatever it was before.
    dve::SetFieldParity(0);
    dve::SetCapture(wasCapturing);
    tables.built = true;
}

DvePositionNode* LookupVariSpeedNode(bool pal, uint32_t fieldPosition, double level)
{
    Tables& tables = TablesOf(pal);
    if (!tables.built) return nullptr;
    if (!InRange(level, -1, 1)) level = 0;
    const uint32_t parity = fieldPosition & 1;
    // For level 0.5 at an odd position, 128 + 64 = 192 and the entry is 257 + 192 = 449. The cast
    // truncates toward zero, so -0.004 lands on 128. The entry is shared table storage, and its
    // position and parity are overwritten on each lookup.
    DvePositionNode& node = tables.offset[parity * 257 + uint32_t(128 + int32_t(128 * level))];
    node.position = fieldPosition;
    node.parity = parity;
    return &node;
}

int LookupVariSpeedWords(bool pal, uint32_t fieldPosition, double level, uint32_t (&words)[kDvePositionWords])
{
    // The range is checked here, so the lookup below never swaps in level 0; the result is also 0
    // before the tables are built.
    if (!InRange(level, -1, 1) || !TablesOf(pal).built) return 0;
    const DvePositionNode* node = LookupVariSpeedNode(pal, fieldPosition, level);
    std::memcpy(words, node->words, sizeof words);
    return 1;
}

DvePositionNode* LookupVariSpeedShiftNode(bool pal, uint32_t fieldPosition, double level)
{
    Tables& tables = TablesOf(pal);
    if (!tables.built) return nullptr;
    if (!InRange(level, -1, 0)) level = 0;
    const uint32_t parity = fieldPosition & 1;
    // The index is 128 + 128 × level: -1 gives 0, -0.5 gives 64 and 0 gives 128.
    DvePositionNode& node = tables.shift[parity * 129 + uint32_t(128 + int32_t(128 * level))];
    node.position = fieldPosition;
    node.parity = parity;
    return &node;
}
