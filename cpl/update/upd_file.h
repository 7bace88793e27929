// The update description file "ZAR.upd": the description and installer
// paths on the server and the list of the release's files with their
// versions, read with the profile functions from a local copy.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/win32.h"

struct UpdFileEntry {
    char fileName[MAX_PATH];  // macros expanded
    BOOL hasVersion;
    DWORD versionMS;  // (a << 16) | b
    DWORD versionLS;  // (c << 16) | d
    BOOL optional;
};

struct UpdVersion {
    BOOL hasVersion;
    DWORD ms, ls;
};

// "a.b.c.d" (empty pieces skipped, missing ones 0) into its two words.
void ParseVersionString(const char* text, DWORD* ms, DWORD* ls);

class CUpdFile {
public:
    // The folder on the server the file's names are relative to ("/ZAR/").
    void SetServerFolder(const std::string& folder) { folder_ = folder; }
    // Reads a local copy; a file that cannot be read gives empty paths and
    // no entries.
    void Load(const std::string& path);

    const std::string& DescriptionPath() const { return description_; }
    const std::string& InstallerPath() const { return installer_; }
    int GetCount() const { return int(entries_.size()); }
    std::string GetFilename(int i) const;
    std::string GetDisplayName(int i) const;
    UpdVersion GetVersion(int i) const;
    BOOL IsOptional(int i) const;

private:
    bool Valid(int i) const { return i >= 0 && i < GetCount(); }
    std::string folder_;
    std::string description_;
    std::string installer_;
    std::vector<UpdFileEntry> entries_;
};
