#include "base/print_logger.h"

#include "base/logger.h"
#include "base/text.h"

#include <string_view>
#include <utility>

namespace ozmi {

PrintLogger::PrintLogger(std::streambuf* original, std::filesystem::path log_file_path)
    : original_(original), log_file_path_(std::move(log_file_path)) {}

std::filesystem::path PrintLogger::log_file_path() const {
    std::lock_guard lock(mutex_);
    return log_file_path_;
}

void PrintLogger::set_log_file_path(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    log_file_path_ = std::move(path);
}

// No put area is ever set, so every character and every piece arrives here; the base class keeps no state that
// several threads could race on.
PrintLogger::int_type PrintLogger::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    try {
        const char c = traits_type::to_char_type(ch);
        bool line_end = false;
        {
            std::lock_guard lock(mutex_);
            pending_[std::this_thread::get_id()].push_back(c);
            line_end = c == '\n';
        }
        if (line_end)
            emit(take_pending());
    } catch (...) {
        // A print must never fail the program, whatever happens to the copy in the log.
    }
    return ch;
}

std::streamsize PrintLogger::xsputn(const char_type* text, std::streamsize count) {
    if (count <= 0)
        return 0;
    try {
        {
            std::lock_guard lock(mutex_);
            pending_[std::this_thread::get_id()].append(text, static_cast<std::size_t>(count));
        }
        if (text[count - 1] == '\n')
            emit(take_pending());
    } catch (...) {
        // See overflow.
    }
    return count;
}

int PrintLogger::sync() {
    try {
        emit(take_pending());
        std::lock_guard lock(original_mutex_);
        if (original_)
            original_->pubsync();
    } catch (...) {
        // Without a console there is nothing to flush; that is no error for the program.
    }
    return 0;
}

std::string PrintLogger::take_pending() {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(std::this_thread::get_id());
    if (it == pending_.end())
        return {};
    std::string text = std::move(it->second);
    pending_.erase(it);
    return text;
}

void PrintLogger::emit(const std::string& text) {
    const std::string_view message = trim_ascii(text);
    if (message.empty())
        return;
    try {
        {
            std::lock_guard lock(original_mutex_);
            if (!original_)
                return;
            const auto size = static_cast<std::streamsize>(text.size());
            if (original_->sputn(text.data(), size) != size || original_->pubsync() == -1)
                return;
        }
        append_log_line(log_file_path(), message, "INFO");
    } catch (...) {
        // A program started without a console has no real stream; it then logs nothing of its prints either.
    }
}

} // namespace ozmi
