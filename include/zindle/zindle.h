/*
 * Zindle: memory management by context.
 *
 * A client names a memory context (0 to 129) with every request; the library keeps
 * per-context statistics, serves the request by the allocation method chosen at load
 * (C run-time heap, private heap, or guarded pools, the default), optionally keeps a
 * daily log, and shows a memory report on request.
 *
 * All six exports may be called from any thread once the library is loaded.
 *
 * Below the exports, the C allocator family as inline helpers over them (zindle_malloc,
 * zindle_calloc, zindle_realloc, zindle_free, zindle_aligned_alloc, zindle_aligned_free);
 * they add nothing to the library. zindle/zindle.hpp builds the C++ allocator and operator
 * new on them.
 */
#ifndef ZINDLE_ZINDLE_H
#define ZINDLE_ZINDLE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define ZINDLE_CALL __stdcall
#if defined(ZINDLE_BUILDING_LIBRARY)
/* zindle.def exports the six names with their ordinals; dllexport would add decorated twins. */
#define ZINDLE_API
#else
#define ZINDLE_API __declspec(dllimport)
#endif
#else
#define ZINDLE_CALL
#define ZINDLE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Memory contexts. 128 also collects every request whose context is out of range. */
#define ZINDLE_CONTEXT_COUNT 130
#define ZINDLE_CONTEXT_UNKNOWN 128
#define ZINDLE_CONTEXT_ALL 129
#define ZINDLE_CONTEXT_NAME_SIZE 50
#define ZINDLE_MAX_PATH 260

/* Values of ZindleInterface.AllocationMode; any other value selects the pools. */
#define ZINDLE_METHOD_CRT_HEAP 0
#define ZINDLE_METHOD_PRIVATE_HEAP 1
#define ZINDLE_METHOD_CUSTOM 2

/* The time a log file was opened, as the system reports it (UTC). */
typedef struct ZindleSystemTime {
    uint16_t Year;
    uint16_t Month;
    uint16_t DayOfWeek;
    uint16_t Day;
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
    uint16_t Milliseconds;
} ZindleSystemTime;

/*
 * The library's settings-and-names object as a client sees it through
 * ZindleGetInterface(). The field order and widths are binary interface; the library
 * asserts that its own object matches this view field by field.
 *
 * A client may read every field. It may write two: ZeroFillAllocations (every allocation
 * made after it is set returns zeroed memory) and the entries of ContextNames, through
 * zindle_name_context below. The lock and the log-file fields belong to the library.
 */
typedef struct ZindleInterface {
    char ContextNames[ZINDLE_CONTEXT_COUNT][ZINDLE_CONTEXT_NAME_SIZE];
#if defined(_WIN32) && !defined(_WIN64)
    /* CRITICAL_SECTION */
    struct {
        void* DebugInfo;
        int32_t LockCount;
        int32_t RecursionCount;
        void* OwningThread;
        void* LockSemaphore;
        uint32_t SpinCount;
    } Lock;
    char LogFilePath[ZINDLE_MAX_PATH];
    void* LogFile; /* HANDLE; INVALID_HANDLE_VALUE when no log is open */
#else
    /* A recursive mutex, opaque to clients. */
    union {
        unsigned char Bytes[40];
        int64_t Align;
    } Lock;
    char LogFilePath[ZINDLE_MAX_PATH];
    intptr_t LogFile; /* descriptor; -1 when no log is open */
#endif
    char* LineText; /* the log line last formatted */
    ZindleSystemTime LogDate;
    int32_t AllocationMode;
    bool IgnoreEmptyContexts;
    bool SuppressZeroedContexts;
    bool AutoGenerateReportOnExit;
    bool ZeroFillAllocations;
    bool EnableLogging;
} ZindleInterface;

/* The address of the library's settings-and-names object; the same for the whole load. */
ZINDLE_API ZindleInterface* ZindleGetInterface(void);

/*
 * A new block of `size` bytes for `contextId`, or null. `reserved` has no effect.
 * `file` and `line` name the caller's source position for the log (file may be null).
 * A size of 0 yields null.
 */
ZINDLE_API void* ZINDLE_CALL ZindleAllocate(uint32_t size, int32_t contextId, uint32_t reserved,
                                            const char* file, int32_t line);

/* Releases a block; true when it was released. A null block is a no-op that answers true. */
ZINDLE_API bool ZINDLE_CALL ZindleRelease(void* block, int32_t contextId, uint32_t reserved,
                                          const char* file, int32_t line);

/* The requested size of a live block; false (and *size 0) when it cannot be told. */
ZINDLE_API bool ZINDLE_CALL ZindleQuery(void* block, uint32_t* size);

/* Writes one INFO line of the client's own into the memory log, when logging is on. */
ZINDLE_API void ZINDLE_CALL ZindleLog(const char* text);

/* Shows the memory report and returns when the user has closed it. */
ZINDLE_API void ZindleReport(void);

/*
 * Every block the exports hand out is aligned to ZINDLE_BLOCK_ALIGNMENT: 16 bytes on 64-bit
 * targets, as C and C++ code assumes of any allocator, and 8 on 32-bit Windows.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define ZINDLE_BLOCK_ALIGNMENT 8
#else
#define ZINDLE_BLOCK_ALIGNMENT 16
#endif

/* ---------------------------------------------------------------------------------------
 * The C allocator family, inline over the exports (C99 or later, or C++).
 *
 * Sizes are size_t as in C; a request that does not fit the exports' 32 bits answers null.
 * Each helper counts under the context it is given; a block is released under the context
 * it was allocated for, so that the report balances. The file and line go to the log as with
 * the exports; the ZINDLE_MALLOC ... ZINDLE_ALIGNED_FREE macros fill them in.
 *
 * - zindle_malloc: like malloc; a size of 0 yields a distinct one-byte block, not null.
 * - zindle_calloc: count x size zeroed bytes; null when the product overflows.
 * - zindle_realloc: like realloc: a null block allocates; the contents are kept up to the
 *   smaller size; a size of 0 gives a one-byte block in place of the old one; on
 *   failure (null) the old block is untouched and still live. A block the library does not
 *   know (ZindleQuery answers false) is refused with null.
 * - zindle_free: ZindleRelease; true for a null block.
 * - zindle_aligned_alloc / zindle_aligned_free: a block aligned to any power of two, released
 *   only by zindle_aligned_free and never handed to zindle_realloc or ZindleQuery.
 *
 * The pool method's guards stay around the caller's bytes: the plain helpers hand out the
 * library's block itself. An aligned block lies inside a larger block of the library, so it
 * carries guards of its own, checked by zindle_aligned_free in every method: a damaged guard
 * makes it answer false and write a log line (through ZindleLog) after releasing the block.
 * A damaged record in front of the block (see ZindleAlignedHeader) leaves the block
 * unreleased, since where it starts can no longer be trusted.
 */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L) || \
    defined(_MSC_VER)
#define ZINDLE_HAS_HELPERS 1
#define ZINDLE_INLINE static inline

#define ZINDLE_HEAD_GUARD_BYTE 0xCE
#define ZINDLE_TAIL_GUARD_BYTE 0xDE
#define ZINDLE_GUARD_SIZE 8

/* What lies right in front of an aligned block, the guard last. */
typedef struct ZindleAlignedHeader {
    uintptr_t Offset; /* from the library's block to the aligned one */
    uintptr_t Size;   /* the caller's bytes; the tail guard follows them */
    uintptr_t Check;  /* both fields and the block's address, mixed */
    unsigned char HeadGuard[ZINDLE_GUARD_SIZE];
} ZindleAlignedHeader;

ZINDLE_INLINE int zindle_fits_request_(size_t size) {
    return (size >> 16 >> 16) == 0;
}

ZINDLE_INLINE void* zindle_malloc(size_t size, int32_t contextId, const char* file, int32_t line) {
    if (!zindle_fits_request_(size))
        return NULL;
    return ZindleAllocate(size == 0 ? 1u : (uint32_t)size, contextId, 0, file, line);
}

ZINDLE_INLINE void* zindle_calloc(size_t count, size_t size, int32_t contextId, const char* file,
                                  int32_t line) {
    void* block;
    if (size != 0 && count > (size_t)-1 / size)
        return NULL;
    block = zindle_malloc(count * size, contextId, file, line);
    if (block != NULL)
        memset(block, 0, count * size == 0 ? 1 : count * size);
    return block;
}

ZINDLE_INLINE bool zindle_free(void* block, int32_t contextId, const char* file, int32_t line) {
    return ZindleRelease(block, contextId, 0, file, line);
}

ZINDLE_INLINE void* zindle_realloc(void* block, size_t size, int32_t contextId, const char* file,
                                   int32_t line) {
    uint32_t old = 0;
    void* moved;
    if (block == NULL)
        return zindle_malloc(size, contextId, file, line);
    if (!zindle_fits_request_(size) || !ZindleQuery(block, &old))
        return NULL;
    if (old == (size == 0 ? 1u : size))
        return block;
    moved = zindle_malloc(size, contextId, file, line);
    if (moved == NULL)
        return NULL;
    memcpy(moved, block, old < size ? old : size);
    ZindleRelease(block, contextId, 0, file, line);
    return moved;
}

ZINDLE_INLINE uintptr_t zindle_aligned_check_(const ZindleAlignedHeader* header,
                                              const void* block) {
    return (header->Offset * 0x9E3779B1u) ^ (header->Size * 0x85EBCA77u) ^ (uintptr_t)block ^
           (uintptr_t)0x5A17ED0Bu;
}

ZINDLE_INLINE void zindle_aligned_damage_(const char* where, const char* outcome, const void* block,
                                          const char* file, int32_t line) {
    char text[400];
    snprintf(text, sizeof text,
             "Zindle helpers: Memory Corruption %s the aligned block at %p%s [%s, %d]", where,
             block, outcome, file != NULL ? file : "(null)", (int)line);
    ZindleLog(text);
}

ZINDLE_INLINE void* zindle_aligned_alloc(size_t alignment, size_t size, int32_t contextId,
                                         const char* file, int32_t line) {
    const size_t extra = sizeof(ZindleAlignedHeader) + (alignment - 1) + ZINDLE_GUARD_SIZE;
    unsigned char* real;
    unsigned char* block;
    ZindleAlignedHeader header;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 0x80000000u ||
        size > (size_t)-1 - extra || !zindle_fits_request_(size + extra))
        return NULL;
    real = (unsigned char*)ZindleAllocate((uint32_t)(size + extra), contextId, 0, file, line);
    if (real == NULL)
        return NULL;
    block = real + sizeof(ZindleAlignedHeader);
    block += (alignment - (uintptr_t)block % alignment) % alignment;
    header.Offset = (uintptr_t)(block - real);
    header.Size = (uintptr_t)size;
    header.Check = zindle_aligned_check_(&header, block);
    memset(header.HeadGuard, ZINDLE_HEAD_GUARD_BYTE, ZINDLE_GUARD_SIZE);
    memcpy(block - sizeof header, &header, sizeof header);
    memset(block + size, ZINDLE_TAIL_GUARD_BYTE, ZINDLE_GUARD_SIZE);
    return block;
}

ZINDLE_INLINE bool zindle_aligned_free(void* block, int32_t contextId, const char* file,
                                       int32_t line) {
    ZindleAlignedHeader header;
    const unsigned char* bytes = (const unsigned char*)block;
    bool headWhole = true;
    bool tailWhole = true;
    bool released;
    size_t i;
    if (block == NULL)
        return true;
    memcpy(&header, bytes - sizeof header, sizeof header);
    if (header.Check != zindle_aligned_check_(&header, block)) {
        zindle_aligned_damage_("in the record of", ", not released", block, file, line);
        return false;
    }
    for (i = 0; i < ZINDLE_GUARD_SIZE; ++i) {
        headWhole = headWhole && header.HeadGuard[i] == ZINDLE_HEAD_GUARD_BYTE;
        tailWhole = tailWhole && bytes[header.Size + i] == ZINDLE_TAIL_GUARD_BYTE;
    }
    released = ZindleRelease((unsigned char*)block - header.Offset, contextId, 0, file, line);
    if (!headWhole)
        zindle_aligned_damage_("in front of", "", block, file, line);
    if (!tailWhole)
        zindle_aligned_damage_("after", "", block, file, line);
    return released && headWhole && tailWhole;
}

#define ZINDLE_MALLOC(size, contextId) zindle_malloc((size), (contextId), __FILE__, __LINE__)
#define ZINDLE_CALLOC(count, size, contextId) \
    zindle_calloc((count), (size), (contextId), __FILE__, __LINE__)
#define ZINDLE_REALLOC(block, size, contextId) \
    zindle_realloc((block), (size), (contextId), __FILE__, __LINE__)
#define ZINDLE_FREE(block, contextId) zindle_free((block), (contextId), __FILE__, __LINE__)
#define ZINDLE_ALIGNED_ALLOC(alignment, size, contextId) \
    zindle_aligned_alloc((alignment), (size), (contextId), __FILE__, __LINE__)
#define ZINDLE_ALIGNED_FREE(block, contextId) \
    zindle_aligned_free((block), (contextId), __FILE__, __LINE__)

/*
 * Names a context 0 to 127 for the log's context lines and for the report, in place of the
 * built-in name; the settings can name contexts as well (see the README). The name is at
 * most ZINDLE_CONTEXT_NAME_MAX characters without control characters; false, and nothing
 * changed, for any other name or context. Name a context before other threads use it: the
 * entry is rewritten without the log's lock, so a line written meanwhile may show either
 * name in part. The name lasts until the library is unloaded.
 */
#define ZINDLE_CONTEXT_NAME_MAX 23

ZINDLE_INLINE bool zindle_name_context(int32_t contextId, const char* name) {
    char* entry;
    size_t length = 0;
    if (contextId < 0 || contextId >= ZINDLE_CONTEXT_UNKNOWN || name == NULL)
        return false;
    while (length <= ZINDLE_CONTEXT_NAME_MAX && name[length] != '\0') {
        if ((unsigned char)name[length] < 0x20 || name[length] == 0x7f)
            return false;
        ++length;
    }
    if (length == 0 || length > ZINDLE_CONTEXT_NAME_MAX)
        return false;
    entry = ZindleGetInterface()->ContextNames[contextId];
    memset(entry + length, 0, ZINDLE_CONTEXT_NAME_SIZE - length);
    memcpy(entry, name, length);
    return true;
}

#endif /* ZINDLE_HAS_HELPERS */

/*
 * The six exports' types, for a client that loads the library at run time and casts what it
 * looks up to pointers to them. The library checks them against the declarations above.
 */
typedef ZindleInterface* ZindleGetInterfaceFunction(void);
typedef void* ZINDLE_CALL ZindleAllocateFunction(uint32_t size, int32_t contextId,
                                                 uint32_t reserved, const char* file, int32_t line);
typedef bool ZINDLE_CALL ZindleReleaseFunction(void* block, int32_t contextId, uint32_t reserved,
                                               const char* file, int32_t line);
typedef bool ZINDLE_CALL ZindleQueryFunction(void* block, uint32_t* size);
typedef void ZINDLE_CALL ZindleLogFunction(const char* text);
typedef void ZindleReportFunction(void);

#ifdef __cplusplus
}
#endif

#endif /* ZINDLE_ZINDLE_H */
