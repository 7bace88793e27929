// The host file system: directory enumeration.
#include "hostfs_internal.h"
#include "nt_fsrtl.h"

#include <cstdint>
#include <set>
#include <string_view>

namespace hostfs {

// ---- Directory enumeration ----

// The query's expression (with the DOS wildcards Win32 patterns become)
// against a name, by the system's rules, case ignored.
static bool Matches(const std::u16string& expression, const std::u16string& name)
{
    UNICODE_STRING e{USHORT(expression.size() * 2), USHORT(expression.size() * 2),
                     const_cast<PWSTR>(expression.data())};
    UNICODE_STRING n{USHORT(name.size() * 2), USHORT(name.size() * 2), const_cast<PWSTR>(name.data())};
    return FsRtlIsNameInExpression(&e, &n, TRUE, nullptr);
}

// ---- 8.3 aliases ----

bool IsShortNameChar(char16_t c)
{
    if (c >= u'A' && c <= u'Z') return true;
    if (c >= u'0' && c <= u'9') return true;
    return c > 0x7F || std::u16string_view(u"$%'-_@~`!(){}^#&").find(c) != std::u16string_view::npos;
}

// A name that already is 8.3: one to eight characters, at most one dot
// and up to three after it, all of them allowed in a short name.
bool IsShortName(const std::u16string& name)
{
    size_t dot = name.find(u'.');
    std::u16string base = name.substr(0, dot);
    std::u16string ext = dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::u16string::npos && ext.empty()) return false;
    for (char16_t c : base + ext)
        if (!IsShortNameChar(RtlUpcaseUnicodeChar(c))) return false;
    return true;
}

// Four hex digits of a long name, the same each time it is listed.
static std::u16string NameChecksum(const std::u16string& name)
{
    uint16_t sum = 0;
    for (char16_t c : name) sum = uint16_t(sum * 37u + RtlUpcaseUnicodeChar(c));
    static const char16_t kHex[] = u"0123456789ABCDEF";
    return {kHex[sum >> 12], kHex[(sum >> 8) & 15], kHex[(sum >> 4) & 15], kHex[sum & 15]};
}

// The alias the system's file systems give a long name, upper case: the
// name's allowed characters without dots and spaces, up to six before the
// last dot that is not a leading one, "~n" (the first n not taken in the
// folder) and up to three after that dot. Leading dots start no extension:
// ".aaa" is "AAA~1". A base of a single character is followed by a
// checksum of the long name: names that differ only past it do not crowd
// on one letter, and an alias never looks like a name of two or three
// characters that a pattern such as "???." asks for (".a" is no such name).
std::u16string MakeShortName(const std::u16string& name, std::set<std::u16string>* taken)
{
    if (IsShortName(name)) return {};
    size_t lead = name.find_first_not_of(u'.');
    if (lead == std::u16string::npos) return {};
    size_t dot = name.rfind(u'.');
    bool hasExt = dot != std::u16string::npos && dot >= lead;
    auto keep = [](const std::u16string& part, size_t most) {
        std::u16string out;
        for (char16_t c : part) {
            if (out.size() == most) break;
            c = RtlUpcaseUnicodeChar(c);
            if (c == u'.' || c == u' ') continue;
            out.push_back(IsShortNameChar(c) ? c : u'_');
        }
        return out;
    };
    std::u16string base = keep(name.substr(lead, hasExt ? dot - lead : std::u16string::npos), 6);
    std::u16string ext = hasExt ? keep(name.substr(dot + 1), 3) : std::u16string();
    if (base.empty()) return {};
    if (base.size() == 1) base += NameChecksum(name);
    for (int n = 1; n < 1000000; ++n) {
        std::string tail = "~" + std::to_string(n);
        std::u16string candidate = base.substr(0, std::min(base.size(), 8 - tail.size())) +
                                   std::u16string(tail.begin(), tail.end()) + (ext.empty() ? u"" : u"." + ext);
        if (taken->insert(candidate).second) return candidate;
    }
    return {};
}

NTSTATUS Snapshot(Ccb* ccb)
{
    ccb->entries.clear();
    ccb->next = 0;
    const Fcb* fcb = ccb->fcb;
    if (fcb->path != u"\\") {
        // "." and "..", as the system's file systems list them, first. They
        // are listed together when the expression matches an empty name
        // ("*", "*.", "?", "<") or the name "." ("..*", "<.<", ".<",
        // ">.>>"), never for more dots than one written in it ("..<",
        // "<.<.<").
        DirEntry self{u".", {}, {}}, parent{u"..", {}, {}};
        ::stat(fcb->hostPath.c_str(), &self.st);
        ::stat(fcb->hostPath.substr(0, fcb->hostPath.rfind('/')).c_str(), &parent.st);
        if (Matches(ccb->pattern, u"") || Matches(ccb->pattern, u".")) {
            ccb->entries.push_back(self);
            ccb->entries.push_back(parent);
        }
    }
    std::vector<std::string> names;
    if (int error = ReadDirectory(fcb->hostPath, &names)) {
        ccb->entries.clear();
        return FromErrno(error);
    }
    std::vector<std::pair<DirEntry, const std::string*>> all;
    for (const auto& n : names) all.push_back({DirEntry{NtWiden(n), {}, {}}, &n});
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return cm::CompareNames(a.first.name, b.first.name) < 0; });
    // Aliases are given in name order, so a folder's names always get the
    // same ones; an expression matches a name or its alias.
    std::set<std::u16string> taken;
    for (const auto& e : all) {
        if (!IsShortName(e.first.name)) continue;
        std::u16string upper = e.first.name;
        for (auto& c : upper) c = RtlUpcaseUnicodeChar(c);
        taken.insert(upper);
    }
    for (auto& [entry, hostName] : all) {
        entry.shortName = MakeShortName(entry.name, &taken);
        if (!Matches(ccb->pattern, entry.name) && (entry.shortName.empty() || !Matches(ccb->pattern, entry.shortName)))
            continue;
        if (::stat((fcb->hostPath + "/" + *hostName).c_str(), &entry.st) != 0) continue;
        ccb->entries.push_back(std::move(entry));
    }
    return STATUS_SUCCESS;
}

// One directory record of 'infoClass' for an entry; 'fixed' gets its fixed size.
bool BuildEntry(ULONG infoClass, const DirEntry& e, std::vector<UCHAR>* record, ULONG* fixed)
{
    FILE_BASIC_INFORMATION b{};
    FILE_STANDARD_INFORMATION s{};
    FillBasic(e.st, &b);
    FillStandard(e.st, nullptr, &s);
    ULONG nameBytes = static_cast<ULONG>(e.name.size() * 2);
    auto common = [&](auto* r) {
        r->CreationTime = b.CreationTime;
        r->LastAccessTime = b.LastAccessTime;
        r->LastWriteTime = b.LastWriteTime;
        r->ChangeTime = b.ChangeTime;
        r->EndOfFile = s.EndOfFile;
        r->AllocationSize = s.AllocationSize;
        r->FileAttributes = b.FileAttributes;
        r->FileNameLength = nameBytes;
    };
    switch (infoClass) {
    case FileDirectoryInformation:
        *fixed = offsetof(FILE_DIRECTORY_INFORMATION, FileName);
        record->assign(*fixed, 0);
        common(RecordAt<FILE_DIRECTORY_INFORMATION>(*record));
        break;
    case FileFullDirectoryInformation:
        *fixed = offsetof(FILE_FULL_DIR_INFORMATION, FileName);
        record->assign(*fixed, 0);
        common(RecordAt<FILE_FULL_DIR_INFORMATION>(*record));
        break;
    case FileBothDirectoryInformation:
        *fixed = offsetof(FILE_BOTH_DIR_INFORMATION, FileName);
        record->assign(*fixed, 0);
        common(RecordAt<FILE_BOTH_DIR_INFORMATION>(*record));
        if (!e.shortName.empty()) {
            auto* both = RecordAt<FILE_BOTH_DIR_INFORMATION>(*record);
            size_t chars = std::min<size_t>(e.shortName.size(), 12);
            both->ShortNameLength = CCHAR(chars * 2);
            std::memcpy(both->ShortName, e.shortName.data(), chars * 2);
        }
        break;
    case FileNamesInformation:
        *fixed = offsetof(FILE_NAMES_INFORMATION, FileName);
        record->assign(*fixed, 0);
        RecordAt<FILE_NAMES_INFORMATION>(*record)->FileNameLength = nameBytes;
        break;
    default:
        return false;
    }
    AppendName(record, e.name);
    return true;
}

NTSTATUS DirectoryControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction != kMinorQueryDirectory) {
        std::fprintf(stderr, "hostfs: directory control minor %u not supported\n", stack->MinorFunction);
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    Ccb* ccb = CcbOf(stack->FileObject);
    if (!ccb || !ccb->fcb || !ccb->fcb->directory) return Complete(irp, STATUS_INVALID_PARAMETER);
    ULONG infoClass = stack->Parameters.QueryDirectory.FileInformationClass;
    ULONG length = stack->Parameters.QueryDirectory.Length;
    std::vector<UCHAR> probe;
    ULONG fixed = 0;
    if (!BuildEntry(infoClass, DirEntry{}, &probe, &fixed)) {
        std::fprintf(stderr, "hostfs: directory information class %lu not supported\n",
                     static_cast<unsigned long>(infoClass));
        return Complete(irp, STATUS_INVALID_INFO_CLASS);
    }
    if (length < fixed) return Complete(irp, STATUS_INFO_LENGTH_MISMATCH);
    auto* buffer = static_cast<UCHAR*>(RequestBuffer(irp));
    if (!buffer) return Complete(irp, STATUS_INVALID_PARAMETER);

    std::lock_guard<std::mutex> lock(fsLock);
    bool first = !ccb->scanStarted;
    if (first || (stack->Flags & kRestartScan)) {
        PUNICODE_STRING pattern = stack->Parameters.QueryDirectory.FileName;
        if (pattern && pattern->Length)
            ccb->pattern.assign(pattern->Buffer, pattern->Length / sizeof(WCHAR));
        else if (first)
            ccb->pattern = u"*";
        NTSTATUS status = Snapshot(ccb);
        if (!NT_SUCCESS(status)) return Complete(irp, status);
        ccb->scanStarted = true;
    }
    if (ccb->next >= ccb->entries.size())
        return Complete(irp, first && ccb->entries.empty() ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES);

    ULONG used = 0, previous = 0;
    bool any = false;
    std::vector<UCHAR> record;
    while (ccb->next < ccb->entries.size()) {
        BuildEntry(infoClass, ccb->entries[ccb->next], &record, &fixed);
        ULONG offset = any ? Align8(used) : 0;
        ULONG size = static_cast<ULONG>(record.size());
        if (!any && size > length) {
            // The first entry's name does not fit: what fits, and it is consumed.
            std::memcpy(buffer, record.data(), length);
            ccb->next++;
            return Complete(irp, STATUS_BUFFER_OVERFLOW, length);
        }
        if (offset + size > length) break;
        if (any) *reinterpret_cast<ULONG*>(buffer + previous) = offset - previous;
        std::memcpy(buffer + offset, record.data(), size);
        previous = offset;
        used = offset + size;
        any = true;
        ccb->next++;
        if (stack->Flags & kReturnSingleEntry) break;
    }
    return Complete(irp, STATUS_SUCCESS, used);
}

}  // namespace hostfs
