// Where in a program a code address lies: function and source file:line, from the module's
// debug information through binutils' addr2line.
//
// The preload logs a block's source as the caller's module (an executable or shared object)
// and the return address's offset in it; other clients log their own source files, which
// this leaves alone (it only reads files that are ELF objects).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zindle::logtool {

struct CodePlace {
    std::string function;  // empty when unknown
    std::string location;  // "file.c:12"; empty when unknown
};

class CodeResolver {
  public:
    // Looks up every (module, offset) pair at once: one addr2line per module.
    void Resolve(const std::vector<std::pair<std::string, int32_t>>& places);
    // The place found for a pair given to Resolve; null when there is none.
    const CodePlace* Find(const std::string& module, int32_t offset) const;
    bool Empty() const { return places_.empty(); }

    static bool IsModule(const std::string& path);

  private:
    std::map<std::pair<std::string, int32_t>, CodePlace> places_;
};

}  // namespace zindle::logtool
