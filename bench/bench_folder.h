#pragma once

#include "base/logger.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ozmi::bench {

// A private folder for one benchmark run, removed afterwards; the process's log goes into it too, so that a
// benchmark never writes beside the sources.
class BenchFolder {
public:
    explicit BenchFolder(const std::string& name) {
        std::string pattern = (std::filesystem::temp_directory_path() / ("ozmi-" + name + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        LogPlacement placement = LogPlacement::current();
        placement.development_run = true;
        placement.source_folder = path_ / "logs";
        initialize_logging(name + "_log.txt", placement);
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path db_path() const { return path_ / "ozmi.db"; }

private:
    std::filesystem::path path_;
};

} // namespace ozmi::bench
