#include "Symbolizer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#if ZINDLE_RUN_HAVE_LIBDW
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#else
#include "CodeResolver.h"
#endif

namespace zindle::run {
namespace {

// Demangled, without the symbol version a dynamic symbol table adds ("@@GLIBC_2.2.5").
std::string Demangled(const char* versioned) {
    const std::string bare(versioned, std::strcspn(versioned, "@"));
    const char* name = bare.c_str();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && plain != nullptr ? std::string(plain.get()) : std::string(name);
}

using Offsets = std::set<std::uint64_t>;

#if ZINDLE_RUN_HAVE_LIBDW
std::string Location(const char* file, int line) {
    return file != nullptr && line > 0 ? std::string(file) + ":" + std::to_string(line)
                                       : std::string();
}

// "file.c:12" from the line table; empty when it has no line for `address`.
std::string LineAt(Dwfl_Module* module, Dwarf_Addr address) {
    Dwfl_Line* line = dwfl_module_getsrc(module, address);
    if (line == nullptr)
        return {};
    int number = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    return Location(file, number);
}

// The name a DIE gives its function, the linkage name (qualified once demangled) first.
std::string DieFunction(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    for (const unsigned name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
        if (dwarf_attr_integrate(die, name, &attribute) != nullptr) {
            if (const char* text = dwarf_formstring(&attribute))
                return Demangled(text);
        }
    }
    return {};
}

// The functions inlined at `address`, innermost first, each with the line it was at; the
// last entry is the function the code belongs to, with the line where the first inlined
// one was called. Empty without debug information.
std::vector<Symbol> InlinedFrames(Dwfl_Module* module, Dwarf_Addr address) {
    std::vector<Symbol> frames;
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = dwfl_module_addrdie(module, address, &bias);
    if (unit == nullptr)
        return frames;
    // The innermost scope at the address, then the scopes around it as the code nests them
    // (dwarf_getscopes follows an inlined function into its own definition's context).
    Dwarf_Die* scopes = nullptr;
    if (dwarf_getscopes(unit, address - bias, &scopes) <= 0)
        return frames;
    Dwarf_Die innermost = scopes[0];
    std::free(scopes);
    scopes = nullptr;
    const int count = dwarf_getscopes_die(&innermost, &scopes);
    if (count <= 0)
        return frames;
    Dwarf_Files* files = nullptr;
    dwarf_getsrcfiles(unit, &files, nullptr);
    // The line of the innermost function is the line table's; each one further out is at
    // the line its inner neighbour was called from.
    std::string location = LineAt(module, address);
    for (int i = 0; i < count; ++i) {
        const int tag = dwarf_tag(&scopes[i]);
        if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram)
            continue;
        frames.push_back({DieFunction(&scopes[i]), location});
        if (tag == DW_TAG_subprogram)
            break;
        Dwarf_Attribute attribute;
        Dwarf_Word file = 0;
        Dwarf_Word line = 0;
        const char* name = nullptr;
        if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attribute), &file) == 0 &&
            dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attribute), &line) == 0 &&
            files != nullptr) {
            name = dwarf_filesrc(files, file, nullptr, nullptr);
        }
        location = Location(name, static_cast<int>(line));
    }
    std::free(scopes);
    return frames;
}

void ResolveModule(const std::string& path, const Offsets& offsets,
                   std::map<std::pair<std::string, std::uint64_t>, std::vector<Symbol>>& out) {
    static char* debugPath = nullptr;
    Dwfl_Callbacks callbacks{};
    callbacks.find_elf = dwfl_build_id_find_elf;
    callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks.section_address = dwfl_offline_section_address;
    callbacks.debuginfo_path = &debugPath;
    Dwfl* session = dwfl_begin(&callbacks);
    if (session == nullptr)
        return;
    Dwfl_Module* module = dwfl_report_offline(session, path.c_str(), path.c_str(), -1);
    dwfl_report_end(session, nullptr, nullptr);
    Dwarf_Addr bias = 0;
    if (module == nullptr || dwfl_module_getelf(module, &bias) == nullptr) {
        dwfl_end(session);
        return;
    }
    for (const std::uint64_t offset : offsets) {
        const Dwarf_Addr address = offset - 1 + bias;
        std::vector<Symbol> frames = InlinedFrames(module, address);
        // The symbol table names the function the code is in where the debug information
        // does not (a module without it, or a function it leaves out).
        const char* name = dwfl_module_addrname(module, address);
        if (frames.empty()) {
            Symbol symbol;
            symbol.location = LineAt(module, address);
            if (name != nullptr)
                symbol.function = Demangled(name);
            if (!symbol.function.empty() || !symbol.location.empty())
                frames.push_back(std::move(symbol));
        } else if (frames.back().function.empty() && name != nullptr) {
            frames.back().function = Demangled(name);
        }
        if (!frames.empty())
            out[{path, offset}] = std::move(frames);
    }
    dwfl_end(session);
}
#endif

}  // namespace

void Symbolizer::Resolve(const std::vector<std::pair<std::string, std::uint64_t>>& places) {
    std::map<std::string, Offsets> byModule;
    for (const auto& [module, offset] : places) {
        if (offset > 0 && !module.empty() && module[0] == '/')
            byModule[module].insert(offset);
    }
#if ZINDLE_RUN_HAVE_LIBDW
    // Debug information is looked for on this machine only: the standard search would also
    // ask the debuginfod servers the environment names, a download nobody asked for.
    unsetenv("DEBUGINFOD_URLS");
    for (const auto& [module, offsets] : byModule)
        ResolveModule(module, offsets, symbols_);
#else
    std::vector<std::pair<std::string, int32_t>> requests;
    for (const auto& [module, offsets] : byModule) {
        for (const std::uint64_t offset : offsets) {
            if (offset <= INT32_MAX)
                requests.emplace_back(module, static_cast<int32_t>(offset));
        }
    }
    logtool::CodeResolver resolver;
    resolver.Resolve(requests);
    for (const auto& [module, offset] : requests) {
        if (const logtool::CodePlace* place = resolver.Find(module, offset)) {
            symbols_[{module, static_cast<std::uint64_t>(offset)}] = {
                Symbol{place->function, place->location}};
        }
    }
#endif
}

const std::vector<Symbol>& Symbolizer::Find(const std::string& module, std::uint64_t offset) const {
    static const std::vector<Symbol> kNothing;
    const auto found = symbols_.find({module, offset});
    return found != symbols_.end() ? found->second : kNothing;
}

}  // namespace zindle::run
