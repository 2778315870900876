/*
 * Runs argument lists through the command-line parser in memory and compares what the process
 * would print, return or start with against literal expectations. Most tests go through one helper
 * that folds the parser's three outcomes (a failure, an early exit, start-up values) into a flat
 * record, with status -1 meaning that start-up continues. Most refusals are expected to carry the
 * whole usage text, so the layout test pins that text and the others build their expectations from
 * it. The name server reader and the report renderer are also called directly. No test depends on
 * another or changes shared state.
 */
#include "morv_k8s/bin/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv_ir/version.hpp"
#include "morv_k8s/bin/report.hpp"

namespace morv_gateway::cli_test {
namespace {

// What the process would do for an argument list, flattened for comparison.
struct Seen {
  // The value -1 cannot be confused with a parsed exit status in these tests, whose early exits
  // use 0 or 1.
  int status = 0;  // -1: start-up goes on with the parsed values
  std::string out;
  std::string err;
  // Holds parsed values only when status is -1; otherwise it is a default CommandLine, so tests
  // assert the status before they trust these fields.
  CommandLine line;
};

// Passes no pod address, so the default endpoints stay on loopback. The views in args must outlive
// the call; the tests pass literals or strings held by their case tables.
Seen parse(std::vector<std::string_view> args) {
  const Parsed parsed = parse_command_line(args);
  // A Failure has no status of its own, so it is given 1 here and its rendered report becomes the
  // error text. This is the route of an option without its value, which gives "Error: ..." and no
  // usage text.
  if (!parsed) return Seen{1, {}, render_report(parsed.error()), {}};
  // get_if yields null when the variant holds start-up values, so falling past this branch proves
  // that a CommandLine is there and the std::get below cannot throw.
  if (const auto* exit = std::get_if<Exit>(&*parsed)) {
    return Seen{exit->status, exit->out, exit->err, {}};
  }
  return Seen{-1, {}, {}, std::get<CommandLine>(*parsed)};
}

// Read from a default-constructed Options instead of being spelled out, so a changed default does
// not break the usage and default-name expectations.
const std::string kDefaultName = morv_k8s::lower::Options{}.controller_name;

std::string usage() { return usage_text(kDefaultName); }

// Pins the usage text in two steps: chosen lines are compared word for word, then a general check
// of the columns covers the option and command entries, including lines that are not quoted here.
TEST(UsageText, HasTheTwoColumnLayout) {
  const std::string text = usage();
  std::vector<std::string> lines;
  // The loop has no step expression because the body moves start past each line feed. A text that
  // ends in one line feed gives no empty last entry.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // This has to stop the test: with npos, end + 1 would wrap to 0 and the loop would start over
    // from the beginning without end.
    ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Fatal on a mismatch, because the fixed indexes below would read past the vector if the text
  // were shorter. Adding or removing a usage line means changing this count and the indexes after
  // it.
  ASSERT_EQ(lines.size(), 65u);
  EXPECT_EQ(lines[0], "morv-gateway \u2014 Kubernetes Gateway API controller for morv");
  EXPECT_EQ(lines[2], "usage: morv-gateway [options]   (--option value or --option=value)");
  EXPECT_EQ(lines[4], "  --controller-name NAME   GatewayClass.spec.controllerName to claim");
  // Twenty-seven spaces put the text at index 27, where the descriptions of short options start
  // too.
  EXPECT_EQ(lines[5], std::string(27, ' ') + "(default " + kDefaultName + ")");
  EXPECT_EQ(lines[6],
            "  --address-pool A,B,C     addresses to hand out, one per Gateway. Each must");
  EXPECT_EQ(lines[11], std::string(27, ' ') + "L2 address pool (MetalLB) provides.");
  EXPECT_EQ(lines[12], "  --cert-dir DIR           where certificateRef material is written");
  EXPECT_EQ(lines[14], "  --ensure-class NAME      create this GatewayClass at startup if absent.");
  EXPECT_EQ(lines[15], std::string(27, ' ') + "For test harnesses only.");
  // This entry is 34 characters long and would run into the description column, so its description
  // begins on the next line.
  EXPECT_EQ(lines[16], "  --health-probe-bind-address ADDR");
  EXPECT_EQ(lines[18], std::string(27, ' ') + "$POD_IP:9081, else 127.0.0.1:9081)");
  EXPECT_EQ(lines[19], "  --metrics-bind-address ADDR");
  EXPECT_EQ(lines[20], std::string(27, ' ') + "/metrics; 0 turns it off (default $POD_IP:9080,");
  EXPECT_EQ(lines[22], "  --leader-election-namespace NS");
  EXPECT_EQ(lines[25],
            "  --gateway-service TYPE   give every Gateway a Service of its own, of type");
  EXPECT_EQ(lines[37], "  --shutdown-delay SECONDS");
  EXPECT_EQ(lines[41], "  --log-format FORMAT      text, or json: one JSON object per line");
  EXPECT_EQ(lines[43], "  --data-plane-threads N   worker threads of the data plane, 1 to 1024");
  EXPECT_EQ(lines[44], std::string(27, ' ') + "(default: the CPUs the process may use)");
  EXPECT_EQ(lines[45], "  --udp-idle-timeout SECONDS");
  EXPECT_EQ(lines[47], std::string(27, ' ') + "way for this long ends, 1 to 86400 (default 60)");
  EXPECT_EQ(lines[48], "  --udp-max-sessions N     UDP sessions the process keeps at once; the");
  EXPECT_EQ(lines[50], std::string(27, ' ') + "10000000 (default 65536)");
  EXPECT_EQ(lines[51], "  --dns-resolver ADDRS     name servers of ExternalName Services' names,");
  EXPECT_EQ(lines[54], "  --watch-namespaces NS,NS");
  EXPECT_EQ(lines[55], std::string(27, ' ') + "see only the objects of these namespaces and of");
  EXPECT_EQ(lines[57], "  --version                print the version");
  EXPECT_EQ(lines[58], "  -h, --help");
  EXPECT_EQ(lines[61], "  translate -f FILE        print the statuses the gateway would write for");
  EXPECT_EQ(lines[63],
            "  status                   the Gateways of this controller in the cluster,");
  // Starts at 4 to pass over the title and the usage line, which have no columns. Offsets count
  // bytes, so a non-ASCII character in the first column of an entry would shift the check.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    // These lines must be skipped before the substr calls: "  -h, --help" has 12 characters and
    // the next line none, and substr(25, 2) throws when the string is shorter than 25.
    if (i >= 58 && i <= 60) continue;  // -h, the empty line and the heading of the commands
    // An option too long for the first column stands alone on its line.
    if (lines[i].size() > 25 && lines[i].substr(25, 2) != "  ") {
      // A line with text at index 25 must be an option by itself. "  --shutdown-delay SECONDS" is
      // 26 characters, so its last S sits there, while "  --gateway-service TYPE" is 24 and still
      // leaves the gap free.
      EXPECT_TRUE(lines[i].starts_with("  --")) << "line " << i + 1;
      // The search begins after the indent, so a later pair of spaces would mean that a
      // description had been put on the same line as the long option.
      EXPECT_EQ(lines[i].find("  ", 2), std::string::npos) << "line " << i + 1;
      continue;
    }
    // The description column starts at character 28 on option and continuation lines alike.
    EXPECT_EQ(lines[i].substr(25, 2), "  ") << "line " << i + 1;
    // Together with the gap check this fixes the indent exactly: one space too many on a
    // continuation line fails here.
    EXPECT_NE(lines[i][27], ' ') << "line " << i + 1;
  }
}

// Covers the argument lists that end the process, comparing status and both output streams in
// full, so text sent to the wrong stream fails as well.
TEST(CommandLine, EndsTheProcessWithTheRightTextAndStatus) {
  const std::string help = usage();
  // The expected refusal is the message, an empty line, the usage text and one more line feed. As
  // the usage text already ends in a line feed, the output closes with an empty line.
  const auto usage_error = [&](std::string first) { return first + "\n\n" + help + "\n"; };
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string out;
    std::string err;
  };
  // Arguments are taken from left to right and the first one that decides wins: "-h" before
  // "--bogus" prints help with status 0, while the reverse order is an error. A missing pool is
  // noticed only after the whole list is read, so "--help" alone succeeds. Pool entries are also
  // judged late, but number options such as "--data-plane-threads" accept neither 0 nor trailing
  // text like "4x".
  const std::vector<Case> cases = {
      {{}, 1, "", usage_error("morv-gateway: --address-pool is required")},
      {{"--address-pool", " , ,,  "},
       1,
       "",
       usage_error("morv-gateway: --address-pool is required")},
      {{"--help"}, 0, help, ""},
      {{"-h", "--bogus"}, 0, help, ""},
      {{"--address-pool", "10.0.0.1", "-h"}, 0, help, ""},
      {{"--bogus", "-h"}, 1, "", usage_error("morv-gateway: unknown argument \"--bogus\"")},
      {{"--version", "--bogus"}, 0, "morv-gateway " + std::string(morv_ir::build()) + "\n", ""},
      {{"--version=1"}, 1, "", usage_error("morv-gateway: unknown argument \"--version=1\"")},
      {{"--help=yes"}, 1, "", usage_error("morv-gateway: unknown argument \"--help=yes\"")},
      {{"--bogus=1"}, 1, "", usage_error("morv-gateway: unknown argument \"--bogus=1\"")},
      {{"--address-pool=10.0.0.1", "--log-format", "xml"},
       1,
       "",
       usage_error("morv-gateway: --log-format: \"xml\" is not text or json")},
      {{"--address-pool=10.0.0.1", "--data-plane-threads", "0"},
       1,
       "",
       usage_error("morv-gateway: --data-plane-threads: \"0\" is not a number from 1 to 1024")},
      {{"--address-pool=10.0.0.1", "--data-plane-threads=1025"},
       1,
       "",
       usage_error("morv-gateway: --data-plane-threads: \"1025\" is not a number from 1 to 1024")},
      {{"--address-pool=10.0.0.1", "--data-plane-threads", "4x"},
       1,
       "",
       usage_error("morv-gateway: --data-plane-threads: \"4x\" is not a number from 1 to 1024")},
      {{"--address-pool=10.0.0.1", "--udp-idle-timeout", "0"},
       1,
       "",
       usage_error(
           "morv-gateway: --udp-idle-timeout: \"0\" is not a number of seconds from 1 to 86400")},
      {{"--address-pool=10.0.0.1", "--udp-idle-timeout=86401"},
       1,
       "",
       usage_error("morv-gateway: --udp-idle-timeout: \"86401\" is not a number of seconds from 1 "
                   "to 86400")},
      {{"--address-pool=10.0.0.1", "--udp-max-sessions", "0"},
       1,
       "",
       usage_error("morv-gateway: --udp-max-sessions: \"0\" is not a number from 1 to 10000000")},
      {{"--address-pool=10.0.0.1", "--udp-max-sessions=1e6"},
       1,
       "",
       usage_error("morv-gateway: --udp-max-sessions: \"1e6\" is not a number from 1 to 10000000")},
      {{"--address-pool=10.0.0.1", "--leader-election-namespace="},
       1,
       "",
       usage_error("morv-gateway: --leader-election-namespace: the namespace is empty")},
      {{"--address-pool", "a", ""}, 1, "", usage_error("morv-gateway: unknown argument \"\"")},
      {{"--address", "a"}, 1, "", usage_error("morv-gateway: unknown argument \"--address\"")},
      {{"--HELP"}, 1, "", usage_error("morv-gateway: unknown argument \"--HELP\"")},
      {{"positional", "--address-pool", "a"},
       1,
       "",
       usage_error("morv-gateway: unknown argument \"positional\"")},
      {{"--address-pool", "a", "--cert-dir"}, 1, "", "Error: --cert-dir needs a value\n"},
      {{"--controller-name"}, 1, "", "Error: --controller-name needs a value\n"},
      // The first error met wins, even over a missing pool.
      {{"--ensure-class"}, 1, "", "Error: --ensure-class needs a value\n"},
      // Every entry must be an address: a name would bind every interface.
      {{"--address-pool", "gateway-one"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"gateway-one\" is not an IPv4 or IPv6 "
                   "address")},
      {{"--address-pool", "10.0.0.1, 10.0.0.2:80 ,::1"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"10.0.0.2:80\" is not an IPv4 or IPv6 "
                   "address")},
      // Addresses that stand for more than one host address are refused too.
      {{"--address-pool", "10.0.0.1,0.0.0.0"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"0.0.0.0\" is the unspecified address, "
                   "which stands for every address of the host")},
      {{"--address-pool", "::"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"::\" is the unspecified address, "
                   "which stands for every address of the host")},
      // An IPv4-mapped IPv6 address is bound as the IPv4 address it stands for.
      {{"--address-pool", "::ffff:0.0.0.0"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"::ffff:0.0.0.0\" is the unspecified "
                   "address, which stands for every address of the host")},
      {{"--address-pool", "10.0.0.1,::FFFF:0:0"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"::FFFF:0:0\" is the unspecified "
                   "address, which stands for every address of the host")},
      {{"--address-pool", "::ffff:224.0.0.1"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"::ffff:224.0.0.1\" is a multicast "
                   "address, on which no connection can be accepted")},
      {{"--address-pool", "239.1.2.3"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"239.1.2.3\" is a multicast address, "
                   "on which no connection can be accepted")},
      {{"--address-pool", "ff02::1"},
       1,
       "",
       usage_error("morv-gateway: --address-pool entry \"ff02::1\" is a multicast address, on "
                   "which no connection can be accepted")},
      // Only the pool that is used counts.
      {{"--address-pool", "bad", "--address-pool", "10.0.0.1", "-h"}, 0, help, ""},
      // Service mode replaces the pool; its values are checked as they come.
      {{"--gateway-service", "LoadBalancer", "--address-pool", "10.0.0.1"},
       1,
       "",
       usage_error("morv-gateway: --address-pool and --gateway-service exclude each other")},
      {{"--gateway-service", "loadbalancer"},
       1,
       "",
       usage_error("morv-gateway: --gateway-service: \"loadbalancer\" is not LoadBalancer, "
                   "NodePort or ClusterIP")},
      {{"--gateway-service=ClusterIP", "--gateway-service-ports", "30000-20000"},
       1,
       "",
       usage_error("morv-gateway: --gateway-service-ports: \"30000-20000\" is not FIRST-LAST, "
                   "two ports from 1 to 65535")},
      {{"--gateway-service=ClusterIP", "--gateway-service-ports", "0-10"},
       1,
       "",
       usage_error("morv-gateway: --gateway-service-ports: \"0-10\" is not FIRST-LAST, two "
                   "ports from 1 to 65535")},
      {{"--gateway-service=ClusterIP", "--gateway-service-selector", "app"},
       1,
       "",
       usage_error("morv-gateway: --gateway-service-selector: \"app\" is not key=value,"
                   "key=value")},
      {{"--address-pool", "10.0.0.1", "--shutdown-delay", "5s"},
       1,
       "",
       usage_error("morv-gateway: --shutdown-delay: \"5s\" is not a number of seconds from 0 to "
                   "3600")},
      {{"--gateway-service=ClusterIP", "--gateway-service-address", "pod"},
       1,
       "",
       usage_error("morv-gateway: --gateway-service-address: \"pod\" is not an IPv4 or IPv6 "
                   "address")},
  };
  // The checks are non-fatal so that one wrong case does not hide the rest; the printed index
  // counts from zero in table order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Seen seen = parse(cases[i].args);
    EXPECT_EQ(seen.status, cases[i].status) << "case " << i;
    EXPECT_EQ(seen.out, cases[i].out) << "case " << i;
    EXPECT_EQ(seen.err, cases[i].err) << "case " << i;
  }
}

// Covers the accepted argument lists: what the given options set, and which defaults remain for
// options that were not given.
TEST(CommandLine, FillsTheStartUpValues) {
  struct Case {
    std::vector<std::string_view> args;
    std::vector<std::string> pool;
    std::string controller_name;
    std::string cert_dir;
    std::optional<std::string> ensure_class;
  };
  const std::string dir = "/tmp/morv-gateway-certs";
  const std::vector<Case> cases = {
      {{"--address-pool", "10.0.0.1"}, {"10.0.0.1"}, kDefaultName, dir, std::nullopt},
      {{"--address-pool", " 10.0.0.1 ,,10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}, kDefaultName, dir, {}},
      // The last occurrence replaces the whole pool.
      {{"--address-pool", "bad,b", "--address-pool", "10.0.0.3"},
       {"10.0.0.3"},
       kDefaultName,
       dir,
       {}},
      // Duplicates stay; IPv6 is an address too.
      {{"--address-pool", "::1,::1"}, {"::1", "::1"}, kDefaultName, dir, {}},
      // Unicode white space (no-break space, ideographic space) is trimmed too.
      {{"--address-pool", "\u00a010.0.0.1\u3000,\t10.0.0.2\n"},
       {"10.0.0.1", "10.0.0.2"},
       kDefaultName,
       dir,
       {}},
      // A value is taken whatever it looks like, even an option name.
      {{"--controller-name", "--help", "--address-pool", "10.0.0.1"},
       {"10.0.0.1"},
       "--help",
       dir,
       {}},
      {{"--cert-dir", "", "--address-pool", "10.0.0.1"}, {"10.0.0.1"}, kDefaultName, "", {}},
      // "--name=value" is "--name value", its value taken whole after the first "=".
      {{"--cert-dir=", "--address-pool=10.0.0.1,10.0.0.2", "--controller-name=a=b"},
       {"10.0.0.1", "10.0.0.2"},
       "a=b",
       "",
       {}},
      {{"--address-pool", "::ffff:10.0.0.1"}, {"::ffff:10.0.0.1"}, kDefaultName, dir, {}},
      {{"--ensure-class", "morv", "--address-pool", "10.0.0.1", "--ensure-class", "other",
        "--controller-name", "example.net/gw"},
       {"10.0.0.1"},
       "example.net/gw",
       dir,
       "other"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Seen seen = parse(cases[i].args);
    // Fatal, since after a refusal the record holds a default CommandLine and the comparisons
    // below would only add misleading failures.
    ASSERT_EQ(seen.status, -1) << "case " << i << ": " << seen.err;
    EXPECT_EQ(seen.line.address_pool, cases[i].pool) << "case " << i;
    EXPECT_EQ(seen.line.options.controller_name, cases[i].controller_name) << "case " << i;
    EXPECT_EQ(seen.line.options.cert_dir, cases[i].cert_dir) << "case " << i;
    EXPECT_EQ(seen.line.ensure_class, cases[i].ensure_class) << "case " << i;
    // None of these argument lists sets the listener addresses, so the defaults must come through
    // untouched; the pool is reported in address_pool and not copied into options.addresses.
    EXPECT_EQ(seen.line.options.default_address, "0.0.0.0") << "case " << i;
    EXPECT_TRUE(seen.line.options.addresses.empty()) << "case " << i;
    // Unset: the data plane takes as many threads as the process may use CPUs.
    EXPECT_EQ(seen.line.data_plane_threads, 0u) << "case " << i;
    EXPECT_EQ(seen.line.udp.idle, std::chrono::seconds(60)) << "case " << i;
    EXPECT_EQ(seen.line.udp.max_sessions, 65536u) << "case " << i;
  }
  {
    // The upper bounds themselves are accepted: 86400 seconds passes here, while 86401 is among
    // the refused cases of the previous test. Both spellings of an option are mixed in one list.
    const Seen seen = parse({"--address-pool", "10.0.0.1", "--udp-idle-timeout", "86400",
                             "--udp-max-sessions=10000000"});
    ASSERT_EQ(seen.status, -1) << seen.err;
    EXPECT_EQ(seen.line.udp.idle, std::chrono::seconds(86400));
    EXPECT_EQ(seen.line.udp.max_sessions, 10'000'000u);
  }
  for (const std::string_view threads : {"1", "4", "1024"}) {
    const Seen seen = parse({"--address-pool", "10.0.0.1", "--data-plane-threads", threads});
    ASSERT_EQ(seen.status, -1) << threads << ": " << seen.err;
    // Comparing decimal text lets the same string serve as input and expectation.
    EXPECT_EQ(std::to_string(seen.line.data_plane_threads), threads);
  }
}

// Covers both sources of name servers: the option's value, where a bad entry is an error, and a
// resolv.conf text, where an unusable line is passed over.
TEST(CommandLine, ReadsTheNameServersOfTheFlagOrOfResolvConf) {
  using morv_ir::SocketAddr;
  const auto addrs = [](std::vector<std::string_view> texts) {
    std::vector<SocketAddr> out;
    for (std::string_view t : texts) out.push_back(*SocketAddr::parse(t));
    return out;
  };
  const Seen given =
      parse({"--address-pool", "10.0.0.1", "--dns-resolver", "127.0.0.1:5353, 10.0.0.10,[::1]:53"});
  ASSERT_EQ(given.status, -1) << given.err;
  EXPECT_TRUE(given.line.dns_servers_given);
  EXPECT_EQ(given.line.options.dns_servers,
            addrs({"127.0.0.1:5353", "10.0.0.10:53", "[::1]:53"}));
  const Seen unset = parse({"--address-pool", "10.0.0.1"});
  EXPECT_FALSE(unset.line.dns_servers_given);
  // An empty list, a host name, port 0 and a port that is not a number each stop start-up instead
  // of being dropped from the list.
  for (const std::string_view bad : {"", "dns.local", "10.0.0.1:0", "10.0.0.1:x"}) {
    const Seen seen = parse({"--address-pool", "10.0.0.1", "--dns-resolver", bad});
    EXPECT_EQ(seen.status, 1) << bad;
    // Only the option's name is looked for, so the wording of the reason can change without
    // breaking this test.
    EXPECT_NE(seen.err.find("--dns-resolver"), std::string::npos) << seen.err;
  }
  // Two servers remain of four candidate lines. A tab separates as well as a space, and the
  // trailing "# second" is ignored. "nameservers" is a different keyword, and fe80::1%eth0 is left
  // out because of its zone suffix.
  EXPECT_EQ(resolv_conf_servers("# cluster DNS\nsearch default.svc.cluster.local svc\n"
                                "nameserver 10.96.0.10\nnameserver\tfd00::a # second\n"
                                "nameservers 1.1.1.1\nnameserver fe80::1%eth0\noptions ndots:5"),
            addrs({"10.96.0.10:53", "[fd00::a]:53"}));
}

// The namespaces to watch: each a namespace's name, each once, in the order given; a value
// that names none, or a name the API server could not have given a namespace, stops start-up.
TEST(CommandLine, ReadsTheWatchedNamespaces) {
  // Without the option the list stays empty, which means every namespace. That is why a given but
  // empty value has to be refused below: it would otherwise widen the watch silently.
  const Seen unset = parse({"--address-pool", "10.0.0.1"});
  ASSERT_EQ(unset.status, -1) << unset.err;
  EXPECT_TRUE(unset.line.watch_namespaces.empty());
  struct Good {
    std::string value;
    std::vector<std::string> namespaces;
  };
  // "b, a ,,b" splits into four pieces; trimming gives b, a, an empty piece and b, then the empty
  // piece and the repeat are dropped. The result b, a keeps the order of first appearance and is
  // not sorted.
  const std::vector<Good> good = {
      {"team-a", {"team-a"}},
      {"b, a ,,b", {"b", "a"}},
      {"0,a-1,default", {"0", "a-1", "default"}},
      // The longest name there can be.
      {std::string(63, 'n'), {std::string(63, 'n')}},
  };
  for (const Good& c : good) {
    const Seen seen = parse({"--address-pool", "10.0.0.1", "--watch-namespaces", c.value});
    ASSERT_EQ(seen.status, -1) << c.value << ": " << seen.err;
    EXPECT_EQ(seen.line.watch_namespaces, c.namespaces) << c.value;
  }
  const std::string label_rule =
      " is not a namespace name (at most 63 lower-case letters, digits and '-', starting and "
      "ending with a letter or digit)";
  struct Bad {
    std::string value;
    std::string why;
  };
  // One bad name refuses the whole value, and the message quotes that name alone: "a,Team-B"
  // reports "Team-B". A dot is refused although many other Kubernetes names allow it, and 64
  // characters is one more than the longest accepted name.
  const std::vector<Bad> bad = {
      {"", "no namespace given"},
      {" , ", "no namespace given"},
      {"a,Team-B", "\"Team-B\"" + label_rule},
      {"-a", "\"-a\"" + label_rule},
      {"a-", "\"a-\"" + label_rule},
      {"a.b", "\"a.b\"" + label_rule},
      {"a_b", "\"a_b\"" + label_rule},
      {"a/b", "\"a/b\"" + label_rule},
      {std::string(64, 'n'), "\"" + std::string(64, 'n') + "\"" + label_rule},
  };
  for (const Bad& c : bad) {
    const Seen seen = parse({"--address-pool", "10.0.0.1", "--watch-namespaces", c.value});
    EXPECT_EQ(seen.status, 1) << c.value;
    // The line feed in the expected prefix pins the end of the reason, so extra words after it
    // would fail; the usage text that follows is not compared.
    EXPECT_TRUE(seen.err.starts_with("morv-gateway: --watch-namespaces: " + c.why + "\n"))
        << c.value << ": " << seen.err;
  }
}

// Covers the two HTTP endpoints: their defaults, the accepted address forms, the refusals, and the
// effect of the pod's address.
TEST(CommandLine, ReadsTheProbeAndMetricsAddresses) {
  using morv_ir::SocketAddr;
  // Hands back the optional itself, so a result can be compared directly with the optional fields
  // of CommandLine.
  const auto addr = [](std::string_view text) { return SocketAddr::parse(text); };
  struct Case {
    std::vector<std::string_view> args;
    std::optional<SocketAddr> probe;
    std::optional<SocketAddr> metrics;
    std::string err;  // the first line of the refusal; empty: accepted
  };
  const std::vector<Case> cases = {
      // Loopback unless the pod's address is known: never every address of the host.
      {{}, addr("127.0.0.1:9081"), addr("127.0.0.1:9080"), ""},
      {{"--health-probe-bind-address", "127.0.0.1:9001", "--metrics-bind-address", ":9002"},
       addr("127.0.0.1:9001"),
       addr("0.0.0.0:9002"),
       ""},
      {{"--metrics-bind-address=0"}, addr("127.0.0.1:9081"), std::nullopt, ""},
      {{"--metrics-bind-address", "[::1]:9100"}, addr("127.0.0.1:9081"), addr("[::1]:9100"), ""},
      {{"--health-probe-bind-address", "localhost:8081"},
       {},
       {},
       "morv-gateway: --health-probe-bind-address: \"localhost:8081\" is not HOST:PORT, :PORT or 0 "
       "(HOST an IP address)"},
      {{"--metrics-bind-address", "8080"},
       {},
       {},
       "morv-gateway: --metrics-bind-address: \"8080\" is not HOST:PORT, :PORT or 0 (HOST an IP "
       "address)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets a valid pool first; without it the accepted rows would be refused for the
    // missing pool.
    std::vector<std::string_view> args = {"--address-pool", "10.0.0.1"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    const Seen seen = parse(args);
    if (!cases[i].err.empty()) {
      EXPECT_EQ(seen.status, 1) << "case " << i;
      EXPECT_TRUE(seen.err.starts_with(cases[i].err + "\n\n")) << "case " << i << ": " << seen.err;
      continue;
    }
    ASSERT_EQ(seen.status, -1) << "case " << i << ": " << seen.err;
    EXPECT_EQ(seen.line.probe_addr, cases[i].probe) << "case " << i;
    EXPECT_EQ(seen.line.metrics_addr, cases[i].metrics) << "case " << i;
  }
  // The pod's address from the downward API is the default host; a flag still wins.
  const std::vector<std::string_view> args = {"--address-pool", "10.0.0.1",
                                              "--metrics-bind-address", "10.0.0.9:9100"};
  // Calls the parser directly because the helper has no parameter for the pod's address.
  const Parsed parsed = parse_command_line(args, "192.0.2.7");
  // Both conditions are needed before std::get: the parse must have succeeded, and it must have
  // produced start-up values and not an early exit.
  ASSERT_TRUE(parsed && std::holds_alternative<CommandLine>(*parsed));
  EXPECT_EQ(std::get<CommandLine>(*parsed).probe_addr, addr("192.0.2.7:9081"));
  EXPECT_EQ(std::get<CommandLine>(*parsed).metrics_addr, addr("10.0.0.9:9100"));
  // The first two elements are the pool option and its value, so the metrics option is cut off. A
  // pod address that does not parse is no error: the default host falls back to loopback.
  const Parsed unknown = parse_command_line(std::span(args).first(2), "not-an-address");
  ASSERT_TRUE(unknown && std::holds_alternative<CommandLine>(*unknown));
  EXPECT_EQ(std::get<CommandLine>(*unknown).probe_addr, addr("127.0.0.1:9081"));
}

// Checks how a failure is printed: its message first, then its causes in the order given.
TEST(ErrorReport, ListsTheCauses) {
  // Without causes the "Caused by" part is left out. A single cause is indented by four spaces and
  // gets no number, while two or more are numbered from 0. Further lines of a cause align with its
  // first: under "    0: first" they are indented by seven spaces, and under a lone cause by four.
  const std::vector<std::pair<Failure, std::string>> cases = {
      {{"x needs a value", {}}, "Error: x needs a value\n"},
      {{"could not reach the Kubernetes API", {"no configuration"}},
       "Error: could not reach the Kubernetes API\n\nCaused by:\n    no configuration\n"},
      {{"top", {"first\nsecond line", "inner"}},
       "Error: top\n\nCaused by:\n    0: first\n       second line\n    1: inner\n"},
      {{"top", {"only\nmore"}}, "Error: top\n\nCaused by:\n    only\n    more\n"},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(render_report(failure), text);
}

}  // namespace
}  // namespace morv_gateway::cli_test
