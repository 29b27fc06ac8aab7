// Substitutes for the system, installed by tests (and fault-injection builds).
//
// Each member left null keeps the system's answer. The substitutes are consulted by
// platform/Dispatch.cpp on every call of the matching primitive; installing them is not
// thread-safe with respect to calls in flight, so tests install them before they start work.
#pragma once

#include "platform/platform.h"

namespace zindle::platform {

struct Overrides {
    void* (*commitRegion)(std::size_t size) = nullptr;
    std::size_t (*committedRegionSize)(void* base, std::size_t requested) = nullptr;
    PrivateHeap* (*createPrivateHeap)() = nullptr;
    std::size_t (*hostExecutablePath)(char* buffer, std::size_t capacity) = nullptr;
    bool (*createFolder)(const char* path) = nullptr;
    FileHandle (*openSharedAppend)(const char* path) = nullptr;
    long long (*writeToFile)(FileHandle file, const void* data, std::size_t length) = nullptr;
    SystemTime (*localTime)() = nullptr;
    SystemTime (*utcTime)() = nullptr;
    bool (*availablePhysicalMemory)(std::uint64_t* bytes) = nullptr;
    void (*debugOutput)(const char* text) = nullptr;
    AddressRange (*applicationAddressRange)() = nullptr;
    bool (*queryRegion)(std::uintptr_t address, RegionInfo* info) = nullptr;
    void (*showReportWindow)(const std::string& text) = nullptr;
};

// Installs `overrides` (kept by pointer; null removes them all).
void SetOverridesForTesting(const Overrides* overrides);

// Installs a set of overrides for one scope and restores the previous set after it.
class ScopedOverridesForTesting {
  public:
    explicit ScopedOverridesForTesting(const Overrides& overrides);
    ~ScopedOverridesForTesting();
    ScopedOverridesForTesting(const ScopedOverridesForTesting&) = delete;
    ScopedOverridesForTesting& operator=(const ScopedOverridesForTesting&) = delete;

  private:
    Overrides overrides_;
    const Overrides* previous_;
};

}  // namespace zindle::platform
