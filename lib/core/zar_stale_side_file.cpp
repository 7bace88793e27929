// The library's first open of a board: the board's side file left by an
// earlier run goes when no clip it names still needs it.
#include "zar_stale_side_file.h"

#include <cstring>

#include "include/zarfs.h"
#include "zar_connection.h"
#include "zar_side_file.h"

namespace {

// The volume folder of a media-drive clip path ("P:\KIV\<volume>\..."), or
// nothing.
std::u16string VolumeOf(const std::u16string& clip)
{
    if (clip.size() < 8 || clip[1] != u':' || clip[2] != u'\\' || clip[6] != u'\\') return {};
    const size_t end = clip.find(u'\\', 7);
    if (end == std::u16string::npos || end == 7) return {};
    return clip.substr(0, end);
}

// Is the volume of a media-drive clip path here? Its folder opens only
// while its drives are in the machine.
bool VolumeHere(const std::u16string& clip)
{
    const std::u16string volume = VolumeOf(clip);
    if (volume.empty()) return false;
    HANDLE folder = CreateFileW(volume.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    CloseHandle(folder);
    return true;
}

// Calls 'each' for every entry of a folder but "." and "..", until it
// returns true; true then.
template <class Each>
bool AnyInFolder(const std::u16string& folder, Each&& each)
{
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + u"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool hit = false;
    do {
        const std::u16string name = found.cFileName;
        if (name == u"." || name == u"..") continue;
        hit = each(folder + u"\\" + name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (!hit && FindNextFileW(search, &found));
    FindClose(search);
    return hit;
}

}  // namespace

bool SideRecordsClipRenamed(CBoardConnection& c, const ZAR_SIDE_FILE_HEADER& header, const std::u16string& clip,
                            ZarClipEntryReader readEntry)
{
    if (header.Stamp != ZAR_SIDE_STAMPED || header.TableFirst == 0) return false;
    const std::u16string volume = VolumeOf(clip);
    if (volume.empty()) return false;
    const bool alpha = header.Channel != 0;
    auto isTheRecording = [&](const std::u16string& path) {
        ZAR_FILE_INFO entry{};
        if (readEntry(c, path, &entry) != ZAR_OK || entry.MediaKind != ZARFS_MEDIA_FRAMES) return false;
        const bool reserved = (entry.Flags & (alpha ? ZARFS_FILE_ALPHA_RESERVED : ZARFS_FILE_VIDEO_RESERVED)) != 0;
        return ZarSideRecordIsReservedRecording(header, alpha ? entry.AlphaBodyTableFirst : entry.VideoBodyTableFirst,
                                                reserved);
    };
    // Clips stand in the volume's folders (and, should one be there, in the
    // volume's own folder).
    return AnyInFolder(volume, [&](const std::u16string& path, bool folder) {
        if (!folder) return isTheRecording(path);
        return AnyInFolder(path, [&](const std::u16string& inner, bool innerFolder) {
            return !innerFolder && isTheRecording(inner);
        });
    });
}

void DeleteStaleSideFile(CBoardConnection& c, const std::string& path, ZarClipEntryReader readEntry)
{
    // The side file is what brings back a recording cut short, so it goes
    // only when no clip it names still needs it: each is gone, settled with
    // at least the whole frames its record shows recorded, or another clip
    // than the one the record was written for.
    CSideFileLock lock(c.m_board);
    // A new side file is written under its own name before it replaces the
    // old one; found here, under the mutex, it is a machine death's
    // leftover that the old file's records never needed.
    DeleteFileA((path.substr(0, path.size() - 3) + "!NW").c_str());
    bool tooLarge = false;
    const std::vector<uint8_t> bytes = ReadSideFileBytes(path, &tooLarge);
    if (bytes.empty() && !tooLarge && GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    bool needed = tooLarge;  // not read: kept
    for (const ZAR_SIDE_FILE_RECORD& r : SideFileRecords(bytes)) {
        if (r.clip.empty()) continue;
        uint32_t fields = 0;
        while (fields < r.place.Entries) {
            uint16_t used = 0;
            std::memcpy(&used, &bytes[r.place.Offset + ZAR_SIDE_HEADER_BYTES + 4 * size_t(fields)], sizeof used);
            if (used == 0) break;
            ++fields;
        }
        fields &= ~1u;
        if (fields == 0) continue;
        HANDLE file = CreateFileW(r.clip.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            ZAR_FILE_INFO entry{};
            // An entry that cannot be read is not known to be settled.
            if (readEntry(c, r.clip, &entry) != ZAR_OK) {
                needed = true;
                continue;
            }
            const bool alpha = r.place.Header.Channel != 0;
            const bool reserved =
                (entry.Flags & (alpha ? ZARFS_FILE_ALPHA_RESERVED : ZARFS_FILE_VIDEO_RESERVED)) != 0;
            const uint32_t tableFirst = alpha ? entry.AlphaBodyTableFirst : entry.VideoBodyTableFirst;
            needed |= ZarSideRecordRestores(r.place.Header, entry.CreationTime, tableFirst, reserved) &&
                      (reserved || uint64_t(entry.FrameCount) * 2 < fields);
        } else {
            // Only a clip missing from a volume that is here is gone: a
            // volume whose drives are away keeps its record until they
            // come back and the file system restores the clip from it.
            // A clip renamed while its recording's part is still reserved
            // is found by its body table's place.
            needed |= (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) || !VolumeHere(r.clip) ||
                      SideRecordsClipRenamed(c, r.place.Header, r.clip, readEntry);
        }
    }
    if (!needed) DeleteFileA(path.c_str());
}

