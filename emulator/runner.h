// Drives a Module's time-based behaviour from a thread of its own, on the steady clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "emulator/module.h"

namespace talvo::emu {

class Runner {
  public:
    // Calls module.advance(nowUs()) at once and then whenever the module has something due
    // (Module::nextDueUs), at most once every periodUs, until destroyed; with nothing due it
    // sleeps until the module schedules more (Module::setClock's wake-up). A cycle that comes
    // late is not made up for with extra calls: the module emits everything that fell due.
    // One runner per module at a time.
    explicit Runner(Module& module, uint32_t periodUs = 1000);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // The clock the runner hands to the module: steady_clock in microseconds.
    static uint64_t nowUs();
    // How many times the runner has advanced the module so far.
    uint64_t advances() const { return advances_.load(std::memory_order_relaxed); }

  private:
    void run();

    Module& module_;
    const uint32_t periodUs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool woken_ = false;  // the module scheduled work since the runner last asked it
    std::atomic<uint64_t> advances_{0};
    std::thread thread_;  // started once the module has the runner's clock and wake-up
};

}  // namespace talvo::emu
