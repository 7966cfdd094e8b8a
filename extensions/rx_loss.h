// Frames lost before the library: reports the system's HID buffer dropped while the reader
// thread waited for a processor (hidraw keeps 64 per reader and drops more silently), or that
// were lost on the way. Nothing in the stream tells of them, but the module counts the frames
// it received in each whole second of its own clock, and TALVO_GetCANRxFramePerSec reads that
// count of the last second. The estimator compares each such count with what arrived at the
// library in the same second; the sum of the shortfalls is the loss.
//
// Which host second matches a module second is not known: the two clocks have an unknown
// phase. The estimator keeps the arrivals in 1 ms bins for the last 4 s and runs the comparison
// for all 1000 phases at once; the phase under which the fewest frames arrived beyond what the
// module counted (which cannot happen at the true phase) is taken. While the traffic is steady
// every phase predicts about the same, and the choice matters little; once the rate changes,
// every other phase sees a second with more arrivals than the module counted, or two different
// counts for what it takes for one second of the module's. A module second reported twice counts
// once; a second no count was asked for is left out on both sides (a loss in it is not seen). A
// loss is counted once the second after it was compared too.
//
// No OS, no locks: the caller serialises (the port's receive lock).
#pragma once

#include <cstdint>

namespace talvo {

class RxLossEstimator {
  public:
    static constexpr int64_t kBinNs = 1'000'000;
    static constexpr int64_t kBinsPerSecond = 1000;
    static constexpr uint32_t kBins = 4096;
    // The module's count is 16 bits wide: this value says "this many or more".
    static constexpr uint16_t kSaturated = 0xFFFF;

    // Forgets everything; seconds that began before openedNs are never compared (the library
    // saw none of their frames).
    void reset(int64_t openedNs);
    // `frames` arrived at host time nowNs (stored or dropped: they reached the library).
    void arrived(int64_t nowNs, uint32_t frames);
    // The module's count of its last whole second, asked for at host time askedNs (before the
    // request went out) and read at replyNs: the module answered at some moment between.
    void reported(int64_t askedNs, int64_t replyNs, uint16_t framesPerSecond);
    // The same for a reply read the moment it was asked for.
    void reported(int64_t replyNs, uint16_t framesPerSecond) {
        reported(replyNs, replyNs, framesPerSecond);
    }
    // The estimate so far; it only grows.
    uint64_t missed() const { return missed_; }
    // The phase taken (ms into the host's second at which the module's begin), -1 before any.
    int64_t phaseMs() const { return compared_ ? best_ : -1; }

  private:
    uint64_t arrivalsBefore(int64_t bin) const;

    int64_t openedBin_ = 0;
    int64_t lastBin_ = 0;
    uint64_t total_ = 0;
    uint64_t missed_ = 0;
    // Frames arrived before each bin began, for the bins up to lastBin_.
    uint64_t before_[kBins] = {};
    // Per phase (the module's second starts that many ms into the host's): the last module
    // second compared, the signed sum of shortfalls, the sum of the surpluses (more arrived
    // than the module counted: impossible at the true phase, but for the grain of the bins),
    // and how many seconds were compared.
    int64_t lastSecond_[kBinsPerSecond] = {};
    int64_t sum_[kBinsPerSecond] = {};
    int64_t settled_[kBinsPerSecond] = {};  // sum_ before the latest second compared
    uint64_t misfit_[kBinsPerSecond] = {};
    uint32_t compares_[kBinsPerSecond] = {};
    int64_t lastShortfall_[kBinsPerSecond] = {};  // of the second compared last
    uint16_t lastCount_[kBinsPerSecond] = {};     // the module's count for lastSecond_
    bool compared_ = false;
    int64_t best_ = 0;
    // The module's latest counts, for the grain.
    static constexpr uint32_t kRecent = 8;
    uint16_t recentCounts_[kRecent] = {};
    uint32_t recentAt_ = 0;
};

}  // namespace talvo
