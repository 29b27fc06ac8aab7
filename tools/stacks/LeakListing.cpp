/*
 * Reads the preload's leak record, makes its raw stacks readable and writes them out as text or
 * JSON. ReadLeakRecord fills a LeakListing with bare modules and offsets; SymbolizeAndGroup then
 * names the frames, folds allocator wrappers off the top, merges the sites that have become equal
 * and sorts them. The writers only read the listing and print sites in the order they find them,
 * so the "largest first" of the text holds only after SymbolizeAndGroup.
 */
#include "LeakListing.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "JsonWriter.h"
#include "Symbolizer.h"

namespace zindle::run {
namespace {

std::string FileName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "libfoo.so" names libfoo.so and libfoo.so.1.2, not libfoo.sox.
bool NamesModule(const std::string& name, const std::string& module) {
    const std::string file = FileName(module);
    return file == name || module == name ||
           (file.size() > name.size() && file.compare(0, name.size(), name) == 0 &&
            file[name.size()] == '.');
}

// The qualified name of a demangled function, without the return type a template's name
// starts with and without its parameters: "void std::vector<int>::push_back(int const&)" is
// "std::vector<int>::push_back".
std::string QualifiedName(const std::string& function) {
    // Depth inside template arguments: spaces and parentheses there belong to the name. In "void
    // f<int (*)(int)>(int)" the space after void moves the start, the parentheses within the
    // angles are passed over, and the one after them ends the name, leaving "f<int (*)(int)>".
    int angles = 0;
    std::size_t start = 0;
    std::size_t end = function.size();
    for (std::size_t i = 0; i < function.size(); ++i) {
        const char c = function[i];
        if (function.compare(i, 10, "operator()") == 0) {
            // Nine here and one from the loop pass the whole "operator()", whose own parenthesis
            // would otherwise end the name.
            i += 9;
        } else if (c == '<') {
            ++angles;
        } else if (c == '>') {
            --angles;
        } else if (angles == 0 && c == ' ' && function.compare(i + 1, 8, "operator") != 0 &&
                   function.compare(i > 8 ? i - 8 : 0, 8, "operator") != 0) {
            // A space next to the word operator does not get here, so "operator new(unsigned
            // long)" gives "operator new" and not "new".
            start = i + 1;
        } else if (angles == 0 && c == '(') {
            end = i;
            break;
        }
    }
    return function.substr(start, end - start);
}

// A function name without glibc's internal prefixes: __GI___strdup and __strdup are strdup.
std::string PlainName(const std::string& function) {
    std::string name = function;
    if (StartsWith(name, "__GI_"))
        name.erase(0, 5);
    // All leading underscores go, which is why the lists below are written without them:
    // "__asprintf_chk" is found as "asprintf_chk". A name of nothing but underscores becomes empty
    // and matches no entry.
    name.erase(0, name.find_first_not_of('_'));
    return name.substr(0, name.find('('));
}

// libc's functions that allocate for their caller.
const char* const kLibcWrappers[] = {"strdup",         "strndup",
                                     "wcsdup",         "asprintf",
                                     "vasprintf",      "vasprintf_internal",
                                     "asprintf_chk",   "vasprintf_chk",
                                     "getline",        "getdelim",
                                     "open_memstream", "open_wmemstream",
                                     "realpath",       "canonicalize_file_name",
                                     "tempnam",        "scandir",
                                     "scandir64",      "backtrace_symbols"};

// Python's allocators and its object allocation.
const char* const kPythonWrappers[] = {
    "PyMem_Malloc",        "PyMem_Calloc",       "PyMem_Realloc",    "PyMem_RawMalloc",
    "PyMem_RawCalloc",     "PyMem_RawRealloc",   "PyObject_Malloc",  "PyObject_Calloc",
    "PyObject_Realloc",    "pymalloc_alloc",     "pymalloc_realloc", "gc_alloc",
    "PyObject_GC_New",     "PyObject_GC_NewVar", "PyObject_GC_Link", "PyType_GenericAlloc",
    "PyType_AllocNoTrack", "PyObject_New",       "PyObject_NewVar"};

template <std::size_t N>
bool Listed(const std::string& name, const char* const (&list)[N]) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](const char* entry) { return name == entry; });
}

std::string WithThousands(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: 1234567 gets one with
        // six left and one with three left, giving 1,234,567. The test on i keeps 123456 from
        // starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string Plural(std::uint64_t count, const char* one, const char* many) {
    return WithThousands(count) + " " + (count == 1 ? one : many);
}

std::string Hex(std::uint64_t value) {
    // Room for "0x", the sixteen digits of the largest value and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// The record is lines of a keyword and its values; unknown keywords are passed over. Totals and
// sites are added to what the listing already holds, so it should come in empty. On false, `error`
// is set and the listing may be partly filled.
bool ReadLeakRecord(std::istream& in, LeakListing& listing, std::string& error) {
    std::string line;
    if (!std::getline(in, line) || line != "zindle-leaks 1") {
        error = "not a leak record";
        return false;
    }
    std::vector<std::string> modules;
    std::map<std::uint32_t, std::vector<StackFrame>> stacks;
    // A fault names its three stacks by id. They are looked up only when the whole record has been
    // read, so a stack may come after the fault that uses it.
    struct NamedFault {
        std::uint32_t allocated;
        std::uint32_t found;
        std::uint32_t released;
        std::string message;
    };
    std::vector<NamedFault> faults;
    // FRAME... to the end of `words`; false when one is no frame.
    auto readFrames = [&](std::istringstream& words, std::vector<StackFrame>& frames) {
        std::string frame;
        while (words >> frame) {
            const std::size_t colon = frame.find(':');
            if (colon == std::string::npos)
                return false;
            StackFrame parsed{};
            // A frame is a module index, a colon and a hexadecimal offset: "3:1a40" is offset
            // 0x1a40 in module 3. A "-" for the index means that the module is not known.
            parsed.offset = std::strtoull(frame.c_str() + colon + 1, nullptr, 16);
            if (frame.compare(0, colon, "-") != 0) {
                const unsigned long index = std::strtoul(frame.c_str(), nullptr, 10);
                // Only modules read so far can be named, so a module line has to precede the
                // frames that use it. An index out of range leaves the module empty and keeps the
                // frame.
                if (index < modules.size())
                    parsed.module = modules[index];
            }
            frames.push_back(std::move(parsed));
        }
        return true;
    };
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "depth") {
            words >> listing.depth;
        } else if (kind == "dropped") {
            words >> listing.dropped;
        } else if (kind == "module") {
            // The path is the rest of the line after the seven characters of "module ", so spaces
            // in it survive. An empty one is still stored, as frames refer to modules by position.
            modules.push_back(line.size() > 7 ? line.substr(7) : std::string());
        } else if (kind == "site") {
            LeakSite site;
            words >> site.blocks >> site.bytes;
            // A site needs at least one frame, whereas a stack line below may have none.
            if (!words || !readFrames(words, site.frames) || site.frames.empty()) {
                error = "a malformed site: " + line;
                return false;
            }
            listing.blocks += site.blocks;
            listing.bytes += site.bytes;
            listing.sites.push_back(std::move(site));
        } else if (kind == "stack") {
            std::uint32_t id = 0;
            words >> id;
            // An id seen before gets the new frames appended to its stack.
            if (!words || !readFrames(words, stacks[id])) {
                error = "a malformed stack: " + line;
                return false;
            }
        } else if (kind == "fault") {
            NamedFault fault{};
            words >> fault.allocated >> fault.found >> fault.released;
            // The message is the rest of the line, spaces included. Missing numbers and a missing
            // text both leave it empty, so the test below catches either.
            std::getline(words >> std::ws, fault.message);
            if (!words && fault.message.empty()) {
                error = "a malformed fault: " + line;
                return false;
            }
            faults.push_back(std::move(fault));
        } else if (kind == "faults-not-kept") {
            words >> listing.faultsNotKept;
        }
    }
    // Stacks are copied, not moved, because several faults may name the same one. An id without a
    // stack leaves its frames empty, and the text then omits that part.
    for (NamedFault& fault : faults) {
        FaultReport report;
        report.message = std::move(fault.message);
        if (const auto found = stacks.find(fault.allocated); found != stacks.end())
            report.allocated = found->second;
        if (const auto found = stacks.find(fault.found); found != stacks.end())
            report.found = found->second;
        if (const auto found = stacks.find(fault.released); found != stacks.end())
            report.released = found->second;
        listing.faults.push_back(std::move(report));
    }
    return true;
}

// Most of the tests go by function name, so frames must be symbolized first; an unnamed frame can
// match only by its module. The order matters: the caller's own modules come first, and the libc
// and loader tests give a final answer for their modules.
bool IsWrapperFrame(const StackFrame& frame, const std::vector<std::string>& skip) {
    for (const std::string& name : skip) {
        if (!frame.module.empty() && NamesModule(name, frame.module))
            return true;
    }
    const std::string module = FileName(frame.module);
    if (StartsWith(module, "libstdc++.so"))
        return true;
    const std::string& function = frame.function;
    const std::string qualified = QualifiedName(function);
    // The C++ library's templates are compiled into the program itself, so these names count in
    // whatever module they appear. The qualified name is needed because a template instance starts
    // with its return type: "void std::vector<int>::push_back(int const&)" does not begin with
    // "std::".
    if (StartsWith(function, "operator new") || StartsWith(qualified, "std::") ||
        StartsWith(qualified, "__gnu_cxx::")) {
        return true;
    }
    const std::string plain = PlainName(function);
    if (StartsWith(module, "libc.so"))
        return Listed(plain, kLibcWrappers);
    // The dynamic loader calls the allocator through wrappers of its own.
    if (StartsWith(module, "ld-linux"))
        return plain == "malloc" || plain == "calloc" || plain == "realloc";
    // Python's functions are looked for in any remaining module, since the interpreter may be
    // linked into its executable or live in a shared library.
    return Listed(plain, kPythonWrappers);
}

namespace {

// Each frame named; a return address inside inlined code stands for as many frames as
// functions, the innermost first.
std::vector<StackFrame> Named(std::vector<StackFrame> frames, const Symbolizer& symbolizer) {
    std::vector<StackFrame> expanded;
    for (StackFrame& frame : frames) {
        const std::vector<Symbol>& symbols = symbolizer.Find(frame.module, frame.offset);
        if (symbols.empty()) {
            // A frame without symbols stays in the stack, where its module and offset still tell
            // the place.
            expanded.push_back(std::move(frame));
            continue;
        }
        // The frames made from one address all carry its module and offset; only function and
        // location differ.
        for (const Symbol& symbol : symbols)
            expanded.push_back({frame.module, frame.offset, symbol.function, symbol.location});
    }
    return expanded;
}

// The wrapper frames off the stack's top, one frame kept at least.
void FoldWrappers(std::vector<StackFrame>& frames, const std::vector<std::string>& skip) {
    // Stops at the first frame that is no wrapper, so a wrapper called further down stays. A stack
    // of wrappers alone keeps its outermost frame, and an empty one stays empty.
    std::size_t first = 0;
    while (first + 1 < frames.size() && IsWrapperFrame(frames[first], skip))
        ++first;
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace

// Places from sites and faults are gathered first, so that a single Resolve covers them all. The
// listing's totals do not change here: merging only moves blocks and bytes between sites.
void SymbolizeAndGroup(LeakListing& listing, const std::vector<std::string>& skip) {
    std::vector<std::pair<std::string, std::uint64_t>> places;
    auto addPlaces = [&](const std::vector<StackFrame>& frames) {
        for (const StackFrame& frame : frames)
            places.emplace_back(frame.module, frame.offset);
    };
    for (const LeakSite& site : listing.sites)
        addPlaces(site.frames);
    for (const FaultReport& fault : listing.faults) {
        addPlaces(fault.allocated);
        addPlaces(fault.found);
        addPlaces(fault.released);
    }
    Symbolizer symbolizer;
    symbolizer.Resolve(places);
    // Faults are named and folded like sites but not merged; each keeps its own message and
    // stacks.
    for (FaultReport& fault : listing.faults) {
        for (std::vector<StackFrame>* frames : {&fault.allocated, &fault.found, &fault.released}) {
            *frames = Named(std::move(*frames), symbolizer);
            FoldWrappers(*frames, skip);
        }
    }
    // Stacks told apart only by their wrapper frames become one site.
    std::map<std::vector<std::pair<std::string, std::uint64_t>>, std::size_t> seen;
    std::vector<LeakSite> grouped;
    for (LeakSite& site : listing.sites) {
        site.frames = Named(std::move(site.frames), symbolizer);
        FoldWrappers(site.frames, skip);
        // Built after folding, from places rather than names: frames without symbols still
        // compare, and two calls at different offsets of one function remain two sites.
        std::vector<std::pair<std::string, std::uint64_t>> key;
        for (const StackFrame& frame : site.frames)
            key.emplace_back(frame.module, frame.offset);
        // The value offered is the index the site would get in `grouped`. If the key is already
        // there, emplace leaves the earlier index in place and `at` leads to it.
        const auto [at, isNew] = seen.emplace(std::move(key), grouped.size());
        if (isNew) {
            grouped.push_back(std::move(site));
        } else {
            // Two sites that differ only in folded frames, one with 3 blocks of 96 bytes in all
            // and one with 2 blocks of 64, end as one site with 5 blocks and 160 bytes.
            grouped[at->second].blocks += site.blocks;
            grouped[at->second].bytes += site.bytes;
        }
    }
    // More bytes first, then more blocks; full ties keep the record's order.
    std::stable_sort(grouped.begin(), grouped.end(), [](const LeakSite& a, const LeakSite& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.blocks > b.blocks;
    });
    listing.sites = std::move(grouped);
}

// The number of call sites is that of the moment: after SymbolizeAndGroup it counts merged sites,
// while blocks and bytes are the record's sums.
std::string LeakTotals(const LeakListing& listing) {
    return Plural(listing.blocks, "block", "blocks") + " (" +
           Plural(listing.bytes, "byte", "bytes") + ") still live at exit, from " +
           Plural(listing.sites.size(), "call site", "call sites");
}

namespace {

void WriteFramesText(const std::vector<StackFrame>& frames, std::ostream& out) {
    // Levels are counted over the frames given, so after folding #0 is the first frame kept, not
    // the allocator's.
    for (std::size_t level = 0; level < frames.size(); ++level) {
        const StackFrame& frame = frames[level];
        out << "    #" << level << " "
            << (frame.module.empty() ? std::string("?") : FileName(frame.module)) << "  "
            << (frame.function.empty() ? std::string("??") : frame.function) << "  ";
        // Without a line, the place in the module.
        if (frame.location.empty())
            out << '+' << Hex(frame.offset) << "\n";
        else
            out << frame.location << "\n";
    }
}

void WriteFramesJson(logtool::JsonWriter& json, const char* key,
                     const std::vector<StackFrame>& frames) {
    json.Key(key).BeginArray();
    for (const StackFrame& frame : frames) {
        // Unlike the text, this gives the module's full path and the offset even when a location
        // is known; unknown parts are empty strings. As a string, the offset keeps all 64 bits in
        // readers that hold numbers as doubles.
        json.BeginObject()
            .Field("module", frame.module)
            .Field("offset", Hex(frame.offset))
            .Field("function", frame.function)
            .Field("location", frame.location)
            .EndObject();
    }
    json.EndArray();
}

}  // namespace

void WriteFaultsText(const LeakListing& listing, std::ostream& out) {
    if (listing.faults.empty())
        return;
    // The heading includes the faults whose stacks were not kept: with 3 listed and 2 not, it says
    // 5 faults, and the last line accounts for the 2.
    out << "zindle-run: "
        << Plural(listing.faults.size() + listing.faultsNotKept, "fault", "faults")
        << " reported:\n";
    for (const FaultReport& fault : listing.faults) {
        out << "\n" << fault.message << "\n";
        if (!fault.allocated.empty()) {
            out << "  the block allocated at\n";
            WriteFramesText(fault.allocated, out);
        }
        if (!fault.released.empty()) {
            out << "  released at\n";
            WriteFramesText(fault.released, out);
        }
        if (!fault.found.empty()) {
            out << "  found at\n";
            WriteFramesText(fault.found, out);
        }
    }
    if (listing.faultsNotKept > 0)
        out << "\n(" << Plural(listing.faultsNotKept, "more fault", "more faults")
            << " without stacks)\n";
}

std::size_t WriteSitesText(const LeakListing& listing, std::size_t limit, std::ostream& out) {
    // The number shown is returned so that WriteLeaksText can sum up the remainder; a limit of 0
    // shows none.
    const std::size_t shown = std::min(limit, listing.sites.size());
    for (std::size_t i = 0; i < shown; ++i) {
        const LeakSite& site = listing.sites[i];
        out << "\n"
            << Plural(site.bytes, "byte", "bytes") << " in "
            << Plural(site.blocks, "block", "blocks") << " allocated at\n";
        WriteFramesText(site.frames, out);
    }
    return shown;
}

// Takes no limit, so this is the full list. The key goes into the object the caller has open,
// which the caller also closes.
void WriteSitesJson(const LeakListing& listing, logtool::JsonWriter& json) {
    json.Key("sites").BeginArray();
    for (const LeakSite& site : listing.sites) {
        json.BeginObject().Field("blocks", site.blocks).Field("bytes", site.bytes);
        WriteFramesJson(json, "frames", site.frames);
        json.EndObject();
    }
    json.EndArray();
}

void WriteLeaksText(const LeakListing& listing, std::size_t limit, std::ostream& out) {
    out << "zindle-run: " << LeakTotals(listing);
    if (listing.sites.empty()) {
        out << "\n";
        return;
    }
    out << ", largest first:\n";
    const std::size_t shown = WriteSitesText(listing, limit, out);
    if (shown < listing.sites.size()) {
        // Sums what the limit cut off: with 12 sites and a limit of 10, those at index 10 and 11.
        std::uint64_t blocks = 0;
        std::uint64_t bytes = 0;
        for (std::size_t i = shown; i < listing.sites.size(); ++i) {
            blocks += listing.sites[i].blocks;
            bytes += listing.sites[i].bytes;
        }
        out << "\nand " << Plural(listing.sites.size() - shown, "more call site", "more call sites")
            << " with " << Plural(blocks, "block", "blocks") << " ("
            << Plural(bytes, "byte", "bytes") << "); --leaks-json FILE lists them all\n";
    }
    if (listing.dropped > 0) {
        out << "(" << Plural(listing.dropped, "allocation", "allocations")
            << " found the table of call sites full and are counted under no site)\n";
    }
}

// Both arrays are written even when empty, so a reader finds the same keys in each file.
void WriteLeaksJson(const LeakListing& listing, std::ostream& out) {
    logtool::JsonWriter json(out);
    json.BeginObject()
        .Field("leakedBlocks", listing.blocks)
        .Field("leakedBytes", listing.bytes)
        .Field("stackDepth", listing.depth)
        .Field("droppedStacks", listing.dropped);
    WriteSitesJson(listing, json);
    json.Key("faults").BeginArray();
    for (const FaultReport& fault : listing.faults) {
        json.BeginObject().Field("message", fault.message);
        WriteFramesJson(json, "allocated", fault.allocated);
        WriteFramesJson(json, "found", fault.found);
        WriteFramesJson(json, "released", fault.released);
        json.EndObject();
    }
    json.EndArray().EndObject();
    out << "\n";
}

}  // namespace zindle::run
