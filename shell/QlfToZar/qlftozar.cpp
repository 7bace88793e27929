// QlfToZar: the server of class QlrZarConvert, the context-menu handler
// that converts Qlf clips and Qlk stills into KIV media files.
#include <string>

#include "platform/user/user.h"
#include "shell/QlfToZar/qlf_convert.h"
#include "shell/common/convert_shell.h"
#include "shell/common/converter_registration.h"

namespace {

// The class id; the registry script carries the same value as text.
constexpr CLSID CLSID_QlrZarConvert = {0xB4696305, 0x80DB, 0x11D3, {0x98, 0x06, 0x00, 0xE0, 0x81, 0x10, 0x2E, 0x92}};

kivshell::ModuleCount moduleCount;
HINSTANCE moduleInstance = nullptr;

// Registers the class and both extensions, each with its file type, description and menu names.
const std::string kRegistryScript = ConverterRegistryScript({
    "{B4696305-80DB-11D3-9806-00E081102E92}", "QlrZarConvert", "QlrToZar.QlrZarConvert", nullptr,
    {{".qlf", "QLFFile", "Corvanelo Video File", "QLFMenu"}, {".qlk", "QLKFile", "Corvanelo Still File", "QLKMenu"}}});

// Ties ConvertQlfFile to the shared menu handler, which takes it as a template argument along with
// moduleInstance.
const ConverterKind kQlf{"QLF", "QlrToZar", true, ConvertQlfFile};

using QlrZarConvert = kivshell::PlainConvertMenu<kQlf, moduleInstance>;

// Leaves attach and detach handling to the shared server, which records the instance in
// moduleInstance.
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    return kivshell::AttachConvertServer(instance, reason, &moduleInstance);
}
ZAR_DLL_ENTRY("QlfToZar", DllMain);

}  // namespace

KIVSHELL_SERVER_EXPORTS(QlrZarConvert, CLSID_QlrZarConvert, moduleCount, moduleInstance, kRegistryScript.c_str())
