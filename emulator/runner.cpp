#include "emulator/runner.h"

#include <chrono>

namespace talvo::emu {

Runner::Runner(Module& module, uint32_t periodUs)
    : module_(module), periodUs_(periodUs ? periodUs : 1) {
    module_.setClock(&Runner::nowUs, [this] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        wake_.notify_all();
    });
    thread_ = std::thread([this] { run(); });
}

Runner::~Runner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    module_.setClock(nullptr, nullptr);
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
        woken_ = false;
        lock.unlock();
        module_.advance(nowUs());
        advances_.fetch_add(1, std::memory_order_relaxed);
        uint64_t due = module_.nextDueUs();
        lock.lock();
        next += period;
        auto now = clock::now();
        if (next < now) next = now;
        // Asleep until the module's next event, but never sooner than a period after the last
        // advance: busy, the module is advanced once a period, idle not at all. Work scheduled
        // meanwhile wakes the runner to ask the module again.
        while (!stop_) {
            auto ready = [this] { return stop_ || woken_; };
            if (due == Module::kNever) {
                wake_.wait(lock, ready);
            } else {
                const clock::time_point at{std::chrono::microseconds(due)};
                if (!wake_.wait_until(lock, std::max(next, at), ready)) break;
            }
            if (stop_) break;
            woken_ = false;
            lock.unlock();
            due = module_.nextDueUs();
            lock.lock();
        }
    }
}

}  // namespace talvo::emu
