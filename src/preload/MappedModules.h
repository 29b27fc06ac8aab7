// The modules whose code is mapped into the process, read from the system's list of its
// mappings where the dynamic loader may not be asked (a signal handler: the faulting thread
// may hold the loader's lock). One table, filled by the last Read; only one caller at a time.
#pragma once

#include <cstdint>

namespace zindle::preload {

// Reads the list again; false when it could not be read (the table is then empty).
bool ReadMappedModules();
std::uint32_t MappedModuleCount();
// The path of module `index` (below MappedModuleCount()).
const char* MappedModulePath(std::uint32_t index);
// The module whose code holds `address` and the address as the module's file numbers it;
// false for an address in no module's code.
bool FindMappedModule(std::uintptr_t address, std::uint32_t* module, std::uintptr_t* offset);

}  // namespace zindle::preload
