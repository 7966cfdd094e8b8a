#include "extensions/rx_loss.h"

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
    for (uint64_t& b : before_)
        b = 0;
    for (int64_t k = 0; k < kBinsPerSecond; ++k) {
        lastSecond_[k] = INT64_MIN;
        sum_[k] = 0;
        misfit_[k] = 0;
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
    // Older than the history: cannot happen for the seconds compared (they end before the
    // reply, and the history is 4 s long), and gives a comparison of nothing if it did.
    if (bin <= lastBin_ - int64_t(kBins)) return total_;
    return before_[uint64_t(bin) % kBins];
}

void RxLossEstimator::reported(int64_t replyNs, uint16_t framesPerSecond) {
    const int64_t replyBin = floorDiv(replyNs, kBinNs);
    // Until then the second reported began before the open for some phases: comparing only
    // the others would favour them.
    if (replyBin - 2 * kBinsPerSecond <= openedBin_) return;
    for (int64_t k = 0; k < kBinsPerSecond; ++k) {
        // With phase k the module's seconds begin at bins n * 1000 + k; the reply gives the
        // count of the second before the one it was read in.
        const int64_t second = floorDiv(replyBin - k, kBinsPerSecond) - 1;
        if (second == lastSecond_[k]) continue;
        lastSecond_[k] = second;
        const int64_t start = second * kBinsPerSecond + k;
        if (framesPerSecond == kSaturated) continue;
        const uint64_t seen = arrivalsBefore(start + kBinsPerSecond) - arrivalsBefore(start);
        const int64_t shortfall = int64_t(framesPerSecond) - int64_t(seen);
        sum_[k] += shortfall;
        misfit_[k] += uint64_t(shortfall < 0 ? -shortfall : shortfall);
        compared_ = true;
    }
    if (!compared_) return;
    int64_t best = 0;
    for (int64_t k = 1; k < kBinsPerSecond; ++k)
        if (misfit_[k] < misfit_[best]) best = k;
    // What the phase's 1 ms grain and the jitter of the reply's time leave uncertain (the
    // frames of about 5 ms) is not a loss: a count a few frames off would otherwise report one.
    const int64_t floor = 4 + int64_t(framesPerSecond == kSaturated ? 0 : framesPerSecond) / 200;
    if (sum_[best] > floor && uint64_t(sum_[best] - floor) > missed_)
        missed_ = uint64_t(sum_[best] - floor);
}

}  // namespace talvo
