/*
 * talvo.h - host library for the two-port USB HID CAN converter module.
 *
 * The library finds the modules that are plugged in, opens up to eight of them at once and
 * talks to each one through HID reports of 513 bytes. Every call below returns a 32-bit status
 * code (except TALVO_GetDllVersion and TALVO_ListDevice):
 *
 *   0                   success
 *   1 .. 255            the module refused the request; the value is the module's own error byte
 *   0x10000 and above   a failure the library found itself (TALVO_Err... below)
 *   4                   TALVO_ScanDevice only: the system's device enumeration could not start
 *
 * The extension calls of talvo_ex.h use the codes below and their own, from 0x10200 up
 * (TALVO_ErrEx... there).
 *
 * Threading: TALVO_ScanDevice, TALVO_ListDevice, TALVO_OpenDevice and TALVO_CloseDevice change
 * the device list and the slot table without a lock; run them one at a time, and never close a
 * device while another call on it is still running. Every other call may run on any number of
 * threads at once, on the same device or on different ones.
 *
 * Outputs are written through the pointers given, and only when the call succeeds. A null
 * output pointer is allowed: that output is simply not written. A null input array is read as
 * zeros.
 *
 * Every call that takes a device number first tests, in this order: a device number above 7
 * gives TALVO_ErrDeviceNumber, a slot that is not open gives TALVO_ErrNotOpen and, for calls
 * with a port, a port other than 1 or 2 gives TALVO_ErrPort. Nothing is sent when a test fails.
 */
#ifndef TALVO_H
#define TALVO_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(TALVO_BUILDING_LIBRARY)
#define TALVO_API __declspec(dllexport)
#else
#define TALVO_API __declspec(dllimport)
#endif
#elif defined(TALVO_BUILDING_LIBRARY)
#define TALVO_API __attribute__((visibility("default")))
#else
#define TALVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
enum {
    TALVO_NoError = 0,
    TALVO_ErrEnumeration = 4,         /* TALVO_ScanDevice: the system's device enumeration cannot
                                         start (from any other call, 4 is the module's error
                                         byte) */
    TALVO_ErrDeviceNumber = 0x10001,  /* device number above 7; from TALVO_OpenDevice: the
                                         module's HID device cannot be opened (unplugged, or held
                                         by another program) */
    TALVO_ErrModuleInUse = 0x10002,   /* the module is open already */
    TALVO_ErrNotListed = 0x10003,     /* no listed module with that product ID and serial */
    TALVO_ErrReportTooLong = 0x10005, /* a packet to send is longer than 512 bytes */
    TALVO_ErrWriteFailed = 0x10006,   /* the latest report write to the module failed */
    TALVO_ErrQueueFull = 0x10007,     /* eight reports already wait to be written */
    TALVO_ErrTooManyOpen = 0x1000A,   /* eight modules are open already */
    TALVO_ErrNotOpen = 0x1000B,       /* the slot of the device number is not open */
    TALVO_ErrNoReply = 0x10100,       /* the module did not reply within 1000 ms */
    TALVO_ErrPort = 0x10101,          /* the port is neither 1 nor 2 */
    TALVO_ErrRxEmpty = 0x10102,       /* no received frame waits on the port */
    TALVO_ErrTxFull = 0x10103,        /* the transmit ring of the port is full */
    TALVO_ErrTooManyIds = 0x10104     /* an acceptance list of more than 128 IDs */
};

/* Library version: always 2000000 (2.0.0.0). May be called at any time. */
TALVO_API uint32_t TALVO_GetDllVersion(void);

/* ---- Discovery -------------------------------------------------------------------------- */

/* Rebuilds the device list from the HID interfaces that are present. Entries whose device is
 * still there are kept as they were (an open module stays listed and marked in use); only new
 * interfaces are probed. Returns 0, or 4 when enumeration cannot start (the list is kept). */
TALVO_API uint32_t TALVO_ScanDevice(void);

/* Copies the product ID and serial number of every listed module, in list order (product ID,
 * then serial number, ascending), and returns how many were written. The index and the count
 * are 8 bits wide: arrays of 256 elements always suffice, and a 257th entry would be written to
 * index 0 again. Before the first scan the list is empty and 0 is returned. */
TALVO_API uint8_t TALVO_ListDevice(uint16_t* productIds, uint32_t* serialNumbers);

/* Opens the first listed module with this product ID and serial number in the lowest free
 * slot and stores its device number (0 to 7) in *deviceNumber. Errors: TALVO_ErrTooManyOpen,
 * TALVO_ErrNotListed (also when no slot is free or no scan ran yet), TALVO_ErrModuleInUse,
 * TALVO_ErrDeviceNumber (the device cannot be opened: unplugged or held by another program). */
TALVO_API uint32_t TALVO_OpenDevice(uint16_t* deviceNumber, uint16_t productId,
                                    uint32_t serialNumber);

/* Stops the device's threads, closes it and frees its slot. Frames still waiting to be sent are
 * never sent. */
TALVO_API uint32_t TALVO_CloseDevice(uint16_t deviceNumber);

/* ---- Received frames -------------------------------------------------------------------- */

/* Number of whole received frames waiting on the port (up to 102,399). */
TALVO_API uint32_t TALVO_GetCANRxMsgCount(uint16_t deviceNumber, uint8_t port, uint32_t* msgCount);

/* Takes the oldest received frame of the port. data receives min(dlc, 8) bytes and the rest of
 * the caller's buffer is left untouched; a dlc of 9 to 15 is reported as it came, with 8 data
 * bytes. canId holds bits 0-28 of the identifier word for standard frames as well.
 * TALVO_ErrRxEmpty when no frame waits (nothing is written). */
TALVO_API uint32_t TALVO_GetCANRxMsg(uint16_t deviceNumber, uint8_t port, uint8_t* dlcWordHighByte,
                                     uint8_t* isExtended, uint32_t* canId, uint8_t* isRtr,
                                     uint8_t* dlc, uint8_t* data, uint32_t* trailerWord1,
                                     uint32_t* trailerWord2);

/* Discards every received frame waiting on the port. */
TALVO_API uint32_t TALVO_ClearCANRxBuf(uint16_t deviceNumber, uint8_t port);

/* ---- Frames to send --------------------------------------------------------------------- */

/* Puts one frame into the port's transmit ring (127 frames); the device's writer thread sends
 * up to 30 frames per report, alternating between the ports. Never waits: TALVO_ErrTxFull when
 * the ring is full. A standard identifier is cut to 11 bits, an extended one to 29; a dlc above
 * 8 counts as 8; exactly min(dlc, 8) bytes of data are read. TALVO_ErrWriteFailed reports that
 * the latest report write failed (the frame is stored all the same when there was room); it
 * clears once a later write completes. */
TALVO_API uint32_t TALVO_SetCANTxMsg(uint16_t deviceNumber, uint8_t port, uint8_t isExtended,
                                     uint32_t canId, uint8_t isRtr, uint8_t dlc,
                                     const uint8_t* data);

/* Discards every frame still waiting in the port's transmit ring. */
TALVO_API uint32_t TALVO_ClearCANTxBuf(uint16_t deviceNumber, uint8_t port);

/* ---- Module commands (one request/reply exchange each, up to 1000 ms) ------------------- */

TALVO_API uint32_t TALVO_GetFwVer(uint16_t deviceNumber, uint16_t* fwVersion);
TALVO_API uint32_t TALVO_GetModuleStatus(uint16_t deviceNumber, uint32_t* moduleStatus);
TALVO_API uint32_t TALVO_GetINITPinStatus(uint16_t deviceNumber, uint8_t* initPinStatus);
TALVO_API uint32_t TALVO_SetLED(uint16_t deviceNumber, uint8_t led);
/* Sets the module's serial number; the device list keeps the one read at the scan. */
TALVO_API uint32_t TALVO_SetSN(uint16_t deviceNumber, uint32_t serialNumber);
TALVO_API uint32_t TALVO_SetQCLedFlag(uint16_t deviceNumber, uint8_t qcLedFlag);
/* The two reset controls queue one report and return at once; no reply is awaited. */
TALVO_API uint32_t TALVO_ResetModule(uint16_t deviceNumber);
TALVO_API uint32_t TALVO_ResetModuleWDT(uint16_t deviceNumber);

/* ---- Port settings and status ----------------------------------------------------------- */

TALVO_API uint32_t TALVO_GetCANOPMode(uint16_t deviceNumber, uint8_t port, uint16_t* value1,
                                      uint16_t* value2);
TALVO_API uint32_t TALVO_SetCANOPMode(uint16_t deviceNumber, uint8_t port, uint16_t value1,
                                      uint16_t value2);
TALVO_API uint32_t TALVO_GetCANStatus(uint16_t deviceNumber, uint8_t port, uint32_t* value1,
                                      uint32_t* value2, uint32_t* value3);
TALVO_API uint32_t TALVO_GetCANBaudSPEEP(uint16_t deviceNumber, uint8_t port, uint32_t* value1,
                                         uint32_t* value2);
TALVO_API uint32_t TALVO_GetCANBaudSP(uint16_t deviceNumber, uint8_t port, uint32_t* value1,
                                      uint32_t* value2);
TALVO_API uint32_t TALVO_SetCANBaudSP(uint16_t deviceNumber, uint8_t port, uint32_t value1,
                                      uint32_t value2);
TALVO_API uint32_t TALVO_GetCANFilter(uint16_t deviceNumber, uint8_t port, uint8_t* value1,
                                      uint32_t* value2, uint32_t* value3);
TALVO_API uint32_t TALVO_SetCANFilter(uint16_t deviceNumber, uint8_t port, uint8_t value1,
                                      uint32_t value2, uint32_t value3);
/* The three mode setters send 1 for any nonzero mode; the queries return the module's byte. */
TALVO_API uint32_t TALVO_GetCANHWSendMode(uint16_t deviceNumber, uint8_t port, uint8_t* mode);
TALVO_API uint32_t TALVO_SetCANHWSendMode(uint16_t deviceNumber, uint8_t port, uint8_t mode);
TALVO_API uint32_t TALVO_GetCANWhiteListMode(uint16_t deviceNumber, uint8_t port, uint8_t* mode);
TALVO_API uint32_t TALVO_SetCANWhiteListMode(uint16_t deviceNumber, uint8_t port, uint8_t mode);
TALVO_API uint32_t TALVO_GetCANBlackListMode(uint16_t deviceNumber, uint8_t port, uint8_t* mode);
TALVO_API uint32_t TALVO_SetCANBlackListMode(uint16_t deviceNumber, uint8_t port, uint8_t mode);
TALVO_API uint32_t TALVO_GetCANRxFramePerSec(uint16_t deviceNumber, uint8_t port, uint16_t* value1);

/* ---- Acceptance ID lists and the module's own frame ------------------------------------- */

/* List queries: ids needs room for 126 identifiers, the most one reply can carry. A reply
 * whose count is more than its payload holds, or more than 126, is cut to the identifiers
 * that actually arrived: *count then tells how many were written. */
TALVO_API uint32_t TALVO_GetCANWhiteListCANID(uint16_t deviceNumber, uint8_t port, uint16_t* count,
                                              uint32_t* ids);
TALVO_API uint32_t TALVO_GetCANBlackListCANID(uint16_t deviceNumber, uint8_t port, uint16_t* count,
                                              uint32_t* ids);
/* List settings send the identifiers sorted ascending (unsigned), duplicates kept; the caller's
 * array is not changed. Up to 126 fit a report: 127 and 128 give TALVO_ErrReportTooLong, more
 * than 128 TALVO_ErrTooManyIds, and nothing is sent. */
TALVO_API uint32_t TALVO_SetCANWhiteListCANID(uint16_t deviceNumber, uint8_t port, uint16_t count,
                                              const uint32_t* ids);
TALVO_API uint32_t TALVO_SetCANBlackListCANID(uint16_t deviceNumber, uint8_t port, uint16_t count,
                                              const uint32_t* ids);
/* Sets the frame the module transmits by itself while its HWSendMode is on; the frame is built
 * as TALVO_SetCANTxMsg builds one. sendParam1 and sendParam2 go to the module unchanged. */
TALVO_API uint32_t TALVO_SetCANHWSendMsg(uint16_t deviceNumber, uint8_t port, uint8_t isExtended,
                                         uint32_t canId, uint8_t isRtr, uint8_t dlc,
                                         const uint8_t* data, uint32_t sendParam1,
                                         uint32_t sendParam2);

#ifdef __cplusplus
}
#endif

#endif /* TALVO_H */
