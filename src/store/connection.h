#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <string_view>

namespace ozmi::store_detail {

// A connection for one operation. Another connection's lock is waited out for up to five seconds.
SQLite::Database open_connection(const std::string& path);

// Logs the exception being handled with "{context}{subject}". Only to be called inside a catch block; never
// throws, so that a failed operation still returns its failure value.
void report_failure(std::string_view context, std::string_view subject = {}) noexcept;

} // namespace ozmi::store_detail
