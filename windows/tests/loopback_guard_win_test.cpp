/*
 * Checks that a guard holds its loopback port exclusively and gives it up when it is destroyed or
 * its process ends. Each test takes a port from free_port(), has one holder bind it, expects a
 * second bind to fail with an error text, and binds again once the holder is gone. The holder is a
 * guard in this process or the target program in its port mode.
 */
#include "platform/loopback_guard.h"
#include "target_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>

namespace ozmi {
namespace {

using ::testing::Not;
using ::testing::IsEmpty;

// A loopback port that nothing holds right now, so that the tests never meet a running Ozmi on its own port.
std::uint16_t free_port() {
    LoopbackGuard::bind(1);  // starts Winsock
    const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, which lets the system pick a free one; getsockname then
    // reads back which it was.
    bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int size = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    // The probe has to let go of the port before the caller's guard can bind it.
    closesocket(probe);
    return ntohs(address.sin_port);
}

TEST(Win32LoopbackGuard, ASecondBindInTheSameProcessFails) {
    const std::uint16_t port = free_port();
    std::string error;
    auto first = LoopbackGuard::bind(port, &error);
    ASSERT_TRUE(first) << error;
    std::string second_error;
    EXPECT_FALSE(LoopbackGuard::bind(port, &second_error));
    EXPECT_THAT(second_error, Not(IsEmpty()));
    first.reset();
    EXPECT_TRUE(LoopbackGuard::bind(port));
}

TEST(Win32LoopbackGuard, APortHeldByAnotherProcessIsTakenUntilThatProcessEnds) {
    const std::uint16_t port = free_port();
    {
        test::TargetProcess holder({L"port", std::to_wstring(port)});
        // The target prints "ready" only after its own bind succeeded; without this wait the bind
        // below could come first and succeed.
        ASSERT_EQ(holder.read_line(), "ready");
        std::string error;
        EXPECT_FALSE(LoopbackGuard::bind(port, &error));
        EXPECT_THAT(error, Not(IsEmpty()));
        // Closing the target's input ends its wait, and the status 0 shows that it left by itself
        // and was not killed.
        EXPECT_EQ(holder.finish(), 0);
    }
    EXPECT_TRUE(LoopbackGuard::bind(port));
}

} // namespace
} // namespace ozmi
