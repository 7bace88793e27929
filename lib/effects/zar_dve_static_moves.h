// The 88 preset DVE moves of the static-parameter builder: the warp each
// move's family prepares before the field loop (with the page moves' start
// and end positions and the spin of their angle), and what each move sets
// in a field from the field's shaped progress t. The moves are rows of a
// table (which perspective doubles, warp fields and trail level change,
// and how, and which setters and nodes the field gets), read by one
// evaluator.
#pragma once

#include <cstdint>

#include "include/zardll.h"
#include "zar_dve_move_nodes.h"

class CBoardConnection;

// The 124-byte static parameter record, by offset.
namespace dvestatic {
enum : uint32_t {
    kRecordSize = 124,
    kName = 0,
    kFrames = 4,
    kEffect = 8,
    kCurve = 12,
    kCurveK = 16,         // double
    kReverse = 24,
    kStrength = 28,       // i32 0 … 127: A
    kStartAngle = 32,     // double, degrees
    kSpinRate = 40,       // double, -1 … 1
    kSpinMode = 48,       // 0 none, 1 steady, 2 swinging
    kCurlSize = 52,       // double
    kRotation = 60,       // double: F = 4 x value
    kPattern = 68,        // u32
    kWave = 72,           // double
    kAmplitude = 80,      // double
    kStartPerspective = 88,
    kEndPerspective = 92,
    kTrailShadow = 96,
    kCropping = 100,
    kBorderMotion = 104,
    kKey = 108,
    kPixelMotion = 112,
    kFreeze = 116,
    kEndMode = 120,
};
constexpr uint32_t kMoves = 88;
constexpr double kPi = 3.14159265359;
}  // namespace dvestatic

// The moves' parameters as read from the record.
struct DveStaticParams {
    uint32_t effect = 0;
    int32_t strength = 0;      // A
    double startAngle = 0, spinRate = 0;
    uint32_t spinMode = 0;
    double curl = 0;           // P52
    double rotation = 0;       // the double at 60
    uint32_t pattern = 0;      // R68
    double wave = 0;           // P72
    double amplitude = 0;      // P80
    // From 'record'; the page move 75 turns the spin off in the caller's
    // record when it may write there.
    static DveStaticParams From(const uint8_t* record);
};

// What the builder keeps from field to field.
struct DveStaticWork {
    uint8_t perspective[128] = {};
    uint8_t startPerspective[128] = {}, endPerspective[128] = {};  // move 47
    ZAR_DVE_WARP warp{};
    ZAR_DVE_TRAIL_SHADOW trail{};
    double p0 = 0, p1 = 0, d = 0;  // the page positions and D = P1 - P0
};

// The perspective record every move starts from: zero apart from the
// scales, the perspective strength and the eye distance at 1.
void DveDefaultPerspective(uint8_t (&record)[128]);

// A page warp's start and end positions for its clamped curl size c, its
// reduced angle a and split mode s (P1 = -(g x c + 0.5 u) from the row of a).
struct DvePagePositions {
    double p0, p1;
};
DvePagePositions DvePagePositionsFor(double curl, double angle, uint32_t split);
// The page angle at progress t for the spin mode (0 none, 1 steady, 2 swinging).
double DveSpinAngle(const DveStaticParams& params, double t);

// Clamps the working warp by its type and runs the warp setter on it.
int32_t DveSetWorkingWarp(CBoardConnection& connection, DveStaticWork& work);

// The warp the move's family prepares (types, fields; set or not), and the
// page positions; ZAR_E_BAD_ARGUMENT for a page move's spin out of range.
// 'record' is the caller's (move 75 turns the spin off there).
int32_t DvePrepareStaticWarp(CBoardConnection& connection, DveStaticParams& params, DveStaticWork& work, uint8_t* record);

// The move's values for field 'field' at shaped progress t: the working
// records changed, the setters run and the move's nodes stored. Numbers
// 88 and above do nothing.
int32_t DveRunStaticMove(CDveMoveNodes& move, CBoardConnection& connection, const DveStaticParams& params,
                         DveStaticWork& work, uint32_t field, double t);
