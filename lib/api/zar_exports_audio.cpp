// The audio exports: the level conversion every fader and meter uses, the
// track controls, the source and the digital audio interfaces, meters,
// master, codec, level multipliers and the record monitoring switch. The
// frame has looked the board handle up and tested the record at its size.

#include <cmath>
#include <cstring>

#include "include/zar_fader_law.h"
#include "include/zardll.h"
#include "include/zario.h"
#include "include/zarkd.h"
#include "include/zarkd_audio.h"
#include "zar_engine.h"
#include "zar_export_frame.h"
#include "zar_option.h"
#include "zar_shared.h"
#include "zar_track_level.h"

namespace {

// Sends one device request on the connection's board handle and reports only whether the send
// succeeded. The count of bytes returned is not checked.
bool BoardRequest(const ExportCall& call, uint32_t code, const void* in, DWORD inLength, void* out, DWORD outLength)
{
    DWORD returned = 0;
    return SendDeviceRequest(call.connection->m_hBoard, code, const_cast<void*>(in), inLength, out, outLength,
                             &returned, nullptr) != FALSE;
}

// Maps a send's success to ZAR_OK and any failure to ZAR_E_DRIVER, so no finer driver error
// reaches the caller.
int32_t Result(bool sent) { return sent ? ZAR_OK : ZAR_E_DRIVER; }

// The board's shared record, reached through the connection the frame looked up. The source and
// capability fields used below are read and written here.
ZAR_BOARD_SHARED& Shared(const ExportCall& call) { return *call.connection->m_pShared; }

// Reads the index-th 32-bit word of a caller's record. There is no bounds test here, since the
// frame has already tested the record at its size.
uint32_t Word(const void* record, size_t index) { return static_cast<const uint32_t*>(record)[index]; }

// ---- Level conversion ----

double PowerLaw(double range, double fraction) { return range * std::pow(fraction, 0.3598365) - range; }

// dB of a value of a kind; false when the value is out of the kind's range.
bool LevelDb(uint32_t kind, uint32_t v, double* db)
{
    // Each kind has its own range and curve. A value past the range returns false without writing
    // db. For example, kind 5 with value 0 gives (8 - 0) * 1.5 = 12 dB, value 8 gives 0 dB, and
    // value 31 gives -34.5 dB.
    switch (kind) {
    case 0:  // fader
        if (v > 255) return false;
        *db = ZarFaderLevelDb(v);
        return true;
    // For one pan side, values up to 128 pass at 0 dB and 255 is the floor of -70 dB. Between them
    // the curve starts at 0 dB: at v = 128, (255 - 128) / 127 = 1, so 70 * 1 - 70 = 0.
    case 1:  // pan, one side
        if (v > 255) return false;
        *db = v <= 128 ? 0.0 : v == 255 ? -70.0 : 70.0 * std::pow((255.0 - v) / 127.0, 0.15) - 70.0;
        return true;
    // The other side mirrors it: 0 and 1 are -70 dB, and 128 and above are 0 dB. At v = 128, (128
    // - 1) / 127 = 1 gives 0 dB, meeting the fixed branch.
    case 2:  // pan, the other side
        if (v > 255) return false;
        *db = v <= 1 ? -70.0 : v >= 128 ? 0.0 : 70.0 * std::pow((v - 1.0) / 127.0, 0.15) - 70.0;
        return true;
    // Kinds 3 and 4 pin both ends exactly and use PowerLaw between them. At fraction 1, PowerLaw
    // gives range - range = 0, so the top end agrees with the curve.
    case 3:
        if (v > 255) return false;
        *db = v == 0 ? -90.309 : v == 255 ? 0.0 : PowerLaw(90.309, v / 255.0);
        return true;
    case 4:
        if (v > 255) return false;
        *db = v == 0 ? -70.0 : v == 255 ? 0.0 : PowerLaw(70.0, v / 255.0);
        return true;
    case 5:
        if (v > 31) return false;
        *db = (8.0 - v) * 1.5;
        return true;
    // Kind 6 only boosts: 0 to 22.5 dB in 1.5 dB steps (15 * 1.5).
    case 6:
        if (v > 15) return false;
        *db = v * 1.5;
        return true;
    // Kind 7 only cuts: 0 down to -94.5 dB in 1.5 dB steps (63 * 1.5).
    case 7:
        if (v > 63) return false;
        *db = -double(v) * 1.5;
        return true;
    default: return false;
    }
}

// The ends of the ranges are exact: silence is gain 0, not 10^(-90.309/20).
double LevelGain(uint32_t kind, uint32_t v, double db)
{
    // The fader takes its gain from the fader law directly, not from the dB figure computed for
    // it.
    if (kind == 0) return ZarFaderLevelGain(v);
    // The floor of each curve that has one gives exactly 0. Every other value gives 10^(db/20);
    // for example, kind 6 value 4 is 6 dB, a gain of about 1.995.
    if ((kind == 1 && v == 255) || (kind == 2 && v <= 1) || ((kind == 3 || kind == 4) && v == 0)) return 0.0;
    return std::pow(10.0, db / 20.0);
}

// Either output pointer may be null, and that output is then skipped. Kind and value are checked
// first, so a bad argument writes neither output.
int32_t DoZarAudCalcAudioDB(const ExportCall&, uint32_t kind, uint32_t value, double* dB, double* gain)
{
    double db = 0;
    if (!LevelDb(kind, value, &db)) return ZAR_E_BAD_ARGUMENT;
    if (dB) *dB = db;
    if (gain) *gain = LevelGain(kind, value, db);
    return ZAR_OK;
}

// ---- Track controls ----

// The track record's mask is the board driver's: pan, level and trim, then
// one bit a equaliser section.
constexpr uint32_t kTrackSections = 0xF0;
// Layout of the caller's track record: the track and three words fill the first 16 bytes, and four
// 40-byte section blocks end at 16 + 160 = 176, where the mask lies.
constexpr uint32_t kTrackMaskOffset = 176;
constexpr uint32_t kTrackSectionOffset = 16;  // four 40-byte section blocks

// The track comes from word 0 and must be 0..7. Pan, level and trim are words 1..3, each narrowed
// to one byte.
int32_t DoZarAudSetTrackControl(const ExportCall& call, void* record)
{
    const uint32_t track = Word(record, 0);
    if (track > 7) return ZAR_E_BAD_ARGUMENT;
    uint32_t mask = 0;
    std::memcpy(&mask, static_cast<uint8_t*>(record) + kTrackMaskOffset, sizeof mask);
    ZAR_AUDIO_TRACK_CONTROL block{};
    block.Pan = static_cast<uint8_t>(Word(record, 1));
    block.Level = static_cast<uint8_t>(Word(record, 2));
    block.Trim = static_cast<uint8_t>(Word(record, 3));
    // Every selected section is designed before any is kept, so a section
    // that cannot be designed leaves the track as it was.
    const int32_t designed = ZarEngine().DesignTrackEq(
        track, mask, static_cast<const uint8_t*>(record) + kTrackSectionOffset, block.Eq);
    // A section that fails to design returns its code before any request is sent, so the board is
    // not touched.
    if (designed != ZAR_OK) return designed;
    // The request carries the track, the block's address and the mask cut to pan, level, trim and
    // the four section bits. Any other bits the caller set are dropped.
    const uint32_t request[3] = {track, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&block)),
                                 mask & (ZAR_TRACK_PAN | ZAR_TRACK_LEVEL | ZAR_TRACK_TRIM | kTrackSections)};
    return Result(BoardRequest(call, IOCTL_ZAR_AUD_SET_TRACK_CONTROL, request, sizeof request, nullptr, 0));
}

int32_t DoZarAudGetTrackControl(const ExportCall& call, void* record)
{
    const uint32_t track = Word(record, 0);
    if (track > 7) return ZAR_E_BAD_ARGUMENT;
    // The 88-byte buffer serves as both request and answer: the track goes in its first word, and
    // the control block is read back from byte 4.
    uint8_t answer[88] = {};
    std::memcpy(answer, &track, sizeof track);
    if (!BoardRequest(call, IOCTL_ZAR_AUD_GET_TRACK_CONTROL, answer, sizeof answer, answer, sizeof answer))
        return ZAR_E_DRIVER;
    ZAR_AUDIO_TRACK_CONTROL block;
    std::memcpy(&block, answer + 4, sizeof block);
    const uint32_t values[3] = {block.Pan, block.Level, block.Trim};
    // Pan, level and trim return in words 1..3, widened to 32 bits. The sections come from the
    // play engine's designed copy rather than from the board.
    std::memcpy(static_cast<uint8_t*>(record) + 4, values, sizeof values);
    ZarEngine().ReadTrackEq(track, static_cast<uint8_t*>(record) + kTrackSectionOffset);
    return ZAR_OK;
}

// ---- Source ----

int32_t DoZarAudSetSource(const ExportCall& call, void* record)
{
    const uint32_t source = Word(record, 0);
    if (source > 5) return ZAR_E_BAD_ARGUMENT;
    // Each source needs the capability bit listed at its index. Sources 0 and 5 need none, so any
    // board accepts them.
    static constexpr uint32_t kNeeds[6] = {0, ZAR_CAP_SDI_AUDIO_IN, ZAR_CAP_DV, ZAR_CAP_AES_IN, ZAR_CAP_FOURTH_SOURCE, 0};
    if ((Shared(call).Capabilities & kNeeds[source]) != kNeeds[source]) return ZAR_E_NOT_CAPABLE;
    if (!BoardRequest(call, IOCTL_ZAR_AUD_SET_SOURCE, &source, sizeof source, nullptr, 0)) return ZAR_E_DRIVER;
    // The shared copy changes only after the board accepted the source, so a failed send leaves
    // the recorded source as it was.
    Shared(call).AudioSource = source;
    return ZAR_OK;
}

int32_t DoZarAudGetSource(const ExportCall& call, void* record)
{
    // Reads the shared copy and sends nothing to the board, so the result is the last source that
    // was set successfully.
    std::memcpy(record, &Shared(call).AudioSource, 4);
    return ZAR_OK;
}

// ---- Digital audio interfaces, on the option board ----

int32_t OptionAudio(const ExportCall& call, uint32_t capability, uint32_t code, void* record, DWORD length)
{
    // Both tests come before the send. A missing option board or a clear capability bit gives
    // ZAR_E_NOT_CAPABLE without calling the driver.
    if (!Shared(call).IoBoardPresent || !(Shared(call).Capabilities & capability)) return ZAR_E_NOT_CAPABLE;
    return Result(SendOptionRequest(*call.connection, code, record, length));
}

// Group and channel pair of the SDI records: 0..3 each.
bool SdiFieldsValid(const void* record) { return Word(record, 0) <= 3 && Word(record, 1) <= 3; }

int32_t DoZarAudSetSdiRxMode(const ExportCall& call, void* record)
{
    if (!SdiFieldsValid(record)) return ZAR_E_BAD_ARGUMENT;
    return OptionAudio(call, ZAR_CAP_SDI_AUDIO_IN, IOCTL_ZARIO_SET_SDI_AUDIO_RECEIVE, record,
                       sizeof(ZAR_SDI_AUDIO_MODE));
}
// The getters pass the record through unchecked, and the option request fills it.
int32_t DoZarAudGetSdiRxMode(const ExportCall& call, void* record)
{
    return OptionAudio(call, ZAR_CAP_SDI_AUDIO_IN, IOCTL_ZARIO_GET_SDI_AUDIO_RECEIVE, record,
                       sizeof(ZAR_SDI_AUDIO_MODE));
}
int32_t DoZarAudSetSdiTxMode(const ExportCall& call, void* record)
{
    // The transmit record adds word 3, which must be 0 or 1, to the group and pair test.
    if (!SdiFieldsValid(record) || Word(record, 3) > 1) return ZAR_E_BAD_ARGUMENT;
    return OptionAudio(call, ZAR_CAP_SDI_OUT, IOCTL_ZARIO_SET_SDI_AUDIO_TRANSMIT, record, sizeof(ZAR_SDI_AUDIO_MODE));
}
int32_t DoZarAudGetSdiTxMode(const ExportCall& call, void* record)
{
    return OptionAudio(call, ZAR_CAP_SDI_OUT, IOCTL_ZARIO_GET_SDI_AUDIO_TRANSMIT, record, sizeof(ZAR_SDI_AUDIO_MODE));
}
int32_t DoZarAudSetAesTxMode(const ExportCall& call, void* record)
{
    // The AES transmit setter checks only word 1, which must be 0 or 1.
    if (Word(record, 1) > 1) return ZAR_E_BAD_ARGUMENT;
    return OptionAudio(call, ZAR_CAP_AES_OUT, IOCTL_ZARIO_SET_AES_TRANSMIT, record, sizeof(ZAR_AES_TX_MODE));
}
int32_t DoZarAudGetAesTxMode(const ExportCall& call, void* record)
{
    return OptionAudio(call, ZAR_CAP_AES_OUT, IOCTL_ZARIO_GET_AES_TRANSMIT, record, sizeof(ZAR_AES_TX_MODE));
}
int32_t DoZarAudGetAesRxStatus(const ExportCall& call, void* record)
{
    return OptionAudio(call, ZAR_CAP_AES_IN, IOCTL_ZARIO_GET_AES_RECEIVE_STATUS, record, sizeof(uint32_t));
}

// ---- Meters, master, codec ----

int32_t DoZarAudGetPlayVuLevel(const ExportCall& call, void* record)
{
    // The meter record is sent in and read back in place, so one buffer carries both the request
    // and the levels.
    return Result(BoardRequest(call, IOCTL_ZAR_AUD_GET_PLAY_VU_LEVEL, record, sizeof(ZAR_PLAY_VU_LEVELS), record,
                               sizeof(ZAR_PLAY_VU_LEVELS)));
}
int32_t DoZarAudGetRecVuLevel(const ExportCall& call, void* record)
{
    return Result(BoardRequest(call, IOCTL_ZAR_AUD_GET_REC_VU_LEVEL, record, sizeof(ZAR_REC_VU_LEVELS), record,
                               sizeof(ZAR_REC_VU_LEVELS)));
}
int32_t DoZarAudSetMasterControl(const ExportCall& call, void* record)
{
    return Result(
        BoardRequest(call, IOCTL_ZAR_AUD_SET_MASTER_LEVEL, record, sizeof(ZAR_AUDIO_MASTER_CONTROL), nullptr, 0));
}
int32_t DoZarAudGetMasterControl(const ExportCall& call, void* record)
{
    return Result(BoardRequest(call, IOCTL_ZAR_AUD_GET_MASTER_LEVEL, record, sizeof(ZAR_AUDIO_MASTER_CONTROL), record,
                               sizeof(ZAR_AUDIO_MASTER_CONTROL)));
}
int32_t DoZarAudSetCodec(const ExportCall& call, void* record)
{
    return Result(BoardRequest(call, IOCTL_ZAR_AUD_SET_CODEC, record, sizeof(ZAR_AUDIO_CODEC), nullptr, 0));
}
int32_t DoZarAudGetCodec(const ExportCall& call, void* record)
{
    // The codec read sends no input; the driver only fills the record.
    return Result(BoardRequest(call, IOCTL_ZAR_AUD_GET_CODEC, nullptr, 0, record, sizeof(ZAR_AUDIO_CODEC)));
}

// The 60-byte request: a section block, the mode, the count, the log
// scale's start and the address of the caller's array of doubles.
int32_t DoZarAudGetEqResponseEx(const ExportCall&, void* record)
{
    const uint8_t* r = static_cast<const uint8_t*>(record);
    uint32_t mode, count, out;
    double start;
    // The fields follow the 40-byte section block: mode at 40, count at 44, the 8-byte start at 48
    // and the array's address at 56.
    std::memcpy(&mode, r + 40, 4);
    std::memcpy(&count, r + 44, 4);
    std::memcpy(&start, r + 48, 8);
    std::memcpy(&out, r + 56, 4);
    return ZarEngine().EqResponse(r, mode, count, reinterpret_cast<double*>(uintptr_t(out)), start);
}

// A track's section as designed, its response on the linear scale.
int32_t DoZarAudGetEqResponse(const ExportCall&, uint32_t track, uint32_t section, uint32_t count, double* out)
{
    constexpr uint32_t kTracks = 8, kSections = 4, kSectionBytes = 40;
    if (track >= kTracks || section >= kSections) return ZAR_E_BAD_ARGUMENT;
    // ReadTrackEq fills all four blocks, but only the chosen one is evaluated, with mode 0 and
    // start 0.
    uint8_t sections[kSections * kSectionBytes] = {};
    ZarEngine().ReadTrackEq(track, sections);
    const int32_t result = ZarEngine().EqResponse(sections + section * kSectionBytes, 0, count, out, 0.0);
    // Any failure of the response, whatever its code, is reported as a bad argument.
    return result == ZAR_OK ? ZAR_OK : ZAR_E_BAD_ARGUMENT;
}

// Track -1 sets all eight; the factor is the multiplier (0..128).
int32_t DoZarAudSetTrackLevelMultiplier(const ExportCall& call, int32_t track, double factor)
{
    // A track or factor that fails the check sends nothing to the board.
    if (!zarapi::TrackLevelMultiplierValid(track, factor)) return ZAR_E_BAD_ARGUMENT;
    return Result(zarapi::SendTrackLevelMultipliers(*call.connection, track, factor));
}

// ---- Record monitoring ----

constexpr uint32_t kRecordResource = 1;
// How long the driver may wait for the record lock; it is passed as the lock request's second
// word.
constexpr uint32_t kLockWait = 5000;      // ms
constexpr uint32_t kRecordStop = 0, kRecordMonitor = 65;

int32_t DoZarAudEnableEE(const ExportCall& call, uint32_t enable)
{
    uint32_t lock[3] = {kRecordResource, kLockWait, 0};
    if (!BoardRequest(call, IOCTL_ZAR_AUD_ACQUIRE_AUDIO_LOCK, lock, sizeof lock, lock, sizeof lock))
        return ZAR_E_DRIVER;
    // A lock request that went through but did not set the third word to 1 means the lock was not
    // granted. No release is sent then.
    if (lock[2] != 1) return ZAR_E_AUDIO_LOCK;
    ZAR_AUDIO_RECORD_COMMAND command{};
    command.Command = enable ? kRecordMonitor : kRecordStop;
    const bool sent = BoardRequest(call, IOCTL_ZAR_AUD_RECORD_COMMAND, &command, sizeof command, &command, sizeof command);
    // The release is sent whether or not the command went through, and its own result is ignored.
    // The export reports the command's result alone.
    uint32_t release[2] = {kRecordResource, 0};
    BoardRequest(call, IOCTL_ZAR_AUD_RELEASE_AUDIO_LOCK, release, sizeof release, release, sizeof release);
    return Result(sent);
}

// ---- Audio effect items and streams ----
// Placing items on the streams is the effect streams' (zar_effect_exports.cpp).

// The items and streams are the play engine's; their handle goes to the
// answer (0xFFFFFFFF for an item whose record was refused).
using AudioEffect = CEngineServices::AudioEffect;

// The engine reads the item record for the given kind and writes the new handle into the answer.
int32_t CreateAudioEffectItem(AudioEffect kind, void* answer, const void* record)
{
    return ZarEngine().CreateAudioEffectItem(kind, record, static_cast<uint32_t*>(answer));
}
// Streams are made on the call's connection, while items take no connection.
int32_t CreateAudioEffectStream(AudioEffect kind, const ExportCall& call, void* answer)
{
    return ZarEngine().CreateAudioEffectStream(kind, call.connection, static_cast<uint32_t*>(answer));
}

// Each create export below only chooses the effect kind and passes the rest on.
int32_t DoZarAudCreateLevelItem(const ExportCall&, void* answer, void* record)
{
    return CreateAudioEffectItem(AudioEffect::kLevel, answer, record);
}
int32_t DoZarAudCreatePanItem(const ExportCall&, void* answer, void* record)
{
    return CreateAudioEffectItem(AudioEffect::kPan, answer, record);
}
int32_t DoZarAudCreateEqItem(const ExportCall&, void* answer, void* record)
{
    return CreateAudioEffectItem(AudioEffect::kEq, answer, record);
}
int32_t DoZarAudCreateLevelStream(const ExportCall& call, void* answer)
{
    return CreateAudioEffectStream(AudioEffect::kLevel, call, answer);
}
int32_t DoZarAudCreatePanStream(const ExportCall& call, void* answer)
{
    return CreateAudioEffectStream(AudioEffect::kPan, call, answer);
}
int32_t DoZarAudCreateEqStream(const ExportCall& call, void* answer)
{
    return CreateAudioEffectStream(AudioEffect::kEq, call, answer);
}

}  // namespace

// Expands the audio group with ZAR_DEFINE_EXPORT rather than the traced form the frame's own group
// uses. The table below then emits its rows.
#define ZAR_EXPAND_AUDIO ZAR_DEFINE_EXPORT
#include "zar_export_groups.h"

ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP)
