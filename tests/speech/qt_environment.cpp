#include <QCoreApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Qt networking and multimedia want an application object; the speech threads run their own event loops, so
// this one is never executed.
class QtEnvironment final : public testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ozmi_speech_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QCoreApplication> app_;
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
