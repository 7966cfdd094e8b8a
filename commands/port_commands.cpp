// Per-port settings and status. Each call is one exchange with the code (port << 8) | n; the
// library gives the values no meaning and keeps no copy, so every query asks the module again.
#include "commands/codes.h"
#include "commands/command.h"
#include "extensions/hooks.h"
#include "talvo.h"

using namespace talvo;

namespace {

uint32_t query(uint16_t d, uint8_t port, uint8_t n, Reply& r) {
    return portCommand(d, port, kQuery, n, nullptr, r);
}
// The reply stays in this local and is dropped, so callers of a setter learn the outcome from the
// status code alone.
uint32_t setting(uint16_t d, uint8_t port, uint8_t n, const Payload& p) {
    Reply r;
    return portCommand(d, port, kSetting, n, &p, r);
}

// Reads two little-endian 32-bit values at payload offsets 0 and 4. Either pointer may be null,
// and the other value is still written. If a positive reply holds only 4 payload bytes, v2 is set
// to 0, because the reply buffer starts zeroed.
uint32_t queryTwo32(uint16_t d, uint8_t port, uint8_t n, uint32_t* v1, uint32_t* v2) {
    Reply r;
    uint32_t st = query(d, port, n, r);
    // Test the flag and not st: a '?' reply with error byte 0 also returns 0, and the caller's
    // values must then stay as they were.
    if (r.positive) {
        out32(v1, r.payload());
        out32(v2, r.payload() + 4);
    }
    return st;
}

uint32_t queryMode(uint16_t d, uint8_t port, uint8_t n, uint8_t* mode) {
    Reply r;
    uint32_t st = query(d, port, n, r);
    if (r.positive) out8(mode, r.payload());  // the module's byte, whatever its value
    return st;
}

// The mode setters send one byte that is always 0 or 1.
uint32_t setMode(uint16_t d, uint8_t port, uint8_t n, uint8_t mode) {
    // Any nonzero mode goes out as 1, so 0x80 is sent as 1. The temporary Payload lives until the
    // full expression ends, which covers the whole exchange.
    return setting(d, port, n, Payload().u8(mode ? 1 : 0));
}

}  // namespace

extern "C" {

TALVO_API uint32_t TALVO_GetCANOPMode(uint16_t d, uint8_t port, uint16_t* value1,
                                      uint16_t* value2) {
    Reply r;
    uint32_t st = query(d, port, kQOpMode, r);
    if (r.positive) {
        out16(value1, r.payload());
        out16(value2, r.payload() + 2);
    }
    return st;
}

TALVO_API uint32_t TALVO_SetCANOPMode(uint16_t d, uint8_t port, uint16_t value1, uint16_t value2) {
    // The order of the chained calls is the payload layout: value1 at offset 0, value2 at offset
    // 2, matching the offsets TALVO_GetCANOPMode reads.
    return setting(d, port, kSOpMode, Payload().u16(value1).u16(value2));
}

TALVO_API uint32_t TALVO_GetCANStatus(uint16_t d, uint8_t port, uint32_t* value1, uint32_t* value2,
                                      uint32_t* value3) {
    Reply r;
    uint32_t st = query(d, port, kQStatus, r);
    if (r.positive) {
        out32(value1, r.payload());
        out32(value2, r.payload() + 4);
        out32(value3, r.payload() + 8);
    }
    return st;
}

TALVO_API uint32_t TALVO_GetCANBaudSPEEP(uint16_t d, uint8_t port, uint32_t* value1,
                                         uint32_t* value2) {
    return queryTwo32(d, port, kQBaudSpEep, value1, value2);
}

TALVO_API uint32_t TALVO_GetCANBaudSP(uint16_t d, uint8_t port, uint32_t* value1,
                                      uint32_t* value2) {
    return queryTwo32(d, port, kQBaudSp, value1, value2);
}

TALVO_API uint32_t TALVO_SetCANBaudSP(uint16_t d, uint8_t port, uint32_t value1, uint32_t value2) {
    // The setting and the query number differ for the same value: on port 2 this sends code 0x201,
    // while TALVO_GetCANBaudSP asks with 0x203.
    return setting(d, port, kSBaudSp, Payload().u32(value1).u32(value2));
}

// The filter's 32-bit values start at odd payload offsets: 1 and 5.
TALVO_API uint32_t TALVO_GetCANFilter(uint16_t d, uint8_t port, uint8_t* value1, uint32_t* value2,
                                      uint32_t* value3) {
    Reply r;
    uint32_t st = query(d, port, kQFilter, r);
    if (r.positive) {
        out8(value1, r.payload());
        out32(value2, r.payload() + 1);
        out32(value3, r.payload() + 5);
    }
    return st;
}

TALVO_API uint32_t TALVO_SetCANFilter(uint16_t d, uint8_t port, uint8_t value1, uint32_t value2,
                                      uint32_t value3) {
    // The leading single byte puts value2 at offset 1 and value3 at offset 5, nine bytes in all
    // with no padding.
    return setting(d, port, kSFilter, Payload().u8(value1).u32(value2).u32(value3));
}

TALVO_API uint32_t TALVO_GetCANHWSendMode(uint16_t d, uint8_t port, uint8_t* mode) {
    return queryMode(d, port, kQHwSendMode, mode);
}

TALVO_API uint32_t TALVO_SetCANHWSendMode(uint16_t d, uint8_t port, uint8_t mode) {
    return setMode(d, port, kSHwSendMode, mode);
}

TALVO_API uint32_t TALVO_GetCANWhiteListMode(uint16_t d, uint8_t port, uint8_t* mode) {
    return queryMode(d, port, kQWhiteListMode, mode);
}

TALVO_API uint32_t TALVO_SetCANWhiteListMode(uint16_t d, uint8_t port, uint8_t mode) {
    // The kS and kQ constants must not be mixed: number 5 is the white list mode as a setting but
    // the hardware send mode as a query.
    return setMode(d, port, kSWhiteListMode, mode);
}

TALVO_API uint32_t TALVO_GetCANBlackListMode(uint16_t d, uint8_t port, uint8_t* mode) {
    return queryMode(d, port, kQBlackListMode, mode);
}

TALVO_API uint32_t TALVO_SetCANBlackListMode(uint16_t d, uint8_t port, uint8_t mode) {
    return setMode(d, port, kSBlackListMode, mode);
}

TALVO_API uint32_t TALVO_GetCANRxFramePerSec(uint16_t d, uint8_t port, uint16_t* value1) {
    Reply r;
    uint32_t st = query(d, port, kQRxFramePerSec, r);
    if (r.positive) {
        out16(value1, r.payload());
        // The hook gets the rate decoded from the reply, not from *value1, since value1 may be
        // null. It runs only after a positive reply, so a failed query reports no rate.
        exRxRateReported(d, port, rd16(r.payload()));
    }
    return st;
}

}  // extern "C"
