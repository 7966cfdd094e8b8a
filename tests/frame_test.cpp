// The tests every call on a device begins with, for every exported call that takes a device
// number, and the version call.
#include <functional>

#include "fixture.h"

namespace talvo::test {
namespace {

// One exported call wrapped so that a test can make it knowing only a device number and a port.
// The wrapper fills in every other argument, so a loop over the table compares nothing but the
// returned status.
struct DeviceCall {
    const char* name;
    // False where the wrapper ignores its second argument; the port test skips these entries,
    // which also keeps CloseDevice from closing the device that the later entries need.
    bool takesPort;
    std::function<uint32_t(uint16_t, uint8_t)> call;
};

// Shared destinations and inputs for the wrappers. The tests never read them back: they exist so
// that each call gets real storage and the status cannot be blamed on a null argument.
uint8_t u8;
uint16_t u16a, u16b;
uint32_t u32a, u32b, u32c;
uint8_t bytes[8];
uint32_t ids[128];

// A new export that takes a device number needs an entry here, or neither loop below covers it.
// With takesPort wrongly false, its port check would go untested without any failure.
const DeviceCall kCalls[] = {
    {"CloseDevice", false, [](uint16_t d, uint8_t) { return TALVO_CloseDevice(d); }},
    {"GetFwVer", false, [](uint16_t d, uint8_t) { return TALVO_GetFwVer(d, &u16a); }},
    {"GetModuleStatus", false, [](uint16_t d, uint8_t) { return TALVO_GetModuleStatus(d, &u32a); }},
    {"GetINITPinStatus", false, [](uint16_t d, uint8_t) { return TALVO_GetINITPinStatus(d, &u8); }},
    {"SetLED", false, [](uint16_t d, uint8_t) { return TALVO_SetLED(d, 1); }},
    {"SetSN", false, [](uint16_t d, uint8_t) { return TALVO_SetSN(d, 1); }},
    {"SetQCLedFlag", false, [](uint16_t d, uint8_t) { return TALVO_SetQCLedFlag(d, 1); }},
    {"ResetModule", false, [](uint16_t d, uint8_t) { return TALVO_ResetModule(d); }},
    {"ResetModuleWDT", false, [](uint16_t d, uint8_t) { return TALVO_ResetModuleWDT(d); }},
    {"GetCANRxMsgCount", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANRxMsgCount(d, p, &u32a); }},
    {"GetCANRxMsg", true,
     [](uint16_t d, uint8_t p) {
         // The same byte serves as four outputs and may be overwritten repeatedly, which is
         // harmless because only the status matters.
         return TALVO_GetCANRxMsg(d, p, &u8, &u8, &u32a, &u8, &u8, bytes, &u32b, &u32c);
     }},
    {"ClearCANRxBuf", true, [](uint16_t d, uint8_t p) { return TALVO_ClearCANRxBuf(d, p); }},
    {"SetCANTxMsg", true,
     [](uint16_t d, uint8_t p) { return TALVO_SetCANTxMsg(d, p, 0, 1, 0, 8, bytes); }},
    {"ClearCANTxBuf", true, [](uint16_t d, uint8_t p) { return TALVO_ClearCANTxBuf(d, p); }},
    {"GetCANOPMode", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANOPMode(d, p, &u16a, &u16b); }},
    {"SetCANOPMode", true, [](uint16_t d, uint8_t p) { return TALVO_SetCANOPMode(d, p, 1, 2); }},
    {"GetCANStatus", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANStatus(d, p, &u32a, &u32b, &u32c); }},
    {"GetCANBaudSPEEP", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBaudSPEEP(d, p, &u32a, &u32b); }},
    {"GetCANBaudSP", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBaudSP(d, p, &u32a, &u32b); }},
    {"SetCANBaudSP", true, [](uint16_t d, uint8_t p) { return TALVO_SetCANBaudSP(d, p, 1, 2); }},
    {"GetCANFilter", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANFilter(d, p, &u8, &u32a, &u32b); }},
    {"SetCANFilter", true, [](uint16_t d, uint8_t p) { return TALVO_SetCANFilter(d, p, 1, 2, 3); }},
    {"GetCANHWSendMode", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANHWSendMode(d, p, &u8); }},
    {"SetCANHWSendMode", true,
     [](uint16_t d, uint8_t p) { return TALVO_SetCANHWSendMode(d, p, 1); }},
    {"GetCANWhiteListMode", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANWhiteListMode(d, p, &u8); }},
    {"SetCANWhiteListMode", true,
     [](uint16_t d, uint8_t p) { return TALVO_SetCANWhiteListMode(d, p, 1); }},
    {"GetCANBlackListMode", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBlackListMode(d, p, &u8); }},
    {"SetCANBlackListMode", true,
     [](uint16_t d, uint8_t p) { return TALVO_SetCANBlackListMode(d, p, 1); }},
    {"GetCANRxFramePerSec", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANRxFramePerSec(d, p, &u16a); }},
    {"GetCANWhiteListCANID", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANWhiteListCANID(d, p, &u16a, ids); }},
    {"SetCANWhiteListCANID", true,
     [](uint16_t d, uint8_t p) { return TALVO_SetCANWhiteListCANID(d, p, 3, ids); }},
    {"GetCANBlackListCANID", true,
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBlackListCANID(d, p, &u16a, ids); }},
    {"SetCANBlackListCANID", true,
     [](uint16_t d, uint8_t p) { return TALVO_SetCANBlackListCANID(d, p, 3, ids); }},
    {"SetCANHWSendMsg", true,
     [](uint16_t d, uint8_t p) { return TALVO_SetCANHWSendMsg(d, p, 0, 1, 0, 8, bytes, 10, 0); }},
};

class DeviceCallTest : public SimTest {};

// No module is added here, so every slot is closed.
TEST_F(DeviceCallTest, ClosedSlotsAndInvalidNumbersAfterLoad) {
    for (const DeviceCall& c : kCalls) {
        SCOPED_TRACE(c.name);
        for (uint16_t d = 0; d < 8; ++d)
            EXPECT_EQ(c.call(d, 1), uint32_t(TALVO_ErrNotOpen));
        // Slots run from 0 to 7, so 8 is the first number out of range and 65535 the largest the
        // type holds.
        EXPECT_EQ(c.call(8, 1), uint32_t(TALVO_ErrDeviceNumber));
        EXPECT_EQ(c.call(65535, 1), uint32_t(TALVO_ErrDeviceNumber));
        // The device tests come before the port test.
        EXPECT_EQ(c.call(9, 7), uint32_t(TALVO_ErrDeviceNumber));
        // Slot 3 exists but is closed, so the open test must also answer before port 7 is looked
        // at. The order is number, open, port.
        EXPECT_EQ(c.call(3, 7), uint32_t(TALVO_ErrNotOpen));
    }
}

TEST_F(DeviceCallTest, InvalidPortOnAnOpenDeviceSendsNothing) {
    sim::VirtualDevice& dev = addModule(0x42);
    // A failed open is recorded but does not stop the test; d could then remain 0xFFFF, and the
    // checks below would fail on the device number instead of the port.
    uint16_t d = open(0x42);
    for (const DeviceCall& c : kCalls) {
        if (!c.takesPort) continue;
        SCOPED_TRACE(c.name);
        // Ports 1 and 2 are the valid ones: 0 and 3 lie just outside them, and 255 is the largest
        // value of the type.
        for (uint8_t port : {0, 3, 255})
            EXPECT_EQ(c.call(d, port), uint32_t(TALVO_ErrPort));
    }
    // Reports leave in queue order: anything the refused calls had queued would stand before
    // this request.
    uint16_t fw;
    // The reply is fed from inside the write, so the exchange below completes at once. Without it,
    // GetFwVer would wait about a second and return TALVO_ErrNoReply.
    dev.setOnWrite([&dev](const sim::WrittenReport&) {
        const uint8_t reply[8] = {'!', 0, 0, 0, 2, 0, 0x34, 0x12};
        dev.feedInput(reply, sizeof reply);
    });
    ASSERT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    // Read only after the exchange has returned, when its request must already have been written.
    ASSERT_EQ(dev.writeCount(), 1u);
    EXPECT_EQ(dev.writes()[0].packet()[0], '$');
}

// Needs no fixture, since the call takes no device number and no module is set up for it.
TEST(Version, IsTwoMillionInEveryState) {
    EXPECT_EQ(TALVO_GetDllVersion(), 2000000u);
}

}  // namespace
}  // namespace talvo::test
