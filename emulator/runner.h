// Drives a Module's time-based behaviour from a thread of its own, on the steady clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "emulator/module.h"

namespace talvo::emu {

class Runner {
  public:
    // Calls module.advance(nowUs()) at once and then every periodUs until destroyed. A cycle that
    // comes late is not made up for with extra calls: the module emits everything that fell due.
    explicit Runner(Module& module, uint32_t periodUs = 1000);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // The clock the runner hands to the module: steady_clock in microseconds.
    static uint64_t nowUs();

  private:
    void run();

    Module& module_;
    const uint32_t periodUs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace talvo::emu
