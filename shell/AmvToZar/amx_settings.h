// AmvToZar's settings, kept per user under HKCU\Software\KIV\AmvToZar: the
// data rate, the NTSC set-up choice and the hardware box (sub-key
// Convert), and the rate control's thresholds (sub-key Compression).
#pragma once

#include <cstdint>

struct AmxStoredSettings {
    uint32_t dataRate = 500;  // hundredths of MB/s
    uint32_t ntscSetup = 1;   // 0 no set-up, 1 7.5 IRE
    uint32_t hardware = 1;    // "Hardware - Assist"
    uint32_t upperThreshold = 10;
    uint32_t lowerThreshold = 30;
};

// The stored settings (each key created when missing; a value that cannot
// be read keeps its default), clamped to the ranges the dialog takes.
AmxStoredSettings LoadAmxSettings();
// Stores them; the hardware box only when 'withBoard'.
void StoreAmxSettings(const AmxStoredSettings& settings, bool withBoard);
