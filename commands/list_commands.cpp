// The white and black acceptance ID lists of a port, and the frame the module sends by itself.
#include <algorithm>

#include "commands/codes.h"
#include "commands/command.h"
#include "frame/slots.h"
#include "frame/status.h"
#include "stream/ring.h"
#include "stream/transmit.h"
#include "talvo.h"

using namespace talvo;

namespace {

constexpr uint16_t kMaxListIds = 128;  // longer lists are refused before anything is built

uint32_t setList(uint16_t d, uint8_t port, uint8_t n, uint16_t count, const uint32_t* ids) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    if (count > kMaxListIds) return kStatusTooManyIds;
    // Sorted on a copy: the caller's array may be shared with threads that only read it.
    uint32_t sorted[kMaxListIds] = {};
    if (ids) std::copy(ids, ids + count, sorted);
    std::sort(sorted, sorted + count);  // unsigned order; duplicates stay side by side
    Payload p;
    p.u16(count);
    // 127 and 128 identifiers make a request longer than a report; the channel refuses it
    // with 0x10005 and nothing is sent.
    for (uint16_t i = 0; i < count; ++i)
        p.u32(sorted[i]);
    Reply r;
    return portCommand(d, port, kSetting, n, &p, r);
}

uint32_t getList(uint16_t d, uint8_t port, uint8_t n, uint16_t* count, uint32_t* ids) {
    Reply r;
    uint32_t st = portCommand(d, port, kQuery, n, nullptr, r);
    if (!r.positive) return st;
    // A count the payload cannot back, or more than a report can carry, is cut to what really
    // arrived: never more than 126 identifiers are written, and none from beyond the reply.
    uint16_t length = r.payloadLength();
    uint16_t held = length >= 2 ? uint16_t((length - 2) / 4) : 0;
    uint16_t n_ids = std::min({rd16(r.payload()), held, kMaxIdsInReport});
    if (count) *count = n_ids;
    if (ids)
        for (uint16_t i = 0; i < n_ids; ++i)
            ids[i] = rd32(r.payload() + 2 + 4 * i);
    return st;
}

}  // namespace

extern "C" {

TALVO_API uint32_t TALVO_GetCANWhiteListCANID(uint16_t d, uint8_t port, uint16_t* count,
                                              uint32_t* ids) {
    return getList(d, port, kQWhiteList, count, ids);
}

TALVO_API uint32_t TALVO_GetCANBlackListCANID(uint16_t d, uint8_t port, uint16_t* count,
                                              uint32_t* ids) {
    return getList(d, port, kQBlackList, count, ids);
}

TALVO_API uint32_t TALVO_SetCANWhiteListCANID(uint16_t d, uint8_t port, uint16_t count,
                                              const uint32_t* ids) {
    return setList(d, port, kSWhiteList, count, ids);
}

TALVO_API uint32_t TALVO_SetCANBlackListCANID(uint16_t d, uint8_t port, uint16_t count,
                                              const uint32_t* ids) {
    return setList(d, port, kSBlackList, count, ids);
}

TALVO_API uint32_t TALVO_SetCANHWSendMsg(uint16_t d, uint8_t port, uint8_t isExtended,
                                         uint32_t canId, uint8_t isRtr, uint8_t dlc,
                                         const uint8_t* data, uint32_t sendParam1,
                                         uint32_t sendParam2) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    Payload p;
    buildTxRecord(p.bytes, isExtended, canId, isRtr, dlc, data);
    p.length = kTxRecordSize;
    p.u32(sendParam1).u32(sendParam2);
    Reply r;
    return portCommand(d, port, kSetting, kSHwSendMsg, &p, r);
}

}  // extern "C"
