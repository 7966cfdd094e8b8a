// Byte rings for received and transmitted frames.
//
// One ring type serves both directions. It stores bytes, not records: a payload goes in whole
// or not at all, and records come out n bytes at a time, so record boundaries are those of the
// byte stream. The space of one record always stays free, which is why a ring of N records
// holds N - 1. Callers hold the ring's lock around every call.
#pragma once

#include <cstdint>
#include <cstring>

#include "stream/records.h"

namespace talvo {

template <uint32_t Capacity, uint32_t RecordSize>
struct ByteRing {
    static constexpr uint32_t kCapacity = Capacity;
    static constexpr uint32_t kMaxUsed = Capacity - RecordSize;

    uint32_t readOffset;
    uint32_t writeOffset;
    uint32_t used;
    uint8_t storage[Capacity];

    // Stores all n bytes, or nothing when n is 0 or they do not fit.
    bool append(const uint8_t* bytes, uint32_t n) {
        if (n == 0 || n > kMaxUsed - used) return false;
        uint32_t first = Capacity - writeOffset;
        if (first >= n) {
            std::memcpy(storage + writeOffset, bytes, n);
        } else {
            std::memcpy(storage + writeOffset, bytes, first);
            std::memcpy(storage, bytes + first, n - first);
        }
        used += n;
        writeOffset = (writeOffset + n) % Capacity;
        return true;
    }

    // Takes the n oldest bytes, or nothing when fewer are stored.
    bool take(uint8_t* dst, uint32_t n) {
        if (used < n) return false;
        uint32_t first = Capacity - readOffset;
        if (first >= n) {
            std::memcpy(dst, storage + readOffset, n);
        } else {
            std::memcpy(dst, storage + readOffset, first);
            std::memcpy(dst + first, storage, n - first);
        }
        used -= n;
        readOffset = (readOffset + n) % Capacity;
        return true;
    }

    // Empties the ring; the storage is not wiped.
    void clear() { readOffset = writeOffset = used = 0; }
};

using RxRing = ByteRing<102400 * kRxRecordSize, kRxRecordSize>;  // 102,399 records
using TxRing = ByteRing<128 * kTxRecordSize, kTxRecordSize>;     // 127 records

}  // namespace talvo
