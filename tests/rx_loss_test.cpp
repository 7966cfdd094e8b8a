// The estimate of frames lost before the library, against a model of a module whose seconds
// begin at an unknown point of the host's, frames that arrive a little late, and losses of
// known size: what the estimate must say, and what it must not (a loss where there is none,
// when the traffic starts or stops between two of the module's seconds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "extensions/rx_loss.h"

namespace talvo {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

struct Scenario {
    std::string name;
    int64_t modulePhaseNs;                // the module's seconds begin this far into the host's
    std::function<double(int64_t)> rate;  // frames per second at host time t
    int64_t lossFrom, lossTo;             // frames the module sends meanwhile never arrive
    int64_t askEveryNs;                   // how often the count is asked for
    int64_t seconds;
    // Of the frames sent during the loss, the first ones this many wait in the system's buffer
    // and arrive at its end (the reader was stopped, the buffer kept what it could).
    uint32_t buffered = 0;
    int64_t lossFrom2 = 0, lossTo2 = 0;  // a second loss, as the first
    // While the rate is above the threshold, replies are read this much later, and frames
    // arrive this much later (behind a reader that fell behind).
    double lateAbove = 1e9;
    int64_t replyLateNs = 0, arriveLateNs = 0;
};

struct Outcome {
    uint64_t estimate = 0, lost = 0, peakRate = 0;
};

// Runs the scenario: the module sends its frames in 1 ms packets that arrive 0.4 ms later,
// and the count is asked for at the period given, each time 0 to 30 ms later than that (a reply
// takes 0.3 ms): under a second, so that no second of the module goes unasked.
Outcome run(const Scenario& s) {
    RxLossEstimator e;
    const int64_t opened = 10 * kSecond;
    e.reset(opened);
    std::vector<uint32_t> perModuleSecond(s.seconds + 4, 0);
    Outcome o;
    double owed = 0;
    uint32_t keep = s.buffered, heldBack = 0;
    int64_t nextAsk = opened + s.askEveryNs;
    uint32_t jitter = 12345;
    std::deque<std::pair<int64_t, uint32_t>> late;  // frames that arrive behind the others
    for (int64_t t = opened; t < opened + s.seconds * kSecond; t += kMs) {
        const double r = s.rate(t - opened);
        if (uint64_t(r) > o.peakRate) o.peakRate = uint64_t(r);
        for (; !late.empty() && late.front().first <= t; late.pop_front())
            e.arrived(late.front().first, late.front().second);
        owed += r / 1000;
        const uint32_t frames = uint32_t(owed);
        owed -= frames;
        if (frames) {
            const int64_t moduleSecond = (t - opened - s.modulePhaseNs + 4 * kSecond) / kSecond;
            perModuleSecond[size_t(moduleSecond)] += frames;
            const bool lost = (t - opened >= s.lossFrom && t - opened < s.lossTo) ||
                              (t - opened >= s.lossFrom2 && t - opened < s.lossTo2);
            if (lost) {
                const uint32_t kept = frames < keep ? frames : keep;
                keep -= kept;
                heldBack += kept;
                o.lost += frames - kept;
            } else {
                if (heldBack) e.arrived(t, heldBack);
                heldBack = 0;
                if (r > s.lateAbove && s.arriveLateNs > 0)
                    late.push_back({t + s.arriveLateNs, frames});
                else
                    e.arrived(t + 400'000, frames);
            }
        }
        // The library stops with the reader while the frames are lost: no asks meanwhile.
        const bool stopped = s.buffered && t - opened >= s.lossFrom && t - opened < s.lossTo;
        if (t >= nextAsk && !stopped) {
            jitter = jitter * 1103515245 + 12345;
            // The module answers 0.15 ms after the ask; the reply is read 0.15 ms later, or,
            // while the traffic is heavy, behind the system's buffer full of frames.
            const int64_t answered = t + 150'000;
            const int64_t reply = answered + 150'000 + (r > s.lateAbove ? s.replyLateNs : 0);
            const int64_t current = (answered - opened - s.modulePhaseNs + 4 * kSecond) / kSecond;
            const uint32_t count = perModuleSecond[size_t(current - 1)];
            e.reported(t, reply, uint16_t(count > 0xFFFF ? 0xFFFF : count));
            nextAsk += s.askEveryNs + int64_t(jitter % 31) * kMs;
        }
    }
    o.estimate = e.missed();
    return o;
}

double steady(int64_t) {
    return 5000;
}

TEST(RxLossEstimator, FindsWhatWasLostAndNothingWhereNothingWas) {
    const std::vector<Scenario> cases = {
        {"steady, nothing lost", 370 * kMs, steady, 0, 0, 500 * kMs, 12},
        {"steady, 0.3 s lost", 370 * kMs, steady, 5200 * kMs, 5500 * kMs, 500 * kMs, 12},
        {"steady, 0.3 s stopped, 320 kept", 370 * kMs, steady, 5200 * kMs, 5500 * kMs, 500 * kMs,
         12, 320},
        {"steady, 0.3 s stopped across a second, 320 kept", 300 * kMs, steady, 5200 * kMs,
         5500 * kMs, 500 * kMs, 12, 320},
        // The module's seconds begin with the host's, the asks come 30 ms after them, and
        // traffic starts mid-second: a stop across a second must not rule out the true phase.
        {"from mid-second, 0.3 s stopped across a second, 320 kept", 0,
         [](int64_t t) { return t > 2090 * kMs ? 5000.0 : 0.0; }, 4800 * kMs, 5100 * kMs, 500 * kMs,
         12, 320},
        {"steady, asked every 0.7 s", 820 * kMs, steady, 5200 * kMs, 5500 * kMs, 700 * kMs, 12},
        // The traffic starts and stops inside module seconds: any phase but the true one sees
        // a shortfall at the stop.
        {"starts and stops, nothing lost", 640 * kMs,
         [](int64_t t) { return t > 3300 * kMs && t < 8700 * kMs ? 20000.0 : 0.0; }, 0, 0,
         500 * kMs, 12},
        {"starts and stops, 0.5 s lost", 90 * kMs,
         [](int64_t t) { return t > 3300 * kMs && t < 8700 * kMs ? 20000.0 : 0.0; }, 6100 * kMs,
         6600 * kMs, 500 * kMs, 12},
        {"rising, 4 s lost", 510 * kMs, [](int64_t t) { return 1000.0 + double(t / kMs) * 4; },
         4000 * kMs, 8000 * kMs, 500 * kMs, 14},
        // 100,000 frames/s saturate the module's 16-bit count: those seconds are left out.
        {"beyond the count's range", 250 * kMs, [](int64_t) { return 100000.0; }, 0, 0, 500 * kMs,
         8},
    };
    for (const Scenario& s : cases) {
        SCOPED_TRACE(s.name);
        const Outcome o = run(s);
        // The stated bounds: off by the frames of about 10 ms at most, or 1 % of the loss.
        const uint64_t slack = o.peakRate * 10 / 1000 + 10;
        EXPECT_LE(o.estimate, o.lost + slack) << "lost " << o.lost;
        EXPECT_GE(o.estimate + std::max(slack, o.lost / 100), o.lost) << "estimate " << o.estimate;
    }
}

// A stop at every point of a second: the frames the system's buffer kept arrive at its end,
// in the module's next second when the stop ends just after a boundary, which must not count
// them as lost for one second and give them back the next.
TEST(RxLossEstimator, AStopAnywhereInASecondIsCountedOnce) {
    for (int64_t offset = 0; offset < 1000; offset += 25) {
        SCOPED_TRACE(testing::Message() << "stopped from " << offset << " ms into a second");
        const Scenario s{"",
                         0,
                         [](int64_t t) { return t > 2100 * kMs ? 5000.0 : 0.0; },
                         (4000 + offset) * kMs,
                         (4300 + offset) * kMs,
                         500 * kMs,
                         10,
                         320};
        const Outcome o = run(s);
        EXPECT_LE(o.estimate, o.lost + 56);
        EXPECT_GE(o.estimate + 56, o.lost);
    }
}

TEST(RxLossEstimator, SecondsBeforeTheOpenAreNotComparedAndTheEstimateNeverFalls) {
    RxLossEstimator e;
    e.reset(5 * kSecond);
    // The module counted frames the library could not see before it opened: not a loss.
    e.reported(5 * kSecond + 300 * kMs, 4000);
    e.reported(6 * kSecond + 300 * kMs, 4000);
    EXPECT_EQ(e.missed(), 0u);
    // A frame a millisecond from the open on, up to each reply.
    int64_t fed = 5 * kSecond;
    auto reply = [&](int64_t at, uint16_t count) {
        for (; fed < at; fed += kMs)
            e.arrived(fed, 1);
        e.reported(at, count);
    };
    // A second with 100 more counted than arrived, counted once the next one is in ...
    reply(8 * kSecond + 500 * kMs, 1100);
    reply(9 * kSecond + 500 * kMs, 1000);
    reply(10 * kSecond + 500 * kMs, 1000);
    const uint64_t after = e.missed();
    EXPECT_GE(after, 85u);
    EXPECT_LE(after, 100u);
    // ... then seconds with more arrived than counted (a module reset, say): it does not fall.
    reply(11 * kSecond + 500 * kMs, 0);
    reply(12 * kSecond + 500 * kMs, 0);
    EXPECT_GE(e.missed(), after);
    EXPECT_LE(e.missed(), 100u);
}

// The count of a second whose arrivals have left the history (4 s) by the time it is reported:
// the thread that asked was held up for seconds after its reply was read, while the reader went
// on receiving. That second cannot be compared; compared with nothing, its count would all be
// taken for lost.
TEST(RxLossEstimator, ACountReportedAfterItsSecondLeftTheHistoryIsNotALoss) {
    for (int64_t heldMs : {1000, 3000, 4000, 6000}) {
        SCOPED_TRACE(testing::Message() << "reported " << heldMs << " ms after its reply");
        RxLossEstimator e;
        e.reset(10 * kSecond);
        // A frame a millisecond, every count right, asked every 0.7 s for 6.5 s; the next
        // reply is read at 18 s, a module second later whatever the phase.
        int64_t t = 10 * kSecond;
        for (int64_t ask = t + 700 * kMs; t < 18 * kSecond; t += kMs) {
            e.arrived(t, 1);
            if (t == ask && t < 16500 * kMs) {
                e.reported(t, 1000);
                ask += 700 * kMs;
            }
        }
        const int64_t reply = t;
        for (const int64_t until = t + heldMs * kMs; t < until; t += kMs)
            e.arrived(t, 1);
        e.reported(reply, 1000);
        // Then counts as before: whatever the late one did shows once the next are in.
        for (int64_t ask = t + 300 * kMs, end = t + 3 * kSecond; t < end; t += kMs) {
            e.arrived(t, 1);
            if (t == ask) {
                e.reported(t, 1000);
                ask += 700 * kMs;
            }
        }
        EXPECT_LE(e.missed(), 10u);
    }
}

// A flood beyond the count's range, during which the system's buffer loses frames too (that
// loss cannot be seen: those seconds are left out), frames arrive 0.3 s late and replies 40 ms
// late, behind the frames; then a loss in steady traffic, counted as if the flood had not
// been, at every phase of the module's seconds. The flood's last frames arrive in a second that
// is compared, more than the module counted there: they left every sum that far below the
// losses, and the later loss went uncounted. A late reply may have been answered in the second
// before the one it was read in: taken for the later second's count, it told against the true
// phase, and the later loss was counted by a wrong one.
TEST(RxLossEstimator, AFloodBeyondTheCountsRangeLeavesTheNextLossCountedAsWithout) {
    for (int64_t phase = 0; phase < 1000; phase += 37) {
        SCOPED_TRACE(testing::Message() << "the module's seconds begin " << phase << " ms in");
        Scenario s{"",
                   phase * kMs,
                   [](int64_t t) {
                       return t >= 3000 * kMs && t < 5600 * kMs ? 120000.0
                              : t >= 1500 * kMs                 ? 5000.0
                                                                : 0.0;
                   },
                   3500 * kMs,
                   3800 * kMs,
                   500 * kMs,
                   16};
        s.lateAbove = 50000;
        s.replyLateNs = 40 * kMs;
        s.arriveLateNs = 300 * kMs;
        const Outcome flood = run(s);
        s.lossFrom2 = 11200 * kMs;
        s.lossTo2 = 11500 * kMs;
        const Outcome both = run(s);
        const uint64_t later = both.lost - flood.lost;
        EXPECT_LE(flood.estimate, flood.lost) << "never more than was lost";
        EXPECT_LE(both.estimate - flood.estimate, later + 60) << "lost " << later;
        EXPECT_GE(both.estimate - flood.estimate + 60, later) << "lost " << later;
    }
}

}  // namespace
}  // namespace talvo
