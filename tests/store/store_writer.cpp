// Saves "utterance 1", "utterance 2", ... into the database at argv[1] until it is killed, and prints each number
// once its save_speech has returned. Logs into the folder at argv[2].

#include "base/logger.h"
#include "store/database.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: store_writer DATABASE LOG_FOLDER\n");
        return 2;
    }
    // The logger takes std::cout over, and a number must reach the test unbuffered the moment it is written, so
    // the numbers go to a descriptor of their own.
    const int out = ::dup(STDOUT_FILENO);
    if (out < 0)
        return 1;

    ozmi::LogPlacement placement = ozmi::LogPlacement::current();
    placement.development_run = true;
    placement.source_folder = argv[2];
    ozmi::initialize_logging("store_writer_log.txt", placement);

    ozmi::Database db(argv[1]);
    for (unsigned long long n = 1;; ++n) {
        db.save_speech("utterance " + std::to_string(n));
        if (!write_all(out, std::to_string(n) + "\n"))
            return 1;
    }
}
