// One application object for a whole test executable: Qt networking and multimedia and the fake speech service
// want one. Its event loop never runs; the code under test and the fakes run loops of their own. Built with
// OZMI_TEST_GUI_APPLICATION and run with a display, it is a GUI one on the session's X server, for screenshots of
// the program's windows.

#include <QCoreApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#ifdef OZMI_TEST_GUI_APPLICATION
#include <QGuiApplication>
#endif

namespace {

class QtEnvironment final : public testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ozmi_tests";
        static char* argv[] = {name, nullptr};
#ifdef OZMI_TEST_GUI_APPLICATION
        if (std::getenv("DISPLAY") != nullptr) {
            qputenv("QT_QPA_PLATFORM", "xcb");
            app_ = std::make_unique<QGuiApplication>(argc, argv);
            return;
        }
#endif
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
