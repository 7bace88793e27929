// For fuzz targets whose reader takes a file of the machine: one machine
// (no drivers, the virtual clock) booted at the first input and shut down
// when the program ends, and the input written whole to a file of its C:
// drive, replaced at every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace fuzzmachine {

// The machine's path (C:\...) of a file holding exactly the input, named
// "input" with 'extension' (".upd", ".wav"); empty when it cannot be made.
std::string InputFile(const uint8_t* data, size_t size, const char* extension);

// Declared right after InputFile, before the reader's objects, so that it
// ends after them: by then the reader must have closed the input file. A
// reader that left it open (a handle lost on some path) ends the program
// here, on the input that did it, where libFuzzer keeps that input as a
// finding; unnoticed, such handles pile up over a long run and hold the
// machine's shutdown at the program's end.
class InputClosedAtEnd {
public:
    explicit InputClosedAtEnd(std::string path) : path_(std::move(path)) {}
    InputClosedAtEnd(const InputClosedAtEnd&) = delete;
    InputClosedAtEnd& operator=(const InputClosedAtEnd&) = delete;
    ~InputClosedAtEnd();

private:
    std::string path_;
};

}  // namespace fuzzmachine
