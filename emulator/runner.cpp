/*
 * A background thread calls the module outside the lock, then sleeps on a condition variable until
 * the next due time. The destructor sets the stop flag under the same mutex, wakes the thread and
 * joins it.
 */
#include "emulator/runner.h"

#include <chrono>

namespace talvo::emu {

// A period of 0 becomes 1 us, as the loop would otherwise never sleep.
Runner::Runner(Module& module, uint32_t periodUs)
    : module_(module), periodUs_(periodUs ? periodUs : 1), thread_([this] { run(); }) {}

Runner::~Runner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

uint64_t Runner::nowUs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void Runner::run() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(periodUs_);
    auto next = clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        lock.unlock();
        module_.advance(nowUs());
        lock.lock();
        next += period;
        auto now = clock::now();
        if (next < now) next = now;
        wake_.wait_until(lock, next, [this] { return stop_; });
    }
}

}  // namespace talvo::emu
