// The seam between the DVE move builders and the DVE effect item: the
// create exports build a move's nodes, then hand them to MakeDveMoveItem,
// which makes the item that plays them and gives its handle.
#pragma once

#include <cstdint>

#include "zar_dve_move_nodes.h"

class CBoardConnection;
struct ExportCall;

// The item of a built move (its four node arrays, length and name) on the
// connection: ZAR_OK with the new item's handle in 'handle', or the failure.
int32_t MakeDveMoveItem(CBoardConnection& connection, CDveMoveNodes&& move, uint32_t* handle);

// The bodies of ZarDveCreateEffectItem (a static parameter record) and
// ZarDveCreateEffectItemKF (a key-frame list): the move built under the DVE
// lock with the capture flag set, then its item made; the item's handle, or
// -1 after a failure, in the caller's u32 at 'handle'.
int32_t DoZarDveCreateEffectItem(const ExportCall& call, void* handle, void* record);
int32_t DoZarDveCreateEffectItemKF(const ExportCall& call, void* handle, void* list);
// The vari-speed items of a clip item (ZarDveCreateVariSpeedItem, …Ex1,
// …Ex2 with its record {clip item, key block, filter byte, mode byte}).
int32_t DoZarDveCreateVariSpeedItem(const ExportCall& call, void* handle, uint32_t clip, void* key);
int32_t DoZarDveCreateVariSpeedItemEx1(const ExportCall& call, void* handle, uint32_t clip, void* key, uint32_t filter);
int32_t DoZarDveCreateVariSpeedItemEx2(const ExportCall& call, void* handle, void* record);
