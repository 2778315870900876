#pragma once
// A scripted DNS server on 127.0.0.1 (UDP and TCP on one port it binds itself),
// run as a child process. Tests say per name what it answers and ask how many
// queries it saw. Each call returns once the server has applied it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"

namespace morv_testing {

class DnsResponder {
 public:
  enum class Rcode { FormErr, ServFail, NxDomain, NotImp, Refused };

  // Starts the server and waits until it listens; throws when it does not.
  DnsResponder();

  std::uint16_t port() const noexcept { return port_; }

  // Records for `name`, all with `ttl` seconds. A name with no records of the
  // asked type is answered NOERROR with an empty answer.
  void answer(std::string_view name, std::uint32_t ttl, const std::vector<std::string>& a,
              const std::vector<std::string>& aaaa = {});
  // Answers every query for `name` with the response code and no records.
  void fail(std::string_view name, Rcode rcode);
  // Never answers queries for `name`.
  void silence(std::string_view name);
  // Over UDP answers `name` with the truncation bit and no records, so that the
  // client has to ask again over TCP.
  void truncate_udp(std::string_view name);
  // Keeps queries for `name` unanswered until release(), which answers them as the name is
  // scripted then, and later ones at once.
  void hold(std::string_view name);
  void release(std::string_view name);
  // Queries seen for `name` over both transports; `type` "A" or "AAAA" narrows
  // the count, empty counts every type.
  std::uint64_t queries(std::string_view name, std::string_view type = {});

 private:
  std::string command(const std::string& text);

  Child child_;
  std::uint16_t port_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace morv_testing
