#include "extensions/rx_loss.h"

#include <cstdint>

namespace talvo {
namespace {

int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void RxLossEstimator::reset(int64_t openedNs) {
    openedBin_ = floorDiv(openedNs, kBinNs);
    lastBin_ = openedBin_;
    total_ = 0;
    missed_ = 0;
    compared_ = false;
    recentAt_ = 0;
    for (uint16_t& c : recentCounts_)
        c = 0;
    for (uint64_t& b : before_)
        b = 0;
    for (int64_t k = 0; k < kBinsPerSecond; ++k) {
        lastSecond_[k] = INT64_MIN;
        sum_[k] = 0;
        settled_[k] = 0;
        misfit_[k] = 0;
        compares_[k] = 0;
        lastShortfall_[k] = 0;
        lastCount_[k] = 0;
    }
}

void RxLossEstimator::arrived(int64_t nowNs, uint32_t frames) {
    const int64_t bin = floorDiv(nowNs, kBinNs);
    if (bin > lastBin_) {
        const int64_t from = bin - lastBin_ > int64_t(kBins) ? bin - kBins + 1 : lastBin_ + 1;
        for (int64_t b = from; b <= bin; ++b)
            before_[uint64_t(b) % kBins] = total_;
        lastBin_ = bin;
    }
    total_ += frames;
}

uint64_t RxLossEstimator::arrivalsBefore(int64_t bin) const {
    if (bin > lastBin_) return total_;
    if (bin <= openedBin_) return 0;
    // reported() compares no second that began before the history.
    return before_[uint64_t(bin) % kBins];
}

void RxLossEstimator::reported(int64_t askedNs, int64_t replyNs, uint16_t framesPerSecond) {
    const int64_t replyBin = floorDiv(replyNs, kBinNs);
    const int64_t askedBin = floorDiv(askedNs < replyNs ? askedNs : replyNs, kBinNs);
    // Until then the second reported began before the open for some phases: comparing only
    // the others would favour them.
    if (replyBin - 2 * kBinsPerSecond <= openedBin_) return;
    for (int64_t k = 0; k < kBinsPerSecond; ++k) {
        // With phase k the module's seconds begin at bins n * 1000 + k; the reply gives the
        // count of the second before the one it was read in.
        const int64_t second = floorDiv(replyBin - k, kBinsPerSecond) - 1;
        // The module answered between the ask and the read: where one of this phase's seconds
        // began in between, the count may be of the second before, and is no evidence for
        // either. A reply read late (behind a system buffer full of frames, while a flood
        // lasts) taken for the later second's told against the true phase.
        if (floorDiv(askedBin - k, kBinsPerSecond) - 1 != second) continue;
        if (second == lastSecond_[k]) {
            // The same second again: at the true phase the module gives the same count.
            const int64_t moved = int64_t(framesPerSecond) - int64_t(lastCount_[k]);
            misfit_[k] += uint64_t(moved < 0 ? -moved : moved);
            continue;
        }
        const int64_t start = second * kBinsPerSecond + k;
        // A reply that reaches the estimator seconds after it was read, while frames went on
        // arriving (the asking thread starved, the reader not), may name a second older than
        // the history: what arrived in it is forgotten, and its whole count would look lost.
        if (start <= lastBin_ - int64_t(kBins)) continue;
        lastSecond_[k] = second;
        lastCount_[k] = framesPerSecond;
        if (framesPerSecond == kSaturated) continue;
        const uint64_t seen = arrivalsBefore(start + kBinsPerSecond) - arrivalsBefore(start);
        const int64_t shortfall = int64_t(framesPerSecond) - int64_t(seen);
        settled_[k] = sum_[k];
        // No sum goes below what was already counted: more arrivals than the module counted,
        // beyond what a loss can give back (frames of a second left out, a flood's beyond the
        // count's range, arriving in the next), would otherwise leave the sums that far below
        // the losses for good, and a later loss smaller than that would never be counted.
        // Every phase that fits sees at least the losses counted so far, the true one too.
        const int64_t counted = int64_t(missed_);
        sum_[k] = sum_[k] + shortfall < counted ? counted : sum_[k] + shortfall;
        if (settled_[k] < counted) settled_[k] = counted;
        // Only more arrivals than the module counted tell against a phase: a loss makes the
        // shortfall positive for every phase that sees it, and counting it would favour a
        // phase that did not see it (one whose second went unasked). Frames may arrive late,
        // never early: a surplus up to the previous second's shortfall may be its frames,
        // read late (a reader held up finds the system's buffer full of them), and tells
        // nothing.
        const int64_t late = lastShortfall_[k] > 0 ? lastShortfall_[k] : 0;
        if (-shortfall > late) misfit_[k] += uint64_t(-shortfall - late);
        lastShortfall_[k] = shortfall;
        ++compares_[k];
        compared_ = true;
    }
    if (!compared_) return;
    int64_t best = 0;
    for (int64_t k = 1; k < kBinsPerSecond; ++k)
        if (misfit_[k] < misfit_[best] ||
            (misfit_[k] == misfit_[best] && compares_[k] > compares_[best]))
            best = k;
    best_ = best;
    // What the phase's 1 ms grain and the jitter of the reply's time leave uncertain (the
    // frames of about 5 ms) is neither evidence against a phase nor a loss. At the rate of the
    // busiest of the latest seconds, not the latest one's: the sums' uncertainty stays with
    // them when the traffic stops, and the estimate, which never falls, would keep what a
    // quiet second's smaller grain let through.
    recentCounts_[recentAt_++ % kRecent] = framesPerSecond;
    uint16_t busiest = 0;
    for (uint16_t c : recentCounts_)
        busiest = c > busiest ? c : busiest;
    const int64_t grain = 4 + int64_t(busiest) / 200;
    // A loss is counted once every phase that still fits sees it: until the traffic has
    // changed its rate, wrong phases fit as well as the true one, and one of them may see a
    // shortfall that is only a second's frames taken for the next's. Each phase's sum counts
    // only as far as it held over the latest two seconds, because the surplus that tells
    // against a wrong phase may come a second after its shortfall.
    int64_t agreed = INT64_MAX;
    for (int64_t k = 0; k < kBinsPerSecond; ++k) {
        if (misfit_[k] > misfit_[best] + uint64_t(grain)) continue;
        // The lesser of the sum now and before the latest second: a sum must hold for two
        // seconds to count, as the true phase's does not while frames read late (a burst of
        // them after a reader was held up) make one second's shortfall look larger, which the
        // next second's surplus gives back.
        const int64_t sum = settled_[k] < sum_[k] ? settled_[k] : sum_[k];
        if (sum < agreed) agreed = sum;
    }
    if (agreed > grain && uint64_t(agreed - grain) > missed_) missed_ = uint64_t(agreed - grain);
}

}  // namespace talvo
