// Placeholder until the address-space reader lands: the survey sees an empty range.
#include "platform/native.h"

namespace zindle::platform::native {

AddressRange ApplicationAddressRange() { return {}; }
bool QueryRegion(std::uintptr_t, RegionInfo*) { return false; }

}  // namespace zindle::platform::native
