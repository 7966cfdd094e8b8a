// A software model of the converter module's side of the protocol, free of any transport.
//
// The host's output reports go in through receiveReport(); everything the module sends comes out
// through the sink as input report data. The simulated platform attaches a Module to a virtual
// device in-process; a uhid front can serve the same model through the kernel. All members may
// be called from any thread; the sink is called with the module's lock held, in the order the
// packets are sent, and must not call back into the module.
//
// What the model does, in short (emulator/README.md has the full list of meanings):
//  - '$' and '#' requests get exactly one '!' reply (code echoed) or one '?' reply whose payload
//    byte 0 is one of the ErrorByte values below. Every kind other than ':' counts as a request.
//  - The two ports hang on one bus: a frame transmitted by port 1 (sent by the host, or the
//    port's hardware send message) is received by port 2, and the other way round.
//  - Module time is the largest nowUs handed to advance() so far; it stamps received frames.
//  - Each port keeps to its bit rate (BaudSP value 1): a frame takes canFrameBits() at that
//    rate on the wire, so frames wait for the bus, and the module's transmit queue loses what
//    the host sends beyond it. BusTiming::Unlimited passes frames at once instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "commands/codes.h"

namespace talvo::emu {

// A frame the host handed to the module for transmission.
struct HostFrame {
    uint32_t idWord;   // bit 31 extended, bit 30 RTR, bits 0-28 identifier
    uint32_t dlcWord;  // DLC, 0 to 8
    uint8_t data[8];
    bool operator==(const HostFrame&) const = default;
};

// Payload byte 0 of the module's '?' replies. refuseNext() can send any other byte as well.
enum ErrorByte : uint8_t {
    kErrUnknownCommand = 0x01,  // no such kind and code (port numbers other than 1 and 2 too)
    kErrBadLength = 0x02,  // a setting's payload length does not fit its layout, an ID list count
                           // does not match the length, or the report ends before the payload
};

// Bits 24-31 of the DLC word of every received frame record: where the frame came from.
enum FrameSource : uint8_t {
    kFromHost = 1,       // the host sent it on the other port
    kFromHwSend = 2,     // the other port's hardware send message
    kFromGenerator = 3,  // the traffic generator (startTraffic, streamFrames)
};

// The module's report descriptor, with this top-level collection (the converter's is usage
// page 0xFF00, usage 1): 512-byte input and output reports without report IDs.
std::vector<uint8_t> reportDescriptor(uint16_t usagePage = 0xFF00, uint8_t usage = 1);

constexpr uint16_t kDefaultFirmwareVersion = 0x0203;
constexpr uint32_t kDefaultSerialNumber = 1;
constexpr uint8_t kDefaultInitPin = 1;
constexpr uint32_t kDefaultBitRate = 500000;   // BaudSP value 1, bit/s
constexpr uint32_t kDefaultSamplePoint = 875;  // BaudSP value 2, tenths of a percent
constexpr size_t kMaxListIds = kMaxIdsInReport;
constexpr uint32_t kGeneratorIdWord = 0x100;
constexpr uint32_t kMaxGeneratorRate = 10'000'000;  // frames per second

// How the ports' wires carry frames.
enum class BusTiming {
    // A frame occupies the wire for its length in bits (canFrameBits, worst-case stuffing) at the
    // port's bit rate and is received when it ends: no bus carries more, and a host's bus load
    // reckoned as canbusload does never passes 100 %. Frames wait for the wire; host frames
    // wait in the module's transmit queue of kTxQueueFrames per port, and are lost when it is
    // full. A bit rate of 0 carries frames without taking time.
    BitRate,
    // Frames pass the moment they are sent or fall due, as fast as they come: for driving the
    // host side at the USB link's ceiling, and for tests that need frames at once.
    Unlimited,
};
// Host frames a port holds for the bus under BusTiming::BitRate (about 4 KB of module memory).
constexpr size_t kTxQueueFrames = 256;

// A port's settings as the port queries report them.
struct PortSettings {
    uint16_t opMode[2] = {0, 0};
    uint32_t baudSP[2] = {kDefaultBitRate, kDefaultSamplePoint};
    // The baud setting kept in EEPROM: the port starts with it at power-up and after every reset.
    // Setting BaudSP changes only the running value; setBaudSPEEP() stands in for the factory.
    uint32_t baudSPEEP[2] = {kDefaultBitRate, kDefaultSamplePoint};
    // Acceptance filter: mode nonzero = on, then a frame passes when
    // (id & mask) == (code & mask), over identifier bits 0-28.
    uint8_t filterMode = 0;
    uint32_t filterCode = 0;
    uint32_t filterMask = 0;
    uint8_t hwSendMode = 0;           // nonzero: the port transmits hwSendFrame by itself
    uint8_t whiteListMode = 0;        // nonzero: accept only identifiers in whiteList
    uint8_t blackListMode = 0;        // nonzero: drop identifiers in blackList
    std::vector<uint32_t> whiteList;  // as the host set them, at most kMaxListIds
    std::vector<uint32_t> blackList;
    bool hwSendMsgSet = false;  // until a HWSendMsg is set, HWSendMode on sends nothing
    HostFrame hwSendFrame = {};
    uint32_t hwSendPeriodMs = 0;  // sendParam1: period in ms, 0 counts as 1
    uint32_t hwSendCount = 0;     // sendParam2: frames per start, 0 = no limit
    bool operator==(const PortSettings&) const = default;
};

// CANStatus values 1 to 3, wrapping 32-bit counters since power-up or the last reset.
struct PortCounters {
    uint32_t received = 0;     // frames the port accepted and streamed to the host
    uint32_t transmitted = 0;  // frames the port put on the bus (host frames and hardware send)
    uint32_t rejected = 0;     // frames the port heard and dropped (filter, white or black list)
    bool operator==(const PortCounters&) const = default;
};

class Module {
  public:
    // One input report: `length` (at most 512) bytes of report data; the rest of the report is 0.
    using Sink = std::function<void(const uint8_t* reportData, size_t length)>;
    // Sees every report from the host before the module handles it; called with the lock held.
    using Observer = std::function<void(const uint8_t* reportData, size_t length)>;

    explicit Module(Sink sink);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // One output report from the host: its report data (the report-ID byte already stripped),
    // normally 512 bytes. Any length is safe; bytes past 512 are ignored, a report shorter than a
    // packet header is ignored.
    void receiveReport(const uint8_t* reportData, size_t length);

    // Time-driven behaviour (traffic generator, hardware send message): emits whatever has come
    // due by nowUs, a monotonic microsecond clock. A value below an earlier one counts as the
    // earlier one. What fell due more than a second before nowUs is dropped, not sent in a burst.
    void advance(uint64_t nowUs);

    // For a driver of advance() that sleeps while there is nothing to do (Runner): the module
    // time at which advance() next has work, at the earliest (0: at once), or kNever.
    static constexpr uint64_t kNever = UINT64_MAX;
    uint64_t nextDueUs() const;
    // The clock that advance() is driven with and a wake-up for its driver. While nothing is
    // scheduled, a report that arrives first moves module time on to clock(), so that its
    // frames and the frames-per-second count are stamped with the time they came at although no
    // advance() came for a while. wake() is called whenever work is scheduled that may fall due
    // before the nextDueUs() last read (frames queued for the bus, a generator or hardware send
    // started), with the module's lock held: it must not call back into the module. Empty
    // functions detach them.
    void setClock(std::function<uint64_t()> clock, std::function<void()> wake);

    // ---- Controls for tests and tools ---------------------------------------------------------
    // BusTiming::BitRate by default. Frames queued for the bus when it turns Unlimited go out at
    // the next advance().
    void setBusTiming(BusTiming timing);
    BusTiming busTiming() const;
    // Host frames for the port that the module's transmit queue had no room for (BitRate only).
    uint64_t hostFramesLost(int port) const;
    // false: requests ('$', '#') get no reply at all, and are not carried out either.
    void setAnswering(bool on);
    // The next request is answered with a '?' packet carrying this error byte (0 included) and is
    // not carried out. While answering is off the refusal waits for the next answered request.
    void refuseNext(uint8_t errorByte);
    // Sends a raw packet (up to 512 bytes) to the host as it stands.
    void injectPacket(const uint8_t* packet, size_t length);
    void setObserver(Observer observer);

    // Frames the host sent for transmission on a port (1 or 2), in order, while recording is on
    // (it is on by default), and the count of all frames received for it.
    std::vector<HostFrame> transmitted(int port) const;
    uint64_t transmittedCount(int port) const;
    void setRecording(bool on);
    void clearTransmitted();

    // Module values. The serial number is the one SetSN sets; a reset keeps it.
    uint32_t serialNumber() const;
    void setSerialNumber(uint32_t serialNumber);
    void setFirmwareVersion(uint16_t version);
    void setModuleStatus(uint32_t status);
    void setInitPin(uint8_t level);
    uint8_t led() const;
    uint8_t qcLedFlag() const;
    // Resets by ':' 0xE0 and 0xE1. Both restart the module alike: port settings go back to
    // their defaults with BaudSP reloaded from BaudSPEEP, counters and the hardware send message
    // are cleared, LED and QC LED flag go to 0. Kept: serial number, firmware version, status
    // word, INIT pin, BaudSPEEP, the traffic generator and these test controls.
    uint64_t resetCount() const;
    uint64_t watchdogResetCount() const;

    // Per port (1 or 2); any other port gives defaults and changes nothing.
    PortSettings settings(int port) const;
    PortCounters counters(int port) const;
    uint64_t hwSentCount(int port) const;  // hardware send frames put on the bus, not reset
    void setBaudSPEEP(int port, uint32_t value1, uint32_t value2);

    // Traffic generator: frames that `port` receives from a node only it hears, so its filter
    // and lists apply and they reach its own receive stream. Data bytes 0-3 hold a per-port
    // sequence number (little-endian, from 0, never reset), bytes 4-7 its complement; bytes from
    // the DLC on are 0. startTraffic spreads framesPerSecond (at most kMaxGeneratorRate, 0 stops)
    // evenly over time from the first advance() after the call, as far as the wire takes them
    // (BusTiming::BitRate: a frame that finds the wire busy waits, and the next one follows it a
    // period later or at once); streamFrames emits `count` frames at once, stamped with the
    // module time (BitRate: back to back on the wire from the next advance()).
    // With idCount above 1 the generator's frames take idCount consecutive identifiers from
    // idWord's in turn (sequence number modulo idCount), as a bus with many nodes has them.
    void startTraffic(int port, uint32_t framesPerSecond, uint32_t idWord = kGeneratorIdWord,
                      uint8_t dlc = 8, uint32_t idCount = 1);
    void stopTraffic(int port);
    void streamFrames(int port, uint32_t count, uint32_t idWord = kGeneratorIdWord,
                      uint8_t dlc = 8);
    uint32_t nextSequence(int port) const;

  private:
    struct Impl;
    mutable std::mutex mutex_;
    Sink sink_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::emu
