// The frame export and import exports: a clip frame out to a host image
// (with an optional key merged in) and a host image into clip fields.
#pragma once

#include <cstdint>

#include "include/zarply.h"

class CBoardConnection;
struct ExportCall;

// Bodies, callable without the export frame (the tests call them).
int32_t PlyExport(CBoardConnection* connection, ZAR_PLY_EXPORT* request);
int32_t PlyImport(CBoardConnection* connection, ZAR_PLY_IMPORT* request);

// The rows of the export table (group PLAY).
int32_t DoZarPlyExport(const ExportCall& call, void* record);
int32_t DoZarPlyImport(const ExportCall& call, void* record);
