#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <string_view>

namespace ozmi::store_detail {

// A connection for one operation. Another connection's lock is waited out for up to five seconds. A read-only one
// refuses every write, and never creates the file.
SQLite::Database open_connection(const std::string& path, bool read_only = false);

// Logs the exception being handled with "{context}{subject}". Only to be called inside a catch block; never
// throws, so that a failed operation still returns its failure value.
void report_failure(std::string_view context, std::string_view subject = {}) noexcept;

} // namespace ozmi::store_detail
