// The named pipe that the command line reaches the running instance through, both ends in this process.

#include "platform/instance_control.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace ozmi {
namespace {

// The sender and the receiver share this process: the handler only records each command, so even
// quit ends nothing here.
TEST(InstanceControlWin, CommandsReachTheOpenEndAndNothingAnswersOnceItCloses) {
    // Sent before the open end exists, this must find no receiver; an instance already running
    // within reach of the pipe would fail the test here.
    EXPECT_EQ(send_to_running_instance(InstanceCommand::quit).outcome, InstanceDelivery::Outcome::not_running);

    std::mutex mutex;
    std::vector<InstanceCommand> received;
    std::string error;
    auto control = InstanceControl::open(
        [&](InstanceCommand command) {
            std::lock_guard lock(mutex);
            received.push_back(command);
        },
        error);
    ASSERT_NE(control, nullptr) << error;

    for (const InstanceCommandInfo& info : instance_commands()) {
        const InstanceDelivery delivery = send_to_running_instance(info.command);
        EXPECT_EQ(delivery.outcome, InstanceDelivery::Outcome::delivered) << info.option << ": " << delivery.error;
    }
    {
        std::lock_guard lock(mutex);
        // No wait comes before this comparison, so it relies on the handler having run by the time
        // each send reports delivered. It also fixes the order in which instance_commands() lists
        // its entries.
        EXPECT_EQ(received, (std::vector<InstanceCommand>{InstanceCommand::toggle_listening,
                                                          InstanceCommand::toggle_window, InstanceCommand::quit}));
    }

    control.reset();
    EXPECT_EQ(send_to_running_instance(InstanceCommand::toggle_window).outcome,
              InstanceDelivery::Outcome::not_running);
}

} // namespace
} // namespace ozmi
