#pragma once
// The stand-in as a whole: opens its data folder, registers every endpoint group and serves
// on a loopback port until stopped. Tests run it in-process on a free port.
#include <functional>
#include <memory>
#include <string>

#include "clock.hpp"
#include "options.hpp"
#include "support/result.hpp"
#include "routes.hpp"

namespace httplib {
class Server;
}

namespace vx::service {

class Service {
 public:
  using Output = std::function<void(const std::string&)>;
  // `say` receives the lines meant for the stand-in's own output (codes, errors).
  static Result<std::unique_ptr<Service>> create(Options options, std::shared_ptr<Clock> clock, Output say);
  ~Service();

  // Binds the configured port, or a free one when it is 0; answers the port.
  Result<int> bind();
  // Serves until stop(); call after bind().
  void run();
  void stop();
  // Waits (briefly) until run() accepts connections.
  void wait_until_running() const;

  int port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:PORT
  const DemoAccount& demo() const { return demo_; }
  Env& env() { return *env_; }

 private:
  Service() = default;
  Options options_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Db> db_;
  std::unique_ptr<Objects> objects_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<Api> api_;
  DemoAccount demo_;
  int port_ = 0;
};

}  // namespace vx::service
