#pragma once
// The account commands: the pages' way into the stored tokens, the user id and the device
// identifier. Each body is also callable on its own; register_account_commands wires all
// thirteen into the dispatcher with their threads and argument keys.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "shell/app.hpp"

namespace vx::auth {

// `exp` of a three-part JSON Web Token whose payload is unpadded URL-safe Base64 of a JSON
// object with an integral `exp` from 0 to 2^64-1; otherwise now + 3600.
std::uint64_t expiry_from_access_token(std::string_view access_token, std::uint64_t now);

namespace commands {

using lib::CommandResult;

CommandResult store_tokens(shell::App& app, const std::string& access_token,
                           const std::string& refresh_token, const std::string& user_id);
CommandResult get_access_token(shell::App& app);
CommandResult has_valid_tokens(shell::App& app);
CommandResult get_token_info(shell::App& app);
CommandResult get_valid_access_token(shell::App& app);
CommandResult refresh_tokens(shell::App& app);
CommandResult obtain_tokens(shell::App& app, const std::string& user_id);
CommandResult logout(shell::App& app);
CommandResult fetch_current_user(shell::App& app);
CommandResult get_device_id(shell::App& app);
CommandResult save_user_id(shell::App& app, const std::string& user_id);
CommandResult get_user_id(shell::App& app);
CommandResult clear_user_id(shell::App& app);

}  // namespace commands

void register_account_commands(lib::Dispatcher& dispatcher);

}  // namespace vx::auth
