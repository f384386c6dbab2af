#include "platform/loopback_guard.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace ozmi {

std::optional<LoopbackGuard> LoopbackGuard::bind(std::uint16_t port, std::string* error) {
    // Close-on-exec: a helper program started later must not inherit the port and keep it after Ozmi exits.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is read before the close below, which may change it.
        if (error)
            *error = std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    return LoopbackGuard(fd);
}

LoopbackGuard::LoopbackGuard(LoopbackGuard&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

LoopbackGuard& LoopbackGuard::operator=(LoopbackGuard&& other) noexcept {
    // Assigning a guard to itself would otherwise close its socket and keep the dead number.
    if (this != &other) {
        if (handle_ >= 0)
            ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

LoopbackGuard::~LoopbackGuard() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

} // namespace ozmi
