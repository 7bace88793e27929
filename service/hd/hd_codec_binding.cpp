// BindHdCodec: the two codec libraries loaded (from the given folder
// first, then by the system's search), their eight entry points looked up
// by their decorated names, and both configured from the folder's files.
// Once bound, the libraries stay loaded until the process ends.
#include <atomic>
#include <cstring>
#include <string>

#include "platform/win32/win32.h"
#include "service/hd/hd_codec_binding.h"
#include "service/hd/hd_engine.h"

namespace hd {

namespace {

CodecEntries entries{};
std::atomic<bool> bound{false};
HMODULE decoderModule = nullptr;
HMODULE encoderModule = nullptr;

struct EntryName {
    const char* name;
    FARPROC* slot;
};

// Loads the library from the folder, else by name, and looks its entry
// points up; a library lacking one is released and forgotten.
bool LoadCodec(const std::string& folder, const char* file, HMODULE& module, const EntryName (&names)[4])
{
    module = LoadLibraryA((folder + file).c_str());
    if (!module) module = LoadLibraryA(file);
    if (!module) return true;  // not there: binding fails later, having loaded nothing of it
    for (const EntryName& e : names) {
        *e.slot = GetProcAddress(module, e.name);
        if (!*e.slot) {
            FreeLibrary(module);
            module = nullptr;
            return false;
        }
    }
    return true;
}

}  // namespace

const CodecEntries* BoundCodec() { return bound ? &entries : nullptr; }

int BindHdCodec(const char* path)
{
    if (bound) return 1;
    if (!path) return 0;
    const std::string given(path);
    const size_t slash = given.rfind('\\');
    if (slash == std::string::npos) return 0;
    const std::string folder = given.substr(0, slash + 1);

    CodecEntries found{};
    const EntryName decoder[4] = {
        {"_HDC_decode_config@4", reinterpret_cast<FARPROC*>(&found.decodeConfig)},
        {"_HDC_decode_init_x2@4", reinterpret_cast<FARPROC*>(&found.decodeInit)},
        {"_HDC_decode_core_x2@12", reinterpret_cast<FARPROC*>(&found.decodeCore)},
        {"_HDC_decode_end_x2@4", reinterpret_cast<FARPROC*>(&found.decodeEnd)},
    };
    const EntryName encoder[4] = {
        {"_HDC_encode_config@4", reinterpret_cast<FARPROC*>(&found.encodeConfig)},
        {"_HDC_encode_init@4", reinterpret_cast<FARPROC*>(&found.encodeInit)},
        {"_HDC_encode_core@12", reinterpret_cast<FARPROC*>(&found.encodeCore)},
        {"_HDC_encode_end@4", reinterpret_cast<FARPROC*>(&found.encodeEnd)},
    };
    if (!LoadCodec(folder, "hdc_dec.dll", decoderModule, decoder)) return 0;
    if (!LoadCodec(folder, "hdc_enc.dll", encoderModule, encoder)) return 0;
    if (!decoderModule || !encoderModule) return 0;
    if (found.encodeConfig((folder + "hdc_enc.cfg").c_str()) != 0) return 0;
    if (found.decodeConfig((folder + "hdc_dec.cfg").c_str()) != 0) return 0;
    entries = found;
    bound = true;
    return 1;
}

}  // namespace hd
