#pragma once

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace ozmi::store_detail {

// The version of the file's layout that this build writes: the number of schema steps it knows.
int latest_schema_version();

// What opening the file's layout found.
struct SchemaState {
    // The version the file carried before it was opened; 0 for every file written before versions were recorded.
    int found_version = 0;
    // The version it has now: the latest one, unless it could not be brought up to date.
    int version = 0;
    // Why a step failed on a file that already held the tables (its folder refuses a journal, the disk is full);
    // such a file is used as it stands, as before versions were recorded. Empty when every step ran.
    std::string upgrade_failure;
};

// Brings the file on {connection} up to the latest version, one step at a time, each step committed together with
// its version. A file from a newer build, and one this user may only read, are left as they are. Throws when the
// file is no database, and when a step fails on a file without the tables, which could not be used at all.
SchemaState open_schema(SQLite::Database& connection);

// Whether {table} has {column}.
bool has_column(SQLite::Database& connection, const char* table, const char* column);

} // namespace ozmi::store_detail
