// A DBC file comes from anywhere. Whatever it holds, the reader answers without touching memory
// it does not own: either a database whose every signal the decoder can read from a frame
// without reaching past it, or an error with a line inside the file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "tools/dbc/dbc.h"

using namespace talvo::dbc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Database db;
    Error error;
    if (!parse(text, &db, &error)) {
        const size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
        if (error.line == 0 || error.line > lines || error.message.empty()) std::abort();
        if (!db.messages.empty()) std::abort();
        return 0;
    }
    // Frames of every length a port delivers and the longest a file describes, their bytes
    // taken from the input so that multiplexors select something.
    std::vector<uint8_t> frame(kMaxMessageBytes);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = size ? data[(i * 7) % size] : 0;
    std::vector<Decoded> decoded;
    char value[32];
    size_t checked = 0;
    for (const Message& m : db.messages) {
        if (m.decodeOrder.size() != m.signals.size()) std::abort();
        if (!m.pseudo && db.find(m.id, m.extended) != &m) std::abort();
        for (size_t length : {size_t(0), size_t(1), size_t(8), size_t(64), frame.size()}) {
            // The decoder may read only `length` bytes: hand it a copy of exactly that many.
            std::vector<uint8_t> exact(frame.begin(), frame.begin() + ptrdiff_t(length));
            decoded.clear();
            const size_t n = decode(m, exact.data(), exact.size(), &decoded);
            if (n != decoded.size() || n > m.signals.size()) std::abort();
            for (const Decoded& d : decoded) {
                if (d.signal->endByte() > length || !d.signal->decodable()) std::abort();
                if (formatValue(d, value) == 0) std::abort();
                d.signal->label(d.raw);
            }
            if (++checked > 4096) return 0;  // bounded time per input
        }
    }
    return 0;
}
