// Routes each substitutable primitive to a test's substitute or to the system.
#include <atomic>

#include "platform/native.h"
#include "platform/testing.h"

namespace zindle::platform {
namespace {

// Not owned: whatever is installed must outlive its use. The release store and the acquire loads
// make sure that a thread which sees the pointer also sees the members filled in before it was
// installed.
std::atomic<const Overrides*> gOverrides{nullptr};

// The substitute for one member, or null when none is installed.
template <typename Member>
auto Substitute(Member member) {
    // Loaded anew on each call, so a change takes effect from the next call on. A null member
    // counts as no substitute: with only `localTime` set, LocalTime is replaced and UtcTime still
    // asks the system.
    const Overrides* overrides = gOverrides.load(std::memory_order_acquire);
    return overrides != nullptr ? overrides->*member : nullptr;
}

}  // namespace

void SetOverridesForTesting(const Overrides* overrides) {
    gOverrides.store(overrides, std::memory_order_release);
}

ScopedOverridesForTesting::ScopedOverridesForTesting(const Overrides& overrides)
    : overrides_(overrides), previous_(gOverrides.load(std::memory_order_acquire)) {
    SetOverridesForTesting(&overrides_);
}

// Puts back what was installed before, so scopes must end in the reverse order of their start:
// with B inside A, B's end restores A and A's end restores what preceded it.
ScopedOverridesForTesting::~ScopedOverridesForTesting() {
    SetOverridesForTesting(previous_);
}

// Makes up a whole function body, the caller adding the last semicolon. Returning the call's
// result also works for the functions that return void.
#define ZINDLE_DISPATCH(member, call, ...)                \
    if (auto substitute = Substitute(&Overrides::member)) \
        return substitute(__VA_ARGS__);                   \
    return native::call(__VA_ARGS__)

void* CommitRegion(std::size_t size) {
    ZINDLE_DISPATCH(commitRegion, CommitRegion, size);
}
// Goes straight to the system even while `commitRegion` is substituted, so a test that makes
// commits fail does not affect these regions.
void* CommitTableRegion(std::size_t size) {
    return native::CommitRegion(size);
}
std::size_t CommittedRegionSize(void* base, std::size_t requested) {
    ZINDLE_DISPATCH(committedRegionSize, CommittedRegionSize, base, requested);
}
PrivateHeap* CreatePrivateHeap() {
    if (auto substitute = Substitute(&Overrides::createPrivateHeap))
        return substitute();
    return native::CreatePrivateHeap();
}
std::size_t HostExecutablePath(char* buffer, std::size_t capacity) {
    ZINDLE_DISPATCH(hostExecutablePath, HostExecutablePath, buffer, capacity);
}
bool CreateFolder(const char* path) {
    ZINDLE_DISPATCH(createFolder, CreateFolder, path);
}
FileHandle OpenSharedAppend(const char* path) {
    ZINDLE_DISPATCH(openSharedAppend, OpenSharedAppend, path);
}
// Looked up apart from `openSharedAppend`: a test that replaces only the opening has its handle
// passed to the system's write.
long long WriteToFile(FileHandle file, const void* data, std::size_t length) {
    ZINDLE_DISPATCH(writeToFile, WriteToFile, file, data, length);
}
SystemTime LocalTime() {
    if (auto substitute = Substitute(&Overrides::localTime))
        return substitute();
    return native::LocalTime();
}
SystemTime UtcTime() {
    if (auto substitute = Substitute(&Overrides::utcTime))
        return substitute();
    return native::UtcTime();
}
bool AvailablePhysicalMemory(std::uint64_t* bytes) {
    ZINDLE_DISPATCH(availablePhysicalMemory, AvailablePhysicalMemory, bytes);
}
// FailCheck calls this with a text on its own stack, perhaps with an allocator's lock held, so a
// substitute must neither keep the pointer nor allocate from that allocator.
void DebugOutput(const char* text) {
    ZINDLE_DISPATCH(debugOutput, DebugOutput, text);
}
AddressRange ApplicationAddressRange() {
    if (auto substitute = Substitute(&Overrides::applicationAddressRange))
        return substitute();
    return native::ApplicationAddressRange();
}
bool QueryRegion(std::uintptr_t address, RegionInfo* info) {
    ZINDLE_DISPATCH(queryRegion, QueryRegion, address, info);
}
void ShowReportWindow(const std::string& text) {
    ZINDLE_DISPATCH(showReportWindow, ShowReportWindow, text);
}

#undef ZINDLE_DISPATCH

}  // namespace zindle::platform
