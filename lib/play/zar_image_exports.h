// The frame export and import exports: a clip frame out to a host image
// (with an optional key merged in), a host image into clip fields, and one
// field's stored data out and in as it stands.
#pragma once

#include <cstdint>

#include "include/zarply.h"

class CBoardConnection;
struct ExportCall;

// Bodies, callable without the export frame (the tests call them).
int32_t PlyExport(CBoardConnection* connection, ZAR_PLY_EXPORT* request);
int32_t PlyImport(CBoardConnection* connection, ZAR_PLY_IMPORT* request);
int32_t PlyJpgExport(ZAR_PLY_JPG_EXPORT* request);
int32_t PlyJpgImport(CBoardConnection* connection, ZAR_PLY_JPG_IMPORT* request);
// Fields [first, end) of a clip stream (and of a key stream) into a new clip
// at the caller's path, as they stand; the words at 36 and 40 name an
// optional progress count and an optional abort word.
int32_t PlyCopyStreamRange(CBoardConnection* connection, ZAR_COPY_STREAM_RANGE* request);
// An effect stream's overrides: a value at a frame (the stream's
// OverrideAtFrame) and a list of up to ten points (its SetOverride); their
// bodies stand with the node-fed streams, on the effects floor.
int32_t PlyOverrideStream(ZAR_OVERRIDE_STREAM* request);
int32_t PlyOverrideStreamEx(ZAR_OVERRIDE_STREAM_EX* request);

// The rows of the export table (group PLAY).
int32_t DoZarPlyExport(const ExportCall& call, void* record);
int32_t DoZarPlyImport(const ExportCall& call, void* record);
int32_t DoZarPlyJpgExport(const ExportCall& call, void* record);
int32_t DoZarPlyJpgImport(const ExportCall& call, void* record);
int32_t DoZarPlyCopyStreamRange(const ExportCall& call, void* record);
int32_t DoZarPlyExportThumbnail(const ExportCall& call, void* record);
int32_t DoZarPlyOverrideStream(const ExportCall& call, void* record);
int32_t DoZarPlyOverrideStreamEx(const ExportCall& call, void* record);
