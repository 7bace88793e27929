// QlfToZar: the server of class QlrZarConvert, the context-menu handler
// that converts Qlf clips and Qlk stills into KIV media files.
#include "platform/user/user.h"
#include "shell/QlfToZar/qlf_convert.h"
#include "shell/common/convert_shell.h"

namespace {

constexpr CLSID CLSID_QlrZarConvert = {0xB4696305, 0x80DB, 0x11D3, {0x98, 0x06, 0x00, 0xE0, 0x81, 0x10, 0x2E, 0x92}};

kivshell::ModuleCount moduleCount;
HINSTANCE moduleInstance = nullptr;

constexpr char kRegistryScript[] = R"(
HKCR {
    NoRemove .qlf { val '' = s 'QLFFile' }
    QLFFile = s 'Corvanelo Video File' {
        shellex { ContextMenuHandlers = s 'QLFMenu' { QLFMenu = s '{B4696305-80DB-11D3-9806-00E081102E92}' } }
    }
    NoRemove .qlk { val '' = s 'QLKFile' }
    QLKFile = s 'Corvanelo Still File' {
        shellex { ContextMenuHandlers = s 'QLKMenu' { QLKMenu = s '{B4696305-80DB-11D3-9806-00E081102E92}' } }
    }
    QlrToZar.QlrZarConvert.1 = s 'QlrZarConvert Class' { CLSID = s '{B4696305-80DB-11D3-9806-00E081102E92}' }
    QlrToZar.QlrZarConvert = s 'QlrZarConvert Class' {
        CLSID = s '{B4696305-80DB-11D3-9806-00E081102E92}'
        CurVer = s 'QlrToZar.QlrZarConvert.1'
    }
    NoRemove CLSID {
        ForceRemove {B4696305-80DB-11D3-9806-00E081102E92} = s 'QlrZarConvert Class' {
            ProgID = s 'QlrToZar.QlrZarConvert.1'
            VersionIndependentProgID = s 'QlrToZar.QlrZarConvert'
            Programmable
            InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' }
        }
    }
}
)";

const ConverterKind kQlf{"QLF", "QlrToZar", true, ConvertQlfFile};

class QlrZarConvert final : public kivshell::ConvertMenu {
public:
    explicit QlrZarConvert(kivshell::ModuleCount& module) : ConvertMenu(module, moduleInstance, kQlf) {}
};

BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        moduleInstance = instance;
        RegisterConvertDialog(instance);
    }
    return TRUE;
}
ZAR_DLL_ENTRY("QlfToZar", DllMain);

}  // namespace

KIVSHELL_SERVER_EXPORTS(QlrZarConvert, CLSID_QlrZarConvert, moduleCount, moduleInstance, kRegistryScript)
