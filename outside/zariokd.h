// ZARIOKD, the digital-I/O option driver, as a stand-in. Its codes and
// records are include/zario.h.
//
// The option is absent from a machine until its service key exists: a
// machine "has the option" when ZarIoKdInstall wrote the key (the next boot
// loads it with Start 0..2, or IoLoadDriver(u"ZARIOKD") loads it at once).
#pragma once

#include <string>

#include "include/zario.h"
#include "platform/nt/kernel.h"

inline constexpr ULONG ZARIO_MAX_BOARDS = 10;

// Writes the option's service key (Type 1, the given Start, ImagePath
// System32\drivers\ZARIOKD.sys) into the running machine's registry.
NTSTATUS ZarIoKdInstall(ULONG start = 1);

// The DV port of a board: the file a capture reads its frames from (whole
// DV frames one after another, looped; empty: blank frames) and the file a
// playback writes what it sends to (empty: nothing kept). Kernel paths
// (\??\C:\...). Taken when a transfer is prepared.
void ZarIoKdSetDvFiles(ULONG board, const std::u16string& source, const std::u16string& sink);

// The board's tape deck holds a cassette (the start) or is empty: an empty
// deck rejects the transport commands and still answers its state.
void ZarIoKdSetDeckCassette(ULONG board, bool loaded);

// The board's capture pool counts as full while held, as when its caller
// stops taking frames: every frame the port captures meanwhile is dropped
// (and counted in the status's Dropped).
void ZarIoKdHoldDvPool(ULONG board, bool held);
