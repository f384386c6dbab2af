// Cost of one store operation as the program pays it: each call opens, uses and closes its own connection.

#include "bench_folder.h"
#include "base/logger.h"
#include "store/database.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

using ozmi::bench::BenchFolder;

// Built on the first call and shared by both benchmarks, so one folder serves them for the whole
// run.
BenchFolder& bench_folder() {
    static BenchFolder folder("store_bench");
    return folder;
}

void save_speech(benchmark::State& state) {
    ozmi::Database db(bench_folder().db_path().string());
    const std::vector<std::string> names{"code", "chrome"};
    // Nothing is removed between iterations, so later ones run against whatever the earlier ones
    // left in the file.
    for (auto _ : state)
        db.save_speech("  remind me to send the quarterly report to Dana before Friday  ", names);
}
BENCHMARK(save_speech)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);

void get_config(benchmark::State& state) {
    ozmi::Database db(bench_folder().db_path().string());
    // Done before the timed loop, so that each read asks for a key that has been set and the write
    // stays out of the figure.
    db.set_config("assistant_schedule", "09:00,13:00,17:00");
    for (auto _ : state)
        benchmark::DoNotOptimize(db.get_config("assistant_schedule", "none"));
}
BENCHMARK(get_config)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
