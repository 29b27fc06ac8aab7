// What the launcher can tell about the program before it starts it: the preload reaches only
// a dynamically linked 64-bit program that the system starts without raised privileges.
#pragma once

#include <string>

namespace zindle::run {

// The file execvp would run for `name` (searched in PATH when it has no slash); empty when
// none is found, and the exec will say why.
std::string FindProgram(const std::string& name);

// Why the preload cannot reach the program at `path`, as one sentence; empty when it can
// (or when the file is no program the launcher can read, such as a script).
std::string WhyUncovered(const std::string& path);

}  // namespace zindle::run
