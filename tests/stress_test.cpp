// Two devices and 32 threads that mix queries, settings, puts and takes for a couple of seconds.
// Each device answers every request with a reply derived from that request, so a thread can
// tell its own reply from anybody else's; its frames go through the emulated module, which
// records what it was handed and loops every frame back to the other port. Every thread must get
// exactly its own replies, every frame put must reach the module exactly once and in the order
// it was put, and every frame the module streams back must be taken exactly once.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/module.h"
#include "fixture.h"
#include "transport/packet.h"

namespace talvo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Thread t works on device t / 16, so 0 to 15 share the first device and 16 to 31 the second. The
// numbers must stay below 256, since a frame carries its thread number in one byte.
constexpr int kDevices = 2;
constexpr int kThreadsPerDevice = 16;
constexpr auto kLoadTime = std::chrono::milliseconds(2000);

// Each step can be undone modulo 2^32 (a right shift folded in, a product with an odd number), so
// different inputs give different results. The white list setting relies on this to get distinct
// identifiers from consecutive values. Zero maps to zero.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// The reply payload to a query: 506 bytes that depend on the device and the code alone.
std::array<uint8_t, kMaxPayload> queryPayload(int device, uint16_t code) {
    std::array<uint8_t, kMaxPayload> p;
    // The index stays below 506 and so fits under the code, which starts at bit 10. The largest
    // code asked for is 0x20A, which ends below bit 24, where the device starts. No two bytes of
    // any two replies therefore share an input to mix().
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = uint8_t(mix(uint32_t(device) << 24 ^ uint32_t(code) << 10 ^ uint32_t(i)));
    return p;
}

// A setting's fate, from its device, code and payload: accepted (0) or refused with an error
// byte of 1 to 255.
uint32_t settingStatus(int device, uint16_t code, const uint8_t* payload, size_t n) {
    // The code fills 16 bits at most, so bit 16 tells device 1 from device 0 for every code. The
    // payload bytes are then folded in one after the other, which makes their order count as well
    // as their values.
    uint32_t h = mix(uint32_t(device) * 0x10001u ^ code);
    for (size_t i = 0; i < n; ++i)
        h = mix(h ^ payload[i]);
    // An odd hash accepts, so roughly half the settings are refused. The remainder is 0 to 254 and
    // the added 1 keeps a refusal from looking like success: h = 510 gives 255 % 255 + 1 = 1, h =
    // 508 gives 254 + 1 = 255.
    return (h & 1) ? 0 : 1 + (h >> 1) % 255;
}

// One device: requests are answered as above, frame packets go to the emulated module.
class DerivingModule {
  public:
    DerivingModule(sim::VirtualDevice& dev, int index)
        : dev_(dev), module_(std::make_shared<emu::Module>([&dev](const uint8_t* data, size_t n) {
              dev.feedInput(data, n);
          })) {
        // The threads race each other through the library; the bus takes no time of its own.
        module_->setBusTiming(emu::BusTiming::Unlimited);
        dev.setOnWrite([&dev, index, m = module_](const sim::WrittenReport& r) {
            const uint8_t* p = r.packet();
            if (p[0] != kQuery && p[0] != kSetting) {
                m->receiveReport(p, kReportDataSize);
                return;
            }
            uint8_t reply[kReportDataSize] = {};
            uint16_t code = rd16(p + 2);
            if (p[0] == kQuery) {
                putHeader(reply, kPositiveReply, code, uint16_t(kMaxPayload));
                auto payload = queryPayload(index, code);
                std::copy(payload.begin(), payload.end(), reply + kPacketHeaderSize);
            } else if (uint32_t st =
                           settingStatus(index, code, p + 6, packetBytesInReport(p) - 6)) {
                putHeader(reply, kNegativeReply, code, 1);
                reply[kPacketHeaderSize] = uint8_t(st);
            } else {
                putHeader(reply, kPositiveReply, code, 0);
            }
            dev.feedInput(reply, sizeof reply);
        });
    }
    ~DerivingModule() { dev_.setOnWrite(nullptr); }
    emu::Module& module() { return *module_; }

  private:
    sim::VirtualDevice& dev_;
    std::shared_ptr<emu::Module> module_;
};

// ---- The calls the threads make ----------------------------------------------------------------

// A query: its code, the call, and the outputs it must give for a payload.
struct Query {
    const char* name;
    bool portCommand;
    uint8_t n;  // the code for module commands, n of the port command code otherwise
    // Takes the device number, the port and the outputs. The outputs are widened to 32 bits and
    // listed in the order that `expected` lists them, so that one vector comparison checks them
    // all. Module commands ignore the port.
    std::function<uint32_t(uint16_t, uint8_t, std::vector<uint32_t>&)> call;
    std::function<std::vector<uint32_t>(const uint8_t*)> expected;
};

std::vector<uint32_t> listOutputs(const uint8_t* p) {
    // The count comes from derived bytes and can be any 16-bit number, so it is cut to what fits:
    // 2 + 126 * 4 = 506 bytes. A derived count of 40000 is thus expected to come out of the
    // library as 126.
    uint16_t count = std::min<uint16_t>(rd16(p), 126);  // a full reply holds 126 identifiers
    std::vector<uint32_t> v = {count};
    for (uint16_t i = 0; i < count; ++i)
        v.push_back(rd32(p + 2 + 4 * i));
    return v;
}

// The count is passed on as the library gave it, so one above 126 fails the comparison with
// listOutputs(). The cut below just keeps the copy inside `ids`.
template <class F>
uint32_t listCall(F f, uint16_t d, uint8_t port, std::vector<uint32_t>& out) {
    uint16_t count = 0;
    uint32_t ids[126] = {};
    uint32_t st = f(d, port, &count, ids);
    out = {count};
    out.insert(out.end(), ids, ids + std::min<uint16_t>(count, 126));
    return st;
}

// Built once, on the first call, and then read by all threads without a lock. Worker::ownQueries
// holds indexes into this list, stored in a byte.
const std::vector<Query>& queries() {
    static const std::vector<Query> q = {
        {"GetFwVer", false, 0,
         [](uint16_t d, uint8_t, std::vector<uint32_t>& o) {
             uint16_t v = 0;
             uint32_t st = TALVO_GetFwVer(d, &v);
             o = {v};
             return st;
         },
         [](const uint8_t* p) { return std::vector<uint32_t>{rd16(p)}; }},
        {"GetModuleStatus", false, 1,
         [](uint16_t d, uint8_t, std::vector<uint32_t>& o) {
             uint32_t v = 0;
             uint32_t st = TALVO_GetModuleStatus(d, &v);
             o = {v};
             return st;
         },
         [](const uint8_t* p) { return std::vector<uint32_t>{rd32(p)}; }},
        {"GetINITPinStatus", false, 2,
         [](uint16_t d, uint8_t, std::vector<uint32_t>& o) {
             uint8_t v = 0;
             uint32_t st = TALVO_GetINITPinStatus(d, &v);
             o = {v};
             return st;
         },
         [](const uint8_t* p) { return std::vector<uint32_t>{p[0]}; }},
        {"GetCANOPMode", true, 0,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint16_t a = 0, b = 0;
             uint32_t st = TALVO_GetCANOPMode(d, port, &a, &b);
             o = {a, b};
             return st;
         },
         [](const uint8_t* p) {
             return std::vector<uint32_t>{rd16(p), rd16(p + 2)};
         }},
        {"GetCANStatus", true, 1,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint32_t a = 0, b = 0, c = 0;
             uint32_t st = TALVO_GetCANStatus(d, port, &a, &b, &c);
             o = {a, b, c};
             return st;
         },
         [](const uint8_t* p) {
             return std::vector<uint32_t>{rd32(p), rd32(p + 4), rd32(p + 8)};
         }},
        {"GetCANBaudSPEEP", true, 2,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint32_t a = 0, b = 0;
             uint32_t st = TALVO_GetCANBaudSPEEP(d, port, &a, &b);
             o = {a, b};
             return st;
         },
         [](const uint8_t* p) {
             return std::vector<uint32_t>{rd32(p), rd32(p + 4)};
         }},
        {"GetCANBaudSP", true, 3,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint32_t a = 0, b = 0;
             uint32_t st = TALVO_GetCANBaudSP(d, port, &a, &b);
             o = {a, b};
             return st;
         },
         [](const uint8_t* p) {
             return std::vector<uint32_t>{rd32(p), rd32(p + 4)};
         }},
        {"GetCANFilter", true, 4,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint8_t a = 0;
             uint32_t b = 0, c = 0;
             uint32_t st = TALVO_GetCANFilter(d, port, &a, &b, &c);
             o = {a, b, c};
             return st;
         },
         [](const uint8_t* p) {
             // The fields are packed without padding: one byte, then two 32-bit words at offsets 1
             // and 5.
             return std::vector<uint32_t>{p[0], rd32(p + 1), rd32(p + 5)};
         }},
        {"GetCANHWSendMode", true, 5,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint8_t v = 0;
             uint32_t st = TALVO_GetCANHWSendMode(d, port, &v);
             o = {v};
             return st;
         },
         [](const uint8_t* p) { return std::vector<uint32_t>{p[0]}; }},
        {"GetCANWhiteListMode", true, 6,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint8_t v = 0;
             uint32_t st = TALVO_GetCANWhiteListMode(d, port, &v);
             o = {v};
             return st;
         },
         [](const uint8_t* p) { return std::vector<uint32_t>{p[0]}; }},
        {"GetCANBlackListMode", true, 7,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint8_t v = 0;
             uint32_t st = TALVO_GetCANBlackListMode(d, port, &v);
             o = {v};
             return st;
         },
         [](const uint8_t* p) { return std::vector<uint32_t>{p[0]}; }},
        {"GetCANWhiteListCANID", true, 8,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             return listCall(TALVO_GetCANWhiteListCANID, d, port, o);
         },
         listOutputs},
        {"GetCANBlackListCANID", true, 9,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             return listCall(TALVO_GetCANBlackListCANID, d, port, o);
         },
         listOutputs},
        {"GetCANRxFramePerSec", true, 10,
         [](uint16_t d, uint8_t port, std::vector<uint32_t>& o) {
             uint16_t v = 0;
             uint32_t st = TALVO_GetCANRxFramePerSec(d, port, &v);
             o = {v};
             return st;
         },
         [](const uint8_t* p) { return std::vector<uint32_t>{rd16(p)}; }},
    };
    return q;
}

// A setting made with values from `v`: the call, and the code and payload it must send.
struct Setting {
    const char* name;
    // `code` and `payload` are filled in by the test, not read back from the library. The device
    // derives its status from the bytes that really arrived, so a matching status shows that the
    // library sent the packet described here.
    std::function<uint32_t(uint16_t d, uint8_t port, uint32_t v, uint16_t& code, Bytes& payload)>
        call;
};

// Least significant byte first: 0x12345678 is appended as 78 56 34 12.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

const std::vector<Setting>& settings() {
    static const std::vector<Setting> s = {
        {"SetCANBaudSP",
         [](uint16_t d, uint8_t port, uint32_t v, uint16_t& code, Bytes& p) {
             // Port commands carry the port in the high byte, so this one is 0x0201 on port 2.
             code = uint16_t(port << 8 | 1);
             put32(p, v);
             // The complement differs from v for every v, so two arguments sent in the wrong order
             // change the payload.
             put32(p, ~v);
             return TALVO_SetCANBaudSP(d, port, v, ~v);
         }},
        {"SetCANOPMode",
         [](uint16_t d, uint8_t port, uint32_t v, uint16_t& code, Bytes& p) {
             code = uint16_t(port << 8 | 0);
             // The two 16-bit arguments, each low byte first. For v = 0xAABBCCDD the call gets
             // 0xCCDD and 0xAABB, and the payload is DD CC BB AA.
             p = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
             return TALVO_SetCANOPMode(d, port, uint16_t(v), uint16_t(v >> 16));
         }},
        {"SetCANFilter",
         [](uint16_t d, uint8_t port, uint32_t v, uint16_t& code, Bytes& p) {
             code = uint16_t(port << 8 | 2);
             p = {uint8_t(v >> 3)};
             put32(p, v);
             put32(p, mix(v));
             return TALVO_SetCANFilter(d, port, uint8_t(v >> 3), v, mix(v));
         }},
        {"SetSN",
         [](uint16_t d, uint8_t, uint32_t v, uint16_t& code, Bytes& p) {
             // A module command: its code has no port in it, and the port argument goes unused.
             code = 1;
             put32(p, v);
             return TALVO_SetSN(d, v);
         }},
        {"SetCANHWSendMode",
         [](uint16_t d, uint8_t port, uint32_t v, uint16_t& code, Bytes& p) {
             code = uint16_t(port << 8 | 4);
             // The call gets a byte of 0 to 255, but the packet must hold 0 or 1. With v = 0x4200
             // the library is handed 0x42 and has to send 1.
             p = {uint8_t((v >> 8) & 0xFF ? 1 : 0)};
             return TALVO_SetCANHWSendMode(d, port, uint8_t(v >> 8));
         }},
        {"SetCANWhiteListCANID",
         [](uint16_t d, uint8_t port, uint32_t v, uint16_t& code, Bytes& p) {
             code = uint16_t(port << 8 | 7);
             std::vector<uint32_t> ids;
             // One to nine identifiers, so the list is never empty. They differ from each other
             // because mix() keeps distinct inputs distinct.
             for (uint32_t i = 0; i <= v % 9; ++i)
                 ids.push_back(mix(v + i));
             // The call gets the identifiers in their mixed order while the expected payload lists
             // them ascending, so the status matches when the library sorts before it sends. The
             // count in front takes two bytes, the high one being 0.
             std::vector<uint32_t> sorted = ids;
             std::sort(sorted.begin(), sorted.end());
             p = {uint8_t(ids.size()), 0};
             for (uint32_t id : sorted)
                 put32(p, id);
             return TALVO_SetCANWhiteListCANID(d, port, uint16_t(ids.size()), ids.data());
         }},
    };
    return s;
}

// ---- Frames ------------------------------------------------------------------------------------

// The frames of one thread carry its number, their sequence number, the device and the port
// they were put on, and a check byte.
void frameData(uint8_t data[8], int thread, uint32_t seq, int device, int port) {
    // take() checks this layout field by field, so the two must change together. Thread and
    // sequence number identify a frame; the check byte is derived from both.
    data[0] = uint8_t(thread);
    wr32(data + 1, seq);
    data[5] = uint8_t(device);
    data[6] = uint8_t(port);
    data[7] = uint8_t(mix(uint32_t(thread) << 24 ^ seq));
}

struct FrameId {
    int thread;
    uint32_t seq;
    // Orders by thread, then by sequence number, as std::set needs to recognise a frame it already
    // holds.
    bool operator<(const FrameId& o) const {
        return thread != o.thread ? thread < o.thread : seq < o.seq;
    }
};

// ---- The threads -------------------------------------------------------------------------------

struct Worker {
    // Each worker is used by one thread while the load runs, so its fields need no lock. The test
    // reads them after the join.
    int thread;                                           // 0 to 31
    int device;                                           // index 0 or 1
    uint16_t d;                                           // its device number
    std::vector<std::pair<uint8_t, uint8_t>> ownQueries;  // (query index, port)
    uint8_t putPort;

    uint32_t calls = 0, errors = 0;
    std::string firstError;
    // Doubles as the sequence number of the next frame to put.
    uint32_t accepted = 0;  // frames stored, numbered 0 to accepted - 1
    // Frames taken, per port, in the order this thread took them.
    std::vector<FrameId> taken[2];

    // Counts every failure but keeps the first message; the test reports both once the threads
    // have ended.
    void fail(const std::string& what) {
        if (errors++ == 0) firstError = what;
    }

    void query(size_t round) {
        // A thread may own no query, and the remainder below must not divide by zero.
        if (ownQueries.empty()) return;
        auto [qi, port] = ownQueries[round % ownQueries.size()];
        const Query& q = queries()[qi];
        std::vector<uint32_t> out;
        uint32_t st = q.call(d, port, out);
        // Must be the code the library sends, as the device derives the reply from it.
        // GetCANFilter on port 2 gives 0x0204; for module commands the port is left out.
        uint16_t code = q.portCommand ? uint16_t(port << 8 | q.n) : q.n;
        auto payload = queryPayload(device, code);
        ++calls;
        if (st != 0)
            fail(std::string(q.name) + ": status " + std::to_string(st));
        else if (out != q.expected(payload.data()))
            fail(std::string(q.name) + ": another request's reply");
    }

    void setting(size_t round) {
        const std::vector<Setting>& all = settings();
        // Starting at the thread number makes neighbours call different settings. With six
        // settings and the port following the parity of the round, one thread meets a given
        // setting on one port: thread 0 calls SetCANBaudSP in rounds 0, 6, 12 on port 1, thread 1
        // in rounds 5, 11 on port 2. Even and odd threads together cover both.
        const Setting& s = all[(size_t(thread) + round) % all.size()];
        uint8_t port = uint8_t(1 + round % 2);
        uint32_t v = mix(uint32_t(thread) << 20 ^ uint32_t(round));
        uint16_t code = 0;
        Bytes payload;
        uint32_t st = s.call(d, port, v, code, payload);
        ++calls;
        // A refusal is a normal outcome here. What counts as an error is a status other than the
        // derived one, whether that is 0 or not.
        uint32_t expected = settingStatus(device, code, payload.data(), payload.size());
        if (st != expected)
            fail(std::string(s.name) + ": status " + std::to_string(st) + ", not " +
                 std::to_string(expected));
    }

    // Tries up to eight frames, all on the worker's one port, so that the thread's numbers form a
    // single sequence there.
    void put() {
        for (int i = 0; i < 8; ++i) {
            uint8_t data[8];
            frameData(data, thread, accepted, device, putPort);
            uint32_t st = TALVO_SetCANTxMsg(d, putPort, 0, 0x100u + uint32_t(thread), 0, 8, data);
            ++calls;
            if (st == TALVO_ErrTxFull) return;  // the same number goes again next time
            if (st != 0) {
                fail("SetCANTxMsg: status " + std::to_string(st));
                return;
            }
            // Reached for a stored frame alone, which keeps the numbers free of gaps even when the
            // ring was full in between.
            ++accepted;
        }
    }

    void take() {
        for (uint8_t port = 1; port <= 2; ++port) {
            // At most 16 frames from each port in one turn. The breaks leave this inner loop, so
            // an empty port 1 does not keep port 2 from being tried.
            for (int i = 0; i < 16; ++i) {
                uint8_t hi, ext, rtr, dlc, data[8];
                uint32_t id, t1, t2;
                uint32_t st =
                    TALVO_GetCANRxMsg(d, port, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2);
                ++calls;
                if (st == TALVO_ErrRxEmpty) break;
                if (st != 0) {
                    fail("GetCANRxMsg: status " + std::to_string(st));
                    break;
                }
                int from = data[0];
                uint32_t seq = rd32(data + 1);
                // The frame must have been put on this device and on the opposite port, because
                // the module loops it across: one taken on port 2 was put on 3 - 2 = 1.
                if (dlc != 8 || id != 0x100u + uint32_t(from) || data[5] != device ||
                    data[6] != 3 - port || data[7] != uint8_t(mix(uint32_t(from) << 24 ^ seq)))
                    fail("GetCANRxMsg: a damaged frame");
                taken[port - 1].push_back({from, seq});
            }
        }
        // Other threads put and take meanwhile, so the number itself cannot be predicted and just
        // the status is checked.
        uint32_t n = 0;
        if (TALVO_GetCANRxMsgCount(d, uint8_t(1 + (thread & 1)), &n) != 0) fail("GetCANRxMsgCount");
    }

    void run(std::chrono::steady_clock::time_point until) {
        for (size_t round = 0; std::chrono::steady_clock::now() < until; ++round) {
            // query() and setting() get round / 4, which grows by one per cycle. The plain round
            // would be even in both cases: setting() would stay on port 1, and a thread with two
            // queries would repeat its first.
            switch (round % 4) {
                case 0:
                    query(round / 4);
                    break;
                case 1:
                    put();
                    break;
                case 2:
                    setting(round / 4);
                    break;
                case 3:
                    take();
                    break;
            }
        }
    }
};

class StressTest : public SimTest {
  protected:
    // The order matters. The devices are closed first, then the modules take their hooks off the
    // virtual devices, which must still exist, and the base fixture is torn down last. It also
    // runs when an assertion ended the test early.
    void TearDown() override {
        for (uint16_t n = 0; n < 8; ++n)
            TALVO_CloseDevice(n);
        modules.clear();
        SimTest::TearDown();
    }
    std::vector<std::unique_ptr<DerivingModule>> modules;
};

TEST_F(StressTest, ThirtyTwoThreadsOnTwoDevices) {
    uint16_t numbers[kDevices];
    for (int k = 0; k < kDevices; ++k)
        modules.push_back(std::make_unique<DerivingModule>(addModule(0x57E5 + uint32_t(k)), k));
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    for (int k = 0; k < kDevices; ++k)
        ASSERT_EQ(TALVO_OpenDevice(&numbers[k], config::kUsbProductId, 0x57E5 + uint32_t(k)), 0u);

    // Each device has 25 distinct queries (3 module queries, 11 port queries on 2 ports); every
    // one belongs to a single thread, so a reply that reaches the wrong thread shows.
    std::vector<std::pair<uint8_t, uint8_t>> distinct;
    for (size_t qi = 0; qi < queries().size(); ++qi) {
        if (!queries()[qi].portCommand) {
            // Module commands have no port; the 1 is a filler that keeps them from being listed
            // twice.
            distinct.emplace_back(uint8_t(qi), uint8_t(1));
            continue;
        }
        for (uint8_t port = 1; port <= 2; ++port)
            distinct.emplace_back(uint8_t(qi), port);
    }
    ASSERT_EQ(distinct.size(), 25u);
    // Sized once, since the threads hold references to the elements and the vector must not grow
    // before they are joined.
    std::vector<Worker> workers(kDevices * kThreadsPerDevice);
    for (int t = 0; t < int(workers.size()); ++t) {
        Worker& w = workers[size_t(t)];
        w.thread = t;
        w.device = t / kThreadsPerDevice;
        w.d = numbers[w.device];
        w.putPort = uint8_t(1 + t % 2);
        // Deals the queries out in steps of 16: thread 0 of a device gets numbers 0 and 16, thread
        // 8 gets 8 and 24, thread 9 just number 9.
        for (size_t i = size_t(t % kThreadsPerDevice); i < distinct.size(); i += kThreadsPerDevice)
            w.ownQueries.push_back(distinct[i]);
    }

    auto until = std::chrono::steady_clock::now() + kLoadTime;
    std::vector<std::thread> threads;
    for (Worker& w : workers)
        threads.emplace_back([&w, until] { w.run(until); });
    for (auto& t : threads)
        t.join();

    for (const Worker& w : workers) {
        EXPECT_EQ(w.errors, 0u) << "thread " << w.thread << ": " << w.firstError;
        EXPECT_GT(w.calls, 0u) << "thread " << w.thread;
    }

    // Every frame stored reaches the module: wait for the rings to empty, then, with one
    // exchange on each device, for the frames looped back to be in the receive rings.
    for (int k = 0; k < kDevices; ++k) {
        emu::Module& m = modules[size_t(k)]->module();
        for (uint8_t port = 1; port <= 2; ++port) {
            uint64_t stored = 0;
            for (const Worker& w : workers)
                if (w.device == k && w.putPort == port) stored += w.accepted;
            // Waits for at least the stored number, so that a surplus ends the wait too and is
            // then caught by the exact comparison.
            EXPECT_TRUE(waitUntil([&] { return m.transmittedCount(port) >= stored; }, 5000));
            EXPECT_EQ(m.transmittedCount(port), stored) << "device " << k << " port " << int(port);
        }
        // Must come after the waits for both ports: the reply to an earlier exchange could arrive
        // ahead of frames not yet looped back. The version itself is not wanted, hence the null
        // pointer.
        ASSERT_EQ(TALVO_GetFwVer(numbers[k], nullptr), 0u);
    }
    // What is left in the rings is taken by one more taker.
    Worker rest;
    for (int k = 0; k < kDevices; ++k) {
        // Starts afresh for each device, so that frames taken from the first are not counted again
        // for the second. Its putPort is 0 and matches no port, which keeps it out of the sums of
        // frames put.
        rest = Worker{};
        rest.thread = -1;
        rest.device = k;
        rest.d = numbers[k];
        uint32_t before;
        // One take() gets at most 16 frames per port, so it is repeated until a turn adds nothing.
        // An error adds nothing either and so cannot keep the loop going.
        do {
            before = uint32_t(rest.taken[0].size() + rest.taken[1].size());
            rest.take();
        } while (rest.taken[0].size() + rest.taken[1].size() != before);
        EXPECT_EQ(rest.errors, 0u) << rest.firstError;
        workers.push_back(rest);
    }

    for (int k = 0; k < kDevices; ++k) {
        emu::Module& m = modules[size_t(k)]->module();
        for (uint8_t port = 1; port <= 2; ++port) {
            SCOPED_TRACE("device " + std::to_string(k) + ", port " + std::to_string(port));
            // Exactly once, in the order put: per thread, the numbers 0, 1, 2, ...
            std::map<int, uint32_t> next;
            size_t frames = 0;
            for (const emu::HostFrame& f : m.transmitted(port)) {
                int from = f.data[0];
                uint32_t seq = rd32(f.data + 1);
                // A missing entry starts at 0. After 0, 1, 2 the next number must be 3: a second 2
                // means a frame sent twice, a 4 means that 3 was lost or overtaken.
                ASSERT_EQ(seq, next[from]) << "thread " << from;
                ASSERT_EQ(f.data[6], port);
                ++next[from];
                ++frames;
            }
            for (const Worker& w : workers) {
                if (w.device == k && w.putPort == port) {
                    // Catches frames missing at the end of a sequence, which leave no gap for the
                    // check above to find.
                    EXPECT_EQ(next[w.thread], w.accepted) << "thread " << w.thread;
                }
            }

            // Looped back to the other port, each frame is taken exactly once, and any one
            // taker sees a thread's frames in the order they were put.
            uint8_t rx = uint8_t(3 - port);
            // Shared by all takers of the device, so a frame handed to two different threads is
            // found as well as one handed twice to the same thread.
            std::set<FrameId> seen;
            for (const Worker& w : workers) {
                if (w.device != k) continue;
                // Kept per taker, because nothing records the order between takers. Gaps are fine,
                // as other takers got those frames: 3 then 7 passes, 7 then 3 fails.
                std::map<int, uint32_t> last;
                for (const FrameId& f : w.taken[rx - 1]) {
                    ASSERT_TRUE(seen.insert(f).second) << "taken twice";
                    auto it = last.find(f.thread);
                    ASSERT_TRUE(it == last.end() || it->second < f.seq) << "taken out of order";
                    last[f.thread] = f.seq;
                }
            }
            // The set holds no duplicates, so equal sizes mean that no frame was lost on the way
            // back.
            EXPECT_EQ(seen.size(), frames) << "frames sent and frames taken differ";
        }
    }
}

}  // namespace
}  // namespace talvo::test
