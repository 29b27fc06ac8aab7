// The ALLOCATE and RELEASE lines of the log, one block each, in the formats the log's readers
// parse. Every writer of a block's line writes it here: the memory manager's requests, and the
// release-and-allocate pair a resize in place stands for.
#pragma once

#include <cstdint>

namespace zindle {

class MemoryLog;

// Whether the `line` of the lines below is the offset of a caller in the module `file` names,
// written in hex ("[/usr/bin/prog, 0x11ad]"), instead of a source line; the preload's callers
// are. Set once, before the first line.
void WriteCallersAsOffsets(bool offsets);

// `poolCode` is the two-letter code of the pool kind that served ("Pool=FS"); null for the
// heap methods' line, which has no pool field. `file` null: no bracket with file and line.
// `stack`, when not 0 and there is a bracket, follows it as " stack=N": the number of the call
// stack a stack line of the same run lists (the preload's; the library's own clients never
// have one, and their lines stay as they were).
void WriteAllocateLine(MemoryLog& log, std::uint32_t context, const void* block,
                       std::uint32_t length, const char* poolCode, const char* file,
                       std::int32_t line, std::uint32_t stack = 0);
// `poolField`: the pools' line, with seven blanks where the ALLOCATE line has its pool field,
// so that the bracket with file and line falls in the same column in both.
void WriteReleaseLine(MemoryLog& log, std::uint32_t context, const void* block,
                      std::uint32_t length, bool poolField, const char* file, std::int32_t line);

}  // namespace zindle
