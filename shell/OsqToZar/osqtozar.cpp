// OsqToZar: the server of class OsqZarConvert, the context-menu handler
// that converts Otq files into KIV media files.
#include <string>

#include "platform/user/user.h"
#include "shell/OsqToZar/otq_convert.h"
#include "shell/common/convert_shell.h"
#include "shell/common/converter_registration.h"

namespace {

// Must equal the first GUID in the registry script below, which repeats it as text.
constexpr CLSID CLSID_OsqZarConvert = {0xD3AE6B7B, 0x606E, 0x11D3, {0x97, 0xC1, 0x00, 0xE0, 0x81, 0x10, 0x2E, 0x92}};

kivshell::ModuleCount moduleCount;
HINSTANCE moduleInstance = nullptr;

// Built once at load, with one extension entry that ties .otq files to this handler.
const std::string kRegistryScript = ConverterRegistryScript({
    "{D3AE6B7B-606E-11D3-97C1-00E081102E92}", "OsqZarConvert", "OsqToZar.OsqZarConvert",
    "{D3AE6B6E-606E-11D3-97C1-00E081102E92}", {{".otq", "OTQFile", "Ambrel Osq Video File", "OTQMenu"}}});

const ConverterKind kOtq{"OTQ", "KIV Media Conversion", false, ConvertOtqFile};

using OsqZarConvert = kivshell::PlainConvertMenu<kOtq, moduleInstance>;

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // The address of moduleInstance lets AttachConvertServer store the handle itself.
    return kivshell::AttachConvertServer(instance, reason, &moduleInstance);
}
ZAR_DLL_ENTRY("OsqToZar", DllMain);

}  // namespace

// c_str stays valid because kRegistryScript lives at namespace scope for the module's lifetime.
KIVSHELL_SERVER_EXPORTS(OsqZarConvert, CLSID_OsqZarConvert, moduleCount, moduleInstance, kRegistryScript.c_str())
