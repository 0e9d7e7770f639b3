#pragma once

#include <benchmark/benchmark.h>

// The main of every benchmark program: the Qt application its objects need (timers, models,
// widgets), then Google Benchmark.
template <typename Application>
int runBenchmarks(int argc, char** argv)
{
    Application app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
