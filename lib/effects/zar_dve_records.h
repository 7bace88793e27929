// The DVE's register records in the board driver's form, built from the
// caller records of the DVE settings, and the lookup tables the DVE reset
// computes: key, border, trail/shadow and cropping records, the border's
// softness and ramp tables, the border preview and the perspective
// reciprocal table. Pure functions of their inputs; the settings keep the
// results in the board's shared record.
#pragma once

#include <cstdint>

#include "include/zardll.h"

// The video standard's figures the records use.
struct DveStandard {
    bool pal = false;
    uint32_t frameLines = 486;  // active lines of a frame
    uint32_t last = 485;        // last active line of a frame
    uint32_t fieldLines = 243;  // active lines of a field
    uint32_t firstLine = 15;    // first active line of field 1
    uint32_t windowEnd = 260;   // last line of the field window
    uint32_t windowTop = 16;    // the field window's first line
    uint32_t fieldStart = 17;   // the field's start line
    uint32_t samples = 858;     // samples of a line
    double lineScale = 1.0;     // pixel aspect: 1.0 or 0.9375
    double pixelAspect = 1.0;   // second aspect: 1.0 or 1.0666…
};
DveStandard DveStandardFor(bool pal);

// A crop rectangle in pixels and frame lines.
struct DveRect {
    int32_t left, top, right, bottom;
};

enum : uint32_t {
    kDveKeyRecordSize = 9,
    kDveBorderRecordSize = 75,
    kDveTrailShadowRecordSize = 24,
    kDveCroppingRecordSize = 16,
    kDveSoftnessEntries = 27,
    kDveRampTables = 8,
    kDveRampEntries = 64,
    kDvePerspectiveLutEntries = 8192,
};

// Caller records, word by word.
struct DveKey {
    uint32_t mode, selectA, selectB, clip, gainIndex, colour, flag;
};
struct DveBorder {
    uint32_t enable, rampPattern, invert, colour, width, height, softness, level, aspectLock;
};
struct DveTrailShadow {
    uint32_t level, flag, mode, density;
    int32_t horizontalOffset, verticalOffset;
    uint32_t colour, decay, positionMode;
};
struct DveCropping {
    uint32_t mode, left, top, right, bottom;
};
static_assert(sizeof(DveKey) == 28 && sizeof(DveBorder) == 36 && sizeof(DveTrailShadow) == 36 && sizeof(DveCropping) == 20);

// The shared key gain table's entries (ZAR_KEY_GAIN_ENTRIES u32).
void BuildDveKeyRecord(const DveKey& key, const uint32_t* keyGainTable, uint8_t (&record)[kDveKeyRecordSize]);

// Softness tables A and B of a standard.
void BuildDveSoftnessTables(const DveStandard& standard, uint32_t (&a)[kDveSoftnessEntries], uint32_t (&b)[kDveSoftnessEntries]);

// The border's height: with aspect lock it follows the width.
uint32_t DveBorderHeight(const DveBorder& border, const DveStandard& standard);

// The border record for the effective crop rectangle; 'keyMode' is the
// key's. Every edge is computed signed and held at 0 or above, so a crop
// narrower than the border never wraps into a huge edge.
void BuildDveBorderRecord(const DveBorder& border, uint32_t keyMode, const DveRect& crop, const DveStandard& standard,
                          const uint32_t (&softA)[kDveSoftnessEntries], const uint32_t (&softB)[kDveSoftnessEntries],
                          uint8_t (&record)[kDveBorderRecordSize]);

// The eight 64-entry ramp tables (512 bytes, table by table).
void BuildDveRampTables(uint8_t (&tables)[kDveRampTables * kDveRampEntries]);

// 64 colours 0x00BBGGRR of the border's ramp as the board draws it.
void BuildDveBorderPreview(const DveBorder& border, const uint8_t (&tables)[kDveRampTables * kDveRampEntries],
                           uint32_t (&colours)[kDveRampEntries]);

void BuildDveTrailShadowRecord(const DveTrailShadow& trail, const DveStandard& standard,
                               uint8_t (&record)[kDveTrailShadowRecordSize]);

// The effective crop rectangle: by the cropping mode; mode 0 follows the
// geometry (the safe default unless it is the reset's default).
DveRect DveEffectiveCrop(const DveCropping& cropping, bool defaultGeometry, const DveStandard& standard);
// The full picture and the safe default.
DveRect DveFullPicture(const DveStandard& standard);
DveRect DveSafeDefault(const DveStandard& standard);
// The cropping record of a rectangle; 'splitMode' is the page split mode
// of a page warp, else 0.
void BuildDveCroppingRecord(const DveRect& crop, bool defaultGeometry, uint32_t splitMode, const DveStandard& standard,
                            uint8_t (&record)[kDveCroppingRecordSize]);

// The perspective's reciprocal table: 8,192 unsigned 4.12 values of 8192 / i.
void BuildDvePerspectiveLut(uint16_t (&table)[kDvePerspectiveLutEntries]);

// The automatic 2-D filter from the composed transform's A00, A01, A10, A11.
void DveAutomaticFilter(double a00, double a01, double a10, double a11, uint32_t* horizontal, uint32_t* vertical);
