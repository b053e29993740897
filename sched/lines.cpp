#include "lines.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

namespace sched {

namespace {

// The calling process's modules, reported once.
Dwfl* session()
{
    static Dwfl* dwfl = [] {
        static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf,
                                                 dwfl_standard_find_debuginfo, nullptr, nullptr};
        Dwfl* d = dwfl_begin(&callbacks);
        if (d != nullptr) {
            dwfl_linux_proc_report(d, getpid());
            dwfl_report_end(d, nullptr, nullptr);
        }
        return d;
    }();
    return dwfl;
}

SourceLine lookup(std::uintptr_t address)
{
    static std::map<std::uintptr_t, SourceLine> seen;
    if (const auto it = seen.find(address); it != seen.end())
        return it->second;
    SourceLine s;
    if (Dwfl* d = session()) {
        Dwfl_Module* m = dwfl_addrmodule(d, address);
        Dwfl_Line* l = m != nullptr ? dwfl_module_getsrc(m, address) : nullptr;
        int line = 0;
        const char* file =
            l != nullptr ? dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr) : nullptr;
        if (file != nullptr) {
            s.file = file;
            s.line = line;
        }
    }
    seen.emplace(address, s);
    return s;
}

bool ends_with(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The symbol that starts at address, by the whole table: the nearest one
// that libdw names may be another that covers it (a section's, an alias).
const char* starting_at(Dwfl_Module* m, std::uintptr_t address)
{
    const int n = dwfl_module_getsymtab(m);
    for (int i = 1; i < n; i++) {
        GElf_Sym sym;
        GElf_Addr at = 0;
        const char* name = dwfl_module_getsym_info(m, i, &sym, &at, nullptr, nullptr, nullptr);
        if (name != nullptr && at == address && sym.st_size > 0)
            return name;
    }
    return nullptr;
}

// The symbol's name, looked up.
std::string symbol_of(const void* address)
{
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const char* name = nullptr;
    if (Dwfl* d = session()) {
        if (Dwfl_Module* m = dwfl_addrmodule(d, a)) {
            GElf_Sym sym;
            GElf_Off offset = 0;
            name = dwfl_module_addrinfo(m, a, &offset, &sym, nullptr, nullptr, nullptr);
            if (name == nullptr || offset != 0)
                name = starting_at(m, a);
        } else {
            // A variable in the part of .bss past the file's last page lies
            // in an anonymous mapping, which no module claims: every
            // module's table is asked.
            struct Search {
                std::uintptr_t address;
                const char* name;
            } search{a, nullptr};
            dwfl_getmodules(
                d,
                [](Dwfl_Module* m, void** /*unused*/, const char* /*unused*/, Dwarf_Addr /*unused*/,
                   void* arg) -> int {
                    auto* s = static_cast<Search*>(arg);
                    s->name = starting_at(m, s->address);
                    return s->name != nullptr ? DWARF_CB_ABORT : DWARF_CB_OK;
                },
                &search, 0);
            name = search.name;
        }
    }
    if (name == nullptr) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%#lx", static_cast<unsigned long>(a));
        return hex;
    }
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string s = status == 0 && plain != nullptr ? plain : name;
    std::free(plain);
    constexpr std::string_view anonymous = "(anonymous namespace)::";
    for (std::size_t at = s.find(anonymous); at != std::string::npos; at = s.find(anonymous))
        s.erase(at, anonymous.size());
    if (const std::size_t paren = s.find('('); paren != std::string::npos)
        s.resize(paren);
    // A template's return type, and the scheduler's own namespace.
    if (const std::size_t blank = s.rfind(' '); blank != std::string::npos)
        s.erase(0, blank + 1);
    if (s.rfind("sched::", 0) == 0)
        s.erase(0, 7);
    return s;
}

}  // namespace

SourceLine source_line(const Site& site)
{
    SourceLine first;
    for (const std::uintptr_t r : site.ret) {
        if (r == 0)
            break;
        // The call is the instruction before the return address.
        SourceLine s = lookup(r - 1);
        if (first.file.empty())
            first = s;
        if (ends_with(s.file, ".cpp") && s.file.find("/usr/") != 0)
            return s;
    }
    return first;
}

std::string where(const Site& site)
{
    const SourceLine s = source_line(site);
    if (s.file.empty())
        return "?";
    std::string f = s.file;
    // From the project's folders on: the source tree's, or the build tree's
    // copies with a mistake made in them.
    for (const std::string_view top :
         {std::string_view(SCHED_SOURCE_DIR "/"), std::string_view(SCHED_BINARY_DIR "/")}) {
        if (f.rfind(top, 0) == 0) {
            f = f.substr(top.size());
            break;
        }
    }
    return f + ":" + std::to_string(s.line);
}

std::string symbol_name(const void* address)
{
    static std::map<const void*, std::string> seen;
    if (const auto it = seen.find(address); it != seen.end())
        return it->second;
    return seen.emplace(address, symbol_of(address)).first->second;
}

}  // namespace sched
