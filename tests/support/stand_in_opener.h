#pragma once

// A stand-in for the desktop's opener: an xdg-open first on PATH for as long as this lives, which writes down its
// arguments and its environment and then stays, as xdg-open does while it runs the browser itself, until close()
// (or half a minute). Header-only, for the tests of every place that opens a page or a file.

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ozmi::test {

class StandInOpener {
public:
    StandInOpener() {
        namespace fs = std::filesystem;
        fs::create_directory(temp_ / "bin");
        // One argument a line, "---", then the environment. The file appears whole, once all of it is written.
        write_file(temp_ / "bin" / "xdg-open",
                   "#!/bin/sh\n"
                   "out='" + (temp_ / "opened").string() + "'\n"
                   "{ printf '%s\\n' \"$@\"; echo ---; env; } >\"$out.part\"\n"
                   "mv \"$out.part\" \"$out\"\n"
                   "[ -e '" + (temp_ / "fail").string() + "' ] && exit 4\n"
                   "i=0\n"
                   "while [ ! -e '" + (temp_ / "close").string() + "' ] && [ $i -lt 600 ]; do\n"
                   "    sleep 0.05; i=$((i + 1))\n"
                   "done\n");
        fs::permissions(temp_ / "bin" / "xdg-open", fs::perms::owner_all);
        path_.emplace("PATH", (temp_ / "bin").string() + ":" + std::getenv("PATH"));
    }
    ~StandInOpener() { close(); }
    StandInOpener(const StandInOpener&) = delete;
    StandInOpener& operator=(const StandInOpener&) = delete;

    // The folder to put before PATH for a program started with an environment of its own.
    std::filesystem::path folder() const { return temp_ / "bin"; }
    // From now on the opener ends at once with status 4, as xdg-open does when it finds no program.
    void fail() const { write_file(temp_ / "fail", ""); }
    // The browser it stands for is closed: the opener ends.
    void close() const { write_file(temp_ / "close", ""); }
    bool ran() const { return std::filesystem::exists(temp_ / "opened"); }

    // What the opener was given, one argument a line, then "---" and its environment; empty when it did not run
    // within ten seconds.
    std::string seen() const {
        EXPECT_TRUE(wait_until([&] { return ran(); }, std::chrono::seconds(10))) << "the opener never ran";
        return ran() ? read_file(temp_ / "opened") : std::string();
    }

private:
    TempDir temp_;
    std::optional<ScopedVariable> path_;
};

} // namespace ozmi::test
