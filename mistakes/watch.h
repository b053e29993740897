// The watch that the conveyor of every mistake build carries: it follows the
// monitor's items from beside it and tells on standard error, once each,
// when the buffer holds more than its slots, when an extract finds it empty,
// or when an extract takes another item than the oldest. The right program
// has no watch: its narration cannot show these, since it prints no counts
// and no values. Called with the monitor's mutex held, so the shadow below
// needs no lock of its own.
#pragma once

#include <cstdio>
#include <deque>

namespace watch {

// The values inserted and not yet extracted, oldest first, as the inserts
// and extracts came under the mutex.
inline std::deque<int> shadow;
inline bool told_full = false;
inline bool told_empty = false;
inline bool told_order = false;

inline void inserted(int value, int count, int size)
{
    shadow.push_back(value);
    if (count > size && !told_full) {
        told_full = true;
        std::fprintf(stderr, "watch: an insert into a full buffer (%d of %d)\n", count, size);
    }
}

inline void extracted(int value, int count)
{
    if (count < 0 || shadow.empty()) {
        if (!told_empty) {
            told_empty = true;
            std::fprintf(stderr, "watch: an extract from an empty buffer (%d items left)\n", count);
        }
        return;
    }
    const int oldest = shadow.front();
    shadow.pop_front();
    if (value != oldest && !told_order) {
        told_order = true;
        std::fprintf(stderr, "watch: an extract took %d, but the oldest item was %d\n", value,
                     oldest);
    }
}

}  // namespace watch
