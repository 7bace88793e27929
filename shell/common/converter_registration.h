// The registry script of a converter server: its file types, each with its
// type name and context-menu handler, its class under its ProgIDs, and its
// in-process server entry. The three converters differ only in the names.
#pragma once

#include <string>
#include <vector>

struct ConverterFileType {
    const char* extension;    // ".otq"
    const char* typeName;     // "OTQFile"
    const char* description;  // the type's text
    const char* menuName;     // the handler's key under ContextMenuHandlers
};

struct ConverterRegistration {
    const char* clsid;      // "{...}"
    const char* className;  // "OsqZarConvert": the class's text is "<className> Class"
    const char* progId;     // version-independent; the versioned one adds ".1"
    const char* typeLib;    // "{...}", or null for none
    std::vector<ConverterFileType> types;
};

// The script for RunRegistryScript ("%MODULE%" stands for the server's path).
std::string ConverterRegistryScript(const ConverterRegistration& server);
