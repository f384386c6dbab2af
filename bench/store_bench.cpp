// Cost of one store operation as the program pays it: each call opens, uses and closes its own connection.

#include "shell/logger.h"
#include "store/database.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "ozmi-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ozmi::LogPlacement placement = ozmi::LogPlacement::current();
        placement.development_run = true;
        placement.source_folder = path_ / "logs";
        ozmi::initialize_logging("store_bench_log.txt", placement);
    }
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    fs::path db_path() const { return path_ / "ozmi.db"; }

private:
    fs::path path_;
};

BenchFolder& bench_folder() {
    static BenchFolder folder;
    return folder;
}

void save_speech(benchmark::State& state) {
    ozmi::Database db(bench_folder().db_path().string());
    const std::vector<std::string> names{"code", "chrome"};
    for (auto _ : state)
        db.save_speech("  remind me to send the quarterly report to Dana before Friday  ", names);
}
BENCHMARK(save_speech)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);

void get_config(benchmark::State& state) {
    ozmi::Database db(bench_folder().db_path().string());
    db.set_config("assistant_schedule", "09:00,13:00,17:00");
    for (auto _ : state)
        benchmark::DoNotOptimize(db.get_config("assistant_schedule", "none"));
}
BENCHMARK(get_config)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
