/*
 * Carries one request to the module and turns the answer into a status code. The two entry points
 * test the device, or the device and port, and then share run(), which frames the payload, makes
 * the exchange and sorts the reply by its first byte.
 */
#include "commands/command.h"

#include "frame/slots.h"
#include "transport/exchange.h"

namespace talvo {
namespace {

uint32_t run(uint16_t d, uint8_t kind, uint16_t code, const Payload* payload, Reply& reply) {
    uint8_t request[kPacketHeaderSize + sizeof(Payload::bytes)] = {};
    // A null payload, as queries pass, sends the bare header with length 0.
    uint16_t length = payload ? payload->length : 0;
    putHeader(request, kind, code, length);
    if (length) std::memcpy(request + kPacketHeaderSize, payload->bytes, length);
    if (uint32_t st = exchange(d, request, uint16_t(kPacketHeaderSize + length), reply.packet))
        return st;
    if (reply.packet[0] == kPositiveReply) {
        reply.positive = true;
        return 0;
    }
    return reply.packet[kPacketHeaderSize];  // the module's error byte, unchanged
}

}  // namespace

uint32_t moduleCommand(uint16_t d, uint8_t kind, uint16_t code, const Payload* payload,
                       Reply& reply) {
    if (uint32_t st = checkDevice(d)) return st;
    return run(d, kind, code, payload, reply);
}

uint32_t portCommand(uint16_t d, uint8_t port, uint8_t kind, uint8_t n, const Payload* payload,
                     Reply& reply) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    // Port 2 with n = 3 gives 0x0203.
    return run(d, kind, uint16_t(port << 8 | n), payload, reply);
}

}  // namespace talvo
