// Function and file:line of code addresses, read from each module's symbols and debug
// information after the program has ended: elfutils' libdw where the build found it, else
// binutils' addr2line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zindle::run {

// One function's part of a code address: the function the address is compiled into, or one
// inlined into it.
struct Symbol {
    std::string function;  // demangled; empty when unknown
    std::string location;  // "file.c:12"; empty when unknown
};

class Symbolizer {
  public:
    // Looks up every (module path, return-address offset) pair; each return address is taken
    // as its call, one byte before it.
    void Resolve(const std::vector<std::pair<std::string, std::uint64_t>>& places);
    // What was found for a pair given to Resolve, the innermost inlined function first and
    // the function the code is compiled into last; empty when nothing is known.
    const std::vector<Symbol>& Find(const std::string& module, std::uint64_t offset) const;

  private:
    std::map<std::pair<std::string, std::uint64_t>, std::vector<Symbol>> symbols_;
};

}  // namespace zindle::run
