// The guard socket on Winsock. A second bind of the same address and port fails with WSAEADDRINUSE as long as
// neither socket asks for SO_REUSEADDR, so no option is set here either.
#include "platform/loopback_guard.h"
#include "base/win32_text.h"

#include <winsock2.h>

#include <utility>

namespace ozmi {

namespace {

// Winsock is started once and never cleaned up: the guard's socket lives until the process ends.
bool start_winsock(std::string* error) {
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0 && error)
        *error = win32::error_text(static_cast<unsigned long>(started));
    return started == 0;
}

} // namespace

std::optional<LoopbackGuard> LoopbackGuard::bind(std::uint16_t port, std::string* error) {
    if (!start_winsock(error))
        return std::nullopt;
    // Not inheritable: a program started later must not hold the port after Ozmi has exited.
    const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        if (error)
            *error = win32::error_text(static_cast<unsigned long>(WSAGetLastError()));
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error)
            *error = win32::error_text(static_cast<unsigned long>(WSAGetLastError()));
        closesocket(socket);
        return std::nullopt;
    }
    return LoopbackGuard(static_cast<std::intptr_t>(socket));
}

LoopbackGuard::LoopbackGuard(LoopbackGuard&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

LoopbackGuard& LoopbackGuard::operator=(LoopbackGuard&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1)
            closesocket(static_cast<SOCKET>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

LoopbackGuard::~LoopbackGuard() {
    if (handle_ != -1)
        closesocket(static_cast<SOCKET>(handle_));
}

} // namespace ozmi
