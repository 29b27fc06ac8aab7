// No fork on this target: nothing to register.
#include "platform/platform.h"

namespace zindle::platform {

void InstallForkHandlers(void (*)(), void (*)(), void (*)()) {}

}  // namespace zindle::platform
