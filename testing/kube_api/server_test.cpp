// The double against real clients: the Python `kubernetes` package lists,
// watches with bookmarks, gets, creates and merge-patches status through it;
// kubectl discovers, applies, prints and deletes the demo's former manifests through it
// (examples/ beside this file: Services with EndpointSlices written out, as the double runs no
// controllers).

#include "testing/kube_api/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kube_api/table.hpp"
#include "testing/process.hpp"

namespace morv_testing::kube_api {
namespace {

// Runs one Python script against a server filled beforehand and judges it by exit status and
// output alone. The setup happens before the script starts, so the script meets five Namespaces,
// one Secret and a Secret history that has already been dropped.
TEST(KubeApiDouble, SpeaksWhatThePythonClientExpects) {
  Options options;
  options.token = "py-token";
  // A bookmark falls due after a tenth of a second, so a watch of a second or so is long enough to
  // see several.
  options.bookmark_interval = std::chrono::milliseconds(100);
  ApiServer server(options);
  // Makes ns-0 to ns-4. The Secret below names ns-0 as its namespace.
  for (int i = 0; i < 5; ++i) {
    server.upsert("namespaces",
                  json::object{{"metadata", json::object{{"name", "ns-" + std::to_string(i)}}}});
  }
  // A Secret lives in a namespace, and Store::store throws std::invalid_argument for a namespaced
  // object without metadata.namespace.
  server.upsert("secrets",
                json::object{{"metadata", json::object{{"name", "s"}, {"namespace", "ns-0"}}}});
  // Must follow the upsert: Store::expire drops the events recorded up to the current version, so
  // the Secret's ADDED event goes while the Secret itself stays stored.
  server.expire("secrets");

  // The last argument is the token the script sends; it has to equal options.token above.
  auto result = run({std::string(kPython), MORV_KUBE_API_SCRIPT_DIR "/python_client_check.py",
                     server.url(), "py-token"});
  // Both checks count: a script that ends early with status 0 would pass the first one, and only
  // the printed OK shows that it got to that point.
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("OK"), std::string::npos) << result.output;
}

// Leases as leader election uses them, through the Python client: an update that names an old
// resourceVersion loses with 409, one without any is invalid, and none creates a Lease.
TEST(KubeApiDouble, LeasesTakeOptimisticUpdates) {
  // Default options and a client that is given nothing but the host, so this test is about
  // versions and not about credentials.
  ApiServer server;
  // `made` keeps the version from the create, because the replace returns the new object as
  // `kept`. If the create gives version 2, the replace gives 3, and sending `made` again still
  // names 2, hence 409. Clearing the version gives 422. For the third case the version is current
  // again and the body's name is changed along with the path's, so the absent Lease is the one
  // reason left to refuse. The first replace must change the spec, since a write that changes
  // nothing keeps its old version.
  auto result = run({std::string(kPython), "-c",
                     "import sys\n"
                     "from kubernetes import client\n"
                     "from kubernetes.client.rest import ApiException\n"
                     "c = client.Configuration()\n"
                     "c.host = sys.argv[1]\n"
                     "api = client.CoordinationV1Api(client.ApiClient(c))\n"
                     "spec = client.V1LeaseSpec(holder_identity='a', lease_duration_seconds=15)\n"
                     "lease = client.V1Lease(metadata=client.V1ObjectMeta(name='l'), spec=spec)\n"
                     "made = api.create_namespaced_lease('ns', lease)\n"
                     "old = made.metadata.resource_version\n"
                     "made.spec.holder_identity = 'b'\n"
                     "kept = api.replace_namespaced_lease('l', 'ns', made)\n"
                     "assert kept.spec.holder_identity == 'b'\n"
                     "assert kept.metadata.resource_version != old\n"
                     "def code(name, body):\n"
                     "    try:\n"
                     "        api.replace_namespaced_lease(name, 'ns', body)\n"
                     "    except ApiException as e:\n"
                     "        return e.status\n"
                     "    return 200\n"
                     "made.spec.holder_identity = 'c'\n"
                     "print('stale', code('l', made))\n"
                     "made.metadata.resource_version = None\n"
                     "print('unversioned', code('l', made))\n"
                     "made.metadata.resource_version = kept.metadata.resource_version\n"
                     "made.metadata.name = 'gone'\n"
                     "print('missing', code('gone', made))\n"
                     "got = api.read_namespaced_lease('l', 'ns')\n"
                     "print('holder', got.spec.holder_identity)\n",
                     server.url()});
  EXPECT_EQ(result.status, 0) << result.output;
  // The whole output is compared. code() returns 200 for a write that went through, so a wrongly
  // accepted update would read "stale 200". The last line reads the Lease back: holder b shows
  // that none of the refused bodies, which carried holder c, was stored.
  EXPECT_EQ(result.output, "stale 409\nunversioned 422\nmissing 404\nholder b\n");
}

// The runnable server over HTTPS with a client certificate, through the
// kubeconfig it writes, read by the Python client's own kubeconfig loader.
TEST(KubeApiDouble, RunnableServerWritesAKubeconfigRealClientsLoad) {
  TempDir dir;
  const auto kubeconfig = dir.path() / "config";
  // The server runs as a child process with a pipe for its stdin; the test holds the other end and
  // uses it below to end the child.
  auto server = Child::spawn(
      {MORV_KUBE_API_SERVER, "--tls", "--client-certs", "--kubeconfig", kubeconfig.string()},
      SpawnOptions{.stdin_pipe = true});
  // Waits until the server says that it listens. The URL is used only as this sign: the clients
  // below take the address, the CA and the client certificate from the kubeconfig.
  auto url = server.wait_line("kube_api listening on ");
  ASSERT_TRUE(url) << server.output();
  // The server stores nothing by itself; create the one namespace through the API.
  auto created = run({std::string(kPython), "-c",
                      "import sys\n"
                      "from kubernetes import client, config\n"
                      "api = config.new_client_from_config(config_file=sys.argv[1])\n"
                      "client.CoreV1Api(api).create_namespace(client.V1Namespace("
                      "metadata=client.V1ObjectMeta(name='default')))\n",
                      kubeconfig.string()});
  // Stops here on failure, as the check that follows would otherwise fail for want of the
  // namespace and hide the cause.
  ASSERT_EQ(created.status, 0) << created.output;
  // The same script as in the first test, now given a kubeconfig in place of a URL and a token.
  auto result = run({std::string(kPython), MORV_KUBE_API_SCRIPT_DIR "/python_client_check.py",
                     "--kubeconfig", kubeconfig.string()});
  EXPECT_EQ(result.status, 0) << result.output;
  // No signal is sent: closing the pipe is the request to stop, and wait() must then succeed. The
  // order matters, since waiting with the pipe still open would wait for a server that has no
  // reason to end.
  server.close_stdin();
  EXPECT_TRUE(server.wait());
}

// The kubectl that scripts/find-kubectl finds (the one in PATH when it is 1.21 or later, else the
// test bed's), or the one MORV_KUBECTL names: an older client reads other documents first
// (before 1.27, `apply` reads /openapi/v2).
class KubectlAgainstDouble : public ::testing::Test {
 protected:
  // Chooses the kubectl, then writes a kubeconfig for this fixture's own server. The file can't be
  // prepared earlier, as the URL is known only once server_ is built.
  void SetUp() override {
    // A variable that is set but empty counts as not set, so the search below still runs.
    if (const char* chosen = std::getenv("MORV_KUBECTL"); chosen && *chosen) {
      kubectl_ = chosen;
    } else {
      const auto found = run({MORV_FIND_KUBECTL}, {}, 60s);
      // Takes the first line of the output as the path; without a line break, find gives npos and
      // the whole output is taken. A failed search leaves the path empty, which leads to the skip
      // below.
      kubectl_ = found.status == 0 ? found.output.substr(0, found.output.find('\n')) : "";
    }
    // Also checks a path from MORV_KUBECTL. access() doesn't search PATH, so the variable must
    // hold a path to the file and not just a command name. The skip returns from SetUp, and
    // googletest then doesn't run the test body.
    if (kubectl_.empty() || ::access(kubectl_.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no kubectl 1.21 or later (scripts/cluster build makes one)";
    }
    // One cluster, one user without credentials and one context that joins them. current-context
    // has to name that context, as the calls below pass no --context.
    kubeconfig_ = dir_.write("kubeconfig",
                             "apiVersion: v1\nkind: Config\ncurrent-context: t\nclusters:\n"
                             "- name: t\n  cluster:\n    server: " +
                                 server_.url() +
                                 "\ncontexts:\n- name: t\n  context:\n    cluster: t\n"
                                 "    user: u\nusers:\n- name: u\n  user: {}\n");
  }

  RunResult kubectl(std::vector<std::string> args) {
    // The program and its flag go in front of the caller's arguments, so callers write only what
    // follows "kubectl". The flag takes precedence over a KUBECONFIG variable in the environment,
    // which keeps the tests away from a developer's real cluster.
    args.insert(args.begin(), {kubectl_, "--kubeconfig", kubeconfig_.string()});
    // kubectl keeps a discovery cache below HOME.
    return run(std::move(args), SpawnOptions{.env = {"HOME=" + dir_.path().string()}}, 120s);
  }

  // `file` is a bare file name within the examples and `from` is literal text, not a pattern. The
  // views own nothing, so their text must outlive the call; the test passes string literals.
  struct Edit {
    std::string_view file, from, to;
  };

  // The examples with each edit's `from` replaced by its `to`, as a folder to apply.
  std::filesystem::path edited_examples(const std::vector<Edit>& edits) {
    // The copies go to the test's temporary folder and the examples stay untouched. A second call
    // in one test writes over the first one's files.
    const auto out = dir_.path() / "edited";
    std::filesystem::create_directories(out);
    for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
      std::string text = slurp(entry.path());
      // Edits to one file apply in the order given, each to the text the one before it left, and
      // each replaces the first match only.
      for (const Edit& e : edits) {
        if (entry.path().filename() != e.file) continue;
        const auto at = text.find(e.from);
        // A missing text fails the test, so an example that has changed can't quietly turn an edit
        // into nothing. It is EXPECT because the fatal ASSERT macros need a function that returns
        // void; the `if` then keeps replace() from throwing on npos.
        EXPECT_NE(at, std::string::npos) << e.from;
        if (at != std::string::npos) text.replace(at, e.from.size(), e.to);
      }
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before kubectl reads it.
      std::ofstream(out / entry.path().filename()) << text;
    }
    return out;
  }

  static constexpr std::string_view kExamples = MORV_EXAMPLES_DIR;
  std::string kubectl_;
  // Holds the kubeconfig, kubectl's HOME and the edited examples. Declared before server_, it is
  // destroyed after it.
  TempDir dir_;
  // googletest builds a new fixture for each test, so each starts with a server of its own and
  // sees no objects from another.
  ApiServer server_;
  std::filesystem::path kubeconfig_;
};

// One sequence of create, edit, restore and delete, in which each stage builds on the store that
// the one before it left. The apply results are therefore asserted, which ends the test at the
// first broken stage.
TEST_F(KubectlAgainstDouble, AppliesPrintsAndDeletesTheExamples) {
  const auto created = kubectl({"apply", "-f", std::string(kExamples)});
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_NE(created.output.find("httproute.gateway.networking.k8s.io/shop created"),
            std::string::npos)
      << created.output;
  // Asks the store itself, so the check doesn't depend on what kubectl claims to have done.
  EXPECT_TRUE(server_.get("endpointslices", "demo", "green-1"));

  // Several kinds at once: each gets its own table, its rows named by kind.
  const auto table = kubectl({"get", "gateways,httproutes", "-A"});
  ASSERT_EQ(table.status, 0) << table.output;
  // Looks for fragments and not whole lines, because column widths and ages vary.
  for (std::string_view shown : {"NAMESPACE", "gateway.networking.k8s.io/demo",
                                 "httproute.gateway.networking.k8s.io/shop", "old-shop"}) {
    EXPECT_NE(table.output.find(shown), std::string::npos) << shown << "\n" << table.output;
  }
  // Namespace is a core type without a CRD, so this covers the case where as_table finds no
  // columns to build a table from.
  const auto namespaces = kubectl({"get", "namespaces"});
  EXPECT_EQ(namespaces.status, 0) << namespaces.output;
  EXPECT_NE(namespaces.output.find("demo"), std::string::npos) << namespaces.output;
  // With -o yaml kubectl prints the object itself rather than a Table, so this shows the stored
  // fields.
  const auto yaml = kubectl({"get", "svc", "blue", "-n", "demo", "-o", "yaml"});
  EXPECT_EQ(yaml.status, 0) << yaml.output;
  EXPECT_NE(yaml.output.find("targetPort: 9081"), std::string::npos) << yaml.output;

  // A second apply patches what changed: a merge patch for a Gateway API kind, a strategic
  // merge patch, whose port list merges by port number, for a Service.
  const auto again =
      kubectl({"apply", "-f",
               edited_examples({{"30-backends.yaml", "      targetPort: 9081",
                                 "      targetPort: 9091\n    - name: admin\n      port: 81\n"
                                 "      targetPort: 9191"},
                                {"40-routes.yaml", "value: /api", "value: /v2/api"}})
                   .string()});
  ASSERT_EQ(again.status, 0) << again.output;
  // "unchanged" for green, which the edits leave alone, means kubectl found no difference between
  // the manifest and the object it read back. Fields the server fills in must not look like a
  // change.
  for (std::string_view shown : {"service/blue configured", "service/green unchanged",
                                 "httproute.gateway.networking.k8s.io/shop configured"}) {
    EXPECT_NE(again.output.find(shown), std::string::npos) << shown << "\n" << again.output;
  }
  const auto blue = server_.get("services", "demo", "blue");
  ASSERT_TRUE(blue);
  const auto& ports = blue->at("spec").at("ports").as_array();
  // The patch for port 80 has to land in the existing entry and port 81 has to be added, which
  // makes two. A list that was merely appended to would hold a second entry for port 80.
  ASSERT_EQ(ports.size(), 2u) << *blue;
  EXPECT_EQ(ports[0].at("targetPort"), 9091) << *blue;
  EXPECT_EQ(ports[1].at("name"), "admin") << *blue;
  const auto shop = server_.get("httproutes", "demo", "shop");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->at("spec").at("rules").at(0).at("matches").at(0).at("path").at("value"),
            "/v2/api")
      << *shop;
  // The create set generation 1 and the changed path made the spec differ once, so it is 2. A
  // write that leaves the spec equal doesn't raise it.
  EXPECT_EQ(shop->at("metadata").at("generation"), 2) << *shop;

  // Back to the examples: the strategic merge patch deletes the added port by its key.
  const auto back = kubectl({"apply", "-f", std::string(kExamples)});
  ASSERT_EQ(back.status, 0) << back.output;
  const auto restored = server_.get("services", "demo", "blue");
  ASSERT_TRUE(restored);
  // Compares the list exactly, so a leftover admin port or a lost name would fail. The order of
  // keys within an object doesn't matter to Boost.JSON's comparison.
  EXPECT_EQ(restored->at("spec").at("ports"),
            json::parse(R"([{"name":"http","port":80,"targetPort":9081}])"))
      << *restored;

  const auto deleted = kubectl({"delete", "-f", std::string(kExamples)});
  EXPECT_EQ(deleted.status, 0) << deleted.output;
  // Counts in the store, so an object that kubectl skipped shows up under its plural.
  for (std::string_view plural :
       {"gatewayclasses", "gateways", "httproutes", "services", "endpointslices", "namespaces"}) {
    EXPECT_EQ(server_.count(plural), 0u) << plural << "\n" << deleted.output;
  }
}

// One row of kubectl's table output, cut at the header's column starts.
std::vector<std::map<std::string, std::string>> table_rows(const std::string& output) {
  std::istringstream in(output);
  std::string header;
  std::getline(in, header);
  std::vector<std::pair<std::string, std::size_t>> columns;
  // Two spaces end a column name, so a name with a single space in it stays whole. For "NAME
  // CLASS" the first pass finds the gap at 4, records NAME at 0 and moves on to 7. After the last
  // name `at` becomes npos, which ends the loop.
  for (std::size_t at = 0; at < header.size();) {
    const auto end = std::min(header.find("  ", at), header.size());
    columns.emplace_back(header.substr(at, end - at), at);
    at = header.find_first_not_of(' ', end);
  }
  std::vector<std::map<std::string, std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    auto& row = rows.emplace_back();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // A line can end before a column starts when its last cells are empty. Limiting `from` to
      // the line's length keeps substr from throwing: with a line of 2 characters and a column
      // from 5 to 9, `from` is 2 and the cell comes out empty.
      const auto from = std::min(columns[i].second, line.size());
      const auto to = i + 1 < columns.size() ? columns[i + 1].second : line.size();
      auto cell = line.substr(from, std::max(to, from) - from);
      // For a cell of nothing but spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so
      // the whole cell is erased.
      cell.erase(cell.find_last_not_of(' ') + 1);
      row[columns[i].first] = cell;
    }
  }
  return rows;
}

// What operators look at first: `kubectl get` shows the columns the Gateway API CRDs declare,
// filled from each object as a real API server fills them.
TEST_F(KubectlAgainstDouble, PrintsTheColumnsTheCrdsDeclare) {
  // Created 50 hours ago.
  const std::time_t created = std::time(nullptr) - 50 * 3600;
  char stamp[32];
  // The same UTC form that the store writes. The store sets a creation time only where the object
  // brings none, so this one is kept.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&created));
  server_.upsert("gatewayclasses", json::parse(fmt::format(R"({{
      "metadata": {{"name": "morv", "creationTimestamp": "{}"}},
      "spec": {{"controllerName": "morv.dev/gateway-controller", "description": "ours"}},
      "status": {{"conditions": [{{"type": "Accepted", "status": "True"}}]}}}})",
                                                           stamp))
                                       .as_object());
  // Programmed is the second condition on purpose of the check below: a column that took the first
  // condition instead of choosing by type would show True.
  server_.upsert("gateways", json::parse(R"({
      "metadata": {"name": "demo", "namespace": "demo"},
      "spec": {"gatewayClassName": "morv", "listeners": [{"name": "http", "port": 80,
                                                           "protocol": "HTTP"}]},
      "status": {"addresses": [{"type": "IPAddress", "value": "10.0.0.10"},
                               {"type": "IPAddress", "value": "10.0.0.11"}],
                 "conditions": [{"type": "Accepted", "status": "True"},
                                {"type": "Programmed", "status": "False"}]}})")
                                 .as_object());
  // Not yet seen by any controller: no address, the server's own Unknown condition.
  server_.upsert("gateways", json::parse(R"({
      "metadata": {"name": "waiting", "namespace": "demo"},
      "spec": {"gatewayClassName": "morv", "listeners": [{"name": "http", "port": 80,
                                                           "protocol": "HTTP"}]}})")
                                 .as_object());
  server_.upsert("httproutes", json::parse(R"({
      "metadata": {"name": "shop", "namespace": "demo"},
      "spec": {"hostnames": ["shop.example.com", "www.example.com"],
               "parentRefs": [{"name": "demo"}]}})")
                                   .as_object());

  const auto gateways = kubectl({"get", "gateways", "-n", "demo"});
  ASSERT_EQ(gateways.status, 0) << gateways.output;
  const auto rows = table_rows(gateways.output);
  // Guards the indexing below. The store's map is sorted by namespace and name, so demo comes
  // before waiting.
  ASSERT_EQ(rows.size(), 2u) << gateways.output;
  using Row = std::map<std::string, std::string>;
  // Only the first of several addresses, as a real server shows it; a fresh object is seconds old.
  EXPECT_EQ(rows[0], (Row{{"NAME", "demo"},
                          {"CLASS", "morv"},
                          {"ADDRESS", "10.0.0.10"},
                          {"PROGRAMMED", "False"},
                          {"AGE", rows[0].at("AGE")}}))
      << gateways.output;
  // The comparison above sets AGE equal to itself because it depends on the run. This is the real
  // check: ages below 120 seconds are shown in seconds.
  EXPECT_TRUE(rows[0].at("AGE").ends_with("s")) << gateways.output;
  EXPECT_EQ(rows[1].at("NAME"), "waiting") << gateways.output;
  // The path .status.addresses reaches nothing here, so the cell is null, which has to print as
  // blank.
  EXPECT_EQ(rows[1].at("ADDRESS"), "") << gateways.output;
  EXPECT_EQ(rows[1].at("PROGRAMMED"), "Unknown") << gateways.output;

  const auto routes = kubectl({"get", "httproutes", "-A"});
  ASSERT_EQ(routes.status, 0) << routes.output;
  const auto route_rows = table_rows(routes.output);
  ASSERT_EQ(route_rows.size(), 1u) << routes.output;
  EXPECT_EQ(route_rows[0].at("NAMESPACE"), "demo") << routes.output;
  EXPECT_EQ(route_rows[0].at("NAME"), "shop") << routes.output;
  // A string column whose path reaches an array shows it as compact JSON, so both names appear in
  // one cell.
  EXPECT_EQ(route_rows[0].at("HOSTNAMES"), R"(["shop.example.com","www.example.com"])")
      << routes.output;
  EXPECT_TRUE(route_rows[0].contains("AGE")) << routes.output;

  // One object by name, and the wide form, which adds the columns of lower priority.
  const auto classes = kubectl({"get", "gatewayclass", "morv", "-o", "wide"});
  // A single object comes without `items`, so as_table takes its other branch and makes one row
  // from the document itself.
  ASSERT_EQ(classes.status, 0) << classes.output;
  // 50 hours are two days and two hours. The next change of the text is at 51 hours, so a slow run
  // can't upset the comparison.
  EXPECT_EQ(table_rows(classes.output),
            (std::vector<Row>{{{"NAME", "morv"},
                               {"CONTROLLER", "morv.dev/gateway-controller"},
                               {"ACCEPTED", "True"},
                               {"AGE", "2d2h"},
                               {"DESCRIPTION", "ours"}}}))
      << classes.output;
}

// The cases sit on and around the limits where human_duration changes its units.
TEST(KubeApiTable, AgesReadAsKubectlShowsThem) {
  using std::chrono::seconds;
  // 119 and 120 seconds straddle the change to minutes. At 10 minutes the seconds are dropped, so
  // 603 gives "10m". 800 days are two years of 365 days and 70 more; 3000 days are past eight
  // years, where the days are dropped too.
  const std::vector<std::pair<long long, std::string_view>> cases = {{-5, "<invalid>"},
                                                                     {-1, "0s"},
                                                                     {0, "0s"},
                                                                     {119, "119s"},
                                                                     {120, "2m"},
                                                                     {7 * 60 + 3, "7m3s"},
                                                                     {10 * 60 + 3, "10m"},
                                                                     {179 * 60, "179m"},
                                                                     {3 * 3600, "3h"},
                                                                     {3 * 3600 + 120, "3h2m"},
                                                                     {30 * 3600, "30h"},
                                                                     {50 * 3600, "2d2h"},
                                                                     {9 * 86400, "9d"},
                                                                     {800 * 86400, "2y70d"},
                                                                     {3000 * 86400, "8y"}};
  for (const auto& [age, shown] : cases) {
    EXPECT_EQ(human_duration(seconds(age)), shown) << age << " s";
  }
}

}  // namespace
}  // namespace morv_testing::kube_api
