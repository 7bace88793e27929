// The layer's own rules: the status-to-error table against every status the
// kernel's headers define, DOS to NT paths, the ANSI code page, the memory
// checks' never-fault policy, LoadLibrary's search, and the floating-point
// state every thread starts with.
#include <sys/mman.h>

#include <fstream>
#include <regex>

#include "platform/win32/w32_internal.h"
#include "tests/support/x87_precision.h"
#include "w32_machine.h"

namespace {

// Each header under platform/nt is read whole, and every match of the regex gives a status name
// (group 1) and its hex value (group 2). Both the name and the header file go into the failure
// message, so a missing mapping points straight at its definition.
TEST(StatusTable, EveryStatusTheKernelDefinesHasAnError)
{
    // A status added to a kernel header without a Win32 error would reach
    // callers as ERROR_MR_MID_NOT_FOUND.
    const std::regex definition(R"((STATUS_[A-Z0-9_]+)\s*=\s*(?:\(NTSTATUS\))?(0x[0-9A-Fa-f]+))");
    // Counts the definitions found. The check at the end needs more than 50, so a directory or a
    // regex that matches nothing fails the test instead of passing with an empty loop.
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZAR_SOURCE_DIR) + "/platform/nt")) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        for (std::sregex_iterator m(text.begin(), text.end(), definition), end; m != end; ++m) {
            // Base 16 parses the hex digits. The cast keeps all 32 bits, so an error status such
            // as 0xC0000034 keeps its high bit as a negative NTSTATUS.
            auto status = static_cast<NTSTATUS>(std::stoul((*m)[2], nullptr, 16));
            EXPECT_NE(RtlNtStatusToDosError(status), ERROR_MR_MID_NOT_FOUND)
                << (*m)[1] << " in " << entry.path().filename();
            ++seen;
        }
    }
    EXPECT_GT(seen, 50);

    // Fixed pairs on top of the scan: each mapping listed must give exactly this error, not just
    // any known one.
    struct Case {
        NTSTATUS status;
        DWORD error;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {static_cast<NTSTATUS>(0xC0070000 | ERROR_BAD_EXE_FORMAT), ERROR_BAD_EXE_FORMAT},
        {static_cast<NTSTATUS>(0xC0FFEE01), ERROR_MR_MID_NOT_FOUND},
    };
    // NtStatusName labels a failing case by the status's name rather than its number.
    for (const Case& c : cases) EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << NtStatusName(c.status);
}

// The cases are worked examples. "c:/x//y/./z/../w" has its slashes turned round, the empty and
// "." parts dropped, "z" removed by "..", and the drive letter upper-cased. "C:\..\..\x" cannot
// climb above the root. Trailing dots and spaces are cut from "name. ". The "\\?\" prefix passes
// its path on untouched, ".." included. "\\server\share" becomes the UNC form.
TEST(Paths, DosPathsBecomeNtPaths)
{
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    struct Case {
        const char16_t* dos;
        const char16_t* nt;
    } cases[] = {
        {u"\\\\.\\KIVZAR0", u"\\??\\KIVZAR0"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\??\\C:\\a\\..\\b"},
        {u"C:\\x\\y.txt", u"\\??\\C:\\x\\y.txt"},
        {u"c:/x//y/./z/../w", u"\\??\\C:\\x\\y\\w"},
        {u"C:\\..\\..\\x", u"\\??\\C:\\x"},
        {u"C:\\x\\name. ", u"\\??\\C:\\x\\name"},
        {u"rel\\f", u"\\??\\C:\\rel\\f"},
        {u"\\rooted", u"\\??\\C:\\rooted"},
        {u"D:rel", u"\\??\\D:\\rel"},
        {u"C:", u"\\??\\C:\\"},
        {u"\\\\server\\share\\f", u"\\??\\UNC\\server\\share\\f"},
    };
    for (const Case& c : cases) {
        std::u16string nt;
        // ASSERT stops the test on a failed conversion, before the empty output string is
        // compared.
        ASSERT_TRUE(w32::DosPathToNtPath(c.dos, &nt)) << NtNarrow(c.dos);
        EXPECT_EQ(nt, c.nt) << NtNarrow(c.dos);
    }
    std::u16string nt;
    // An empty path is refused, and the last error is set to ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(w32::DosPathToNtPath(u"", &nt));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(CodePages, AnsiIsWindows1252AndEveryByteRoundTrips)
{
    char all[256];
    // Every byte value 0 through 255 is converted, the NUL at index 0 included.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    char16_t wide[256];
    // With an explicit length no terminator is added, so the count is exactly 256: one character
    // per byte.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, all, 256, wide, 256), 256);
    EXPECT_EQ(wide[0x80], u'\u20AC');
    EXPECT_EQ(wide[0x9F], u'\u0178');
    EXPECT_EQ(wide[0xE9], u'\u00E9');
    char back[256];
    // Starts as TRUE so the check below proves the call cleared it.
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, 256, back, 256, nullptr, &usedDefault), 256);
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(std::memcmp(all, back, 256), 0);

    const char16_t greek[] = u"\u03A9!";
    // A length of -1 converts through the terminator. Omega has no code-page-1252 byte and becomes
    // the default '?', so the count is '?', '!' and NUL: 3.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, greek, -1, back, sizeof back, nullptr, &usedDefault), 3);
    EXPECT_TRUE(usedDefault);
    EXPECT_STREQ(back, "?!");
    // A null output buffer asks only for the size. In UTF-8, Omega takes two bytes, plus '!' and
    // NUL, giving 4.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, greek, -1, nullptr, 0, nullptr, nullptr), 4);
    // "abc" with its terminator needs 4 characters but only 2 fit, so the call returns 0 and sets
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// Pages: read/write, read-only, none.
struct Pages {
    // Maps three pages, then lowers the second to read-only and the third to no access. The page
    // order matters: each case below steps from one page into the next.
    Pages()
    {
        base = static_cast<char*>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // The first two pages are filled before they are protected. The last byte of the second
        // page is a NUL, so a string started in the read-only page ends just before the no-access
        // page.
        std::memset(base, 'x', 2 * 4096);
        base[2 * 4096 - 1] = '\0';
        mprotect(base + 4096, 4096, PROT_READ);
        mprotect(base + 2 * 4096, 4096, PROT_NONE);
    }
    // Unmaps all three pages, whatever protection each has.
    ~Pages() { munmap(base, 3 * 4096); }
    char* base;
};

// Each case checks both reading and writing. Ranges that cross a page boundary take the stricter
// answer: rw+4000 for 200 bytes ends inside the read-only page, so it is readable but not
// writable.
TEST(MemoryChecks, AnswerWithoutFaulting)
{
    Pages p;
    // Stack memory must be judged by its protection like any other mapping.
    char onStack[256] = {};
    char* rw = p.base;
    char* ro = p.base + 4096;
    char* none = p.base + 2 * 4096;
    struct Case {
        const char* what;
        void* at;
        UINT_PTR size;
        // badRead and badWrite hold the TRUE or FALSE that each probe is expected to return.
        BOOL badRead, badWrite;
    } cases[] = {
        {"read/write page", rw, 4096, FALSE, FALSE},
        {"the caller's stack", onStack, sizeof onStack, FALSE, FALSE},
        {"read-only page", ro, 4096, FALSE, TRUE},
        {"into the read-only page", rw + 4000, 200, FALSE, TRUE},
        {"no-access page", none, 1, TRUE, TRUE},
        {"runs into the no-access page", ro + 4095, 2, TRUE, TRUE},
        {"zero length anywhere", none, 0, FALSE, FALSE},
        {"null", nullptr, 1, TRUE, TRUE},
        {"wraps", reinterpret_cast<void*>(0xFFFFF000), 0x2000, TRUE, TRUE},
    };
    for (const Case& c : cases) {
        // Names the failing case in gtest's output, since the loop hides which entry it was.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsBadReadPtr(c.at, c.size), c.badRead);
        EXPECT_EQ(IsBadWritePtr(c.at, c.size), c.badWrite);
    }
    // The write probe changes nothing.
    EXPECT_EQ(rw[0], 'x');
    // A function in this program is executable code, so the check finds nothing wrong.
    EXPECT_FALSE(IsBadCodePtr(reinterpret_cast<FARPROC>(&GetTickCount)));
    EXPECT_TRUE(IsBadCodePtr(reinterpret_cast<FARPROC>(none)));
    // A string that ends before the bad page is good; one that runs into it is not.
    EXPECT_FALSE(IsBadStringPtrA(ro, 10000));
    // The 50 bytes from ro+4000 are all readable, and reaching the limit without a NUL still
    // counts as good.
    EXPECT_FALSE(IsBadStringPtrA(ro + 4000, 50));  // within the limit, no terminator needed
    ro[-1] = 'x';
    // The page becomes writable only so its terminator can be overwritten.
    mprotect(ro, 4096, PROT_READ | PROT_WRITE);
    // With the NUL gone, a string from ro+4000 runs on into the no-access page before its
    // 10000-byte limit, so it is bad.
    ro[4095] = 'y';
    EXPECT_TRUE(IsBadStringPtrA(ro + 4000, 10000));
}

TEST(Modules, DllNamesFindSharedObjectsNextToTheProgram)
{
    // The DLL name is looked up as a shared object in the program's own folder.
    HMODULE m = LoadLibraryA("W32TestMod.dll");  // found as libw32testmod.so
    ASSERT_NE(m, nullptr) << GetLastError();
    using Add = int (*)(int, int);
    // The cast passes through void* to turn the FARPROC into the export's real signature.
    auto add = reinterpret_cast<Add>(reinterpret_cast<void*>(GetProcAddress(m, "W32TestAdd")));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    // An unknown export returns null and sets ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(GetProcAddress(m, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(m));
    // A library that is not found fails with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryA("NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// The library shares the program's runtime: what the program made, by name
// or by handle, is the library's too; its entry runs once for each event of
// its life, in order.
TEST(Modules, ALoadedLibrarySharesTheProgramsHandlesAndIsAttachedAndDetachedOnce)
{
    // The library's entry adds each event it handles to W32TESTMOD_LOG. Clearing the variable
    // first makes the log start empty for this test.
    unsetenv("W32TESTMOD_LOG");
    // The event is manual-reset and starts unset, so a signalled state afterwards can only come
    // from the library's attach.
    HANDLE named = CreateEventA(nullptr, TRUE, FALSE, "W32TestModEvent");
    ASSERT_NE(named, nullptr);
    HMODULE m = LoadLibraryA("W32TestMod.dll");
    ASSERT_NE(m, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_OBJECT_0) << "the library opened the program's event by name";
    // A name without ".dll" and in other case finds the module already loaded and returns the same
    // handle. Its load count rises to 2.
    HMODULE again = LoadLibraryA("w32testmod");
    EXPECT_EQ(again, m);
    EXPECT_EQ(GetModuleHandleA("W32TESTMOD.DLL"), m);
    char path[64];
    // The returned length leaves out the terminator: "C:\WINNT\system32\W32TestMod.dll" is 32
    // characters.
    EXPECT_EQ(GetModuleFileNameA(m, path, sizeof path), 32u);
    EXPECT_STREQ(path, "C:\\WINNT\\system32\\W32TestMod.dll");

    // This event has no name, so the library can reach it only through the handle passed to it.
    HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    using SetByHandle = BOOL (*)(HANDLE);
    auto set = reinterpret_cast<SetByHandle>(reinterpret_cast<void*>(GetProcAddress(m, "W32TestSetByHandle")));
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set(mine));
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0) << "the library set the program's event by handle";

    // Starting and ending one thread gives the library one thread-attach and one thread-detach.
    HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // This drops the load count from 2 to 1, so there is no detach yet.
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_STREQ(std::getenv("W32TESTMOD_LOG"), "attach,thread-attach,thread-detach") << "loaded twice, attached once";
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_STREQ(std::getenv("W32TESTMOD_LOG"), "attach,thread-attach,thread-detach,detach");
    // Once the last reference is freed the handle is invalid, so a third free fails.
    EXPECT_FALSE(FreeLibrary(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetModuleHandleA("W32TestMod"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    CloseHandle(mine);
    CloseHandle(named);
}

TEST(Modules, ALibraryThatRefusesItsAttachIsDetachedAndNotLoaded)
{
    unsetenv("W32TESTMOD_LOG");
    // This variable makes the library's entry refuse its process attach.
    setenv("W32TESTMOD_REFUSE", "1", 1);
    EXPECT_EQ(LoadLibraryA("W32TestMod.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DLL_INIT_FAILED));
    unsetenv("W32TESTMOD_REFUSE");
    // Even a refused attach is followed by a detach call before the module is dropped.
    EXPECT_STREQ(std::getenv("W32TESTMOD_LOG"), "attach,detach");
    EXPECT_EQ(GetModuleHandleA("W32TestMod"), nullptr);
    // Refused once, it loads afresh the next time.
    HMODULE m = LoadLibraryA("W32TestMod.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(FreeLibrary(m));
    // The log is not cleared between the two loads, so the second attach and detach are added
    // after the first pair.
    EXPECT_STREQ(std::getenv("W32TESTMOD_LOG"), "attach,detach,attach,detach");
}

TEST(SystemInformation, FoldersPathsAndTheProcessHeapAnswerAsWindowsDoes)
{
    char buffer[64];
    // The return value counts the characters without the terminator: "C:\WINNT" is 8.
    EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "C:\\WINNT");
    // The system folder is 17 characters, so a 5-byte buffer gets 18 back. A buffer of exactly 18
    // then succeeds and returns 17.
    EXPECT_EQ(GetSystemDirectoryA(buffer, 5), 18u) << "too small: the size needed, terminator included";
    EXPECT_EQ(GetSystemDirectoryA(buffer, 18), 17u);
    EXPECT_STREQ(buffer, "C:\\WINNT\\system32");

    LPSTR part = nullptr;
    // The ".." is removed. Part points at "name.kiv", 5 characters into "C:\b\name.kiv", which is
    // 13 characters long.
    EXPECT_EQ(GetFullPathNameA("C:\\a\\..\\b\\name.kiv", sizeof buffer, buffer, &part), 13u);
    EXPECT_STREQ(buffer, "C:\\b\\name.kiv");
    EXPECT_EQ(part, buffer + 5);
    // A path ending in a backslash has no file part, so part is set to null.
    EXPECT_EQ(GetFullPathNameA("C:\\b\\", sizeof buffer, buffer, &part), 5u);
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(GetFullPathNameA("", sizeof buffer, buffer, &part), 0u);

    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwPageSize, 4096u);
    EXPECT_EQ(info.dwAllocationGranularity, 65536u);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);

    HANDLE heap = GetProcessHeap();
    // HEAP_ZERO_MEMORY is why even the last byte, block[99], reads as zero.
    auto* block = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    EXPECT_EQ(HeapSize(heap, 0, block), 100u);
    EXPECT_EQ(block[99], 0);
    block[0] = 42;
    // The block may move as it grows from 100 to 5000 bytes, but its first byte must come along.
    block = static_cast<unsigned char*>(HeapReAlloc(heap, 0, block, 5000));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 42) << "a reallocation keeps the contents";
    // Growing to 6000 bytes with HEAP_REALLOC_IN_PLACE_ONLY is refused here, and the old block
    // stays valid at its old size.
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 6000), nullptr);
    EXPECT_EQ(HeapSize(heap, 0, block), 5000u) << "a refused reallocation leaves the block";
    // A 2 GiB request fails and sets ERROR_NOT_ENOUGH_MEMORY.
    EXPECT_EQ(HeapAlloc(heap, 0, 0x80000000u), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(HeapAlloc(nullptr, 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(HeapFree(heap, 0, block));
    // Freeing a null pointer counts as success.
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
}

TEST(Time, SystemTimeConversionsAgree)
{
    // The fields are year, month, day of week, day, hour, minute, second and milliseconds. The day
    // of week is given as 0 because conversion works it out on the way back.
    SYSTEMTIME st{2001, 2, 0, 28, 23, 59, 58, 999};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, 2001);
    EXPECT_EQ(back.wMonth, 2);
    EXPECT_EQ(back.wDay, 28);
    EXPECT_EQ(back.wDayOfWeek, 3);  // a Wednesday
    EXPECT_EQ(back.wSecond, 58);
    EXPECT_EQ(back.wMilliseconds, 999);
    // 2001 is not a leap year, so 29 February is refused.
    st.wDay = 29;  // 2001 is no leap year
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft));
    // A zero FILETIME is the start of its epoch, 1 January 1601.
    FILETIME epoch{0, 0};
    ASSERT_TRUE(FileTimeToSystemTime(&epoch, &back));
    EXPECT_EQ(back.wYear, 1601);
    EXPECT_EQ(back.wDayOfWeek, 1);  // a Monday
}

// An NT thread's x87 unit rounds every result to double. The program's main
// thread runs so from its start, and a thread CreateThread makes starts so
// even when the thread that made it had switched to extended precision.
TEST(FloatingPoint, TheMainThreadAndEveryCreatedThreadRoundToDoubleAsANewNtThreadDoes)
{
    // The expected word is the double-rounding state of a new NT thread described above.
    EXPECT_EQ(ntfpu::ControlWord(), 0x027F) << "the main thread";
    // The sum equals kDoubleSum only when each addition rounds to double. Under extended precision
    // it comes out as exactly 1.0.
    EXPECT_EQ(x87::SumOfSevenSevenths(), x87::kDoubleSum) << "the main thread";

    struct Seen {
        uint16_t word = 0;
        double sum = 0;
    };
    // One slot for a thread created running, one for a thread created suspended. Each thread
    // writes only to its own slot.
    Seen seen[2];
    {
        // The creating thread runs with kLinuxControlWord inside this block, so a new thread that
        // simply inherited its creator's word would fail the checks below.
        x87::ControlWordScope extended(x87::kLinuxControlWord);
        ASSERT_EQ(x87::SumOfSevenSevenths(), 1.0) << "extended precision keeps the low bits the double sum loses";
        for (Seen& s : seen) {
            const bool suspended = &s == &seen[1];
            HANDLE thread = CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    auto* s = static_cast<Seen*>(p);
                    s->word = ntfpu::ControlWord();
                    s->sum = x87::SumOfSevenSevenths();
                    return 0;
                },
                &s, suspended ? DWORD(CREATE_SUSPENDED) : DWORD(0), nullptr);
            ASSERT_NE(thread, nullptr);
            // The suspended thread is resumed only after it is created, so its word shows the
            // state it was created with.
            if (suspended) ResumeThread(thread);
            // Waiting for the thread before the next iteration makes sure its slot is written
            // before it is read.
            ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
    }
    for (const Seen& s : seen) {
        EXPECT_EQ(s.word, 0x027F) << (&s == &seen[0] ? "a running thread" : "a thread created suspended");
        EXPECT_EQ(s.sum, x87::kDoubleSum);
    }
    EXPECT_EQ(ntfpu::ControlWord(), 0x027F) << "the main thread's word is back";
}

}  // namespace

TEST(Security, ANullDaclDescriptorIsAcceptedWhereverAttributesArePassed)
{
    SECURITY_DESCRIPTOR sd;
    // Only SECURITY_DESCRIPTOR_REVISION is accepted; revision 2 fails with ERROR_UNKNOWN_REVISION.
    EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
    EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    EXPECT_TRUE(IsValidSecurityDescriptor(&sd));
    // Both start opposite to the values expected, so the checks prove the call wrote them.
    BOOL present = FALSE, defaulted = TRUE;
    // A non-null start value shows that the call overwrote it with the null DACL.
    PACL dacl = reinterpret_cast<PACL>(&sd);
    ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);
    EXPECT_FALSE(defaulted);
    // A DACL with entries would be ignored here: refused instead.
    alignas(8) BYTE entries[32] = {2};
    // Only a null DACL is supported; a real ACL buffer is refused with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(entries), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // Objects made with it, named and inheritable, work as with no attributes.
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, TRUE};
    HANDLE event = CreateEventA(&sa, TRUE, FALSE, "W32TestNullDacl");
    ASSERT_NE(event, nullptr);
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "W32TestNullDacl");
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // A mapping backed by the paging file takes the same attributes.
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, "W32TestNullDaclMap");
    EXPECT_NE(mapping, nullptr);
    CloseHandle(mapping);
    CloseHandle(opened);
    CloseHandle(event);
}

TEST(VersionInfo, TheSystemsOwnFilesHaveARecordAndOtherFilesNone)
{
    char system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
    const std::string folder = system;
    const struct {
        std::string path;
        DWORD error;  // 0: it has a record
        DWORD type;
    } cases[] = {
        {folder + "\\drivers\\ZARKD.SYS", 0, VFT_DRV},
        {folder + "\\drivers\\zarfskd.sys", 0, VFT_DRV},
        {folder + "\\ZarDll.dll", 0, VFT_DLL},
        {folder + "\\ZarService.exe", 0, VFT_APP},
        {folder + "\\ZARKD.sys", ERROR_FILE_NOT_FOUND, 0},          // not where the system puts it
        {folder + "\\drivers\\Other.sys", ERROR_FILE_NOT_FOUND, 0},
        {folder, ERROR_RESOURCE_TYPE_NOT_FOUND, 0},                 // there, but not a file of the system
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts nonzero so the check proves the call cleared it.
        DWORD handle = 7;
        DWORD size = GetFileVersionInfoSizeA(c.path.c_str(), &handle);
        EXPECT_EQ(handle, 0u);
        if (c.error) {
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
        std::vector<BYTE> block(size);
        // A buffer one byte short of the reported size is refused with ERROR_INSUFFICIENT_BUFFER.
        EXPECT_FALSE(GetFileVersionInfoA(c.path.c_str(), 0, size - 1, block.data()));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        ASSERT_TRUE(GetFileVersionInfoA(c.path.c_str(), 0, size, block.data()));
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The "\" query returns the fixed-size record at the root of the block.
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &length));
        EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
        EXPECT_EQ(fixed->dwFileType, c.type);
        char text[32];
        // Builds "a.b.c.d" from the two version words, high half first, to compare with the string
        // record.
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
        DWORD* translation = nullptr;
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&translation),
                                   &length));
        // The low word of the translation entry is the language ID, 0x0409, which is also the
        // first half of the "040904B0" key used below.
        EXPECT_EQ(LOWORD(*translation), 0x0409);
        char* version = nullptr;
        ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                                   reinterpret_cast<LPVOID*>(&version), &length));
        EXPECT_STREQ(version, text);  // the string and the fixed words agree
        // A name missing from the string table makes the query fail.
        EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\NoSuchName",
                                    reinterpret_cast<LPVOID*>(&version), &length));
    }
}

