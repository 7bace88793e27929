// Event-log messages of the file-system service ZarService: identifiers of
// its message table (facility 7; 0x4007xxxx information, 0x8007xxxx
// warning, 0xC007xxxx error) and their texts, as the event viewer shows them.
#pragma once

#include <cstdint>

// The source name is the same as the last part of ZARSVC_EVENT_KEY, so records logged under this
// name find the key below.
inline constexpr const char* ZARSVC_EVENT_SOURCE = "ZarService";
// The backslashes are doubled for C++, so the key path itself has single separators between its
// parts.
inline constexpr const char* ZARSVC_EVENT_KEY = "System\\CurrentControlSet\\Services\\EventLog\\System\\ZarService";
inline constexpr uint32_t ZARSVC_EVENT_TYPES_SUPPORTED = 7;

// Only THREAD_START_FAILED has the warning prefix 0x8007, and only the first two ids have the
// information prefix 0x4007. The low word runs from 1 to 0x10 without gaps, so each id is unique.
inline constexpr uint32_t ZARSVC_MSG_EVENT_LOGGING_ENABLED = 0x40070001;
inline constexpr uint32_t ZARSVC_MSG_STARTED = 0x40070002;
inline constexpr uint32_t ZARSVC_MSG_CTRL_HANDLER_FAILED = 0xC0070003;
inline constexpr uint32_t ZARSVC_MSG_STATUS_REPORT_FAILED = 0xC0070004;
inline constexpr uint32_t ZARSVC_MSG_THREAD_START_FAILED = 0x80070005;
inline constexpr uint32_t ZARSVC_MSG_IMAGE_LIBRARY_INIT_FAILED = 0xC0070006;
inline constexpr uint32_t ZARSVC_MSG_STOP_EVENT_FAILED = 0xC0070007;
inline constexpr uint32_t ZARSVC_MSG_VERSION_INFO_FAILED = 0xC0070008;
inline constexpr uint32_t ZARSVC_MSG_FS_DRIVER_OPEN_FAILED = 0xC0070009;
inline constexpr uint32_t ZARSVC_MSG_OUT_OF_MEMORY = 0xC007000A;
inline constexpr uint32_t ZARSVC_MSG_PREFS_READ_FAILED = 0xC007000B;
inline constexpr uint32_t ZARSVC_MSG_FILE_SIZES_FAILED = 0xC007000C;
inline constexpr uint32_t ZARSVC_MSG_FILE_TYPES_REGISTER_FAILED = 0xC007000D;
inline constexpr uint32_t ZARSVC_MSG_DLL_INIT_FAILED = 0xC007000E;
inline constexpr uint32_t ZARSVC_MSG_HARDWARE_INIT_FAILED = 0xC007000F;
inline constexpr uint32_t ZARSVC_MSG_SDTI_FLAGS_REGISTER_FAILED = 0xC0070010;

// Name is the identifier spelled as text, so a lookup can report which constant it matched. Text
// is UTF-16 and ends in CRLF, as the event viewer shows it.
struct ZARSVC_MESSAGE {
    uint32_t Id;
    const char* Name;
    const char16_t* Text;  // language 1033
};

// There are sixteen entries in ascending id order, each id appearing once. ZarSvcFindMessage
// returns the first match, so a repeated id would hide the later entry.
inline constexpr ZARSVC_MESSAGE ZarSvcMessages[] = {
    {ZARSVC_MSG_EVENT_LOGGING_ENABLED, "ZARSVC_MSG_EVENT_LOGGING_ENABLED", u"Event logging enabled for ZarService.\r\n"},
    {ZARSVC_MSG_STARTED, "ZARSVC_MSG_STARTED", u"ZarService has successfully started.\r\n"},
    {ZARSVC_MSG_CTRL_HANDLER_FAILED, "ZARSVC_MSG_CTRL_HANDLER_FAILED",
     u"Failed to register service control handler.\r\n"},
    {ZARSVC_MSG_STATUS_REPORT_FAILED, "ZARSVC_MSG_STATUS_REPORT_FAILED",
     u"Failed to report status to Service Control Manager.\r\n"},
    {ZARSVC_MSG_THREAD_START_FAILED, "ZARSVC_MSG_THREAD_START_FAILED", u"Failed to start a thread.\r\n"},
    {ZARSVC_MSG_IMAGE_LIBRARY_INIT_FAILED, "ZARSVC_MSG_IMAGE_LIBRARY_INIT_FAILED",
     u"Failed to initialize Pixo Library.\r\n"},
    {ZARSVC_MSG_STOP_EVENT_FAILED, "ZARSVC_MSG_STOP_EVENT_FAILED", u"Failed to create Stop Event.\r\n"},
    {ZARSVC_MSG_VERSION_INFO_FAILED, "ZARSVC_MSG_VERSION_INFO_FAILED", u"Failed to get version info from DLL.\r\n"},
    {ZARSVC_MSG_FS_DRIVER_OPEN_FAILED, "ZARSVC_MSG_FS_DRIVER_OPEN_FAILED",
     u"Failed to open File System kernel driver.\r\n"},
    {ZARSVC_MSG_OUT_OF_MEMORY, "ZARSVC_MSG_OUT_OF_MEMORY", u"Failed to allocate memory.\r\n"},
    {ZARSVC_MSG_PREFS_READ_FAILED, "ZARSVC_MSG_PREFS_READ_FAILED",
     u"Failed to read preferences from kernel driver.\r\n"},
    {ZARSVC_MSG_FILE_SIZES_FAILED, "ZARSVC_MSG_FILE_SIZES_FAILED", u"Failed to compute file sizes.\r\n"},
    {ZARSVC_MSG_FILE_TYPES_REGISTER_FAILED, "ZARSVC_MSG_FILE_TYPES_REGISTER_FAILED",
     u"Failed to register file types with kernel driver.\r\n"},
    {ZARSVC_MSG_DLL_INIT_FAILED, "ZARSVC_MSG_DLL_INIT_FAILED", u"Failed to intialize DLL, or no devices found.\r\n"},
    {ZARSVC_MSG_HARDWARE_INIT_FAILED, "ZARSVC_MSG_HARDWARE_INIT_FAILED", u"Failed to intialize hardware.\r\n"},
    {ZARSVC_MSG_SDTI_FLAGS_REGISTER_FAILED, "ZARSVC_MSG_SDTI_FLAGS_REGISTER_FAILED",
     u"Failed to register SDTI flags with kernel driver.\r\n"},
};

// The program's message-table entry of an identifier (null when it has none),
// as the event viewer looks up the text of a record the service logged.
constexpr const ZARSVC_MESSAGE* ZarSvcFindMessage(uint32_t id)
{
    // A linear scan over the sixteen entries, usable at compile time. For example, 0xC0070004
    // yields the entry whose text is "Failed to report status to Service Control Manager.", and an
    // id missing from the table, such as 0x40070011, falls through to nullptr.
    for (const ZARSVC_MESSAGE& m : ZarSvcMessages)
        if (m.Id == id) return &m;
    return nullptr;
}
