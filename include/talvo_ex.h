/*
 * talvo_ex.h - extensions beside the 38 calls of talvo.h.
 *
 * The 38 calls are exact to the module's protocol and stay as they are; the calls here add what
 * a program built on them otherwise has to poll or guess: a wait for received frames, a waitable
 * handle per port for event loops, a batch take with host timestamps, counters, the device's
 * state, a wait for the transmit path to drain, and why a module was not listed.
 *
 * Every name here begins with TALVO_Ex. A library built with TALVO_EXTENSIONS=OFF exports none
 * of these calls; TALVO_ExVersion (TALVO_GetDllVersion has no way to tell) is the one to look up
 * at run time (dlsym, GetProcAddress) to learn whether they are there.
 *
 * Conventions, as in talvo.h:
 *  - Every call returns a status code: 0, or a TALVO_Err... code of talvo.h, or one of the
 *    TALVO_ErrEx... codes below. Outputs are written only when the call succeeds.
 *  - A call that takes a device number tests it as the 38 do, in this order: above 7 gives
 *    TALVO_ErrDeviceNumber, a slot that is not open TALVO_ErrNotOpen; then the port (1 or 2)
 *    or the port mask (1 = port 1, 2 = port 2, 3 = both) gives TALVO_ErrPort.
 *  - Every struct begins with its own size in bytes, which the caller sets (to sizeof) before
 *    the call. The library writes only the fields that fit in that size, so a caller built
 *    against an older, shorter layout keeps working; a size smaller than the first published
 *    layout gives TALVO_ErrExStructSize and nothing is written.
 *  - Unless a call says otherwise it does not block, and may be called from any number of
 *    threads at once, alongside the 38 calls. CloseDevice may be called while another thread
 *    waits in TALVO_ExWaitRx or TALVO_ExDrainTx on the same device: the wait ends with "closed"
 *    (this is the one exception to talvo.h's rule against closing a device in use).
 *  - Host times are nanoseconds of the host's monotonic clock (CLOCK_MONOTONIC on Linux, the
 *    performance counter on Windows), the clock the library's own pacing runs on.
 */
#ifndef TALVO_EX_H
#define TALVO_EX_H

#include <stdint.h>

#include "talvo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes of the extensions --------------------------------------------------------
 * In the library's range, after TALVO_ErrTooManyIds (0x10104). */
enum {
    TALVO_ErrExNotSupported = 0x10200, /* this build or platform does not have the feature */
    TALVO_ErrExStructSize = 0x10201,   /* a struct's size field is below its first layout */
    TALVO_ErrExArgument = 0x10202,     /* a required pointer is null, or a count is 0 */
    TALVO_ErrExResource = 0x10203,     /* the system could not give a waitable object */
    TALVO_ErrExTimeout = 0x10204,      /* TALVO_ExDrainTx: not drained within the time-out */
    TALVO_ErrExUnplugged = 0x10205     /* the device is unplugged: it can never complete */
};

/* The extension interface's own version, 1 for this header. Never fails, never blocks. */
#define TALVO_EX_VERSION 1u
TALVO_API uint32_t TALVO_ExVersion(void);

/* Time-outs in milliseconds: 0 only looks, this value waits without end. */
#define TALVO_EX_INFINITE 0xFFFFFFFFu

/* ---- 1. Waiting for received frames -------------------------------------------------------- */

/* Why TALVO_ExWaitRx returned. */
enum {
    TALVO_ExWakeFrames = 1,   /* frames wait on at least one of the ports named */
    TALVO_ExWakeTimeout = 2,  /* the time-out passed with none */
    TALVO_ExWakeClosed = 3,   /* the device was closed (by another thread) during the wait */
    TALVO_ExWakeUnplugged = 4 /* the device is unplugged and none of the ports holds a frame */
};

/* Blocks until a whole received frame waits on one of the ports of portMask (1, 2 or 3), the
 * time-out passes, or the device is closed or unplugged, whichever comes first. Returns 0 and
 * sets *wakeReason (TALVO_ExWake...) and *readyMask (bit 0: port 1 holds frames, bit 1: port 2;
 * the ports of portMask only). Frames that already wait return at once, so a backlog is never
 * slept on; frames that still wait after an unplug are reported as frames, and "unplugged"
 * comes once the ports named are empty. timeoutMs 0 only looks.
 *
 * Blocks on: a condition variable that the device's reader thread raises when it stores frames,
 *   and that unplug and close raise as well. Nothing inside polls.
 * Cost: a lock and a look at each port's count when frames wait; one wake-up per report that
 *   brings frames while a thread waits.
 * Threads: any number may wait on the same device; all of them are woken. The frames are not
 *   taken: two waiters may both see the same frame, and one of them will find the ring empty.
 * Errors: TALVO_ErrDeviceNumber, TALVO_ErrNotOpen, TALVO_ErrPort (mask 0 or above 3). */
TALVO_API uint32_t TALVO_ExWaitRx(uint16_t deviceNumber, uint8_t portMask, uint32_t timeoutMs,
                                  uint32_t* wakeReason, uint8_t* readyMask);

/* ---- 2. A waitable handle per port ---------------------------------------------------------- */

/* On Linux a file descriptor (int); on Windows a HANDLE. Held in an integer as wide as a
 * pointer. */
typedef intptr_t TALVO_ExHandle;

/* Gives the port's waitable handle, for poll/select/epoll/asyncio or WaitForMultipleObjects.
 *
 *  Linux: a file descriptor that is readable (POLLIN) exactly while at least one whole frame
 *    waits on the port, however frames are taken (TALVO_GetCANRxMsg, TALVO_ExTakeRx,
 *    TALVO_ClearCANRxBuf): level semantics, as a socket. Never read from it or write to it.
 *    When the device is unplugged, and when it is being closed, it reports POLLHUP (select:
 *    readable) from then on; a program that sees that asks TALVO_ExGetDeviceState.
 *  Windows: a manual-reset event that is set exactly while at least one whole frame waits; set
 *    for good once the device is unplugged or being closed. Never set, reset or close it.
 *
 * Lifetime: made on the first call for the port after the open (later calls give the same
 *   handle), owned by the library, valid until TALVO_CloseDevice returns; close releases it,
 *   and its number may then be reused by the system. Take it out of every event loop before
 *   closing the device.
 * Cost: until a handle is asked for, nothing. Once it exists, the transitions between "empty"
 *   and "frames wait" cost one system call each (on the reader thread and in the take calls).
 * Errors: TALVO_ErrDeviceNumber, TALVO_ErrNotOpen, TALVO_ErrPort, TALVO_ErrExArgument (null
 *   handle), TALVO_ErrExResource (the system could not make one), TALVO_ErrExNotSupported. */
TALVO_API uint32_t TALVO_ExGetRxHandle(uint16_t deviceNumber, uint8_t port, TALVO_ExHandle* handle);

/* ---- 3. Batch take with host timestamps ----------------------------------------------------- */

/* One received frame. 40 bytes, no padding inside the fields but `reserved`. */
typedef struct TALVO_ExFrame {
    uint32_t size;           /* sizeof(TALVO_ExFrame); see TALVO_ExTakeRx */
    uint32_t canId;          /* bits 0-28 of the identifier word, as TALVO_GetCANRxMsg gives */
    uint8_t isExtended;      /* bit 31 of the identifier word */
    uint8_t isRtr;           /* bit 30 of the identifier word */
    uint8_t dlc;             /* the DLC word's low 4 bits as received, 0 to 15 */
    uint8_t dlcWordHighByte; /* the DLC word's bits 24-31 */
    uint8_t data[8];         /* all 8 data bytes of the record, whatever the dlc */
    uint32_t trailerWord1;   /* the module's two trailer words, unchanged */
    uint32_t trailerWord2;
    uint32_t reserved;  /* written as 0 */
    int64_t hostTimeNs; /* host monotonic time at which the report that completed this
                           frame was read, in ns */
} TALVO_ExFrame;

/* Takes up to `capacity` of the oldest frames of the port into frames[0 .. *taken - 1], in the
 * order they arrived, and sets *taken (0 when none waits: still a success). The caller sets
 * frames[0].size; it is the stride of the array, and each frame filled gets the same size.
 * The frames are taken exactly as TALVO_GetCANRxMsg takes them: the two interleave in arrival
 * order, and TALVO_GetCANRxMsg sees nothing of the stamps.
 *
 * Blocks on: the port's receive lock, held for the copy (the reader thread waits that long).
 * Cost: about one 24-byte record copy and decode per frame; at most 256 frames are taken per
 *   hold of the lock, so a large capacity does not stall the reader.
 * Errors: TALVO_ErrDeviceNumber, TALVO_ErrNotOpen, TALVO_ErrPort, TALVO_ErrExArgument (null
 *   frames or taken, capacity 0), TALVO_ErrExStructSize (frames[0].size). */
TALVO_API uint32_t TALVO_ExTakeRx(uint16_t deviceNumber, uint8_t port, TALVO_ExFrame* frames,
                                  uint32_t capacity, uint32_t* taken);

/* The host clock against wall-clock time. */
typedef struct TALVO_ExClock {
    uint32_t size;      /* sizeof(TALVO_ExClock) */
    uint32_t reserved;  /* written as 0 */
    int64_t hostTimeNs; /* now, on the clock of hostTimeNs above */
    int64_t wallTimeNs; /* now, in ns since 1970-01-01 00:00 UTC */
    int64_t offsetNs;   /* wallTimeNs - hostTimeNs: add it to a host time to get wall time */
} TALVO_ExClock;

/* Reads both clocks back to back. The offset moves when the wall clock is set or slewed: read
 * it again for long captures. Needs no open device. Errors: TALVO_ErrExArgument (null),
 * TALVO_ErrExStructSize. */
TALVO_API uint32_t TALVO_ExGetClock(TALVO_ExClock* clock);

/* ---- 4. Counters ---------------------------------------------------------------------------- */

/* Counts since the device was opened. The port fields count for the port asked for; the device
 * fields (marked) are the same whichever port is asked. */
typedef struct TALVO_ExCounters {
    uint32_t size;               /* sizeof(TALVO_ExCounters) */
    uint32_t reserved;           /* written as 0 */
    uint64_t rxFramesStored;     /* whole frames stored in the receive ring */
    uint64_t rxFramesDropped;    /* frames dropped because the receive ring was full (a packet
                                    that does not fit is dropped whole: its bytes / 24, rounded
                                    up) */
    uint64_t rxPacketsMalformed; /* stream packets dropped because their length field claims
                                    more than a report holds */
    uint64_t txFramesAccepted;   /* frames TALVO_SetCANTxMsg stored in the transmit ring */
    uint64_t txFramesSent;       /* frames in reports whose write was handed to the system */
    uint64_t txFramesLost;       /* frames taken from the ring whose report could not be
                                    queued or whose write failed */
    uint64_t reportsWritten;     /* device: reports handed to the system, of every kind */
    uint64_t writeErrors;        /* device: report writes that failed */
    uint64_t readErrors;         /* device: report reads that ended with an error */
    uint64_t unsolicitedReplies; /* device: replies that arrived while no exchange waited */
    uint64_t exchangeTimeouts;   /* device: exchanges that ended with TALVO_ErrNoReply */
    /* Added after the first layout, which ended here (96 bytes): a caller that sets that size
     * gets the fields above and nothing is written beyond them. */
    uint64_t rxFramesMissed; /* an estimate of frames the module received and counted that
                                never reached the library (lost in the system's HID buffer
                                while the reader thread waited for a processor); see below */
} TALVO_ExCounters;

/* Reads the counters; it never resets them (only an open does). The fields are read one by one
 * while the device runs, so two of them may be a frame apart.
 *
 * rxFramesMissed is made from the module's own counts: each successful TALVO_GetCANRxFramePerSec
 * (the module's count of frames it received in its last whole second) is compared with the
 * frames that reached the library (stored or dropped) in the same second of the host's clock,
 * and the shortfalls are summed. It stays 0 unless the application asks for that count at
 * least once a second (twice a second leaves no second out), it only grows, and it is an
 * estimate: the module's seconds are matched to the host's by fitting their phase to 1 ms, and
 * a loss is counted only once every phase that fits the counts so far sees it, a second after
 * the second it happened in. A sum of shortfalls within the frames of about 5 ms (at the
 * busiest of the latest seconds) may be jitter and is not counted; up to four times that, only
 * what goes beyond it is; a larger one is counted whole but for the frames of 1 ms (a daemon
 * stopped for 0.3 s at 5,000 frames/s: 4 to 9 frames below the loss, 8 runs). Frames that
 * reach the library late for two seconds on end, the module's counts running ahead of them, are
 * counted as a loss as far as they go beyond that allowance, and never given back. Once a change of
 * the traffic's rate has shown the phase, it is off by the frames of about 10 ms of traffic (50
 * at 5,000 frames/s) or by 1 % of the loss, whichever is more; before that, by up to a fifth of
 * the loss; after seconds beyond the count's range (a flood), by about a tenth of a later loss
 * (measurements: docs/linux.md). A count is placed in the module's seconds by both the time
 * its exchange began and the time its reply was read. A second in which the module counted 65,535
 * frames or more, or whose count was never asked for, is left out. Frames the module counted but
 * its own filters or queues kept from the host count as missed as well.
 * Cost: a few dozen loads; no lock. Errors: TALVO_ErrDeviceNumber, TALVO_ErrNotOpen,
 * TALVO_ErrPort, TALVO_ErrExArgument (null), TALVO_ErrExStructSize (below the first layout's
 * 96 bytes). */
TALVO_API uint32_t TALVO_ExGetCounters(uint16_t deviceNumber, uint8_t port,
                                       TALVO_ExCounters* counters);

/* ---- 5. Device state ------------------------------------------------------------------------ */

/* Why a system call failed, for the device state and the scan report. */
enum {
    TALVO_ExReasonNone = 0,
    TALVO_ExReasonNoAccess = 1, /* permission denied (no udev rule, not in the group) */
    TALVO_ExReasonBusy = 2,     /* held by another opener */
    TALVO_ExReasonGone = 3,     /* the device is no longer there (unplugged) */
    TALVO_ExReasonIo = 4,       /* an I/O error */
    TALVO_ExReasonResource = 5, /* out of memory, handles or descriptors */
    TALVO_ExReasonOther = 6
};

enum {
    TALVO_ExStatePresent = 1,  /* open, and the device answers reads and writes */
    TALVO_ExStateUnplugged = 2 /* open, but the device is gone: close it */
};

typedef struct TALVO_ExDeviceState {
    uint32_t size;   /* sizeof(TALVO_ExDeviceState) */
    uint32_t state;  /* TALVO_ExState... */
    uint32_t reason; /* TALVO_ExReason...: what showed the unplug; None while present */
    int32_t osError; /* the system's error number for it (errno, GetLastError()), or 0 */
    int64_t sinceNs; /* host time at which the library learned of it, or 0 */
} TALVO_ExDeviceState;

/* The state of an open device. An unplug is learned the moment the system reports it to the
 * reader thread (hidraw's hang-up, a failed overlapped read), not from an exchange timing out.
 * Cost: a few loads; no lock. Errors: TALVO_ErrDeviceNumber, TALVO_ErrNotOpen,
 * TALVO_ErrExArgument (null), TALVO_ErrExStructSize. */
TALVO_API uint32_t TALVO_ExGetDeviceState(uint16_t deviceNumber, TALVO_ExDeviceState* state);

/* ---- 6. Draining the transmit path ---------------------------------------------------------- */

/* Blocks until the transmit ring of every port of portMask (1, 2 or 3) is empty and every
 * report that holds their frames has been written, or the time-out passes. Frames put during
 * the wait are waited for as well. Returns 0 when drained (at once when already), then a close
 * loses none of the frames put before the call; TALVO_ErrWriteFailed when drained, but the
 * latest report write failed, as TALVO_SetCANTxMsg reports it (frames were lost: see the
 * txFramesLost counter).
 * TALVO_ErrExTimeout when the time-out passed, TALVO_ErrExUnplugged when the device is gone
 * (what is left can never be written; also when it was all lost to failed writes after the
 * unplug), TALVO_ErrNotOpen when it was closed during the wait.
 * Blocks on: a condition variable raised by the writer thread after each write, by unplug and
 *   by close. Only the very last step, the system's confirmation that the final write ended,
 *   is looked at every 100 us, once everything else is done.
 * Cost: the wait itself; the writer's wake-ups are those it makes anyway (about one per ms
 *   while it sends).
 * Threads: any number may drain at once; CloseDevice ends every drain.
 * Errors also: TALVO_ErrDeviceNumber, TALVO_ErrPort. */
TALVO_API uint32_t TALVO_ExDrainTx(uint16_t deviceNumber, uint8_t portMask, uint32_t timeoutMs);

/* ---- 7. Why a module is not listed ---------------------------------------------------------- */

/* Why the last scan passed an interface over. */
enum {
    TALVO_ExSkipOtherDevice = 1,     /* another vendor or product ID */
    TALVO_ExSkipOtherCollection = 2, /* the converter's, but not its command collection */
    TALVO_ExSkipNoAccess = 3,        /* the user may not open it; `node` names the device node */
    TALVO_ExSkipBusy = 4,            /* another opener holds it; `pid` names it where known */
    TALVO_ExSkipGone = 5,            /* it went during the scan */
    TALVO_ExSkipUnreadable = 6,      /* its path or identity could not be read */
    TALVO_ExSkipFailed = 7           /* another failure; see osError */
};

typedef struct TALVO_ExSkip {
    uint32_t size;     /* sizeof(TALVO_ExSkip) */
    uint32_t reason;   /* TALVO_ExSkip... */
    uint32_t pid;      /* TALVO_ExSkipBusy: the process that holds it, 0 if unknown */
    int32_t osError;   /* errno / GetLastError() of the failing call, or 0 */
    uint16_t vendorId; /* as the path names them, 0 if it names none */
    uint16_t productId;
    uint16_t usagePage; /* TALVO_ExSkipOtherCollection: the collection found */
    uint16_t usage;
    char path[512]; /* the device path, NUL-terminated, cut if longer */
    char node[64];  /* Linux: the device node ("/dev/hidraw3"); empty where none */
} TALVO_ExSkip;

/* Copies what the last TALVO_ScanDevice passed over, in enumeration order, into skips[0 ..
 * min(capacity, *count) - 1] and sets *count to how many there are in all (skips may be null
 * when capacity is 0, to learn the count). The caller sets skips[0].size, the array's stride.
 * Runs like TALVO_ListDevice: one at a time with scan, list, open and close. Before the first
 * scan the report is empty. Errors: TALVO_ErrExArgument (null count, or null skips with a
 * capacity), TALVO_ErrExStructSize.
 *
 * TALVO_DEBUG=1 in the environment (read at each scan) logs every probe, open and failing
 * system call to stderr, one line each, prefixed "talvo: ". */
TALVO_API uint32_t TALVO_ExGetScanSkips(TALVO_ExSkip* skips, uint32_t capacity, uint32_t* count);

/* ---- 8. Status codes in words ---------------------------------------------------------------- */

/* What a status code means, as one English sentence ("the port is neither 1 nor 2"), the same
 * text as the comments of talvo.h and of this header; every error byte of the module (1 to 255)
 * gets a text saying the module refused. 4 is also what TALVO_ScanDevice alone returns when
 * enumeration cannot start, and its text says both. Null for a code no call returns. The text
 * is static: never freed, never changed. Never blocks; any thread. */
TALVO_API const char* TALVO_ExStatusText(uint32_t status);

/* The name of a status code's constant ("TALVO_ErrPort"), or null where there is none (the
 * module's error bytes but 4, and codes no call returns). Static, like the text. */
TALVO_API const char* TALVO_ExStatusName(uint32_t status);

/* Room for later calls (for example one asking for real-time thread priority) is kept by the
 * size fields and by TALVO_ExVersion; calls are only ever added, after these. */

#ifdef __cplusplus
}
#endif

#endif /* TALVO_EX_H */
