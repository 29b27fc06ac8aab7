// The system seam: every primitive the library's logic needs of the operating system.
//
// The logic folders (frontend, methods, pools, log, report, library) include this header and
// no system header. src/platform/win32/ implements these functions for Windows; on Linux the
// shared POSIX code of src/platform/posix/ implements them with what is Linux's own (the futex
// lock, mremap, the /proc readers) in src/platform/linux/. What differs between the systems is
// data, in platform/target.h. The primitives a test may substitute live under namespace
// zindle::platform::native; src/platform/Dispatch.cpp forwards the public functions to them, or
// to a test's substitute (see platform/testing.h).
//
// Return conventions, stated once:
// - operations that obtain something answer it, or null / kInvalid... on failure;
// - operations that act answer bool (true = done);
// - nothing throws, nothing retries, nothing logs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "platform/target.h"
#include "platform/thread_annotations.h"

namespace zindle::platform {

// ---------------------------------------------------------------------------------------------
// Regions of committed address space (pool regions, extra-large items).

// A readable and writable zero-filled region of at least `size` bytes, aligned to the
// allocation granularity, or null. `size` is not 0.
void* CommitRegion(std::size_t size);
// Returns a whole region obtained from CommitRegion. `size` is the size asked for.
void ReleaseRegion(void* base, std::size_t size);
// Returns a whole region that held clients' blocks (a pool's slots, an extra-large item): as
// ReleaseRegion, unless a keeper was set, which may keep its addresses for a while, with no
// access to them, so that a later touch of a released block faults where the keeper can still
// tell what was there rather than in memory the system has handed to someone else.
void RetireRegion(void* base, std::size_t size);
// Answers whether it took the region (which is then its own to give back); false: released
// as usual.
using RegionKeeper = bool (*)(void* base, std::size_t size);
// Set once, before the first region is retired; null for none.
void SetRegionKeeper(RegionKeeper keeper);
// The committed size of the region at `base` as the system reports it (the request rounded up
// to whole pages), or 0 when the system cannot tell.
std::size_t CommittedRegionSize(void* base, std::size_t requested);
// The region at `base` (from CommitRegion, `oldSize` asked for) resized to hold `newSize`
// bytes, its contents kept up to the smaller size, where it is or moved (the system moves the
// pages without copying them); null, with the region unchanged, when the system cannot or has
// no such call (kCanRemapRegion false: the caller moves the contents itself).
void* RemapRegion(void* base, std::size_t oldSize, std::size_t newSize);
// A region for the library's own tables and its private heap, as CommitRegion gives, but never
// a test's substitute: a failure injected into the pools' regions leaves their index and the
// private heap whole. Returned with ReleaseRegion. Large tables live here rather than in the C
// library's heap, whose top they would otherwise pin from one load of the library to the next.
void* CommitTableRegion(std::size_t size);
// A region of `size` bytes (a power of two, a multiple of the allocation granularity) aligned
// to its own size, as CommitTableRegion gives (never a test's substitute), or null. Returned
// with ReleaseRegion.
void* CommitAlignedRegion(std::size_t size);
// What whole pages of a committed region let a program do; their contents stay either way.
enum class RegionAccess { kNone, kRead, kReadWrite };
// Sets it for `size` bytes at `start`, both multiples of the page size; false when the system
// refuses.
bool SetRegionAccess(void* start, std::size_t size, RegionAccess access);
// Bytes per page (4096 on both targets).
std::size_t PageSize();
// Gives the memory of whole pages inside a committed region back to the system while the
// region stays: their contents are lost, and they read as zero (POSIX) or as anything
// (Windows) until written again. `start` and `size` are multiples of the page size.
void DiscardPages(void* start, std::size_t size);

// ---------------------------------------------------------------------------------------------
// The private heap: a growable, thread-safe heap of the library's own (the system's heap on
// Windows; on Linux src/heap/, built on the region primitives above).

struct PrivateHeap;
// A new empty heap, or null.
PrivateHeap* CreatePrivateHeap();
// Frees every block still live in the heap, then the heap itself.
void DestroyPrivateHeap(PrivateHeap* heap);
// A block of `size` bytes aligned like the largest scalar (alignof(std::max_align_t) on
// POSIX), or null.
void* PrivateHeapAllocate(PrivateHeap* heap, std::size_t size);
// Frees a block of this heap; false, with nothing changed, for a pointer that is not one.
bool PrivateHeapFree(PrivateHeap* heap, void* block);
// The size of a block of this heap, or kInvalidSize for a pointer that is not one.
std::size_t PrivateHeapSize(PrivateHeap* heap, const void* block);
// Around a fork: every thread's requests let finish and new ones held at their start, every
// lock of the heap held, until PrivateHeapUnlockAll (in the parent) or
// PrivateHeapUnlockAllInChild, which also gives the heap's threads that the child does not
// have to its next threads (its own thread keeps what it had).
void PrivateHeapLockAll(PrivateHeap* heap);
void PrivateHeapUnlockAll(PrivateHeap* heap);
void PrivateHeapUnlockAllInChild(PrivateHeap* heap);
// In a child forked while no thread was inside a request (a host's own gate saw to it,
// without PrivateHeapLockAll): what the threads the child does not have held, given to its
// next threads.
void PrivateHeapAdoptThreadsInChild(PrivateHeap* heap);
// Calls made around the work a thread's end does in the heap, for a host that must know when
// its allocator runs inside the library.
void PrivateHeapSetThreadEndScope(PrivateHeap* heap, void (*enter)(), void (*leave)());
// Whether `address` lies anywhere inside a live block of this heap (its header included),
// answered from the heap's own records: an address outside every region of the heap is not
// read. Windows cannot tell without walking the heap and answers false.
bool PrivateHeapContains(PrivateHeap* heap, const void* address);
// What PrivateHeapReleaseIfOwned came to.
enum class HeapRelease : std::uint8_t { NotFound, Declined, Freed, NotFreed };
// Frees whatever live block of this heap holds `address` (as PrivateHeapContains finds it),
// looked up once: `approve(argument, block, size)` is shown the block's start and size while
// the heap holds it (its lock, for a large block), and answers the block to free, then freed as
// PrivateHeapFree would without another lookup, or null to keep it. `approve` may not call
// the heap. Windows cannot tell whose an address is and answers NotFound.
HeapRelease PrivateHeapReleaseIfOwned(PrivateHeap* heap, const void* address,
                                      void* (*approve)(void* argument, void* block,
                                                       std::size_t size),
                                      void* argument);

inline constexpr std::size_t kInvalidSize = static_cast<std::size_t>(-1);

// ---------------------------------------------------------------------------------------------
// The C run-time heap with alignment (the CRT-heap method).
//
// Each block carries a tag in its header. A release or size query of a pointer without a
// live tag (not from here, inside a block, released already) is refused; one that is
// misaligned, in the low 64 KiB or at the start of a page is refused without reading memory.
// Any other pointer has the 16 bytes before it read, so it must point into mapped memory.

// A block of `size` bytes aligned to `alignment` (a power of two, at least 8), or null.
void* AlignedAllocate(std::size_t size, std::size_t alignment);
// Frees a block allocated with the same `alignment`; false, with nothing changed, for a
// pointer without a live tag.
bool AlignedFree(void* block, std::size_t alignment);
// The size asked for when the block was allocated, or kInvalidSize without a live tag.
std::size_t AlignedSize(void* block, std::size_t alignment);

// ---------------------------------------------------------------------------------------------
// Locks.
//
// Lock is for the paths that never enter a lock they hold (every pool and counter path): on
// POSIX one futex word, entered with one compare-and-swap and left with one exchange, inline,
// with no thread identity. RecursiveLock is kept for the log's lock, which sits in the
// interface object: clients may hold it (it is a critical section on Windows) while they call
// an export that writes a line under it, so that path enters it twice.

class ZINDLE_CAPABILITY("mutex") Lock {
  public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Enter() ZINDLE_ACQUIRE() {
        if constexpr (kLockIsFutexWord) {
            std::uint32_t expected = kFree;
            if (!Word().compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                EnterContended();
            }
        } else {
            EnterSystem();
        }
    }
    void Leave() ZINDLE_RELEASE() {
        if constexpr (kLockIsFutexWord) {
            if (Word().exchange(kFree, std::memory_order_release) == kSleepers)
                WakeOne();
        } else {
            LeaveSystem();
        }
    }

  private:
    // The futex word's states: a leaving holder calls the system only after kSleepers.
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kSleepers = 2;

    std::atomic<std::uint32_t>& Word() {
        return *std::launder(reinterpret_cast<std::atomic<std::uint32_t>*>(storage_));
    }
    // The futex word's slow paths (POSIX), and the critical section's calls (Windows).
    void EnterContended();
    void WakeOne();
    void EnterSystem();
    void LeaveSystem();

    alignas(kLockAlignment) unsigned char storage_[kPlainLockSize];
};

class ZINDLE_CAPABILITY("mutex") RecursiveLock {
  public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    // The holder may enter again; it leaves as often as it entered.
    void Enter() ZINDLE_ACQUIRE();
    void Leave() ZINDLE_RELEASE();

  private:
    // The system's lock object lives in place, so that its size is the interface object's.
    alignas(kLockAlignment) unsigned char storage_[kLockSize];
};

template <typename AnyLock>
class ZINDLE_SCOPED_CAPABILITY ScopedLock {
  public:
    explicit ScopedLock(AnyLock& lock) ZINDLE_ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
    ~ScopedLock() ZINDLE_RELEASE() { lock_.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    AnyLock& lock_;
};

// ---------------------------------------------------------------------------------------------
// Threads.

// A key names one value per thread, null until the thread sets it, and a handler that runs in
// a thread that ends with a value set, with that value. False where the system has none.
using ThreadKey = std::uintptr_t;
bool CreateThreadKey(void (*atThreadExit)(void* value), ThreadKey* key);
// No handler runs for the key after this.
void DeleteThreadKey(ThreadKey key);
void SetThreadValue(ThreadKey key, void* value);
void* ThreadValue(ThreadKey key);
// Prepares FenceOtherThreads once per process (and again in a forked child); false when the
// system cannot fence other threads.
bool PrepareFenceOtherThreads();
// Makes every other running thread of the process pass a full memory barrier before it
// returns, so that a plain store a thread made before it is seen after it. False when the
// system could not.
bool FenceOtherThreads();
// Processors the process may run on (at least 1).
std::uint32_t ProcessorCount();
// Lets another thread run.
void LetOtherThreadsRun();

// ---------------------------------------------------------------------------------------------
// The settings store's system side: registry keys under the current user, read-only.
//
// A system with a registry (kSettingsInRegistry) serves the keys itself through the three
// Registry calls; they are defined there only. Elsewhere the settings are one file in the
// registry export format, whose bytes ReadSettingsFile hands over, and the settings layer,
// which knows the file's grammar, serves the keys from them (settings/SettingsStore.h). Results
// are Win32 error codes, so the logic keeps the registry's contract on both targets.

using RegistryHandle = void*;

inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorInvalidHandle = 6;
inline constexpr long kErrorMoreData = 234;

inline constexpr std::uint32_t kRegistryTypeNone = 0;
inline constexpr std::uint32_t kRegistryTypeString = 1;  // REG_SZ
inline constexpr std::uint32_t kRegistryTypeBinary = 3;  // REG_BINARY
inline constexpr std::uint32_t kRegistryTypeDword = 4;   // REG_DWORD
inline constexpr std::uint32_t kRegistryTypeQword = 11;  // REG_QWORD

inline const RegistryHandle kHkeyCurrentUser = reinterpret_cast<RegistryHandle>(0x80000001u);
inline const RegistryHandle kHkeyLocalMachine = reinterpret_cast<RegistryHandle>(0x80000002u);

// Opens `path` under the root key `root` for reading; stores the key in *key.
long RegistryOpenKey(RegistryHandle root, const char* path, RegistryHandle* key);
// Reads value `name` into `data` (capacity *size bytes). On success *type is the value's type
// and *size its length; when the data does not fit the result is kErrorMoreData.
long RegistryQueryValue(RegistryHandle key, const char* name, std::uint32_t* type, void* data,
                        std::uint32_t* size);
// Closes a key obtained from RegistryOpenKey.
void RegistryCloseKey(RegistryHandle key);

// The settings file's bytes (defined where the settings are no registry): the file at `path`,
// or with a null `path` the user's own ($XDG_CONFIG_HOME/zindle/registry.reg, else
// ~/.config/zindle/registry.reg). False when that is no regular file, cannot be read whole or
// is of absurd size.
bool ReadSettingsFile(const char* path, std::string* bytes);

// ---------------------------------------------------------------------------------------------
// Files and folders for the log.

inline constexpr char kPathSeparator = kNativePathSeparator;

// The full path of the host process's executable into buffer (capacity bytes with the NUL).
// Answers the length written, 0 on failure, or `capacity` when the path did not fit.
std::size_t HostExecutablePath(char* buffer, std::size_t capacity);
bool PathExists(const char* path);
// Creates one folder level, writable by its owner only on POSIX.
bool CreateFolder(const char* path);

// A file's name (for the call it is shown to only) and its last-write time as a UTC
// calendar date.
struct FolderEntry {
    const char* name = "";
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
};
// Asks doomed(entry, context) of each regular file in `folder` whose name ends in `suffix`
// (case-insensitive), then deletes the files it answered true for, relative to the folder it
// listed. The folder is never followed through a link (on POSIX). Answers false when the
// folder cannot be listed. On Linux it allocates nothing, so that the log's daily rollover
// inside the allocator does not call the system heap.
bool SweepFilesWithSuffix(const char* folder, const char* suffix,
                          bool (*doomed)(const FolderEntry& entry, void* context), void* context);
bool DeleteFileAt(const char* path);

using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

// Opens (or creates) `path` for appending, shared for reading only: while it is open a second
// writer cannot open it. On POSIX neither the file nor its folder may be a link, the file
// must be a regular one, the opening never blocks, and the descriptor is never 0, 1 or 2.
// Answers kInvalidFile on failure.
FileHandle OpenSharedAppend(const char* path);
// Writes `length` bytes at the end of the file; answers the bytes written, or -1.
long long WriteToFile(FileHandle file, const void* data, std::size_t length);
// Flushes the file's data to the disk.
bool FlushFile(FileHandle file);
void CloseFile(FileHandle file);

// ---------------------------------------------------------------------------------------------
// Time and the machine's memory.

struct SystemTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t dayOfWeek = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};

SystemTime LocalTime();
SystemTime UtcTime();
// Available physical memory in bytes; false when it cannot be read.
bool AvailablePhysicalMemory(std::uint64_t* bytes);

// ---------------------------------------------------------------------------------------------
// Fork.

// Registers handlers that run around a fork of the process: `prepare` in the forking thread
// before it, `parent` and `child` after it on each side. The system's own locks of this layer
// (the address-space survey, the settings store) are taken after `prepare` and let go before
// `parent` and `child`. The registration ends when the library is unloaded. Where the system
// has no fork it does nothing.
void InstallForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

// ---------------------------------------------------------------------------------------------
// Diagnostics.

// Sends one message to the debugger (standard error on POSIX).
void DebugOutput(const char* text);

// ---------------------------------------------------------------------------------------------
// The address space, for the memory survey.

enum class RegionState : std::uint32_t {
    Commit = 0x1000,
    Reserve = 0x2000,
    Free = 0x10000,
};

struct AddressRange {
    std::uintptr_t lowest = 0;   // lowest application address
    std::uintptr_t highest = 0;  // address of the last usable byte
};

struct RegionInfo {
    std::uintptr_t size = 0;  // bytes from the page of the address to the end of the run
    std::uint32_t state = 0;  // a RegionState value, or another value the system reports
};

AddressRange ApplicationAddressRange();
// Describes the run of pages of one state that holds `address`; false when the query fails.
bool QueryRegion(std::uintptr_t address, RegionInfo* info);

// ---------------------------------------------------------------------------------------------
// The report window.

// Shows the report text (CR LF line ends) in the modal Memory Report window and returns when
// the user has closed it. Where no window can be shown, the text goes to standard error.
void ShowReportWindow(const std::string& text);

}  // namespace zindle::platform
