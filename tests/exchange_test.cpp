// The packet layer: what the report handler does with each kind of packet, and the exchange of
// one request for one reply.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fixture.h"
#include "frame/slots.h"
#include "transport/exchange.h"
#include "transport/packet.h"

namespace talvo::test {
namespace {

std::vector<uint8_t> packet(uint8_t kind, uint16_t code, std::vector<uint8_t> payload) {
    std::vector<uint8_t> p(6 + payload.size());
    putHeader(p.data(), kind, code, uint16_t(payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 6);
    return p;
}

// Answers every request with '!', the request's code and its payload echoed back.
void echoRequests(sim::VirtualDevice& dev) {
    dev.setOnWrite([&dev](const sim::WrittenReport& r) {
        const uint8_t* p = r.packet();
        if (p[0] != kQuery && p[0] != kSetting) return;
        uint8_t reply[512] = {};
        size_t n = packetBytesInReport(p);
        std::memcpy(reply, p, n);
        reply[0] = kPositiveReply;
        dev.feedInput(reply, n);
    });
}

class ExchangeTest : public SimTest {
  protected:
    uint32_t run(const std::vector<uint8_t>& request, uint8_t* reply) {
        return exchange(d, request.data(), uint16_t(request.size()), reply);
    }
    sim::VirtualDevice* dev = nullptr;
    uint16_t d = 0;
    void SetUp() override {
        dev = &addModule(1);
        d = open(1);
    }
};

TEST_F(ExchangeTest, ReplyOfAnyCodeCompletesTheExchange) {
    for (uint8_t kind : {kPositiveReply, kNegativeReply}) {
        dev->setOnWrite([this, kind](const sim::WrittenReport&) {
            auto reply = packet(kind, 0x7777, {9, 8, 7});
            dev->feedInput(reply.data(), reply.size());
        });
        uint8_t reply[512];
        std::memset(reply, 0xEE, sizeof reply);
        ASSERT_EQ(run(packet(kQuery, 0x103, {}), reply), 0u);
        EXPECT_EQ(std::vector<uint8_t>(reply, reply + 9), packet(kind, 0x7777, {9, 8, 7}));
        EXPECT_EQ(reply[9], 0xEE) << "nothing past the reply's own bytes is written";
    }
}

TEST_F(ExchangeTest, RequestOf512BytesIsSentAnd513Refused) {
    echoRequests(*dev);
    std::vector<uint8_t> big = packet(kSetting, 0x107, std::vector<uint8_t>(506, 0x3C));
    uint8_t reply[512];
    ASSERT_EQ(run(big, reply), 0u);
    sim::WrittenReport w = dev->writes().back();
    EXPECT_EQ(w.bytes[0], 0);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), w.bytes.begin() + 1));
    size_t writes = dev->writeCount();
    big.push_back(0);
    EXPECT_EQ(run(big, reply), uint32_t(TALVO_ErrReportTooLong));
    EXPECT_EQ(dev->writeCount(), writes);
}

TEST_F(ExchangeTest, TimesOutAfterOneSecondAndALateReplyIsDiscarded) {
    uint8_t reply[512] = {};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(packet(kQuery, 0, {}), reply), uint32_t(TALVO_ErrNoReply));
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 1000);
    EXPECT_LE(ms, 1800);
    EXPECT_EQ(reply[0], 0) << "the caller's buffer is untouched";

    // The reply to the timed-out request comes late, while nobody waits; it stays in the
    // mailbox until the next exchange clears it, and that exchange gets its own reply.
    auto late = packet(kPositiveReply, 0, {0xAA});
    dev->feedInput(late.data(), late.size());
    ASSERT_TRUE(waitUntil([&] { return g_buffers[d].mailbox.replyReady.load() == 1; }));
    echoRequests(*dev);
    ASSERT_EQ(run(packet(kQuery, 0x55, {0xBB}), reply), 0u);
    EXPECT_EQ(reply[6], 0xBB);
}

TEST_F(ExchangeTest, SixteenThreadsEachGetTheirOwnReply) {
    echoRequests(*dev);
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (uint8_t i = 0; i < 4; ++i) {
                uint8_t reply[512] = {};
                auto req = packet(kSetting, uint16_t(0x100 | t), {t, i, uint8_t(t ^ i)});
                if (run(req, reply) != 0)
                    failures++;
                else if (reply[6] != t || reply[7] != i || rd16(reply + 2) != (0x100 | t))
                    mismatches++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(dev->writeCount(), 64u);
}

TEST_F(ExchangeTest, RefusedBeforeSending) {
    uint8_t reply[512];
    EXPECT_EQ(exchange(8, nullptr, 6, reply), uint32_t(TALVO_ErrDeviceNumber));
    EXPECT_EQ(exchange(uint16_t(d + 1), nullptr, 6, reply), uint32_t(TALVO_ErrNotOpen));
    // A full queue is reported at once, with no wait and nothing retried.
    dev->setWritesHeld(true);
    uint8_t b = 0;
    ASSERT_EQ(sendReport(d, &b, 1), 0u);
    ASSERT_TRUE(dev->waitForWrites(1, 2000));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(sendReport(d, &b, 1), 0u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(packet(kQuery, 0, {}), reply), uint32_t(TALVO_ErrQueueFull));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

// Length fields from the module are outside input: a reply that claims more than a report
// holds is cut to the 512 bytes that arrived, for the mailbox and for the caller's buffer.
TEST_F(ExchangeTest, ReplyLengthPastTheReportIsCut) {
    dev->setOnWrite([this](const sim::WrittenReport&) {
        uint8_t reply[512];
        std::memset(reply, 0x77, sizeof reply);
        putHeader(reply, kPositiveReply, 0, 0xFFFF);
        dev->feedInput(reply, sizeof reply);
    });
    std::vector<uint8_t> buffer(600, 0xEE);
    ASSERT_EQ(run(packet(kQuery, 0, {}), buffer.data()), 0u);
    EXPECT_EQ(buffer[511], 0x77);
    EXPECT_EQ(buffer[512], 0xEE);
}

TEST_F(ExchangeTest, ASecondReplyOverwritesTheFirst) {
    auto first = packet(kPositiveReply, 1, {1});
    auto second = packet(kNegativeReply, 2, {2});
    handleReport(d, first.data());
    handleReport(d, second.data());
    EXPECT_EQ(std::vector<uint8_t>(g_buffers[d].mailbox.reply, g_buffers[d].mailbox.reply + 7),
              second);
}

// Replies flood in while exchanges copy them out: every copy is one whole reply, never a mix.
TEST_F(ExchangeTest, RepliesLandingDuringTheCopyDoNotTearIt) {
    dev->setOnWrite([this](const sim::WrittenReport&) {
        for (int i = 0; i < 40; ++i) {
            uint8_t reply[512];
            std::memset(reply, i % 2 ? 0xAA : 0xBB, sizeof reply);
            putHeader(reply, kPositiveReply, 0, 506);
            dev->feedInput(reply, sizeof reply);
        }
    });
    for (int n = 0; n < 50; ++n) {
        uint8_t reply[512] = {};
        ASSERT_EQ(run(packet(kQuery, 0, {}), reply), 0u);
        // A leftover of the flood may complete the exchange before its request is written;
        // the request still goes out, so wait for it before the next one.
        ASSERT_TRUE(dev->waitForWrites(size_t(n + 1), 2000));
        uint8_t fill = reply[6];
        ASSERT_TRUE(fill == 0xAA || fill == 0xBB);
        for (int i = 6; i < 512; ++i)
            ASSERT_EQ(reply[i], fill) << "torn at " << i;
    }
}

TEST_F(ExchangeTest, PacketsThatAreNotRepliesLeaveTheMailboxAlone) {
    for (auto p : {packet(kQuery, 0, {1}), packet(kSetting, 0, {1}), packet(kStream, 0x12, {1}),
                   packet('x', 0, {1}), std::vector<uint8_t>(6, 0)}) {
        handleReport(d, p.data());
        EXPECT_EQ(g_buffers[d].mailbox.replyReady.load(), 0) << int(p[0]);
    }
}

// A read that ends without data hands over zeros, which change nothing; the channel goes on.
TEST_F(ExchangeTest, ReadWithoutDataIsHarmless) {
    dev->endReadWithoutData();
    dev->endReadWithoutData();
    echoRequests(*dev);
    uint8_t reply[512] = {};
    EXPECT_EQ(run(packet(kQuery, 0x42, {5}), reply), 0u);
    EXPECT_EQ(reply[6], 5);
}

}  // namespace
}  // namespace talvo::test
