// What most tests share: virtual modules on the simulated platform, and a library brought back
// to an empty state (no device open, empty device list) after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/sim/sim.h"
#include "talvo.h"
#include "talvo_config.h"

namespace talvo::test {

// Polls `done` every millisecond until it holds or timeoutMs pass; returns whether it held.
template <class Pred>
bool waitUntil(Pred done, int timeoutMs = 2000) {
    for (int i = 0; i < timeoutMs; ++i) {
        if (done()) return true;
        sim::backend().sleepMs(1);
    }
    return done();
}

class SimTest : public testing::Test {
  protected:
    void TearDown() override {
        for (uint16_t d = 0; d < 8; ++d)
            TALVO_CloseDevice(d);
        sim::reset();
        TALVO_ScanDevice();  // no devices: the list is emptied
    }

    // A present module of the converter with the given serial number (as hex text).
    static sim::VirtualDevice& addModule(uint32_t serial,
                                         uint16_t productId = config::kUsbProductId) {
        char instance[32];
        std::snprintf(instance, sizeof instance, "7&%x&0&%04x", serial, nextInstance()++);
        return sim::addModule(serial, instance, 1, productId);
    }

    // Scans and opens the module with this serial number; fails the test if that fails.
    static uint16_t open(uint32_t serial, uint16_t productId = config::kUsbProductId) {
        EXPECT_EQ(TALVO_ScanDevice(), 0u);
        uint16_t d = 0xFFFF;
        EXPECT_EQ(TALVO_OpenDevice(&d, productId, serial), 0u);
        return d;
    }

  private:
    static int& nextInstance() {
        static int n = 0;
        return n;
    }
};

}  // namespace talvo::test
