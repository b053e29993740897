// The values uftrace writes, read as the tracer's parts use them: a
// function's name without its scopes, a number, an address.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace trace {

// "Queue::put" -> "put", "_GLOBAL__N_1::thread_a" -> "thread_a".
inline std::string short_name(std::string_view name)
{
    const std::size_t colons = name.rfind("::");
    return std::string(colons == std::string_view::npos ? name : name.substr(colons + 2));
}

// A number as uftrace prints it: "0x0000000000000005" or "5".
inline long long number(const std::string& s)
{
    return std::strtoll(s.c_str(), nullptr, 0);
}

// An address as uftrace prints it: "0x00005601c8cfb188", "40a0 (&sa)".
inline std::uint64_t address_value(const std::string& s)
{
    return std::strtoull(s.c_str(), nullptr, 16);
}

}  // namespace trace
