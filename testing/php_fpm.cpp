/*
 * Runs a real php-fpm for a test. The constructor makes a scripts folder in a temporary directory,
 * writes a one-pool configuration beside it, spawns the master and returns once it reports that it
 * is ready. The master logs to stderr, which Child captures, so one stream serves both the
 * readiness check and log(). child_ is the last member and so is destroyed first, which stops the
 * server before its folder is removed.
 */
#include "testing/php_fpm.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace morv_testing {

PhpFpm::PhpFpm(Options options) : root_(dir_.path() / "www") {
  std::filesystem::create_directories(root_);
  std::string listen;
  if (options.tcp_port) {
    listen = "127.0.0.1:" + std::to_string(*options.tcp_port);
  } else {
    socket_ = (dir_.path() / "php.sock").string();
    listen = socket_;
  }
  std::string env_lines;
  for (const auto& [name, value] : options.env) env_lines += "env[" + name + "] = " + value + "\n";
  std::string user_lines;
  if (::geteuid() == 0) {
    // As root the pool must name its user; the test's own files stay readable to it.
    user_lines = "user = root\ngroup = root\n";
  }
  auto conf = dir_.write("php-fpm.conf",
                         "[global]\n"
                         "error_log = /proc/self/fd/2\n"
                         "daemonize = no\n"
                         "log_level = notice\n"
                         "[www]\n" +
                             user_lines + "listen = " + listen +
                             "\n"
                             "pm = static\n"
                             "pm.max_children = " +
                             std::to_string(options.children) +
                             "\n"
                             "catch_workers_output = yes\n"
                             "decorate_workers_output = no\n"
                             "clear_env = no\n"
                             "php_admin_value[log_errors] = On\n"
                             "php_admin_value[display_errors] = Off\n" +
                             env_lines);
  // Staying in the foreground keeps the master a direct child, which the destructor of Child can
  // stop; -R lets it run as root.
  child_.emplace(Child::spawn({"php-fpm8.2", "--nodaemonize", "--fpm-config", conf.string(), "-R",
                               "--prefix", dir_.path().string()}));
  // This also ends early when the output ends, so a rejected configuration fails at once with
  // php-fpm's own message.
  if (!child_->wait_output("ready to handle connections")) {
    throw std::runtime_error("php-fpm did not start: " + child_->output());
  }
}

std::filesystem::path PhpFpm::script(std::string_view name, std::string_view php) const {
  auto p = root_ / name;
  std::ofstream f(p, std::ios::binary);
  f.write(php.data(), static_cast<std::streamsize>(php.size()));
  return p;
}

}  // namespace morv_testing
