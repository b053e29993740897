// One build of the monitor for the scheduler: compiled once for each build
// of conveyor/circular_array.cpp, with CircularArray renamed by the build
// (-DCircularArray=...) and MONITOR_CODE the name of the table it defines.
// The checks read the monitor's private fields, which the class keeps to
// itself: an explicit instantiation may name a private member (the language
// waives access checks there), and hands its pointer out through a friend.
#include "circular_array.h"
#include "code.h"

#include <new>

namespace {

template <typename Tag, typename Tag::type member>
struct Expose {
    friend typename Tag::type get(Tag /*unused*/) { return member; }
};

#define SCHED_FIELD(field, T)                                                                      \
    struct field##_tag {                                                                           \
        using type = T CircularArray::*;                                                           \
        friend type get(field##_tag);                                                              \
    };                                                                                             \
    template struct Expose<field##_tag, &CircularArray::field>;

SCHED_FIELD(mutex, pthread_mutex_t)
SCHED_FIELD(canInsert, pthread_cond_t)
SCHED_FIELD(canExtract, pthread_cond_t)
SCHED_FIELD(drained, pthread_cond_t)
SCHED_FIELD(count, std::int32_t)
SCHED_FIELD(size, std::int32_t)
SCHED_FIELD(stopped, std::int32_t)
SCHED_FIELD(in, std::int32_t)
SCHED_FIELD(out, std::int32_t)
SCHED_FIELD(buffer, int*)
#undef SCHED_FIELD

CircularArray& of(void* ca)
{
    return *static_cast<CircularArray*>(ca);
}

const CircularArray& of(const void* ca)
{
    return *static_cast<const CircularArray*>(ca);
}

}  // namespace

extern const sched::MonitorCode MONITOR_CODE;
const sched::MonitorCode MONITOR_CODE = {
    sizeof(CircularArray),
    [](void* at, int n) { new (at) CircularArray(n); },
    [](void* at) { of(at).~CircularArray(); },
    [](void* ca, int value) { of(ca).insert(value); },
    [](void* ca, int& value) { of(ca).extract(value); },
    [](void* ca) { of(ca).stop(); },
    [](void* ca) { of(ca).start(); },
    [](const void* ca) {
        const CircularArray& c = of(ca);
        return sched::MonitorFields{c.*get(count_tag{}), c.*get(size_tag{}), c.*get(stopped_tag{}),
                                    c.*get(in_tag{}),    c.*get(out_tag{}),  c.*get(buffer_tag{})};
    },
    [](const void* ca) {
        const CircularArray& c = of(ca);
        return std::array<const void*, 4>{&(c.*get(mutex_tag{})), &(c.*get(canInsert_tag{})),
                                          &(c.*get(canExtract_tag{})), &(c.*get(drained_tag{}))};
    },
};
