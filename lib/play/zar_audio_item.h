// An audio item of a play-list: one audio source with its own in and out
// points, speed, fades and filter; a stretch of silence; or a mapped item
// whose content an application callback chooses frame by frame from other
// audio items. An item reads its samples for any position of the stream it
// stands on; the stream fills what no item covers.
#pragma once

#include <cstdint>
#include <memory>

#include "include/zarply.h"
#include "platform/win32/win32.h"
#include "zar_audio_obj.h"
#include "zar_play_item.h"

class CBoardConnection;

// Frames a second of a cue in 24-fps mode.
inline constexpr double kZarFrameRate24 = 23.976023976023978;
// The board's frame rate from its shared record (29.97 or 25).
double ZarBoardFrameRate(const CBoardConnection* connection);
// Whether the board plays in its 24-fps mode.
bool ZarBoard24Fps(const CBoardConnection* connection);

class CAudioItem : public CPlayItem {
public:
    static constexpr uint32_t kType = 101;
    enum Kind : uint32_t { kSource = 0, kSilence = 1, kMapped = 2 };
    // The open flag: times count 23.976 frames a second.
    static constexpr uint32_t kOpen24Fps = 0x1;

    explicit CAudioItem(CBoardConnection* connection);
    ~CAudioItem() override;

    uint32_t GetType() const override { return kType; }
    // Keeps the stream's frame rate with the position.
    void AttachToStream(CPlayStream* stream, uint32_t position) override;

    // Builds and prepares the record's source, takes the length from its out
    // point (unless the mask's out bit gives it) and applies the settings:
    // 0, ZAR_E_BAD_ARGUMENT for an unknown kind or a bad setting, or the
    // source's open error.
    int32_t Open(const ZAR_AUDIO_ITEM_OPEN& record, uint32_t flags);
    // The settings the mask selects; -1 for silence and mapped items.
    int32_t Modify(uint32_t mask, const ZAR_AUDIO_MODIFY& settings);
    void MakeSilence(uint32_t frames);
    void MakeMapped(uint32_t frames, uint32_t context, ZarAudioMapCallback callback);
    // Kind, parameters and settings (the position in Settings.Length); -1 for
    // silence and mapped items.
    int32_t Query(ZAR_AUDIO_ITEM_OPEN* record) const;
    // A new source item with this one's source and settings; 0 and the item,
    // or the open error.
    int32_t Clone(uint32_t flags, CAudioItem** clone) const;

    // A silence item of 'frames' frames, its handle through 'handle': the
    // virtual audio item of the creation exports.
    static int32_t CreateSilence(CBoardConnection* connection, uint32_t frames, uint32_t* handle);

    // 'count' samples at stream sample 'position', at 'rate', every 'stride'
    // samples of 'buffer'. False when the source's read failed (the range is
    // then silence).
    bool Read(int64_t position, uint32_t count, uint32_t rate, int16_t* buffer, uint32_t stride);
    // The same at the item's own sample 'offset' (0 = its first sample).
    bool ReadAt(int64_t offset, uint32_t count, uint32_t rate, int16_t* buffer, uint32_t stride);

    // The stream samples the item covers at 'samplesPerField'.
    int64_t StartSample(double samplesPerField) const;
    int64_t EndSample(double samplesPerField) const;

    Kind ItemKind() const { return m_kind; }
    uint32_t SourceKind() const { return m_sourceKind; }
    CAudioObj* Source() const { return m_source.get(); }
    double FrameRate() const { return m_frameRate; }

private:
    int32_t BuildSource(const ZAR_AUDIO_ITEM_OPEN& record);
    bool ReadMapped(int64_t offset, uint32_t count, uint32_t rate, int16_t* buffer, uint32_t stride);

    CBoardConnection* m_connection;
    Kind m_kind = kSilence;
    uint32_t m_sourceKind = 0;
    std::unique_ptr<CAudioObj> m_source;
    ZAR_AUDIO_ITEM_OPEN m_record{};   // as opened: what a query and a clone give back
    uint32_t m_flags = 0;
    double m_frameRate;               // of the item's times, and of its stream once on one
    // Mapped items.
    uint32_t m_mappedFrames = 0;
    uint32_t m_mapContext = 0;
    ZarAudioMapCallback m_map = nullptr;
    // A source keeps its read buffers in itself: one read at a time, also
    // when mapped items of other streams read this one.
    // Guards the source and its settings, held across the source's read
    // (which may run the application's audio and filter callbacks); a
    // mapped item reads its sources without it, so it never nests.
    CRITICAL_SECTION m_readLock;
};
