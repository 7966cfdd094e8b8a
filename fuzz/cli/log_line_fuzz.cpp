// talvo replay reads log files from anywhere. Whatever a line holds, its parser answers without
// touching memory it does not own, accepts only what it can give back, and what it accepts
// survives being written out and read again unchanged; what it refuses, it says why in a line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/grammar/grammar.h"

using namespace talvo::grammar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    LogLine l;
    std::string why;
    if (!parseLogLine(line, &l, &why)) {
        // A refusal is a line of a message, however long the line: what it quotes is cut.
        if (why.empty() || why.size() > 3 * kQuotedMax + 200) std::abort();
        return 0;
    }
    if (l.isComment) return 0;
    const Frame& f = l.frame;
    if (f.dlc > 15 || f.id > (f.extended ? kExtendedIdMax : kStandardIdMax)) std::abort();
    if (f.dlc > 8 && f.remote) std::abort();
    if (l.microseconds > 999999 || l.interface.empty()) std::abort();
    // An error frame is never sent or written back; what replay uses of it is the flag alone.
    if (l.isErrorFrame) {
        if (!f.extended) std::abort();
        return 0;
    }
    // The frame written back reads as the same frame.
    Frame again;
    if (!parseFrame(formatFrame(f), &again, nullptr, true) || !(again == f)) std::abort();
    if (l.seconds < 100000000000ull) {
        const int64_t us = int64_t(l.seconds) * 1000000 + l.microseconds;
        LogLine back;
        if (!parseLogLine(formatLogLine(us, l.interface, f), &back) || back.seconds != l.seconds ||
            back.microseconds != l.microseconds || back.interface != l.interface ||
            !(back.frame == f))
            std::abort();
    }
    return 0;
}
