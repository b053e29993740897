// What the benchmarks share: the small-run switch, and a table of results
// that each benchmark fills and main prints once every benchmark has run.
#pragma once

#include "deadline.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// --smoke: a tiny run that only proves the benchmarks still build, run and
// verify their output. Taken out of argv before the library sees it.
inline bool take_smoke_flag(int& argc, char** argv)
{
    bool smoke = false;
    int kept = 0;
    for (int i = 0; i < argc; i++) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return smoke;
}

// Registers a benchmark that runs its body exactly once, timed in real
// milliseconds: its body makes its own repeated measurements.
inline void add_once(const std::string& name, const std::function<void(benchmark::State&)>& body)
{
    benchmark::RegisterBenchmark(name.c_str(), body)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
