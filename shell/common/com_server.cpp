// The servers' shared helpers that are not templates.
#include "com_server.h"

namespace kivshell {

// Runs the script with this module's own path, and a truncated path counts as failure. Any failed
// registration is reported as SELFREG_E_CLASS, while unregistration returns the script's own
// result.
HRESULT RunServerScript(HINSTANCE module, const char* script, bool registering)
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(static_cast<HMODULE>(module), path, sizeof path);
    if (n == 0 || n >= sizeof path) return HRESULT_FROM_WIN32(GetLastError());
    const HRESULT hr = RunRegistryScript(script, path, registering ? TRUE : FALSE);
    return FAILED(hr) && registering ? SELFREG_E_CLASS : hr;
}

// The first call measures the text including its NUL, the second converts into the string, and the
// NUL is then dropped. Null input or a failed conversion gives an empty string.
std::string ToAnsi(LPCOLESTR text)
{
    if (!text) return {};
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(size_t(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(size_t(bytes - 1));
    return out;
}

// The same two calls the other way, from the ANSI code page; a failure gives an empty string.
std::u16string ToWide(const std::string& text)
{
    const int chars = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (chars <= 0) return {};
    std::u16string out(size_t(chars), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), chars);
    out.resize(size_t(chars - 1));
    return out;
}

}  // namespace kivshell
