// The window list's Linux facts as the tools xdotool and wmctrl report them.

#include "platform/window_list.h"

#include <charconv>
#include <future>
#include <sstream>

namespace ozmi {

namespace {

using namespace std::chrono_literals;

constexpr auto SEARCH_TIME_LIMIT = 2s;
constexpr auto PID_TIME_LIMIT = 1s;
constexpr auto CLASS_LIST_TIME_LIMIT = 2s;
// Each look-up is a process start of a few milliseconds; a handful at once keeps the total small without
// flooding the machine.
constexpr std::size_t PARALLEL_LOOKUPS = 8;

std::vector<std::string> split_blank(std::string_view line) {
    std::vector<std::string> fields;
    std::istringstream in{std::string(line)};
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

std::vector<std::string> non_blank_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        constexpr std::string_view blanks = " \t\r\f\v";
        const auto begin = line.find_first_not_of(blanks);
        if (begin != std::string::npos)
            lines.push_back(line.substr(begin, line.find_last_not_of(blanks) + 1 - begin));
    }
    return lines;
}

std::optional<int> parse_pid(const std::string& output) {
    const auto fields = split_blank(output);
    if (fields.size() != 1)
        return std::nullopt;
    int pid = 0;
    const auto& text = fields.front();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return pid;
}

class ToolWindowSource : public LinuxWindowSource {
public:
    explicit ToolWindowSource(ToolRunner& tools) : tools_(tools) {}

    std::optional<std::vector<int>> visible_window_pids() override {
        const ToolResult search =
            tools_.run({"xdotool", {"search", "--onlyvisible", "--class", ""}, SEARCH_TIME_LIMIT, {}});
        if (!search.succeeded())
            return std::nullopt;
        const std::vector<std::string> ids = non_blank_lines(search.out);
        std::vector<int> pids;
        for (std::size_t first = 0; first < ids.size(); first += PARALLEL_LOOKUPS) {
            std::vector<std::future<ToolResult>> lookups;
            for (std::size_t i = first; i < std::min(ids.size(), first + PARALLEL_LOOKUPS); ++i) {
                lookups.push_back(std::async(std::launch::async, [this, id = ids[i]] {
                    return tools_.run({"xdotool", {"getwindowpid", id}, PID_TIME_LIMIT, {}});
                }));
            }
            for (auto& lookup : lookups) {
                const ToolResult result = lookup.get();
                if (!result.succeeded())
                    continue;
                if (const auto pid = parse_pid(result.out))
                    pids.push_back(*pid);
            }
        }
        return pids;
    }

    std::optional<std::vector<std::string>> window_classes() override {
        const ToolResult listing = tools_.run({"wmctrl", {"-x", "-l"}, CLASS_LIST_TIME_LIMIT, {}});
        if (!listing.succeeded())
            return std::nullopt;
        std::vector<std::string> classes;
        std::istringstream in(listing.out);
        for (std::string line; std::getline(in, line);) {
            const auto fields = split_blank(line);
            if (fields.size() >= 3)
                classes.push_back(fields[2]);
        }
        return classes;
    }

private:
    ToolRunner& tools_;
};

} // namespace

std::shared_ptr<LinuxWindowSource> make_tool_window_source(ToolRunner& tools) {
    return std::make_shared<ToolWindowSource>(tools);
}

} // namespace ozmi
