// Registry scripts of in-process servers: parsed whole first, so a script
// with a mistake writes nothing, then walked to write or to remove.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "objbase.h"

namespace {

struct Entry {
    // A Value is a named value set on its parent key; a Key may carry a default value and
    // children.
    enum Kind { Key, Value } kind = Key;
    // Only Key entries use this: NoRemove keys survive unregistering, ForceRemove keys are deleted
    // before being written.
    enum Removal { Normal, NoRemove, ForceRemove } removal = Normal;
    std::string name;
    bool hasData = false;
    char type = 's';  // 's' text, 'd' number
    std::string data;
    std::vector<Entry> children;
};

struct Root {
    HKEY hkey;
    std::vector<Entry> entries;
};

class Parser {
public:
    explicit Parser(const char* text) : text_(text) {}

    bool Script(std::vector<Root>& roots)
    {
        std::string token;
        while (Next(token)) {
            HKEY root = nullptr;
            if (token == "HKCR" || token == "HKEY_CLASSES_ROOT") root = HKEY_CLASSES_ROOT;
            if (token == "HKLM" || token == "HKEY_LOCAL_MACHINE") root = HKEY_LOCAL_MACHINE;
            // Each root must be HKCR or HKLM (or the long name) followed by an opening brace.
            if (!root || !Expect("{")) return false;
            Root r{root, {}};
            if (!Entries(r.entries)) return false;
            roots.push_back(std::move(r));
        }
        // Next also fails on an unterminated quote, which clears ok_; this tells that apart from
        // the plain end of the text.
        return ok_;
    }

private:
    // Entries up to and including the closing brace.
    bool Entries(std::vector<Entry>& entries)
    {
        std::string token;
        for (;;) {
            // Text ending before the closing brace is malformed.
            if (!Next(token)) return false;
            if (token == "}") return true;
            Entry e;
            if (token == "val") {
                e.kind = Entry::Value;
                if (!Next(token)) return false;
                e.name = token;
                if (!Expect("=") || !Data(e)) return false;
                entries.push_back(std::move(e));
                continue;
            }
            if (token == "NoRemove" || token == "ForceRemove") {
                e.removal = token == "NoRemove" ? Entry::NoRemove : Entry::ForceRemove;
                if (!Next(token)) return false;
            }
            // A bare brace or '=' cannot be a key name.
            if (token == "{" || token == "}" || token == "=") return false;
            e.name = token;
            if (Peek() == '=') {
                Next(token);
                if (!Data(e)) return false;
            }
            // A key with neither data nor a block is still an entry: registering creates it empty.
            if (BlockOpens()) {
                Next(token);
                if (!Entries(e.children)) return false;
            }
            entries.push_back(std::move(e));
        }
    }

    bool Data(Entry& e)
    {
        std::string type;
        if (!Next(type) || (type != "s" && type != "d")) return false;
        e.type = type[0];
        e.hasData = true;
        SkipSpace();
        // Data is a type letter then a quoted string: "s 'text'" or "d '16'".
        if (text_[at_] != '\'' || !Quoted(e.data)) return false;
        if (e.type == 'd') {
            char* end = nullptr;
            // Base 0 accepts decimal, hex ("0x10") or octal; the whole text must parse and may not
            // be empty.
            std::strtoul(e.data.c_str(), &end, 0);
            if (e.data.empty() || *end) return false;
        }
        return true;
    }

    void SkipSpace()
    {
        while (text_[at_] && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    bool BlockOpens()
    {
        if (Peek() != '{') return false;
        const char after = text_[at_ + 1];
        // The same standing-alone rule as Next, so a "{guid}" name after a key is not read as a
        // block.
        return !after || std::isspace(static_cast<unsigned char>(after)) || after == '}';
    }
    char Peek()
    {
        SkipSpace();
        return text_[at_];
    }
    bool Quoted(std::string& out)
    {
        // Called with at_ on the opening quote: 'it''s' reads as it's.
        ++at_;
        out.clear();
        for (;;) {
            const char c = text_[at_];
            if (!c) return ok_ = false;
            ++at_;
            if (c == '\'') {
                if (text_[at_] != '\'') return true;
                ++at_;  // '' is one quote
            }
            out += c;
        }
    }
    // The next token: a brace, '=', a quoted name, or a bare word.
    bool Next(std::string& token)
    {
        SkipSpace();
        const char c = text_[at_];
        if (!c) return false;
        // A brace opens a block only standing alone: "{0002...}" is a name.
        const char after = text_[at_ + 1];
        // A lone brace is followed by a blank, a closing brace or the end of the text.
        const bool alone = !after || std::isspace(static_cast<unsigned char>(after)) || after == '}';
        if ((c == '{' && alone) || c == '}' || c == '=') {
            token.assign(1, c);
            ++at_;
            return true;
        }
        if (c == '\'') return Quoted(token);
        token.clear();
        // A name ends at a blank, '=' or a brace; a name in braces keeps
        // its closing one.
        const bool braced = c == '{';
        // A bare name stops at a blank, '=' or a brace, so "ThreadingModel=s" splits into a name
        // and '='. A braced name takes braces in and stops after its first closing one: "{ab}="
        // gives "{ab}".
        while (text_[at_] && !std::isspace(static_cast<unsigned char>(text_[at_])) && text_[at_] != '=' &&
               (braced || (text_[at_] != '{' && text_[at_] != '}'))) {
            token += text_[at_++];
            if (braced && token.back() == '}') break;
        }
        return true;
    }
    bool Expect(const char* what)
    {
        std::string token;
        return Next(token) && token == what;
    }

    const char* text_;
    size_t at_ = 0;
    bool ok_ = true;
};

std::string Expand(const std::string& text, const std::string& module)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Each "%MODULE%" is replaced by the module path; i += 7 plus the loop's step skips all 8
        // characters.
        if (text.compare(i, 8, "%MODULE%") == 0) {
            out += module;
            i += 7;
        } else {
            out += text[i];
        }
    }
    return out;
}

LSTATUS DeleteTree(HKEY parent, const std::string& name)
{
    HKEY key = nullptr;
    LSTATUS e = RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (e != ERROR_SUCCESS) return e;
    // Index 0 is enumerated again after each deletion, because the remaining subkeys shift down;
    // the loop ends when enumeration fails, when no subkey is left.
    for (;;) {
        char child[256];
        DWORD chars = sizeof child;
        if (RegEnumKeyExA(key, 0, child, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if ((e = DeleteTree(key, child)) != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    // The key itself can only be deleted once its subkeys are gone.
    return e == ERROR_SUCCESS || e == ERROR_NO_MORE_ITEMS ? RegDeleteKeyA(parent, name.c_str()) : e;
}

LSTATUS SetData(HKEY key, const char* name, const Entry& e, const std::string& module)
{
    if (e.type == 'd') {
        // 'd' data was checked at parse time and is stored as a 4-byte REG_DWORD; text is expanded
        // and written with its terminator.
        const DWORD number = DWORD(std::strtoul(e.data.c_str(), nullptr, 0));
        return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    }
    const std::string text = Expand(e.data, module);
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1));
}

LSTATUS Write(HKEY parent, const std::vector<Entry>& entries, const std::string& module)
{
    for (const Entry& e : entries) {
        LSTATUS result = ERROR_SUCCESS;
        if (e.kind == Entry::Value) {
            result = SetData(parent, e.name.c_str(), e, module);
        } else {
            // The old tree is deleted whatever it held, or whether it existed, before the key is
            // created again.
            if (e.removal == Entry::ForceRemove) DeleteTree(parent, e.name);
            HKEY key = nullptr;
            result = RegCreateKeyExA(parent, e.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                                     nullptr);
            if (result == ERROR_SUCCESS) {
                // An empty name sets the key's default value; children are written under the new
                // key only when that succeeded.
                if (e.hasData) result = SetData(key, "", e, module);
                if (result == ERROR_SUCCESS) result = Write(key, e.children, module);
                RegCloseKey(key);
            }
        }
        // Writing stops at the first failure; keys and values already written stay.
        if (result != ERROR_SUCCESS) return result;
    }
    return ERROR_SUCCESS;
}

// Removing what is already gone is no failure.
void Remove(HKEY parent, const std::vector<Entry>& entries)
{
    for (const Entry& e : entries) {
        if (e.kind == Entry::Value) {
            RegDeleteValueA(parent, e.name.c_str());
        } else if (e.removal == Entry::NoRemove) {
            HKEY key = nullptr;
            if (RegOpenKeyExA(parent, e.name.c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) continue;
            Remove(key, e.children);
            RegCloseKey(key);
        } else {
            DeleteTree(parent, e.name);
        }
    }
}

}  // namespace

HRESULT RunRegistryScript(const char* script, const char* modulePath, BOOL registering)
{
    if (!script || !modulePath) return E_INVALIDARG;
    std::vector<Root> roots;
    // The whole script is parsed before anything is touched, so a malformed one changes nothing.
    if (!Parser(script).Script(roots)) return E_INVALIDARG;
    for (const Root& root : roots) {
        if (!registering) {
            // Unregistering ignores every failure and goes on through all roots.
            Remove(root.hkey, root.entries);
            continue;
        }
        // A nonzero status ends registration, mapped into an HRESULT: error 5 gives 0x80070005.
        if (LSTATUS e = Write(root.hkey, root.entries, modulePath)) return HRESULT_FROM_WIN32(DWORD(e));
    }
    return S_OK;
}
