// The state's hash: 128 bits, two lanes of a multiply-rotate mix, so that
// two states taken for one by accident are as good as never met in the
// billions a search can visit. Not for anything adversarial.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace sched {

inline std::uint64_t rotate(std::uint64_t x, int r)
{
    return (x << r) | (x >> (64 - r));
}

inline void mix(std::uint64_t (&h)[2], std::uint64_t w)
{
    h[0] = rotate((h[0] ^ w) * 0x9e3779b97f4a7c15ULL, 29) + 0x632be59bd9b4e019ULL;
    h[1] = rotate((h[1] + w) * 0xc2b2ae3d27d4eb4fULL, 37) ^ 0x165667b19e3779f9ULL;
}

inline void mix(std::uint64_t (&h)[2], const void* bytes, std::size_t n)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        mix(h, w);
    }
    std::uint64_t rest = n;
    for (; i < n; i++)
        rest = (rest << 8) | p[i];
    mix(h, rest);
}

inline void mix(std::uint64_t (&h)[2], std::string_view s)
{
    mix(h, s.data(), s.size());
}

}  // namespace sched
