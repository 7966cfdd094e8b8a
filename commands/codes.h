// The module's command codes, shared by the calls that send them, the emulated module that
// answers them and the fuzzers that check them. A module command's code is n itself, a port
// command's (port << 8) | n; a value has one n as a query and another as a setting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

enum ModuleQuery : uint8_t {
    kQFwVer = 0,
    kQModuleStatus = 1,
    kQInitPin = 2,
};
enum ModuleSetting : uint8_t {
    kSLed = 0,
    kSSerialNumber = 1,
    kSQcLedFlag = 2,
    kModuleSettingCount = 3,
};

enum PortQuery : uint8_t {
    kQOpMode = 0,
    kQStatus = 1,
    kQBaudSpEep = 2,
    kQBaudSp = 3,
    kQFilter = 4,
    kQHwSendMode = 5,
    kQWhiteListMode = 6,
    kQBlackListMode = 7,
    kQWhiteList = 8,
    kQBlackList = 9,
    kQRxFramePerSec = 10,
};
enum PortSetting : uint8_t {
    kSOpMode = 0,
    kSBaudSp = 1,
    kSFilter = 2,
    kSHwSendMsg = 3,
    kSHwSendMode = 4,
    kSWhiteListMode = 5,
    kSBlackListMode = 6,
    kSWhiteList = 7,
    kSBlackList = 8,
    kPortSettingCount = 9,
};

// An ID list payload: a 16-bit count, then 4 bytes an ID; a reply's 6-byte header and the count
// leave room for 126 IDs in a report (8 + 4 * 126 = 512 bytes).
constexpr uint16_t kMaxIdsInReport = 126;

// The hardware send message's payload: a 16-byte frame record, then the two send parameters.
constexpr size_t kHwSendMsgLength = 24;

}  // namespace talvo
