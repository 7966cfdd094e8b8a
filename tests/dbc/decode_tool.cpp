// dbc_decode_tool FILE...: decodes frames with the DBC reader, for comparing it with another
// decoder. Each line of standard input is "ID EXTENDED HEXDATA" (ID in hex, EXTENDED 0 or 1,
// HEXDATA possibly empty); each gives one JSON line on standard output:
//   {"message":"EEC1","signals":[[INDEX,"NAME","RAW","VALUE",LABEL],...]}
// INDEX is the signal's place in its message, RAW the raw value as an integer (or, for float
// signals, the float), VALUE the physical value in 17 significant digits, LABEL the value-table
// name or null. A frame that no message decodes gives {"message":null}. A file that cannot be
// read gives "FILE:LINE: message" on standard error and exit status 1.
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/dbc/dbc.h"

using namespace talvo::dbc;

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dbc_decode_tool FILE... < frames\n");
        return 2;
    }
    std::vector<Database> dbs(size_t(argc - 1));
    for (int i = 1; i < argc; ++i) {
        Error e;
        if (!load(argv[i], &dbs[size_t(i - 1)], &e)) {
            std::fprintf(stderr, "%s:%zu: %s\n", argv[i], e.line, e.message.c_str());
            return 1;
        }
    }
    std::string line;
    std::vector<Decoded> decoded;
    while (std::getline(std::cin, line)) {
        unsigned long id = 0;
        int extended = 0, used = 0;
        if (std::sscanf(line.c_str(), "%lx %d %n", &id, &extended, &used) < 2) {
            std::fprintf(stderr, "bad input line: %s\n", line.c_str());
            return 2;
        }
        uint8_t data[4096] = {};
        size_t length = 0;
        for (size_t p = size_t(used); p + 1 < line.size() && length < sizeof data; p += 2)
            data[length++] = uint8_t(hexDigit(line[p]) * 16 + hexDigit(line[p + 1]));
        const Message* m = nullptr;
        for (const Database& db : dbs)
            if (!m) m = db.find(uint32_t(id), extended != 0);
        if (!m) {
            std::printf("{\"message\":null}\n");
            continue;
        }
        decoded.clear();
        decode(*m, data, length, &decoded);
        std::string out = "{\"message\":" + quoted(m->name) + ",\"signals\":[";
        for (size_t i = 0; i < decoded.size(); ++i) {
            const Decoded& d = decoded[i];
            const Signal& s = *d.signal;
            char raw[64], value[64];
            if (s.type == ValueType::Float32 || s.type == ValueType::Float64) {
                Signal plain = s;
                plain.factor = 1;
                plain.offset = 0;
                std::snprintf(raw, sizeof raw, "%.17g", physical(plain, d.raw));
            } else if (s.isSigned) {
                std::snprintf(raw, sizeof raw, "%lld", static_cast<long long>(d.raw));
            } else {
                std::snprintf(raw, sizeof raw, "%llu", static_cast<unsigned long long>(d.raw));
            }
            std::snprintf(value, sizeof value, "%.17g", d.value);
            const std::string* label = s.label(d.raw);
            out += std::string(i ? "," : "") + "[" + std::to_string(d.signal - m->signals.data()) +
                   "," + quoted(s.name) + ",\"" + raw + "\",\"" + value + "\"," +
                   (label ? quoted(*label) : "null") + "]";
        }
        std::printf("%s]}\n", out.c_str());
    }
    return 0;
}
