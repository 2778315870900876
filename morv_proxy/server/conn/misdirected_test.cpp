/*
 * Checks the entry lookup and the misdirected verdict with tables of cases over small hand-built
 * SNI lists. The expected entries are positions in `tls.sni`, so reordering a list changes the
 * right answers.
 */
#include "morv_proxy/server/conn/misdirected.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morv_proxy::server::conn {
namespace {

using morv_ir::ServerName;

morv_ir::SniCert entry(std::vector<ServerName> names) { return {std::move(names), {}}; }

// The entry a name selects is the one whose certificate the name gets: exact, then the longest
// wildcard, then the entry without names.
TEST(Misdirected, ANameSelectsTheEntryOfItsMostSpecificName) {
  morv_ir::TlsConfig tls;
  tls.sni = {entry({ServerName::SuffixWildcard{".example.com"}}),
             entry({ServerName::Exact{"Www.Example.com"}}),
             entry({ServerName::SuffixWildcard{".bar.example.com"}})};
  struct Case {
    std::string name;
    std::optional<std::size_t> entry;
  };
  // `bar.example.com` gives 0 because it is one character shorter than `.bar.example.com` and so
  // matches `.example.com` alone. `example.com` is shorter than both suffixes and gets nothing
  // while no fallback entry exists.
  const Case without_fallback[] = {
      {"www.example.com", 1},       {"foo.example.com", 0}, {"a.b.example.com", 0},
      {"foo.bar.example.com", 2},   {"bar.example.com", 0}, {"example.com", std::nullopt},
      {"other.test", std::nullopt},
  };
  for (const Case& c : without_fallback) EXPECT_EQ(sni_entry_for(tls, c.name), c.entry) << c.name;
  // Added at index 3, the entry without names takes what nothing else matches and leaves the exact
  // match at 1.
  tls.sni.push_back(entry({}));
  EXPECT_EQ(sni_entry_for(tls, "other.test"), 3u);
  EXPECT_EQ(sni_entry_for(tls, "www.example.com"), 1u);
}

TEST(Misdirected, ARequestIsMisdirectedOnlyWhenItsHostSelectsAnotherEntry) {
  morv_ir::TlsConfig tls;
  tls.sni = {entry({ServerName::Exact{"a.test"}}), entry({ServerName::Exact{"b.test"}})};
  // The request only points at the headers, so the caller's map has to outlive it.
  const auto request_for = [](const morv_engine::headers::HeaderMap& headers,
                              std::string_view authority) {
    Request r;
    r.headers = &headers;
    r.target.authority = authority;
    return r;
  };
  struct Case {
    std::string server_name;
    std::string host;  // empty: none
    std::string authority;
    bool misdirected;
  };
  // One source is enough: a Host of `a.test` does not hide the authority `b.test`. The server name
  // `c.test` selects no entry, so a host that has one counts as misdirected.
  const Case cases[] = {
      {"a.test", "a.test", "", false},
      {"a.test", "A.TEST:8443", "", false},
      {"a.test", "a.test.", "", false},
      {"a.test", "b.test", "", true},
      {"a.test", "c.test", "", false},
      {"a.test", "", "b.test:443", true},
      {"a.test", "a.test", "b.test", true},
      {"c.test", "a.test", "", true},
      {"a.test", "", "", false},
  };
  for (const Case& c : cases) {
    morv_engine::headers::HeaderMap headers;
    // An empty host adds no header at all, which leaves the authority to decide alone.
    if (!c.host.empty()) headers.append(std::string("host"), c.host);
    const Request r = request_for(headers, c.authority);
    EXPECT_EQ(misdirected(tls, c.server_name, r), c.misdirected)
        << c.server_name << " " << c.host << " " << c.authority;
  }
  EXPECT_EQ(normal_server_name("A.Test."), "a.test");
}

}  // namespace
}  // namespace morv_proxy::server::conn
