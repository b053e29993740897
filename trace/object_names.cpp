#include "object_names.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

namespace trace {

namespace {

// A name found at an address, and how deep inside its variable: 0 for the
// variable itself, 1 for a member of it, 2 for a member of that member.
struct Found {
    int depth;
    std::string name;
};
using Names = std::map<std::uint64_t, Found>;

// Keeps the innermost of the names that begin at one address.
void put(Names& names, std::uint64_t at, int depth, const std::string& name)
{
    const auto [n, fresh] = names.try_emplace(at, Found{depth, name});
    if (!fresh && depth > n->second.depth)
        n->second = {depth, name};
}

// A name the implementation keeps for itself: _M_mutex, __data.
bool reserved(std::string_view name)
{
    return (name.size() > 1 && name[0] == '_' &&
            (name[1] == '_' || (name[1] >= 'A' && name[1] <= 'Z'))) ||
           name.find("__") != std::string_view::npos;
}

bool type_die(Dwarf_Die* die, Dwarf_Die* type)
{
    Dwarf_Attribute attr;
    return dwarf_attr_integrate(die, DW_AT_type, &attr) != nullptr &&
           dwarf_formref_die(&attr, type) != nullptr;
}

enum class Sync { none, mutex, condition };

// Whether a type is a mutex or a condition variable, through its typedefs
// (std::mutex's _M_mutex is a __gthread_mutex_t, which is a
// pthread_mutex_t).
Sync sync_of(Dwarf_Die* type)
{
    Dwarf_Die t = *type;
    for (int i = 0; i < 8; i++) {
        const int tag = dwarf_tag(&t);
        if (tag == DW_TAG_typedef) {
            const char* name = dwarf_diename(&t);
            if (name != nullptr && std::strcmp(name, "pthread_mutex_t") == 0)
                return Sync::mutex;
            if (name != nullptr && std::strcmp(name, "pthread_cond_t") == 0)
                return Sync::condition;
        } else if (tag != DW_TAG_const_type && tag != DW_TAG_volatile_type) {
            return Sync::none;
        }
        if (!type_die(&t, &t))
            return Sync::none;
    }
    return Sync::none;
}

// Deeper than this a class nests in no program the tracer is for.
constexpr int deepest = 8;
// Of a longer array, only the first elements are named.
constexpr Dwarf_Word most_elements = 4096;

// The number of elements of a one-dimensional array, or 0.
Dwarf_Word elements(Dwarf_Die* array)
{
    Dwarf_Die range;
    if (dwarf_child(array, &range) != 0 || dwarf_tag(&range) != DW_TAG_subrange_type)
        return 0;
    Dwarf_Die next = range;
    if (dwarf_siblingof(&next, &next) == 0)
        return 0;  // more dimensions than one
    Dwarf_Attribute attr;
    Dwarf_Word n = 0;
    if (dwarf_attr(&range, DW_AT_count, &attr) != nullptr && dwarf_formudata(&attr, &n) == 0)
        return n;
    if (dwarf_attr(&range, DW_AT_upper_bound, &attr) != nullptr && dwarf_formudata(&attr, &n) == 0)
        return n + 1;
    return 0;
}

using Each = std::function<void(std::uint64_t at, int depth, const std::string& name, Sync)>;

// Calls each(at, depth, name, sync) for an object of type (as declared,
// typedefs and all) called name that begins at at, then for each of its
// members and theirs, or for its elements ("forks[2]") if it is an array
// of mutexes, condition variables or classes. A member is named by its own
// name after prefix ("slots[1]." inside an array's element), or by the
// enclosing name where its own is the implementation's. A union's members
// share its address, and none of them is the one a call is on: the union
// keeps its own name (pthread_mutex_t is one).
void place(Dwarf_Die* declared, std::uint64_t at, int depth, const std::string& name,
           const std::string& prefix, const Each& each)
{
    each(at, depth, name, sync_of(declared));
    Dwarf_Die type;
    if (depth > deepest || dwarf_peel_type(declared, &type) != 0)
        return;
    const int tag = dwarf_tag(&type);
    if (tag == DW_TAG_array_type) {
        Dwarf_Die element;
        Dwarf_Die peeled;
        Dwarf_Word size = 0;
        if (!type_die(&type, &element) || dwarf_peel_type(&element, &peeled) != 0 ||
            dwarf_aggregate_size(&peeled, &size) != 0 || size == 0)
            return;
        const int element_tag = dwarf_tag(&peeled);
        if (sync_of(&element) == Sync::none && element_tag != DW_TAG_structure_type &&
            element_tag != DW_TAG_class_type)
            return;
        const Dwarf_Word n = std::min(elements(&type), most_elements);
        for (Dwarf_Word i = 0; i < n; i++) {
            const std::string named = name + "[" + std::to_string(i) + "]";
            place(&element, at + i * size, depth + 1, named, named + ".", each);
        }
        return;
    }
    if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type)
        return;
    Dwarf_Die child;
    if (dwarf_child(&type, &child) != 0)
        return;
    do {
        const int t = dwarf_tag(&child);
        if (t != DW_TAG_member && t != DW_TAG_inheritance)
            continue;
        // A static member has no place in the object: its definition is a
        // variable of its own.
        Dwarf_Attribute attr;
        Dwarf_Word offset = 0;
        Dwarf_Die member_type;
        if (dwarf_attr(&child, DW_AT_data_member_location, &attr) == nullptr ||
            dwarf_formudata(&attr, &offset) != 0 || !type_die(&child, &member_type))
            continue;
        const char* own = t == DW_TAG_member ? dwarf_diename(&child) : nullptr;
        const bool named = own != nullptr && !reserved(own);
        place(&member_type, at + offset, depth + 1, named ? prefix + own : name, prefix, each);
    } while (dwarf_siblingof(&child, &child) == 0);
}

// A variable at a fixed address (its location the one operation
// DW_OP_addr), its name taken through its declaration where the definition
// has none of its own (a static member, a namespace's variable).
void variable(Dwarf_Die* die, Names& names)
{
    Dwarf_Attribute location;
    Dwarf_Op* ops = nullptr;
    std::size_t n = 0;
    if (dwarf_attr(die, DW_AT_location, &location) == nullptr ||
        dwarf_getlocation(&location, &ops, &n) != 0 || n != 1 || ops[0].atom != DW_OP_addr)
        return;
    Dwarf_Attribute name_attr;
    const char* name = dwarf_attr_integrate(die, DW_AT_name, &name_attr) != nullptr
                           ? dwarf_formstring(&name_attr)
                           : nullptr;
    Dwarf_Die type;
    if (name == nullptr || !type_die(die, &type))
        return;
    place(&type, ops[0].number, 0, name, "",
          [&](std::uint64_t at, int depth, const std::string& member, Sync /*sync*/) {
              put(names, at, depth, member);
          });
}

// The mutexes and condition variables of a class, if it holds both.
void layout(Dwarf_Die* type, std::set<ProgramObjects::Layout>& layouts)
{
    if (dwarf_hasattr(type, DW_AT_declaration) != 0)
        return;
    ProgramObjects::Layout l;
    place(type, 0, 0, "", "",
          [&](std::uint64_t at, int /*depth*/, const std::string& name, Sync s) {
              if (name.empty())
                  return;
              if (s == Sync::mutex) {
                  l.mutexes.emplace(at, name);
              } else if (s == Sync::condition) {
                  l.conditions.emplace(at, name);
              }
          });
    if (!l.mutexes.empty() && !l.conditions.empty())
        layouts.insert(std::move(l));
}

// Every variable and class below parent: at the top of a unit, in
// namespaces and classes, and a function's statics and classes.
void walk(Dwarf_Die* parent, Names& names, std::set<ProgramObjects::Layout>& layouts)
{
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0)
        return;
    do {
        switch (dwarf_tag(&child)) {
        case DW_TAG_variable:
            variable(&child, names);
            break;
        case DW_TAG_structure_type:
        case DW_TAG_class_type:
            layout(&child, layouts);
            walk(&child, names, layouts);
            break;
        case DW_TAG_namespace:
        case DW_TAG_subprogram:
        case DW_TAG_lexical_block:
            walk(&child, names, layouts);
            break;
        default:
            break;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

std::string build_id_of(Elf* elf)
{
    const void* id = nullptr;
    const ssize_t length = dwelf_elf_gnu_build_id(elf, &id);
    std::string hex;
    for (ssize_t i = 0; i < length; i++) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(id)[i]);
        hex += two;
    }
    return hex;
}

// How far the addresses of a loaded executable lie from its own: none for
// one that is not position independent; for one that is, from where its
// lowest segment was loaded.
std::uint64_t displacement(Elf* elf, std::uint64_t loaded_at)
{
    GElf_Ehdr header;
    if (gelf_getehdr(elf, &header) == nullptr || header.e_type != ET_DYN)
        return 0;
    std::size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0)
        return loaded_at;
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < count; i++) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) != nullptr &&
            segment.p_type == PT_LOAD) {
            const std::uint64_t page = segment.p_align > 0 ? segment.p_align : 1;
            lowest = std::min(lowest, segment.p_vaddr & ~(page - 1));
        }
    }
    return loaded_at - (lowest == std::numeric_limits<std::uint64_t>::max() ? 0 : lowest);
}

}  // namespace

ProgramObjects program_objects(const std::string& executable, std::uint64_t loaded_at,
                               const std::string& build_id)
{
    ProgramObjects objects;
    const int fd = open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return objects;
    if (Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ)) {
        Elf* elf = dwarf_getelf(dwarf);
        if (elf != nullptr && (build_id.empty() || build_id == build_id_of(elf))) {
            Names names;
            Dwarf_CU* unit = nullptr;
            Dwarf_Die top;
            while (dwarf_get_units(dwarf, unit, &unit, nullptr, nullptr, &top, nullptr) == 0)
                walk(&top, names, objects.layouts);
            const std::uint64_t moved = displacement(elf, loaded_at);
            for (const auto& [at, found] : names)
                objects.fixed.emplace(at + moved, found.name);
        }
        dwarf_end(dwarf);
    }
    close(fd);
    return objects;
}

void name_by_waits(const ProgramObjects& program,
                   const std::vector<std::pair<std::uint64_t, std::uint64_t>>& waits,
                   std::map<std::uint64_t, std::string>& names)
{
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const auto& [condition, mutex] : waits) {
        if ((names.count(condition) != 0 && names.count(mutex) != 0) ||
            !seen.insert({condition, mutex}).second)
            continue;
        // The distance as the addresses wrap: a condition variable may lie
        // before its mutex.
        const std::uint64_t apart = condition - mutex;
        std::set<std::pair<std::string, std::string>> readings;
        for (const ProgramObjects::Layout& l : program.layouts) {
            for (const auto& [at, mutex_name] : l.mutexes) {
                const auto c = l.conditions.find(at + apart);
                if (c != l.conditions.end())
                    readings.insert({c->second, mutex_name});
            }
        }
        if (readings.size() == 1) {
            names.try_emplace(condition, readings.begin()->first);
            names.try_emplace(mutex, readings.begin()->second);
        }
    }
}

}  // namespace trace
