// The slcan parser against any bytes the kernel side could write: the parser must never read or
// write out of bounds, and every line it accepts as a frame must come out of the encoder as a
// line that parses to the same frame. The first byte picks where the input is cut into two
// reads, so that lines split across reads are covered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/socketcan/slcan.h"

using namespace talvo::slcan;

static void check(const Item& item) {
    if (item.kind == Item::Command) {
        if (item.argumentLength >= sizeof item.argument ||
            std::strlen(item.argument) > item.argumentLength)
            std::abort();
        return;
    }
    if (item.kind != Item::FrameLine) return;
    const Frame& f = item.frame;
    if (f.dlc > 8 || f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) std::abort();
    if (f.remote)
        for (uint8_t b : f.data)
            if (b != 0) std::abort();  // a remote line carries no data
    char line[kMaxFrameLine];
    const size_t n = encode(f, line);
    if (n > kMaxFrameLine || n < 2 || line[n - 1] != '\r') std::abort();
    const Item again = parseLine(line, n - 1);
    if (again.kind != Item::FrameLine || again.frame.id != f.id ||
        again.frame.extended != f.extended || again.frame.remote != f.remote ||
        again.frame.dlc != f.dlc || std::memcmp(again.frame.data, f.data, 8) != 0)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t split = size > 1 ? data[0] % size : 0;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    Parser parser;
    auto sink = [](const Item& item) { check(item); };
    const size_t first = split < n ? split : n;
    parser.feed(bytes, first, sink);
    parser.feed(bytes + first, n - first, sink);
    // Each line on its own, too.
    check(parseLine(bytes, n < kMaxLine ? n : kMaxLine));
    return 0;
}
