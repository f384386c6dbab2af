#pragma once

#include <string>
#include <string_view>

// Text at the edge of the Win32 API, which speaks UTF-16 while the program speaks UTF-8. Windows back-ends only.
namespace ozmi::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's message for the error code {code} (GetLastError, WSAGetLastError), without the trailing line end;
// "error {code}" when the system has none.
std::string error_text(unsigned long code);

} // namespace ozmi::win32
