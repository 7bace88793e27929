// The DVE and down-stream-key layers' board form, shared by the settings
// exports and the mixer items so that both pack a layer alike.
#pragma once

#include <cstdint>

// Packs a 36-byte layer record (nine signed words: enabled, kind, flag,
// mode, source, levels A-D) into its 11-byte board form in place: the
// first word carries mode and source, bytes 4, 5, 6 and 10 the layer's
// levels and flags; bits a kind does not set keep the earlier packing's
// values. keyGain is the shared key gain table (256 entries).
// ZAR_E_BAD_ARGUMENT for a value out of its range.
int32_t PackMixLayer(const int32_t (&r)[9], const uint32_t* keyGain, uint8_t (&packed)[11]);
