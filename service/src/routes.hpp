#pragma once
// One registration function per endpoint group.
#include <filesystem>
#include <string>

#include "http_core.hpp"

namespace vx::service {

void add_accounts(Api& api);
void add_reports(Api& api);
void add_uploads(Api& api);
void add_watermarks(Api& api);
void add_sync(Api& api);
void add_updates(Api& api);
void add_sinks(Api& api);
void add_test_controls(Api& api);

struct DemoAccount {
  std::string email;
  std::string password;
};
// The account that exists from the first start on, so a new user can sign in at once.
DemoAccount ensure_demo_account(Env& env, const std::filesystem::path& data_dir);

}  // namespace vx::service
