// TALVO_OpenDevice and TALVO_CloseDevice: the report channel's open and close, with what the
// slot needs around them: its buffers emptied, the extensions told, the report handler (replies
// and received frames) and the idle handler (the transmit pump) installed.
#include "extensions/hooks.h"
#include "frame/slots.h"
#include "frame/status.h"
#include "stream/transmit.h"
#include "talvo.h"
#include "transport/channel.h"
#include "transport/exchange.h"

extern "C" {

TALVO_API uint32_t TALVO_OpenDevice(uint16_t* deviceNumber, uint16_t productId,
                                    uint32_t serialNumber) {
    uint16_t d;
    // Whatever an earlier opening of the slot left in its rings and mailbox is gone, and the
    // extensions' state is new, before the reader can reach them: it tells the extensions of a
    // failed read from its first report on. The handlers are in place before the threads start
    // as well: a module streams from the moment the device is open, and a report read before
    // its handler was there would be lost without any counter seeing it.
    auto prepare = [](uint16_t slot) {
        talvo::resetSlotBuffers(slot);
        talvo::exOpened(slot);
        talvo::setHandlers(slot, talvo::handleReport, talvo::transmitPump);
    };
    if (uint32_t n = talvo::openChannel(productId, serialNumber, &d, prepare, talvo::exOpenUndone))
        return talvo::toStatus(n);
    if (deviceNumber) *deviceNumber = d;
    return 0;
}

TALVO_API uint32_t TALVO_CloseDevice(uint16_t deviceNumber) {
    if (talvo::checkDevice(deviceNumber) == 0) talvo::exClosing(deviceNumber);
    uint32_t n = talvo::closeChannel(deviceNumber);
    if (n == talvo::kOk) talvo::exClosed(deviceNumber);
    return talvo::toStatus(n);
}

}  // extern "C"
