/*
 * Prepares text, key names and wheel amounts for synthesized input, and picks the back-end that
 * fits what the session offers. Text first loses its control characters, then each code point can
 * be mapped to an X keysym; named keys have a table of their own. These helpers keep no state
 * between calls. Where input cannot be synthesized, an object that throws its explanation once
 * takes the back-end's place.
 */
#include "platform/input_synthesizer.h"

#include "base/text.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

namespace ozmi {

namespace {

// Tab and line breaks count as typeable because they have keys of their own; the other C0 and C1
// codes and DEL do not.
bool is_control(char32_t code_point) {
    if (code_point == U'\t' || code_point == U'\n' || code_point == U'\r')
        return false;
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

class UnavailableInputSynthesizer : public InputSynthesizer {
public:
    explicit UnavailableInputSynthesizer(std::string explanation) : explanation_(std::move(explanation)) {}

    void press_key(std::string_view) override { explain(); }
    void key_combination(const std::vector<std::string>&) override { explain(); }
    void type_typeable_text(std::u32string_view) override { explain(); }
    void scroll_wheel(int) override { explain(); }
    std::vector<std::string> held_modifiers() override {
        explain();
        return {};
    }

private:
    void explain() {
        // The flag is set before the throw, so the first call of any method throws and later calls
        // quietly do nothing.
        if (!std::exchange(explained_, true))
            throw InputError(explanation_);
    }

    const std::string explanation_;
    bool explained_ = false;
};

} // namespace

// Order is preference: a Wayland session with both a virtual keyboard and the portal gets the
// virtual keyboard. Outside Wayland the offer is not looked at further.
InputBackend choose_input_backend(const InputOffer& offer) {
    if (!offer.wayland_session)
        return InputBackend::xtest;
    if (offer.virtual_keyboard)
        return InputBackend::virtual_keyboard;
    if (offer.portal)
        return InputBackend::portal;
    return offer.x_display ? InputBackend::xtest : InputBackend::none;
}

std::unique_ptr<InputSynthesizer> make_unavailable_input_synthesizer(std::string explanation) {
    return std::make_unique<UnavailableInputSynthesizer>(std::move(explanation));
}

std::string typeable_text(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = decode_utf8_at(text, i, code_point);
        // A length of zero means no character could be decoded here; the byte is kept as it is,
        // and stepping past it keeps the loop moving.
        if (length == 0) {
            kept += text[i++];
            continue;
        }
        if (!is_control(code_point))
            kept.append(text.substr(i, length));
        i += length;
    }
    return kept;
}

std::u32string typeable_text(std::u32string_view code_points) {
    std::u32string kept;
    kept.reserve(code_points.size());
    std::copy_if(code_points.begin(), code_points.end(), std::back_inserter(kept),
                 [](char32_t code_point) { return !is_control(code_point); });
    return kept;
}

namespace {

constexpr std::uint32_t KEYSYM_RETURN = 0xff0d;
constexpr std::uint32_t KEYSYM_TAB = 0xff09;
constexpr std::uint32_t UNICODE_KEYSYM_BASE = 0x01000000;

} // namespace

std::uint32_t keysym_for_code_point(char32_t code_point) {
    if (code_point == U'\n' || code_point == U'\r')
        return KEYSYM_RETURN;
    if (code_point == U'\t')
        return KEYSYM_TAB;
    if ((code_point >= 0x20 && code_point <= 0x7e) || (code_point >= 0xa0 && code_point <= 0xff))
        return static_cast<std::uint32_t>(code_point);
    // Beyond Latin-1 the keysym is the code point with the Unicode flag added: U+20AC becomes
    // 0x010020AC.
    return UNICODE_KEYSYM_BASE | static_cast<std::uint32_t>(code_point);
}

std::optional<std::uint32_t> keysym_of_named_key(std::string_view name) {
    static const std::map<std::string_view, std::uint32_t> names = {
        {"enter", KEYSYM_RETURN}, {"return", KEYSYM_RETURN}, {"space", 0x20},        {"tab", KEYSYM_TAB},
        {"ctrl", 0xffe3},         {"shift", 0xffe1},         {"alt", 0xffe9},        {"escape", 0xff1b},
        {"backspace", 0xff08},
    };
    // Names match exactly, in lower case; an unknown one gives nullopt.
    if (const auto it = names.find(name); it != names.end())
        return it->second;
    return std::nullopt;
}

int wheel_clicks(int amount) {
    if (amount == 0)
        return 0;
    // Rounds to the nearest notch, halves upward: 1.5 notches give 2 clicks, 2.4 give 2. The next
    // line lifts any smaller movement to one click and restores the sign.
    const int clicks = (std::abs(amount) + WHEEL_UNITS_PER_NOTCH / 2) / WHEEL_UNITS_PER_NOTCH;
    return std::max(clicks, 1) * (amount > 0 ? 1 : -1);
}

} // namespace ozmi
