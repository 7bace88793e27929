// The DVE settings of a board: each parameter group stored in the board's
// shared record (every process sees it), turned into its register record
// and sent to the board, unless the process's capture flag is set, in which
// case the item builders take the register records instead. Also the DVE
// reset, the warp and perspective tables, the border preview, the
// capability masks and the scrub of one key frame.
//
// Locks: the DVE lock (process-wide, recursive) guards the capture flag,
// the field parity, the geometry engine and the per-process DVE state.
// Every setter and getter takes it, so a setter called on another thread
// while a builder captures waits for the build instead of storing a record
// the board never receives. No wait on another lock of the library is made
// while it is held, beyond the board requests themselves.
#pragma once

#include <cstdint>
#include <functional>

#include "include/zardll.h"

class CBoardConnection;

namespace dve {

// The lock the builders and the scrub hold while they capture.
void Lock();
void Unlock();
struct LockGuard {
    LockGuard() { Lock(); }
    ~LockGuard() { Unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
};
// Under the lock: the capture flag and the field parity of captured values.
void SetCapture(bool capture);
bool Capturing();
void SetFieldParity(uint32_t parity);

// The setters and getters; each returns ZAR_OK or ZAR_E_BAD_ARGUMENT (a
// value out of range: nothing is stored). A failed board request is not
// reported: the record was stored.
int32_t SetPerspective(CBoardConnection&, const ZAR_DVE_PERSPECTIVE*);
int32_t GetPerspective(CBoardConnection&, ZAR_DVE_PERSPECTIVE*);
int32_t Set2DFilter(CBoardConnection&, const ZAR_DVE_2D_FILTER*);
int32_t Get2DFilter(CBoardConnection&, ZAR_DVE_2D_FILTER*);
int32_t SetKey(CBoardConnection&, const ZAR_DVE_KEY*);
int32_t GetKey(CBoardConnection&, ZAR_DVE_KEY*);
int32_t SetBorder(CBoardConnection&, const ZAR_DVE_BORDER*);
int32_t GetBorder(CBoardConnection&, ZAR_DVE_BORDER*);
int32_t GetBorderPreview(CBoardConnection&, const ZAR_DVE_BORDER*, uint32_t* colours64);
int32_t SetPixelEffect(CBoardConnection&, const ZAR_DVE_PIXEL_EFFECT*);
int32_t GetPixelEffect(CBoardConnection&, ZAR_DVE_PIXEL_EFFECT*);
int32_t SetCropping(CBoardConnection&, const ZAR_DVE_CROPPING*);
int32_t GetCropping(CBoardConnection&, ZAR_DVE_CROPPING*);
int32_t SetTrailShadow(CBoardConnection&, const ZAR_DVE_TRAIL_SHADOW*);
int32_t GetTrailShadow(CBoardConnection&, ZAR_DVE_TRAIL_SHADOW*);
// A page warp's angle comes back reduced in the caller's record.
int32_t SetWarp(CBoardConnection&, ZAR_DVE_WARP*);
int32_t GetWarp(CBoardConnection&, ZAR_DVE_WARP*);
// The board's answer comes back in the caller's record.
int32_t SetFreeze(CBoardConnection&, ZAR_DVE_FREEZE*);
int32_t GetFreeze(CBoardConnection&, ZAR_DVE_FREEZE*);
// 1 once the table was sent.
int32_t InitPerspectiveLut(CBoardConnection&);
// Every group of a key frame at once; 'capture' is the capture flag meanwhile.
int32_t ScrubKeyFrame(CBoardConnection&, const ZAR_DVE_KEY_FRAME*, uint32_t capture);

// The 12-step reset; with 'tablesLater' nothing is sent (the capture flag
// is held for the whole reset) and the warp and perspective tables wait.
void Reset(CBoardConnection&, bool tablesLater);
// The warp tables, one request a table.
void LoadWarpTables(CBoardConnection&);
// Each warp table as it is built: its number, index, data (valid for the
// call) and size in bytes.
void BuildWarpTables(const std::function<void(uint32_t table, uint32_t index, const void* data, uint32_t bytes)>& take);

// The capability mask of a DVE effect number.
uint32_t Capabilities(uint32_t effect);

// The perspective register record of the board as the last set left it.
const uint8_t* PerspectiveRecord(uint32_t board);

}  // namespace dve
