// For fuzz targets whose reader takes a file of the machine: one machine
// (no drivers, the virtual clock) booted at the first input and shut down
// when the program ends, and the input written whole to a file of its C:
// drive, replaced at every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzmachine {

// The machine's path (C:\...) of a file holding exactly the input, named
// "input" with 'extension' (".upd", ".wav"); empty when it cannot be made.
std::string InputFile(const uint8_t* data, size_t size, const char* extension);

}  // namespace fuzzmachine
