#include "recording_input_synthesizer.h"

#include "platform/failsafe.h"
#include "base/text.h"

namespace ozmi::test {

void RecordingInputSynthesizer::press_key(std::string_view key) {
    record("key:" + std::string(key));
}

void RecordingInputSynthesizer::key_combination(const std::vector<std::string>& keys) {
    std::string joined;
    for (const auto& key : keys)
        joined += (joined.empty() ? "" : "+") + key;
    record("combo:" + joined);
}

void RecordingInputSynthesizer::type_typeable_text(std::u32string_view code_points) {
    record("type:" + encode_utf8(code_points));
}

void RecordingInputSynthesizer::scroll_wheel(int amount) {
    record("wheel:" + std::to_string(amount));
}

std::vector<std::string> RecordingInputSynthesizer::held_modifiers() {
    std::lock_guard lock(mutex_);
    // A scripted failure hits the queries as well as the actions.
    if (failure_)
        throw InputError(*failure_);
    return held_;
}

std::optional<std::uint64_t> RecordingInputSynthesizer::focused_window() {
    std::lock_guard lock(mutex_);
    if (failure_)
        throw InputError(*failure_);
    return focused_;
}

void RecordingInputSynthesizer::focus(std::optional<std::uint64_t> window) {
    std::lock_guard lock(mutex_);
    focused_ = window;
}

void RecordingInputSynthesizer::hold(std::vector<std::string> keys) {
    std::lock_guard lock(mutex_);
    held_ = std::move(keys);
}

void RecordingInputSynthesizer::record(std::string what) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        if (failure_)
            throw InputError(*failure_);
        // Stands before the push, so an action refused here by an exception is neither recorded
        // nor passed to the hook.
        check_input_failsafe(x_, y_, width_, height_);
        actions_.push_back({what, std::chrono::steady_clock::now()});
        hook = hook_;
    }
    // The hook runs on a copy and outside the lock, so it may itself call recorded(),
    // set_pointer() or another action without deadlock.
    if (hook)
        hook(what);
}

void RecordingInputSynthesizer::set_pointer(int x, int y, int width, int height) {
    std::lock_guard lock(mutex_);
    x_ = x, y_ = y, width_ = width, height_ = height;
}

void RecordingInputSynthesizer::fail_with(const std::string& message) {
    std::lock_guard lock(mutex_);
    failure_ = message;
}

void RecordingInputSynthesizer::on_action(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<RecordingInputSynthesizer::Action> RecordingInputSynthesizer::actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

std::vector<std::string> RecordingInputSynthesizer::recorded() const {
    std::vector<std::string> result;
    for (const auto& action : actions())
        result.push_back(action.what);
    return result;
}

// Other actions add nothing: "type:Hi", "key:space", "combo:ctrl+c", "type:you" give "Hi you".
std::string RecordingInputSynthesizer::typed() const {
    std::string text;
    for (const auto& what : recorded()) {
        if (what.rfind("type:", 0) == 0)
            text += what.substr(5);
        else if (what == "key:space")
            text += ' ';
        else if (what == "key:enter")
            text += '\n';
    }
    return text;
}

// Drops only the actions; failure, hook, pointer, held keys and focus stay as set.
void RecordingInputSynthesizer::clear() {
    std::lock_guard lock(mutex_);
    actions_.clear();
}

} // namespace ozmi::test
