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

// The routine a function is, as a reader of the program calls it: a
// function by its name, a class called as a function (std::thread's
// functor) by the class's, and a lambda by the function it is written in,
// as uftrace's simple demangling writes them: "_GLOBAL__N_1::waiter" ->
// "waiter", "Worker::operator()" -> "Worker", "main::$_0::operator()" ->
// "lambda in main".
inline std::string routine_of(std::string_view name)
{
    constexpr std::string_view called = "::operator()";
    if (!name.ends_with(called))
        return short_name(name);
    name.remove_suffix(called.size());
    const std::size_t colons = name.rfind("::");
    const std::string_view last = colons == std::string_view::npos ? name : name.substr(colons + 2);
    if (!last.starts_with("$_") && !last.starts_with("{lambda"))
        return std::string(last);
    if (colons == std::string_view::npos)
        return "lambda";
    return "lambda in " + routine_of(name.substr(0, colons));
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
