/*
 * Zindle: memory management by context.
 *
 * A client names a memory context (0 to 129) with every request; the library keeps
 * per-context statistics, serves the request by the allocation method chosen at load
 * (C run-time heap, private heap, or guarded pools, the default), optionally keeps a
 * daily log, and shows a memory report on request.
 *
 * All six exports may be called from any thread once the library is loaded.
 */
#ifndef ZINDLE_ZINDLE_H
#define ZINDLE_ZINDLE_H

#include <stddef.h>
#include <stdint.h>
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
 * A client may read every field. The one field a client is meant to write is
 * ZeroFillAllocations: every allocation made after it is set returns zeroed memory.
 * The lock and the log-file fields belong to the library.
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
