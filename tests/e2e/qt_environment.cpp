#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {

// The fake speech service wants an application object, and screenshots of the program's windows want a GUI
// one on the session's X server. Neither event loop is ever run: the fakes have threads of their own.
class QtEnvironment final : public testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ozmi_e2e_tests";
        static char* argv[] = {name, nullptr};
        if (std::getenv("DISPLAY") != nullptr) {
            qputenv("QT_QPA_PLATFORM", "xcb");
            app_ = std::make_unique<QGuiApplication>(argc, argv);
        } else {
            app_ = std::make_unique<QCoreApplication>(argc, argv);
        }
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
