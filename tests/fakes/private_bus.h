#pragma once

#include "support/test_support.h"

#include <memory>
#include <string>

namespace ozmi::test {

// A D-Bus session bus of the test's own: a dbus-daemon listening on a socket in a fresh folder, ended with the
// object. Nothing on it but what the test puts there.
class PrivateBus {
public:
    PrivateBus();

    // The address to hand a client, as DBUS_SESSION_BUS_ADDRESS takes it.
    const std::string& address() const { return address_; }

private:
    TempDir folder_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace ozmi::test
