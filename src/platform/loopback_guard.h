#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ozmi {

// A TCP socket bound to 127.0.0.1 on a fixed port and never listened on: holding the port is the whole point,
// so that a second copy of the program can tell that one is running.
class LoopbackGuard {
public:
    // Binds the port, without any socket options so that no one else can share it. An empty optional when
    // the bind fails for any reason; {error} then says why.
    static std::optional<LoopbackGuard> bind(std::uint16_t port, std::string* error = nullptr);

    LoopbackGuard(LoopbackGuard&& other) noexcept;
    LoopbackGuard& operator=(LoopbackGuard&& other) noexcept;
    LoopbackGuard(const LoopbackGuard&) = delete;
    LoopbackGuard& operator=(const LoopbackGuard&) = delete;
    ~LoopbackGuard();

private:
    explicit LoopbackGuard(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

} // namespace ozmi
