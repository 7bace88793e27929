// An Internet library that lacks FtpFindFirstFileA, for the binding's test:
// seven of the eight entry points, none of which is ever called.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void* InternetOpenA() { return nullptr; }
EXPORT void* InternetSetStatusCallback() { return nullptr; }
EXPORT void* InternetConnectA() { return nullptr; }
EXPORT int InternetCloseHandle() { return 0; }
EXPORT int InternetReadFile() { return 0; }
EXPORT int InternetGetLastResponseInfoA() { return 0; }
EXPORT void* FtpOpenFileA() { return nullptr; }
