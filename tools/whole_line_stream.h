// A stream that hands its sink whole lines only, so that a line of another
// writer (a thread saying that a section still runs) can be put between two
// of its lines without ever landing inside one. A line begun and not ended
// waits in the stream until it ends; at the program's exit, or once it is
// longer than a screen could show, it goes out as it stands.
#pragma once

#include <cstdio>
#include <string>

// A line-buffered stream over 'sink' (which stays open; the stream never
// closes it), or nullptr when none can be made.
FILE* OpenWholeLineStream(FILE* sink);

// Puts 'text' (whole lines) on the sink of 'stream' between two of the
// stream's lines: what the stream holds of a begun line comes after it.
// False, with nothing written, when 'stream' is not a whole-line stream.
// Takes the stream's lock, so the stream's own writers wait meanwhile.
bool WriteBetweenLines(FILE* stream, const std::string& text);
