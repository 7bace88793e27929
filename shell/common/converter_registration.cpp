/*
 * Builds one converter server's registry script as text. Each file type gets its extension key
 * naming the type, and the type's description with a context-menu handler pointing at the class
 * id. Then come the versioned and version-independent ProgIDs, and the class id entry with its
 * in-process server, apartment threading and, when given, a type library.
 */
#include "shell/common/converter_registration.h"

std::string ConverterRegistryScript(const ConverterRegistration& server)
{
    const std::string clsid = server.clsid;
    const std::string classText = std::string(server.className) + " Class";
    const std::string progId = server.progId;
    // Example: progId "Kiv.Convert" gives "Kiv.Convert.1", which the class entry's ProgID and
    // CurVer use.
    const std::string versioned = progId + ".1";
    std::string s = "HKCR {\n";
    for (const ConverterFileType& t : server.types) {
        s += std::string("    NoRemove ") + t.extension + " { val '' = s '" + t.typeName + "' }\n";
        s += std::string("    ") + t.typeName + " = s '" + t.description + "' {\n";
        s += std::string("        shellex { ContextMenuHandlers = s '") + t.menuName + "' { " + t.menuName +
             " = s '" + clsid + "' } }\n    }\n";
    }
    s += "    " + versioned + " = s '" + classText + "' { CLSID = s '" + clsid + "' }\n";
    s += "    " + progId + " = s '" + classText + "' {\n        CLSID = s '" + clsid + "'\n        CurVer = s '" +
         versioned + "'\n    }\n";
    s += "    NoRemove CLSID {\n        ForceRemove " + clsid + " = s '" + classText + "' {\n";
    s += "            ProgID = s '" + versioned + "'\n";
    s += "            VersionIndependentProgID = s '" + progId + "'\n";
    s += "            Programmable\n";
    s += "            InprocServer32 = s '%MODULE%' { val ThreadingModel = s 'Apartment' }\n";
    if (server.typeLib) s += std::string("            TypeLib = s '") + server.typeLib + "'\n";
    s += "        }\n    }\n}\n";
    return s;
}
