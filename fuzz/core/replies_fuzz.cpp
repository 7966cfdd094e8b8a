// libFuzzer target: every command call's decoding of the module's reply.
//
// Input: byte 0 picks one of the 26 calls that run an exchange; byte 1 is the port (any value);
// bytes 2-9 are two 32-bit values the call's arguments come from; byte 10 makes the reply a '!'
// (low bit set) or a '?'; the bytes after it are the rest of the reply packet (reserved byte,
// code, length, payload), zero-filled to 512. The module answers the call's request with it.
//
// The call must return what its reply means and write exactly its outputs: from a '!' reply the
// values at the layout's fixed offsets, zeros for bytes the reply does not hold, no more
// identifiers than the reply carries; from a '?' reply the error byte and nothing written.
// Calls that refuse their arguments send nothing.
#include <algorithm>
#include <mutex>
#include <vector>

#include "commands/codes.h"
#include "harness.h"
#include "transport/packet.h"

using namespace talvo;
using namespace talvo::fuzz;

namespace {

uint16_t g_device;
sim::VirtualDevice* g_dev;
std::mutex g_replyLock;
uint8_t g_reply[kReportDataSize];

// Every output any call has, with room for more identifiers than a reply can carry. It starts
// filled with a pattern, so that any byte a call should not write shows.
struct Outputs {
    uint8_t u8[2];
    uint16_t u16[2];
    uint32_t u32[3];
    uint16_t count;
    uint32_t ids[130];
};

constexpr uint8_t kFill = 0xA5;

struct Call {
    const char* name;
    bool portCommand;  // code (port << 8) | n; otherwise n is the module code
    uint8_t kind;
    uint8_t n;
    uint32_t (*call)(uint16_t d, uint8_t port, uint32_t a, uint32_t b, Outputs& o);
    // Writes into `o` what a '!' reply (the packet as the call sees it) gives; none for settings.
    void (*decode)(const uint8_t* packet, Outputs& o);
    // The status a call refuses these arguments with before sending anything, or 0.
    uint32_t (*refusal)(uint32_t a);
};

const uint8_t kData[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

uint16_t listCount(uint32_t a) {
    return uint16_t(a % 140);
}
std::vector<uint32_t> listIds(uint32_t a, uint32_t b) {
    std::vector<uint32_t> ids(listCount(a));
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = b * uint32_t(2654435761u * (i + 1)) ^ uint32_t(i);
    return ids;
}
uint32_t listRefusal(uint32_t a) {
    uint16_t n = listCount(a);
    return n > 128 ? TALVO_ErrTooManyIds : n > 126 ? TALVO_ErrReportTooLong : 0;
}

void decodeList(const uint8_t* packet, Outputs& o) {
    uint16_t length = std::min<uint16_t>(rd16(packet + 4), uint16_t(kMaxPayload));
    uint16_t held = length >= 2 ? uint16_t((length - 2) / 4) : 0;
    uint16_t n = std::min<uint16_t>({rd16(packet + 6), held, 126});
    o.count = n;
    for (uint16_t i = 0; i < n; ++i)
        o.ids[i] = rd32(packet + 8 + 4 * i);
}

const Call kCalls[] = {
    {"GetFwVer", false, kQuery, kQFwVer,
     [](uint16_t d, uint8_t, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetFwVer(d, &o.u16[0]);
     },
     [](const uint8_t* p, Outputs& o) { o.u16[0] = rd16(p + 6); }, nullptr},
    {"GetModuleStatus", false, kQuery, kQModuleStatus,
     [](uint16_t d, uint8_t, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetModuleStatus(d, &o.u32[0]);
     },
     [](const uint8_t* p, Outputs& o) { o.u32[0] = rd32(p + 6); }, nullptr},
    {"GetINITPinStatus", false, kQuery, kQInitPin,
     [](uint16_t d, uint8_t, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetINITPinStatus(d, &o.u8[0]);
     },
     [](const uint8_t* p, Outputs& o) { o.u8[0] = p[6]; }, nullptr},
    {"SetLED", false, kSetting, kSLed,
     [](uint16_t d, uint8_t, uint32_t a, uint32_t, Outputs&) {
         return TALVO_SetLED(d, uint8_t(a));
     },
     nullptr, nullptr},
    {"SetSN", false, kSetting, kSSerialNumber,
     [](uint16_t d, uint8_t, uint32_t a, uint32_t, Outputs&) { return TALVO_SetSN(d, a); }, nullptr,
     nullptr},
    {"SetQCLedFlag", false, kSetting, kSQcLedFlag,
     [](uint16_t d, uint8_t, uint32_t a, uint32_t, Outputs&) {
         return TALVO_SetQCLedFlag(d, uint8_t(a));
     },
     nullptr, nullptr},
    {"GetCANOPMode", true, kQuery, kQOpMode,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANOPMode(d, port, &o.u16[0], &o.u16[1]);
     },
     [](const uint8_t* p, Outputs& o) {
         o.u16[0] = rd16(p + 6);
         o.u16[1] = rd16(p + 8);
     },
     nullptr},
    {"SetCANOPMode", true, kSetting, kSOpMode,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t b, Outputs&) {
         return TALVO_SetCANOPMode(d, port, uint16_t(a), uint16_t(b));
     },
     nullptr, nullptr},
    {"GetCANStatus", true, kQuery, kQStatus,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANStatus(d, port, &o.u32[0], &o.u32[1], &o.u32[2]);
     },
     [](const uint8_t* p, Outputs& o) {
         o.u32[0] = rd32(p + 6);
         o.u32[1] = rd32(p + 10);
         o.u32[2] = rd32(p + 14);
     },
     nullptr},
    {"GetCANBaudSPEEP", true, kQuery, kQBaudSpEep,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANBaudSPEEP(d, port, &o.u32[0], &o.u32[1]);
     },
     [](const uint8_t* p, Outputs& o) {
         o.u32[0] = rd32(p + 6);
         o.u32[1] = rd32(p + 10);
     },
     nullptr},
    {"GetCANBaudSP", true, kQuery, kQBaudSp,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANBaudSP(d, port, &o.u32[0], &o.u32[1]);
     },
     [](const uint8_t* p, Outputs& o) {
         o.u32[0] = rd32(p + 6);
         o.u32[1] = rd32(p + 10);
     },
     nullptr},
    {"SetCANBaudSP", true, kSetting, kSBaudSp,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t b, Outputs&) {
         return TALVO_SetCANBaudSP(d, port, a, b);
     },
     nullptr, nullptr},
    {"GetCANFilter", true, kQuery, kQFilter,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANFilter(d, port, &o.u8[0], &o.u32[0], &o.u32[1]);
     },
     [](const uint8_t* p, Outputs& o) {
         o.u8[0] = p[6];
         o.u32[0] = rd32(p + 7);
         o.u32[1] = rd32(p + 11);
     },
     nullptr},
    {"SetCANFilter", true, kSetting, kSFilter,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t b, Outputs&) {
         return TALVO_SetCANFilter(d, port, uint8_t(b >> 24), a, b);
     },
     nullptr, nullptr},
    {"GetCANHWSendMode", true, kQuery, kQHwSendMode,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANHWSendMode(d, port, &o.u8[0]);
     },
     [](const uint8_t* p, Outputs& o) { o.u8[0] = p[6]; }, nullptr},
    {"SetCANHWSendMode", true, kSetting, kSHwSendMode,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t, Outputs&) {
         return TALVO_SetCANHWSendMode(d, port, uint8_t(a));
     },
     nullptr, nullptr},
    {"GetCANWhiteListMode", true, kQuery, kQWhiteListMode,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANWhiteListMode(d, port, &o.u8[0]);
     },
     [](const uint8_t* p, Outputs& o) { o.u8[0] = p[6]; }, nullptr},
    {"SetCANWhiteListMode", true, kSetting, kSWhiteListMode,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t, Outputs&) {
         return TALVO_SetCANWhiteListMode(d, port, uint8_t(a));
     },
     nullptr, nullptr},
    {"GetCANBlackListMode", true, kQuery, kQBlackListMode,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANBlackListMode(d, port, &o.u8[0]);
     },
     [](const uint8_t* p, Outputs& o) { o.u8[0] = p[6]; }, nullptr},
    {"SetCANBlackListMode", true, kSetting, kSBlackListMode,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t, Outputs&) {
         return TALVO_SetCANBlackListMode(d, port, uint8_t(a));
     },
     nullptr, nullptr},
    {"GetCANRxFramePerSec", true, kQuery, kQRxFramePerSec,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANRxFramePerSec(d, port, &o.u16[0]);
     },
     [](const uint8_t* p, Outputs& o) { o.u16[0] = rd16(p + 6); }, nullptr},
    {"GetCANWhiteListCANID", true, kQuery, kQWhiteList,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANWhiteListCANID(d, port, &o.count, o.ids);
     },
     decodeList, nullptr},
    {"GetCANBlackListCANID", true, kQuery, kQBlackList,
     [](uint16_t d, uint8_t port, uint32_t, uint32_t, Outputs& o) {
         return TALVO_GetCANBlackListCANID(d, port, &o.count, o.ids);
     },
     decodeList, nullptr},
    {"SetCANWhiteListCANID", true, kSetting, kSWhiteList,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t b, Outputs&) {
         std::vector<uint32_t> ids = listIds(a, b);
         return TALVO_SetCANWhiteListCANID(d, port, uint16_t(ids.size()), ids.data());
     },
     nullptr, listRefusal},
    {"SetCANBlackListCANID", true, kSetting, kSBlackList,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t b, Outputs&) {
         std::vector<uint32_t> ids = listIds(a, b);
         return TALVO_SetCANBlackListCANID(d, port, uint16_t(ids.size()), ids.data());
     },
     nullptr, listRefusal},
    {"SetCANHWSendMsg", true, kSetting, kSHwSendMsg,
     [](uint16_t d, uint8_t port, uint32_t a, uint32_t b, Outputs&) {
         return TALVO_SetCANHWSendMsg(d, port, uint8_t(b & 1), a, uint8_t(b & 2), uint8_t(b >> 8),
                                      kData, a ^ b, ~b);
     },
     nullptr, nullptr},
};

constexpr size_t kCallCount = sizeof kCalls / sizeof kCalls[0];
static_assert(kCallCount == 26);

// Replies left over from an exchange that gave up would answer the next input's request.
int g_timeoutsInARow = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_device = openModule([](sim::VirtualDevice& dev) {
        g_dev = &dev;
        dev.setOnWrite([&dev](const sim::WrittenReport& r) {
            if (r.packet()[0] != kQuery && r.packet()[0] != kSetting) return;
            uint8_t reply[kReportDataSize];
            {
                std::lock_guard lock(g_replyLock);
                std::memcpy(reply, g_reply, sizeof reply);
            }
            dev.feedInput(reply, sizeof reply);
        });
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 11) return -1;
    const Call& c = kCalls[data[0] % kCallCount];
    uint8_t port = data[1];
    uint32_t a = rd32(data + 2), b = rd32(data + 6);
    uint8_t reply[kReportDataSize] = {};
    reply[0] = (data[10] & 1) ? kPositiveReply : kNegativeReply;
    std::memcpy(reply + 1, data + 11, std::min(size - 11, kReportDataSize - 1));
    {
        std::lock_guard lock(g_replyLock);
        std::memcpy(g_reply, reply, sizeof reply);
    }

    Outputs got, want;
    std::memset(&got, kFill, sizeof got);
    std::memset(&want, kFill, sizeof want);
    g_dev->clearWrites();
    uint32_t st = c.call(g_device, port, a, b, got);
    size_t written = g_dev->writeCount();

    uint32_t expected;
    bool sent = false;
    if (c.portCommand && port != 1 && port != 2) {
        expected = TALVO_ErrPort;
    } else if (uint32_t r = c.refusal ? c.refusal(a) : 0) {
        expected = r;
    } else {
        sent = true;
        // The call sees the reply as far as its length field reaches; the rest reads as zeros.
        uint8_t seen[kReportDataSize] = {};
        std::memcpy(seen, reply, packetBytesInReport(reply));
        if (seen[0] == kPositiveReply) {
            expected = 0;
            if (c.decode) c.decode(seen, want);
        } else {
            expected = seen[kPacketHeaderSize];
        }
    }

    if (sent && st == TALVO_ErrNoReply) {
        // A machine stalled for a tenth of a second: let the late reply land, so that the next
        // exchange discards it, and take it as a failure only if it happens again at once.
        check(++g_timeoutsInARow < 2, "no reply to two exchanges in a row", st);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0;
    }
    g_timeoutsInARow = 0;
    if (st != expected) {
        std::fprintf(stderr, "fuzz: %s returned 0x%X, not 0x%X\n", c.name, st, expected);
        std::abort();
    }
    if (std::memcmp(&got, &want, sizeof got) != 0) {
        std::fprintf(stderr, "fuzz: %s wrote other outputs than its reply gives\n", c.name);
        std::abort();
    }
    check(written == (sent ? 1u : 0u), "requests written", int64_t(written), sent);
    if (sent) {
        sim::WrittenReport w = g_dev->writes().back();
        uint16_t code = c.portCommand ? uint16_t(port << 8 | c.n) : c.n;
        check(w.packet()[0] == c.kind && rd16(w.packet() + 2) == code, "request kind or code",
              w.packet()[0], rd16(w.packet() + 2));
    }
    return 0;
}
