// What each status code means, in words: the one table that the library's TALVO_ExStatusText
// and TALVO_ExStatusName answer from, and through them the CLI's and the Python package's
// messages.
#pragma once

#include <cstdint>

namespace talvo {

struct StatusText {
    uint32_t code;
    const char* name;  // the header's constant; null for a module's error byte
    const char* text;
};

// The entry for a status code, or null for a code that no call returns. Every error byte of the
// module (1 to 255) has one, as has 4, which is also what TALVO_ScanDevice returns alone.
const StatusText* findStatusText(uint32_t status);

// Every named code, in the order of the headers, for the tests that hold the table to them.
const StatusText* namedStatusTexts(uint32_t* count);

}  // namespace talvo
