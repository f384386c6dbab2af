#include "store/restore_tokens.h"

#include "store/database.h"

namespace ozmi {

namespace {

const char* const RESTORE_TOKEN_KEY = "remote_desktop_restore_token";

} // namespace

RestoreTokenStore database_restore_tokens(Database& database) {
    return {[&database] { return database.get_config(RESTORE_TOKEN_KEY).value_or(""); },
            [&database](const std::string& token) { database.set_config(RESTORE_TOKEN_KEY, token); }};
}

} // namespace ozmi
