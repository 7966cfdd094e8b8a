/*
 * Runs the GoogleTest cases with the simulator as platform backend.
 */
#include <gtest/gtest.h>

#include "frame/slots.h"
#include "platform/sim/sim.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    talvo::platform::install(&talvo::sim::backend());
    talvo::libraryLoad();
    // Held in rc so that the unload still runs before returning.
    int rc = RUN_ALL_TESTS();
    talvo::libraryUnload();
    return rc;
}
