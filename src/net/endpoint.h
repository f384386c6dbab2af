#pragma once

#include "base/settings.h"

#include <optional>
#include <string>
#include <string_view>

// Checks on the service addresses of the settings before a key is sent to one.
namespace ozmi::net {

// Whether {host} is this machine: "localhost", an address in 127.0.0.0/8, or ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// Why {url}, the value of the setting {setting}, must not carry a key: it is plain http:// or ws:// to a host
// other than this machine, where anyone on the way could read the key. None for https://, wss://, a loopback host,
// and any other scheme (which the clients refuse on their own). The text names the setting and never holds the
// address itself, which may carry a user name and password.
std::optional<std::string> key_refusal(std::string_view setting, std::string_view url);

// A key never goes out unencrypted: for every service whose key is set and whose address would send it so, logs
// the refusal as an ERROR and switches the service off by clearing its key. The speech key stays, since start-up
// would otherwise report it missing; the speech client refuses the address when used.
void refuse_plain_endpoints(Settings& settings);

// {url} without the user name and password its authority may hold, for a log line or a message.
std::string without_credentials(std::string_view url);

} // namespace ozmi::net
