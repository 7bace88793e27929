/*
 * Loads and stores AmvToZar's settings as DWORD values under two per-user registry keys, one for
 * conversion choices and one for the rate control's thresholds. Each key is opened, or created
 * when missing, for every load or store and closed straight after. A key that cannot be opened is
 * null, which turns every Read and Write on it into a no-op, so loading then keeps the struct's
 * defaults. Only loaded values are clamped; storing writes them as given.
 */
#include "shell/AmvToZar/amx_settings.h"

#include <algorithm>

#include "platform/win32/win32.h"

namespace {

constexpr char kConvertKey[] = "Software\\KIV\\AmvToZar\\Convert";
constexpr char kCompressionKey[] = "Software\\KIV\\AmvToZar\\Compression";

HKEY OpenOrCreate(const char* path)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

void Read(HKEY key, const char* name, uint32_t* value)
{
    DWORD type = 0, data = 0, size = sizeof data;
    // A value is taken only when the query succeeds, its type is REG_DWORD and it is exactly 4
    // bytes; in any other case *value keeps the default it already held.
    if (key && RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof data)
        *value = data;
}

void Write(HKEY key, const char* name, uint32_t value)
{
    const DWORD data = value;
    // The write's result is ignored, so a failed store is not reported.
    if (key) RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

}  // namespace

AmxStoredSettings LoadAmxSettings()
{
    AmxStoredSettings s;
    HKEY convert = OpenOrCreate(kConvertKey);
    Read(convert, "DataRate", &s.dataRate);
    Read(convert, "NtscSetup", &s.ntscSetup);
    Read(convert, "Hardware", &s.hardware);
    if (convert) RegCloseKey(convert);
    HKEY compression = OpenOrCreate(kCompressionKey);
    Read(compression, "UpperThreshold", &s.upperThreshold);
    Read(compression, "LowerThreshold", &s.lowerThreshold);
    if (compression) RegCloseKey(compression);
    // For example, a stored NtscSetup of 5 becomes 1, and thresholds of 0 and 250 become 10 and
    // 100; DataRate and Hardware are not limited.
    s.ntscSetup = std::min<uint32_t>(s.ntscSetup, 1);
    s.upperThreshold = std::clamp<uint32_t>(s.upperThreshold, 10, 100);
    s.lowerThreshold = std::clamp<uint32_t>(s.lowerThreshold, 10, 100);
    return s;
}

void StoreAmxSettings(const AmxStoredSettings& settings, bool withBoard)
{
    HKEY convert = OpenOrCreate(kConvertKey);
    Write(convert, "DataRate", settings.dataRate);
    Write(convert, "NtscSetup", settings.ntscSetup);
    // Without 'withBoard', the Hardware value already in the registry is left unchanged.
    if (withBoard) Write(convert, "Hardware", settings.hardware);
    if (convert) RegCloseKey(convert);
    HKEY compression = OpenOrCreate(kCompressionKey);
    Write(compression, "UpperThreshold", settings.upperThreshold);
    Write(compression, "LowerThreshold", settings.lowerThreshold);
    if (compression) RegCloseKey(compression);
}
