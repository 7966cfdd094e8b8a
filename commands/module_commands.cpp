// Commands on the module as a whole, and the two reset controls.
#include "commands/codes.h"
#include "commands/command.h"
#include "frame/slots.h"
#include "talvo.h"
#include "transport/channel.h"

using namespace talvo;

namespace {

uint32_t moduleQuery(uint16_t d, uint16_t code, Reply& r) {
    return moduleCommand(d, kQuery, code, nullptr, r);
}
uint32_t moduleSetting(uint16_t d, uint16_t code, const Payload& p) {
    Reply r;
    return moduleCommand(d, kSetting, code, &p, r);
}

// A reset control is one ':' packet queued as it stands: no exchange, no command lock, no
// reply awaited, so it can go out while another thread's exchange waits.
uint32_t resetControl(uint16_t d, uint16_t code) {
    if (uint32_t st = checkDevice(d)) return st;
    uint8_t packet[kPacketHeaderSize] = {};
    putHeader(packet, kStream, code, 0);
    return toStatus(sendReport(d, packet, sizeof packet));
}

}  // namespace

extern "C" {

TALVO_API uint32_t TALVO_GetFwVer(uint16_t d, uint16_t* fwVersion) {
    Reply r;
    uint32_t st = moduleQuery(d, kQFwVer, r);
    if (r.positive) out16(fwVersion, r.payload());
    return st;
}

TALVO_API uint32_t TALVO_GetModuleStatus(uint16_t d, uint32_t* moduleStatus) {
    Reply r;
    uint32_t st = moduleQuery(d, kQModuleStatus, r);
    if (r.positive) out32(moduleStatus, r.payload());
    return st;
}

TALVO_API uint32_t TALVO_GetINITPinStatus(uint16_t d, uint8_t* initPinStatus) {
    Reply r;
    uint32_t st = moduleQuery(d, kQInitPin, r);
    if (r.positive) out8(initPinStatus, r.payload());
    return st;
}

TALVO_API uint32_t TALVO_SetLED(uint16_t d, uint8_t led) {
    return moduleSetting(d, kSLed, Payload().u8(led));
}

TALVO_API uint32_t TALVO_SetSN(uint16_t d, uint32_t serialNumber) {
    return moduleSetting(d, kSSerialNumber, Payload().u32(serialNumber));
}

TALVO_API uint32_t TALVO_SetQCLedFlag(uint16_t d, uint8_t qcLedFlag) {
    return moduleSetting(d, kSQcLedFlag, Payload().u8(qcLedFlag));
}

TALVO_API uint32_t TALVO_ResetModule(uint16_t d) {
    return resetControl(d, kStreamReset);
}

TALVO_API uint32_t TALVO_ResetModuleWDT(uint16_t d) {
    return resetControl(d, kStreamResetWdt);
}

}  // extern "C"
