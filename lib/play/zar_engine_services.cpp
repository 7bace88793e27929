// The play engine's side of the engine services: what the core and the
// frame below it ask of the engine's audio, clips and cues. The effects
// floor derives from this class and registers the whole.

#include "zar_play_engine_services.h"

#include <cstring>

#include "lib/core/zar_connection.h"
#include "zar_audio_scrub.h"
#include "zar_audio_server.h"
#include "zar_audio_track.h"
#include "zar_jpg_capture.h"
#include "zar_local_file.h"
#include "zar_play_item.h"
#include "zar_system_file.h"
#include "zar_transport.h"

// Each of these forwards its call unchanged; the audio server is created from the whole connection
// but deleted by board number alone.
void CPlayEngineServices::CreateAudioServer(CBoardConnection& connection) { ZarCreateAudioServer(&connection); }
void CPlayEngineServices::DeleteAudioServer(uint32_t board) { ZarDeleteAudioServer(board); }
void CPlayEngineServices::EndPlay(CBoardConnection& connection) { EndPlayOnConnection(connection); }
void CPlayEngineServices::StopPlayAtUnload() { StopCueWorkersAtUnload(); }

bool CPlayEngineServices::StreamAndItem(uint32_t stream, uint32_t item)
{
    CHandleRef<CPlayStream> isStream(stream);
    CHandleRef<CPlayItem> isItem(item);
    // True only when both handle references test true, so a live stream with a dead item, or the
    // reverse, is false.
    return isStream && isItem;
}

int32_t CPlayEngineServices::CueStreams(CBoardConnection& connection, ZAR_CUE_STREAMS* request)
{
    return PlyCueStreams(connection, request);
}

int32_t CPlayEngineServices::StopStreams(CBoardConnection& connection, HANDLE stopEvent)
{
    return PlyStopStreamsEx(connection, stopEvent);
}

int32_t CPlayEngineServices::ReadClipEntry(CBoardConnection& connection, const std::u16string& path,
                                           ZAR_FILE_INFO* entry)
{
    // The entry is read through the board connection, while ReadClipInfo below needs no
    // connection.
    return CZarLocalFile::ReadFileEntry(&connection, path, entry);
}

int32_t CPlayEngineServices::ReadClipInfo(const std::u16string& path, ZAR_FILE_INFO* info)
{
    return CZarSystemFile::ReadClipInfo(path, info);
}

int32_t CPlayEngineServices::WriteClipAppInfo(CBoardConnection& connection, const std::u16string& path,
                                              bool onMediaDrive, const uint8_t* block)
{
    // 'onMediaDrive' chooses the writer: the media drive's app info goes through the board
    // connection, any other path through the system file, which never sees the connection.
    return onMediaDrive ? CZarLocalFile::WriteAppInfo(&connection, path, block)
                        : CZarSystemFile::WriteClipInfo(path, block);
}

int32_t CPlayEngineServices::SetClipSdtiType(CBoardConnection& connection, const std::u16string& path,
                                             uint32_t video, uint32_t alpha)
{
    return CZarLocalFile::SetSdtiType(&connection, path, video, alpha);
}

int32_t CPlayEngineServices::JpgCaptureData(CBoardConnection& connection, ZAR_JPG_CAPTURE_DATA* record)
{
    return CaptureJpegFrame(connection, record);
}

int32_t CPlayEngineServices::DesignTrackEq(uint32_t track, uint32_t sectionMask, const void* sections,
                                           ZAR_AUDIO_EQ_SECTION* words)
{
    // Bit n of 'sectionMask', counted up from ZAR_TRACK_EQ0, selects section n. 'sections' holds
    // packed parameter blocks by index, and 'words' gets an entry only at each selected index.
    // With bits 0 and 2 set, words[0] and words[2] are written and words[1] is left alone.
    CAudioTrack* equaliser = ZarAudioTrack(track);
    if (!equaliser) return ZAR_E_BAD_ARGUMENT;
    const auto selected = [sectionMask](uint32_t n) { return (sectionMask & (ZAR_TRACK_EQ0 << n)) != 0; };
    const auto params = [sections](uint32_t n) {
        ZAR_EQ_SECTION_PARAMS block;
        // Block n is copied out by bytes from n times the block size, since the caller's buffer is
        // untyped.
        std::memcpy(&block, static_cast<const uint8_t*>(sections) + n * sizeof block, sizeof block);
        return block;
    };
    // All selected sections are tried before any is kept.
    for (uint32_t n = 0; n < CAudioTrack::kSections; ++n) {
        CBiquad trial;
        // A throwaway design per section means one bad section returns before the track or any
        // word has changed.
        if (selected(n) && !trial.Design(params(n))) return ZAR_E_BAD_ARGUMENT;
    }
    for (uint32_t n = 0; n < CAudioTrack::kSections; ++n) {
        if (!selected(n)) continue;
        equaliser->SetEqSection(n, params(n));
        // The words are taken from the track after it is set, so the caller gets the section as
        // the track now holds it.
        std::memcpy(&words[n], equaliser->Section(n).Words(), sizeof words[n]);
    }
    return ZAR_OK;
}

void CPlayEngineServices::ReadTrackEq(uint32_t track, void* sections)
{
    const CAudioTrack* equaliser = ZarAudioTrack(track);
    if (!equaliser) return;
    // Every section is written whatever the track's mask, so 'sections' must hold kSections
    // blocks; an unknown track leaves it untouched.
    for (uint32_t n = 0; n < CAudioTrack::kSections; ++n) {
        ZAR_EQ_SECTION_PARAMS block;
        equaliser->GetEqSection(n, &block);
        std::memcpy(static_cast<uint8_t*>(sections) + n * sizeof block, &block, sizeof block);
    }
}

int32_t CPlayEngineServices::EqResponse(const void* section, uint32_t mode, uint32_t count, double* out,
                                        double start)
{
    ZAR_EQ_SECTION_PARAMS params;
    std::memcpy(&params, section, sizeof params);
    // A section of no track: designed apart, so concurrent queries never
    // share one.
    CBiquad designed;
    // A failed design and a failed response both give the same code.
    if (!designed.Design(params) || !designed.GetResponse(mode, count, out, start)) return ZAR_E_BAD_ARGUMENT;
    return ZAR_OK;
}

void CPlayEngineServices::CreateAudioScrub(uint32_t board) { ZarCreateAudioScrub(board); }
void CPlayEngineServices::DeleteAudioScrub(uint32_t board) { ZarDeleteAudioScrub(board); }
