/*
 * Drives the real input synthesizer against an EDIT control in a helper process and reads the
 * results back through window messages. Input arrives asynchronously, so the tests poll for the
 * expected length or a changed wheel total before comparing. The helper, its window handles and
 * the synthesizer are shared by the suite, while SetUp resets the cursor, the foreground window
 * and the text for each test. The fail-safe test then checks that actions in a screen corner throw
 * and leave no trace in the window.
 */
#include "platform/failsafe.h"
#include "platform/input_synthesizer.h"
#include "base/text.h"
#include "base/win32_text.h"
#include "target_process.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace ozmi {
namespace {

// A window of another process whose EDIT control has the keyboard focus; the tests read it back with
// WM_GETTEXT, which Windows carries across processes.
class EditTarget : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        target_ = new test::TargetProcess({L"edit", L"Ozmi typing target"});
        // The helper's first line reads "ready", then the frame and EDIT handles as integers.
        // Window handles are valid across processes, so they can be used here directly.
        std::istringstream ready(target_->read_line());
        std::string word;
        std::uintptr_t frame = 0, edit = 0;
        ready >> word >> frame >> edit;
        ASSERT_EQ(word, "ready");
        frame_ = reinterpret_cast<HWND>(frame);
        edit_ = reinterpret_cast<HWND>(edit);
        // The suite keeps a raw pointer in a static member, so ownership is released here and
        // TearDownTestSuite deletes it.
        input_ = make_win32_input_synthesizer().release();
    }
    static void TearDownTestSuite() {
        delete input_;
        delete target_;
    }

    void SetUp() override {
        // The middle of the EDIT control, far from every fail-safe corner.
        SetCursorPos(400, 300);
        // Synthetic keys go to whichever window has the focus, so the target is brought to the
        // front before each test.
        SetForegroundWindow(frame_);
        SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    }

    static std::string text() {
        wchar_t buffer[4096];
        // The size passed includes the terminating null, so at most 4095 UTF-16 units are read.
        // The returned length leaves the null out.
        const LRESULT length = SendMessageW(edit_, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer));
        return win32::narrow(std::wstring_view(buffer, static_cast<std::size_t>(length)));
    }

    // The EDIT control's text once it has {expected}'s length, or whatever it holds when waiting gives up.
    static std::string text_when_as_long_as(const std::string& expected) {
        // Lengths are compared in UTF-8 bytes: "é" counts as 2 and "😀" as 4. The caller still
        // compares the content, so a timeout shows up as a mismatch.
        test::wait_for([&] { return text().size() >= expected.size(); });
        return text();
    }

    // The helper answers WM_APP with a running total of wheel movement, so tests compare
    // differences and not absolute values.
    static long long wheel_total() { return static_cast<long long>(SendMessageW(edit_, WM_APP, 0, 0)); }

    static test::TargetProcess* target_;
    static HWND frame_;
    static HWND edit_;
    static InputSynthesizer* input_;
};

test::TargetProcess* EditTarget::target_ = nullptr;
HWND EditTarget::frame_ = nullptr;
HWND EditTarget::edit_ = nullptr;
InputSynthesizer* EditTarget::input_ = nullptr;

struct TextCase {
    const char* name;
    std::string text;
};

TEST_F(EditTarget, TypedTextArrivesExactly) {
    const std::vector<TextCase> cases = {
        {"ascii", "Hello, world! 0123456789 ~`@#$%^&*()_+-=[]{}|;':\",./<>?"},
        {"accents", "café déjà vu, naïve Ångström, señor"},
        {"cyrillic", "Съешь же ещё этих мягких французских булок"},
        {"cjk", "漢字かな交じり文、한국어"},
        {"emoji", "ok 👍🎉 done"},
    };
    for (const auto& row : cases) {
        // SetUp clears the control only once per test, so each row clears it again to keep the
        // previous row's text out.
        SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
        input_->type_text(decode_utf8(row.text));
        EXPECT_EQ(text_when_as_long_as(row.text), row.text) << row.name;
    }
}

TEST_F(EditTarget, ControlCharactersNeverReachTheWindow) {
    SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    // U+0003, escape, delete, U+0085 and U+009B are dropped one by one. The printable "[31m" after
    // the escape stays, since the sequence is not removed as a whole.
    input_->type_text(U"kill\u0003 me\x1b[31m now\x7f\u0085\u009b.");
    EXPECT_EQ(text_when_as_long_as("kill me[31m now."), "kill me[31m now.");
    EXPECT_TRUE(input_->held_modifiers().empty()) << "no key is held while the tests run";
}

TEST_F(EditTarget, NamedKeysAndSingleCharactersArePressed) {
    // Enter is expected as "\r\n", the line break an EDIT control stores. Characters without a
    // name of their own, even one outside the basic plane, are given as themselves.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"space", " "}, {"enter", "\r\n"}, {"tab", "\t"}, {"x", "x"}, {"é", "é"}, {"😀", "😀"},
    };
    for (const auto& [key, typed] : cases) {
        SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
        input_->press_key(key);
        EXPECT_EQ(text_when_as_long_as(typed), typed) << key;
    }
    EXPECT_THROW(input_->press_key("no-such-key"), InputError);
}

TEST_F(EditTarget, CtrlCCopiesTheSelection) {
    SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"copy me, Zoë"));
    // The range 0 to -1 selects the whole text.
    SendMessageW(edit_, EM_SETSEL, 0, -1);
    // Emptying the clipboard first ensures that any text found later came from the chord.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    input_->key_combination({"ctrl", "c"});
    std::string copied;
    test::wait_for([&] {
        // Only one window can have the clipboard open at a time, so a failed open means trying
        // again at the next poll.
        if (!OpenClipboard(nullptr))
            return false;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            // The handle belongs to the clipboard, so the text is copied out before it is closed
            // and the handle is never freed here.
            copied = win32::narrow(static_cast<const wchar_t*>(GlobalLock(data)));
            GlobalUnlock(data);
        }
        CloseClipboard();
        return !copied.empty();
    });
    EXPECT_EQ(copied, "copy me, Zoë");
    // Had "c" arrived without Ctrl, it would have replaced the selected text.
    EXPECT_EQ(text(), "copy me, Zoë");
}

TEST_F(EditTarget, TheWheelTurnsByTheAmountInNotchesOf120) {
    for (const int amount : {600, -600, 120}) {
        const long long before = wheel_total();
        input_->scroll_wheel(amount);
        test::wait_for([&] { return wheel_total() != before; });
        // The sign must survive too: 600 is five notches one way and -600 five the other.
        EXPECT_EQ(wheel_total() - before, amount) << amount;
    }
}

TEST_F(EditTarget, TheFailSafeStopsEveryActionInACorner) {
    enable_input_failsafe();
    // The virtual screen spans all monitors and its origin can be negative. The last pixel is
    // origin plus size minus 1, so a left edge of 0 and a width of 1920 give 1919.
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int right = left + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1;
    const int bottom = top + GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1;
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"type", [] { input_->type_text(U"corner"); }},
        {"key", [] { input_->press_key("x"); }},
        {"combination", [] { input_->key_combination({"shift", "y"}); }},
        {"wheel", [] { input_->scroll_wheel(-120); }},
    };
    const long long wheel_before = wheel_total();
    for (const POINT corner : {POINT{0, 0}, POINT{right, bottom}, POINT{left, bottom}, POINT{right, top}}) {
        SetCursorPos(corner.x, corner.y);
        for (const auto& [name, action] : actions)
            EXPECT_THROW(action(), FailsafeTriggered) << name << " at " << corner.x << "," << corner.y;
    }
    SetCursorPos(400, 300);
    // Input is delivered in order, so once this has arrived nothing stopped above can still come.
    input_->type_text(U"free");
    // Text let through in a corner would stand before "free" and break the match.
    EXPECT_EQ(text_when_as_long_as("free"), "free");
    EXPECT_EQ(wheel_total(), wheel_before);
}

} // namespace
} // namespace ozmi
