// OsqToZar: the server of class OsqZarConvert, the context-menu handler
// that converts Otq files into KIV media files.
#include "platform/user/user.h"
#include "shell/OsqToZar/otq_convert.h"
#include "shell/common/convert_shell.h"

namespace {

constexpr CLSID CLSID_OsqZarConvert = {0xD3AE6B7B, 0x606E, 0x11D3, {0x97, 0xC1, 0x00, 0xE0, 0x81, 0x10, 0x2E, 0x92}};

kivshell::ModuleCount moduleCount;
HINSTANCE moduleInstance = nullptr;

constexpr char kRegistryScript[] = R"(
HKCR {
    NoRemove .otq { val '' = s 'OTQFile' }
    OTQFile = s 'Ambrel Osq Video File' {
        shellex { ContextMenuHandlers = s 'OTQMenu' { OTQMenu = s '{D3AE6B7B-606E-11D3-97C1-00E081102E92}' } }
    }
    OsqToZar.OsqZarConvert.1 = s 'OsqZarConvert Class' { CLSID = s '{D3AE6B7B-606E-11D3-97C1-00E081102E92}' }
    OsqToZar.OsqZarConvert = s 'OsqZarConvert Class' {
        CLSID = s '{D3AE6B7B-606E-11D3-97C1-00E081102E92}'
        CurVer = s 'OsqToZar.OsqZarConvert.1'
    }
    NoRemove CLSID {
        ForceRemove {D3AE6B7B-606E-11D3-97C1-00E081102E92} = s 'OsqZarConvert Class' {
            ProgID = s 'OsqToZar.OsqZarConvert.1'
            VersionIndependentProgID = s 'OsqToZar.OsqZarConvert'
            Programmable
            InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' }
            TypeLib = s '{D3AE6B6E-606E-11D3-97C1-00E081102E92}'
        }
    }
}
)";

const ConverterKind kOtq{"OTQ", "KIV Media Conversion", false, ConvertOtqFile};

class OsqZarConvert final : public kivshell::ConvertMenu {
public:
    explicit OsqZarConvert(kivshell::ModuleCount& module) : ConvertMenu(module, moduleInstance, kOtq) {}
};

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        RegisterConvertDialog(instance);
    }
    return TRUE;
}
ZAR_DLL_ENTRY("OsqToZar", DllMain);

}  // namespace

KIVSHELL_SERVER_EXPORTS(OsqZarConvert, CLSID_OsqZarConvert, moduleCount, moduleInstance, kRegistryScript)
