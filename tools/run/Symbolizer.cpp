/*
 * Turns pairs of module path and return-address offset into function names and source lines, kept
 * in symbols_ under the same pair. Resolve has to run first: it sorts the places by module, so
 * that each file is examined once, and hands them to libdwfl or to CodeResolver, whichever the
 * build has. Find is then a plain lookup that resolves nothing by itself.
 */
#include "Symbolizer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <set>

#if ZINDLE_RUN_HAVE_LIBDW
#include <elfutils/libdwfl.h>
#else
#include "CodeResolver.h"
#endif

namespace zindle::run {
namespace {

// A name that does not demangle, such as "main", comes back as it was. The demangler allocates its
// result with malloc, hence std::free as the deleter.
std::string Demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && plain != nullptr ? std::string(plain.get()) : std::string(name);
}

using Offsets = std::set<std::uint64_t>;

#if ZINDLE_RUN_HAVE_LIBDW
void ResolveModule(const std::string& path, const Offsets& offsets,
                   std::map<std::pair<std::string, std::uint64_t>, Symbol>& out) {
    // libdwfl keeps the address of this pointer for the session, so it must outlive the call to
    // dwfl_begin; null selects the library's default search path.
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
        // A return address is the instruction after the call, which may belong to the next line or
        // even the next function. One byte less falls inside the call: 0x1140 is looked up as
        // 0x113f. The bias moves the file's own addresses to where libdwfl placed the module.
        const Dwarf_Addr address = offset - 1 + bias;
        Symbol symbol;
        if (const char* name = dwfl_module_addrname(module, address))
            symbol.function = Demangled(name);
        if (Dwfl_Line* line = dwfl_module_getsrc(module, address)) {
            int number = 0;
            if (const char* file =
                    dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
                symbol.location = std::string(file) + ":" + std::to_string(number);
            }
        }
        // Either half is worth keeping. The key holds the offset as the caller gave it, not the
        // one lowered by a byte, or Find would miss it.
        if (!symbol.function.empty() || !symbol.location.empty())
            out[{path, offset}] = std::move(symbol);
    }
    dwfl_end(session);
}
#endif

}  // namespace

void Symbolizer::Resolve(const std::vector<std::pair<std::string, std::uint64_t>>& places) {
    std::map<std::string, Offsets> byModule;
    for (const auto& [module, offset] : places) {
        // Offset 0 would wrap around when one is subtracted from it, and a name such as "[vdso]"
        // is no file that could be opened.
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
            // Requests carry 32-bit offsets; a larger one is left out rather than truncated to a
            // wrong place, and stays unresolved.
            if (offset <= INT32_MAX)
                requests.emplace_back(module, static_cast<int32_t>(offset));
        }
    }
    logtool::CodeResolver resolver;
    resolver.Resolve(requests);
    for (const auto& [module, offset] : requests) {
        if (const logtool::CodePlace* place = resolver.Find(module, offset))
            symbols_[{module, static_cast<std::uint64_t>(offset)}] = {place->function,
                                                                      place->location};
    }
#endif
}

const Symbol* Symbolizer::Find(const std::string& module, std::uint64_t offset) const {
    const auto found = symbols_.find({module, offset});
    return found != symbols_.end() ? &found->second : nullptr;
}

}  // namespace zindle::run
