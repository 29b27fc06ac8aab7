// The blocks a program left live at exit, as the preload recorded them by call site: read
// back, symbolised, with the frames inside allocation wrappers folded away so that the first
// frame shown is the caller's, grouped by what is left and listed largest first.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace zindle::logtool {
class JsonWriter;
}

namespace zindle::run {

struct StackFrame {
    std::string module;    // the module's path; empty for an address outside every module
    std::uint64_t offset;  // the return address as the module numbers it (or the address)
    std::string function;  // empty when unknown
    std::string location;  // "file.c:12"; empty when unknown
};

struct LeakSite {
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
    std::vector<StackFrame> frames;  // the allocator's caller first
};

// A fault the preload reported while the program ran, with the block's allocation stack,
// the stack of the call that found it and, for a block written after its release, the
// stack that released it (each empty when unknown).
struct FaultReport {
    std::string message;
    std::vector<StackFrame> allocated;
    std::vector<StackFrame> found;
    std::vector<StackFrame> released;
};

struct LeakListing {
    std::uint32_t depth = 0;    // the frames the preload kept per stack
    std::uint64_t dropped = 0;  // stacks that found no room in its table
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
    std::vector<LeakSite> sites;
    std::vector<FaultReport> faults;
    std::uint64_t faultsNotKept = 0;
};

// Reads the preload's record (see src/preload/LeakRecord.h); false with `error` set when it
// is not one.
bool ReadLeakRecord(std::istream& in, LeakListing& listing, std::string& error);

// Whether a frame is inside an allocation wrapper: libc's string and formatting allocators,
// the C++ run-time and its templates, Python's allocators, or a module named in `skip` (by
// its file name, with or without the version suffix: "libfoo.so" skips libfoo.so.1).
bool IsWrapperFrame(const StackFrame& frame, const std::vector<std::string>& skip);

// Names every frame's function and file:line, then folds the wrappers off each stack's top
// (keeping one frame at least), the faults' stacks too, joins the sites whose stacks became
// the same and sorts them by bytes, largest first.
void SymbolizeAndGroup(LeakListing& listing, const std::vector<std::string>& skip);

// "3 blocks (1,234 bytes) still live at exit, from 2 call sites"
std::string LeakTotals(const LeakListing& listing);
// The sites, largest first, `limit` of them at most, each frame as module, function and
// file:line.
void WriteLeaksText(const LeakListing& listing, std::size_t limit, std::ostream& out);
void WriteLeaksJson(const LeakListing& listing, std::ostream& out);
// The sites alone, `limit` of them at most, as the text listing shows each ("N bytes in M
// blocks allocated at" and its frames); answers how many were written.
std::size_t WriteSitesText(const LeakListing& listing, std::size_t limit, std::ostream& out);
// The sites as the value of the key "sites" of the JSON object being written.
void WriteSitesJson(const LeakListing& listing, logtool::JsonWriter& json);
// The faults, each message with where its block was allocated and where it was found.
void WriteFaultsText(const LeakListing& listing, std::ostream& out);

}  // namespace zindle::run
