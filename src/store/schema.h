#pragma once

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
};

// Brings the file on {connection} up to the latest version, one step at a time, each step committed together with
// its version. A file from a newer build, and one this user may only read, are left as they are. Throws when a
// step fails or the file is no database.
SchemaState open_schema(SQLite::Database& connection);

// Whether {table} has {column}.
bool has_column(SQLite::Database& connection, const char* table, const char* column);

} // namespace ozmi::store_detail
