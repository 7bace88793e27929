// What a file the demo wrote is, by its first bytes, against what its name
// says: a viewer picks its reader by the extension, so a picture of another
// format under a ".png" name does not open.
#pragma once

#include <filesystem>
#include <string>

namespace verdict {

// Empty when 'file' is of the type its extension names (".png", ".wav",
// ".avi", ".tga" in any case, ".log"); else what is wrong, e.g. "not a PNG
// (it starts P6)".
std::string FileTypeProblem(const std::filesystem::path& file);

}  // namespace verdict
