/*
 * Supplies two callbacks, one reading the token and one writing it, that each open the database
 * afresh; a key with no value reads as "".
 */
#include "store/restore_tokens.h"

#include "store/database.h"

namespace ozmi {

namespace {

const char* const RESTORE_TOKEN_KEY = "remote_desktop_restore_token";

} // namespace

RestoreTokenStore database_restore_tokens(const std::string& db_path) {
    return {[db_path] { return Database(db_path).get_config(RESTORE_TOKEN_KEY).value_or(""); },
            [db_path](const std::string& token) { Database(db_path).set_config(RESTORE_TOKEN_KEY, token); }};
}

} // namespace ozmi
