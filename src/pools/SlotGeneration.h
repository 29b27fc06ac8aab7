// Generations of the tables that threads find their own entry of through a thread slot
// (platform/ThreadSlot.h): a slot names the generation its value belongs to, so that one
// table's entry is never taken for another's, within the process and over reloads of the
// library.
#pragma once

#include <cstdint>

namespace zindle {

// A generation no table had before, never 0.
std::uint64_t NextSlotGeneration();

}  // namespace zindle
