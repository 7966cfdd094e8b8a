// Failure records as the backends fill them in. Inline, for a backend linked without the core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace talvo::platform {

// Every field set and the rest zero; a node longer than the record holds is cut, so that the
// record stays NUL-terminated whatever the system handed over.
inline Failure makeFailure(FailReason reason, int32_t osError, const char* call,
                           const char* node = nullptr, uint32_t holderPid = 0) {
    Failure f = {};
    f.reason = reason;
    f.osError = osError;
    f.holderPid = holderPid;
    f.call = call;
    for (size_t n = 0; node && node[n] && n < sizeof f.node - 1; ++n)
        f.node[n] = node[n];
    return f;
}

}  // namespace talvo::platform
