// The clean-up of a board's recording side file at the library's first
// open of the board (no other process keeps it): the file goes when no
// clip it names still needs it.
#pragma once

#include <cstdint>
#include <string>

#include "include/zarfs.h"
#include "zar_side_file.h"

class CBoardConnection;

// Reads a media-drive clip's entry (ZAR_OK, or an error).
using ZarClipEntryReader = int32_t (*)(CBoardConnection&, const std::u16string&, ZAR_FILE_INFO*);

// Deletes the side file at 'path' (and a new one left half-made beside it)
// unless a record still restores a clip: one reserved or settled short of
// its record, or one whose volume's drives are away. Under the board's
// side-file mutex.
void DeleteStaleSideFile(CBoardConnection& c, const std::string& path, ZarClipEntryReader readEntry);

// Is the part a stamped record was written for still reserved in a clip of
// the record's volume, whatever the clip was renamed to since (a clip's
// reserved part is known by its body table's place)? Looked for only when
// the clip the record names is not found under that name.
bool SideRecordsClipRenamed(CBoardConnection& c, const ZAR_SIDE_FILE_HEADER& header, const std::u16string& clip,
                            ZarClipEntryReader readEntry);
