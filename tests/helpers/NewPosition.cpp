// Built as C++20: where the compiler has std::source_location, a plain new-expression names
// its own file and line in the log.
#include <cstdio>

#include "helpers/HelpersHost.h"
#include "zindle/zindle.hpp"

namespace zindle::helpers {
namespace {

struct Probe : zindle::object<61> {
    int value = 7;
};

}  // namespace

void RunNewPosition() {
#if ZINDLE_HAS_SOURCE_LOCATION
    const int line = __LINE__ + 1;
    Probe* probe = new Probe;
    Expect(probe->value == 7, "probe constructed");
    delete probe;
    std::printf("new-position %d\n", line);
#else
    std::printf("new-position none\n");
#endif
}

}  // namespace zindle::helpers
