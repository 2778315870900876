#include "testing/dns_responder.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#ifndef MORV_TESTING_DIR
#error "MORV_TESTING_DIR must name the source folder of the test fixtures"
#endif

namespace morv_testing {

namespace {

std::string_view rcode_text(DnsResponder::Rcode rcode) {
  switch (rcode) {
    case DnsResponder::Rcode::FormErr:
      return "FORMERR";
    case DnsResponder::Rcode::ServFail:
      return "SERVFAIL";
    case DnsResponder::Rcode::NxDomain:
      return "NXDOMAIN";
    case DnsResponder::Rcode::NotImp:
      return "NOTIMP";
    case DnsResponder::Rcode::Refused:
      return "REFUSED";
  }
  return "SERVFAIL";
}

}  // namespace

DnsResponder::DnsResponder()
    : child_(Child::spawn({std::string(kPython), MORV_TESTING_DIR "/dns_responder.py"},
                          {.stdin_pipe = true})) {
  auto line = child_.wait_line("PORT ");
  unsigned port = 0;
  if (!line || std::from_chars(line->data(), line->data() + line->size(), port).ec != std::errc{} ||
      port == 0 || port > 65535) {
    throw std::runtime_error("the DNS responder did not start: " + child_.output());
  }
  port_ = static_cast<std::uint16_t>(port);
}

std::string DnsResponder::command(const std::string& text) {
  const std::uint64_t id = next_id_++;
  child_.write_stdin(fmt::format("{} {}\n", id, text));
  auto reply = child_.wait_line(fmt::format("R{} ", id));
  if (!reply) throw std::runtime_error("the DNS responder did not answer: " + text);
  if (reply->starts_with("error")) {
    throw std::runtime_error("the DNS responder refused \"" + text + "\": " + *reply);
  }
  return *reply;
}

void DnsResponder::answer(std::string_view name, std::uint32_t ttl,
                          const std::vector<std::string>& a, const std::vector<std::string>& aaaa) {
  std::string text = fmt::format("answer {} {}", name, ttl);
  for (const auto& addr : a) text += " A " + addr;
  for (const auto& addr : aaaa) text += " AAAA " + addr;
  command(text);
}

void DnsResponder::fail(std::string_view name, Rcode rcode) {
  command(fmt::format("rcode {} {}", name, rcode_text(rcode)));
}

void DnsResponder::silence(std::string_view name) { command(fmt::format("silent {}", name)); }

void DnsResponder::truncate_udp(std::string_view name) {
  command(fmt::format("truncate {}", name));
}

void DnsResponder::hold(std::string_view name) { command(fmt::format("hold {}", name)); }

void DnsResponder::release(std::string_view name) { command(fmt::format("release {}", name)); }

std::uint64_t DnsResponder::queries(std::string_view name, std::string_view type) {
  std::string reply = command(fmt::format("count {} {}", name, type));
  std::uint64_t n = 0;
  if (std::from_chars(reply.data(), reply.data() + reply.size(), n).ec != std::errc{}) {
    throw std::runtime_error("the DNS responder sent a bad count: " + reply);
  }
  return n;
}

}  // namespace morv_testing
