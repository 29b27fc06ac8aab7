// Regions the pools gave back, kept for a while instead of unmapped: their addresses stay
// reserved, with no access, so that a program that touches a released block there faults
// at once (see FaultHandler.h), where unmapped memory might already hold someone else's
// mapping and take the write silently. The block headers in them stay as they were, so that
// the fault can be told whose block it hit.
//
// Kept within fixed bounds: at most kMaxRetiredRegions regions and kRetiredAddressBytes of
// addresses. A region of up to kRetiredWholeBytes (every pool's) stays resident whole; of a
// larger one (an extra-large item, whose one header is at its start) only the first
// kRetiredHeadBytes do. Resident, at most kRetiredResidentBytes. Past a bound the oldest region
// goes back to the system first. The last kGivenBackRecords regions given back are remembered
// by their addresses alone, so that a fault there can still be told for what it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle::preload {

inline constexpr std::uint32_t kMaxRetiredRegions = 256;
inline constexpr std::size_t kRetiredAddressBytes = std::size_t{1} << 30;
inline constexpr std::size_t kRetiredResidentBytes = std::size_t{64} << 20;
inline constexpr std::size_t kRetiredWholeBytes = std::size_t{8} << 20;
inline constexpr std::size_t kRetiredHeadBytes = std::size_t{64} << 10;
inline constexpr std::uint32_t kGivenBackRecords = 64;

// What has become of a released region's memory: kept here with no access, kept by the pools
// for reuse with no access (its headers readable still), or given back to the system (its
// headers gone with it).
enum class RegionFate : std::uint8_t { Retired, Sealed, GivenBack };

struct RetiredRegion {
    std::uintptr_t base = 0;
    std::size_t size = 0;  // whole pages
    RegionFate fate = RegionFate::Retired;
};

// Makes the pools' given-back regions pass through here from now on.
void PrepareRetiredRegions();
bool RetiredRegionsOn();

// Whether `address` lies in a region kept here, and which: read without a lock and without
// touching the region, so that a signal handler may ask.
bool FindRetiredRegion(const void* address, RetiredRegion* region);
// The same, or a released extra-large region the pools keep for reuse with no access
// (KeptRegions::FindSealed): whatever a fault on released memory may have hit.
bool FindReleasedRegion(const void* address, RetiredRegion* region);
// Whether `address` lies in one of the last regions given back from here: only a fault the
// system raised for lack of any mapping there (another mapping may have taken the addresses
// since) is then one on released memory. Read without a lock.
bool FindGivenBackRegion(const void* address, RetiredRegion* region);

// Held by a signal handler while it reads a region found above, so that the region is not
// given back meanwhile; false when it stayed taken for long (the handler then reads nothing).
bool HoldRetiredRegions();
void ReleaseRetiredRegions();

// Takes a region in (the keeper behind platform::RetireRegion). Inside the core.
bool KeepRetiredRegion(void* base, std::size_t size);

}  // namespace zindle::preload
