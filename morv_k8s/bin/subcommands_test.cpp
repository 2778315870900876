// The subcommands of the morv-gateway binary: `translate` on manifests in files, folders and
// standard input, and `status` against the API server double.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "morv_k8s/bin/translate.hpp"
#include "testing/kube_api/server.hpp"
#include "testing/process.hpp"
#include "testing/support/gateway_process_test_support.hpp"

namespace morv_gateway::subcommands_test {
namespace {

using morv_testing::RunResult;

// A class of this controller, a Gateway with one HTTP listener, a route that attaches, one whose
// parentRef names a Gateway that does not exist (a typo: such a route gets no status at all), and
// a kind the gateway does not read.
constexpr std::string_view kTranslateClass = R"(apiVersion: gateway.networking.k8s.io/v1
kind: GatewayClass
metadata:
  name: morv
spec:
  controllerName: morv.dev/gateway-controller
)";
// No namespace is given, so the default one applies and the key becomes default/web. The
// generation is there to be found again as observedGeneration 3.
constexpr std::string_view kTranslateGateway = R"(apiVersion: gateway.networking.k8s.io/v1
kind: Gateway
metadata:
  name: web
  generation: 3
spec:
  gatewayClassName: morv
  listeners:
  - name: http
    port: 8080
    protocol: HTTP
)";
// Joined by all_manifests these are documents 3, 4 and 5; read from a file of their own they are
// 1, 2 and 3, so the place in the note about the Deployment differs between input forms.
constexpr std::string_view kTranslateRoutes = R"(apiVersion: gateway.networking.k8s.io/v1
kind: HTTPRoute
metadata:
  name: app
  namespace: default
spec:
  parentRefs:
  - name: web
  hostnames: ["app.example"]
  rules:
  - matches:
    - path: {type: PathPrefix, value: /}
---
apiVersion: gateway.networking.k8s.io/v1
kind: HTTPRoute
metadata:
  name: lost
spec:
  parentRefs:
  - name: wbe
  rules:
  - {}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: backend
)";

// Each part ends in a line feed, which puts every separator on a line of its own. The first test
// expects a document by its number, so a part added or moved here shifts that number.
std::string all_manifests() {
  return std::string(kTranslateClass) + "---\n" + std::string(kTranslateGateway) + "---\n" +
         std::string(kTranslateRoutes);
}

// The binary's run with standard output and standard error apart; `input`, when given, is piped
// into standard input.
struct Output {
  int status = -1;
  std::string out;
  std::string err;
};
// The shell does the redirection. The binary's path is the word after the script and so becomes
// $0; the arguments follow as "$@", which hands them on unsplit. Each run in the same `dir`
// overwrites the same two files, so their texts are read back before returning. An empty `input`
// means no pipe at all, so this helper cannot give the binary an empty standard input through a
// pipe.
Output run_command(const TempDir& dir, std::vector<std::string> args,
                   std::vector<std::string> env = {}, const std::string& input = {}) {
  const auto out = dir.path() / "stdout";
  const auto err = dir.path() / "stderr";
  // With exec the binary takes the shell's place, so the status that comes back is the binary's
  // own. The file paths travel in quoted variables, which keeps blanks in them from splitting a
  // word.
  std::string script = "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"";
  if (!input.empty()) {
    dir.write("stdin", input);
    // A pipeline ends with the status of its last command, so the binary's status still comes
    // through and not that of cat.
    script = "cat \"$IN\" | " + script;
    env.push_back("IN=" + (dir.path() / "stdin").string());
  }
  std::vector<std::string> argv{"/bin/sh", "-c", script, std::string(kBin)};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("OUT=" + out.string());
  env.push_back("ERR=" + err.string());
  const RunResult result = morv_testing::run(std::move(argv), SpawnOptions{.env = std::move(env)});
  return Output{result.status, morv_testing::slurp(out), morv_testing::slurp(err)};
}

// The conditions of a YAML status list as "Type=Status Reason" lines.
std::vector<std::string> condition_lines(const YAML::Node& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(c["type"].as<std::string>() + "=" + c["status"].as<std::string>() + " " +
                  c["reason"].as<std::string>());
    EXPECT_FALSE(c["lastTransitionTime"]) << "a time that changes from run to run";
  }
  return out;
}

// Covers the default output from one file: the note on the skipped kind, the order of the entries,
// and the conditions of the Gateway and of the route that attaches.
TEST(TranslateCommand, PrintsTheStatusesTheGatewayWouldWriteSortedByKindAndKey) {
  TempDir dir;
  const auto file = dir.write("all.yaml", all_manifests());
  const Output ran = run_command(dir, {"translate", "-f", file.string()});
  // A kind that is not read is only a note on standard error; the run still succeeds and the other
  // documents are translated.
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "morv-gateway translate: " + file.string() +
                         ": document 5: skipped kind Deployment, which the gateway does not "
                         "read\n");

  const YAML::Node doc = YAML::Load(ran.out);
  const YAML::Node statuses = doc["statuses"];
  ASSERT_TRUE(statuses.IsSequence()) << ran.out;
  // Only an entry with a namespace gets the "namespace/" part, so the cluster-scoped class reads
  // "GatewayClass morv". Gateway comes before GatewayClass because a string sorts before a longer
  // one that it begins.
  std::vector<std::string> objects;
  for (const auto& s : statuses) {
    objects.push_back(s["kind"].as<std::string>() + " " +
                      (s["namespace"] ? s["namespace"].as<std::string>() + "/" : "") +
                      s["name"].as<std::string>());
  }
  // The route whose parentRef names no Gateway has no status: the gateway writes none either.
  EXPECT_EQ(objects, (std::vector<std::string>{"Gateway default/web", "GatewayClass morv",
                                               "HTTPRoute default/app"}));
  EXPECT_FALSE(doc["config"]) << "only with -o config";

  // The fixed indexes from here on rest on the order just compared: 0 is the Gateway, 1 the class
  // and 2 the route.
  const YAML::Node gateway = statuses[0]["status"];
  EXPECT_EQ(condition_lines(gateway["conditions"]),
            (std::vector<std::string>{"Accepted=True Accepted", "Programmed=True Programmed"}));
  EXPECT_EQ(gateway["conditions"][0]["observedGeneration"].as<int>(), 3);
  ASSERT_EQ(gateway["listeners"].size(), 1u) << ran.out;
  EXPECT_EQ(gateway["listeners"][0]["name"].as<std::string>(), "http");
  // Of the two routes only app counts; lost names wbe, not web.
  EXPECT_EQ(gateway["listeners"][0]["attachedRoutes"].as<int>(), 1);

  const YAML::Node parent = statuses[2]["status"]["parents"][0];
  EXPECT_EQ(parent["controllerName"].as<std::string>(), "morv.dev/gateway-controller");
  EXPECT_EQ(parent["parentRef"]["name"].as<std::string>(), "web");
  EXPECT_EQ(condition_lines(parent["conditions"]),
            (std::vector<std::string>{"Accepted=True Accepted", "ResolvedRefs=True ResolvedRefs"}));
}

// The same objects read from standard input, a folder of files or a `kind: List` give the same
// output as the one file; a class of another controller name claims nothing.
TEST(TranslateCommand, ReadsEveryInputFormAlike) {
  TempDir dir;
  const auto file = dir.write("all.yaml", all_manifests());
  const Output expected = run_command(dir, {"translate", "-f", file.string()});
  ASSERT_EQ(expected.status, 0) << expected.err;

  // Written out of name order on purpose of the check: sorted, the folder reads a-class.json,
  // a-gateway.yaml, b-routes.yml. The class is JSON here, so the case also mixes the two formats.
  dir.write("folder/b-routes.yml", kTranslateRoutes);
  dir.write("folder/a-class.json",
            R"({"apiVersion":"gateway.networking.k8s.io/v1","kind":"GatewayClass",)"
            R"("metadata":{"name":"morv"},)"
            R"("spec":{"controllerName":"morv.dev/gateway-controller"}})");
  dir.write("folder/a-gateway.yaml", kTranslateGateway);
  // The extension keeps this file out. Were it read, its bare text would be a document that is no
  // object, and the run would end with status 1.
  dir.write("folder/notes.txt", "not a manifest");
  const YAML::Node class_node = YAML::Load(std::string(kTranslateClass));
  const YAML::Node gateway_node = YAML::Load(std::string(kTranslateGateway));
  YAML::Node list;
  list["apiVersion"] = "v1";
  list["kind"] = "List";
  // The list carries the class and the Gateway only; the routes come from a second file, so this
  // case also shows that references resolve across inputs.
  list["items"].push_back(class_node);
  list["items"].push_back(gateway_node);
  YAML::Emitter emitter;
  emitter << list;
  const auto list_file = dir.write("list.yaml", std::string(emitter.c_str()) + "\n");
  const auto routes_file = dir.write("routes.yaml", kTranslateRoutes);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
  };
  // The cases also vary the spelling of the option: "-f" with a separate value, "--filename", and
  // "-f=" with the value attached.
  const std::vector<Case> cases = {
      {"standard input", {"translate", "-f", "-"}, all_manifests()},
      {"folder", {"translate", "--filename", (dir.path() / "folder").string()}, {}},
      {"List and file", {"translate", "-f", list_file.string(), "-f=" + routes_file.string()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Output ran = run_command(dir, c.args, {}, c.input);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, expected.out);
    // Only the middle of the note is compared, since the input's name and the document number
    // before it depend on the form of the input.
    EXPECT_NE(ran.err.find("skipped kind Deployment"), std::string::npos) << ran.err;
  }

  const Output other = run_command(dir, {"translate", "-f", file.string(), "--controller-name",
                                  "example.com/other"});
  EXPECT_EQ(other.status, 0) << other.err;
  // With the class unclaimed neither the Gateway nor its route gets a status. An empty list is
  // written in flow form on its key's line, hence the brackets.
  EXPECT_EQ(other.out, "statuses: []\n");
}

// Checks that the configuration comes beside the statuses and not instead of them, and that the
// address given to a Gateway reaches both parts.
TEST(TranslateCommand, PrintsTheConfigurationOnRequest) {
  TempDir dir;
  const auto file = dir.write("all.yaml", all_manifests());
  const Output ran = run_command(dir, {"translate", "-f", file.string(), "-o", "config"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const YAML::Node doc = YAML::Load(ran.out);
  ASSERT_TRUE(doc["statuses"].IsSequence());
  ASSERT_TRUE(doc["config"].IsMap()) << ran.out;
  ASSERT_TRUE(doc["config"]["listeners"].IsSequence()) << ran.out;
  // The address is what a Gateway gets when there is no pool, and 8080 is the port of its
  // listener.
  EXPECT_EQ(doc["config"]["listeners"][0]["addr"].as<std::string>(), "0.0.0.0:8080");

  // A pool gives the Gateways its addresses, as the gateway does.
  const Output pooled = run_command(
      dir, {"translate", "-f", file.string(), "-o=config", "--address-pool", "192.0.2.7"});
  ASSERT_EQ(pooled.status, 0) << pooled.err;
  const YAML::Node with_pool = YAML::Load(pooled.out);
  // The Gateway asks for no address of its own, which counts as a wish for one, so it takes the
  // pool's only entry.
  EXPECT_EQ(with_pool["config"]["listeners"][0]["addr"].as<std::string>(), "192.0.2.7:8080");
  EXPECT_EQ(with_pool["statuses"][0]["status"]["addresses"][0]["value"].as<std::string>(),
            "192.0.2.7");
}

// Input that cannot be read ends with status 1 and names the file and the document; nothing is
// printed on standard output.
TEST(TranslateCommand, NamesTheFileAndDocumentOfUnreadableInput) {
  TempDir dir;
  const auto syntax =
      dir.write("syntax.yaml",
                std::string(kTranslateClass) + "---\nkind: Gateway\nspec: a: b\n");
  // The third document is a List whose only item is well-formed YAML with a number where a list
  // belongs, so it fails at decoding. Items count from 1, which gives "document 3, item 1".
  const auto decode = dir.write(
      "decode.yaml", std::string(kTranslateClass) + "---\n" + std::string(kTranslateGateway) +
                         "---\nkind: List\nitems:\n- kind: HTTPRoute\n  metadata: {name: r}\n"
                         "  spec: {parentRefs: 7}\n");
  // Valid YAML, but a bare string instead of an object.
  const auto scalar = dir.write("scalar.yaml", "just words\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> said;
  };
  // Each case lists fragments that must all appear in the message. In the first three a good class
  // comes before the bad document, so they also show that nothing is printed for what was read
  // earlier.
  const std::vector<Case> cases = {
      {{"-f", syntax.string()},
       {},
       {syntax.string() + ": document 2 (line 9)", "illegal map value"}},
      {{"-f", decode.string()}, {}, {decode.string() + ": document 3, item 1: kind HTTPRoute"}},
      {{"-f", "-"},
       std::string(kTranslateClass) + "---\n- a\n",
       {"standard input: document 2", "not an object"}},
      {{"-f", scalar.string()}, {}, {scalar.string() + ": document 1"}},
      {{"-f", (dir.path() / "missing.yaml").string()}, {}, {"missing.yaml", "No such file"}},
  };
  for (const Case& c : cases) {
    // The last argument, the file or "-", tells the cases apart in a failure message.
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args{"translate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Output ran = run_command(dir, args, {}, c.input);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    for (const std::string& text : c.said) {
      EXPECT_NE(ran.err.find(text), std::string::npos) << ran.err;
    }
  }
}

// Every string reads back from the YAML as the same string, never as a number, a boolean or
// null, whatever it looks like; lists and maps keep their shape.
TEST(TranslateCommand, WritesYamlThatReadsBackAsTheJson) {
  // The texts cover the ways a plain scalar can go wrong: words taken for booleans or null,
  // numbers and times, blanks at either end, characters with a meaning in YAML, line breaks, and a
  // letter outside ASCII. "plain words" and "path/to/x" are the harmless ones that may stand
  // unquoted.
  const std::vector<std::string> texts = {
      "plain words", "True", "false", "on", "No", "y", "~", "null", "", " lead", "trail ",
      "80", "-1", "1.5", "1e3", "0x1F", ".5", "a: b", "#x", "x #y", "- item", "[a]", "{a}",
      "*alias", "&anchor", "!tag", "|", ">", "'q'", "\"q\"", "two\nlines", "tab\there",
      "192.0.2.10:8080", "2024-05-01T12:00:00Z", "path/to/x", "%x", "@x", "`x", "?x", "é"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Puts the text in three places, as a map value, a list entry and a map value inside a list
    // entry, because each is written by a different branch.
    json::object doc{{"key", text}, {"list", json::array{text, json::object{{"in", text}}}}};
    const std::string yaml = json_to_yaml(json::serialize(doc));
    YAML::Node back;
    ASSERT_NO_THROW(back = YAML::Load(yaml)) << yaml;
    for (const YAML::Node& node : {back["key"], back["list"][0], back["list"][1]["in"]}) {
      ASSERT_TRUE(node.IsScalar()) << yaml;
      EXPECT_EQ(node.Scalar(), text) << yaml;
      // yaml-cpp gives a plain scalar the tag "?" and a quoted one "!". A quoted scalar is a
      // string by its form, so only a plain one must also resist being read as a boolean, a number
      // or null.
      if (node.Tag() == "?") {
        bool b = false;
        double d = 0;
        EXPECT_FALSE(YAML::convert<bool>::decode(node, b)) << yaml;
        EXPECT_FALSE(YAML::convert<double>::decode(node, d)) << yaml;
        EXPECT_FALSE(node.IsNull()) << yaml;
      }
    }
  }
  // Pins the exact layout: empty containers stay on their key's line, a list sits at its key's
  // indentation, and a nested list starts on the dash of its parent entry.
  EXPECT_EQ(json_to_yaml(R"({"a":[],"b":{},"c":[[1,2],{"d":null}],"e":true})"),
            "a: []\nb: {}\nc:\n- - 1\n  - 2\n- d: null\ne: true\n");
}

// Runs the binary against the server double three times: for its own class, for the other
// controller's class, and with the Gateway listing refused.
TEST(StatusCommand, TabulatesTheGatewaysOfTheClaimedClassesWithListenersAndRoutes) {
  TempDir dir;
  ApiServer api;
  const auto condition = [](std::string_view type, std::string_view status,
                            std::string_view reason) {
    return json::object{{"type", type},
                        {"status", status},
                        {"reason", reason},
                        {"message", ""},
                        {"lastTransitionTime", "2024-05-01T12:00:00Z"}};
  };
  api.upsert("gatewayclasses",
             json::object{{"metadata", meta("", "morv")},
                          {"spec", {{"controllerName", "morv.dev/gateway-controller"}}}});
  api.upsert("gatewayclasses", json::object{{"metadata", meta("", "theirs")},
                                            {"spec", {{"controllerName", "example.com/other"}}}});
  // The Gateway says Programmed=False while its listener says True. In the table the listener must
  // show False, with its own conditions still printed unchanged beside it.
  json::object gw = gateway_object("default", "web", {{"http", 8080, "HTTP", ""}});
  gw["status"] = json::object{
      {"conditions", json::array{condition("Accepted", "True", "Accepted"),
                                 condition("Programmed", "False", "AddressNotAssigned")}},
      {"listeners", json::array{json::object{
                        {"name", "http"},
                        {"attachedRoutes", 1},
                        {"supportedKinds", json::array{}},
                        {"conditions",
                         json::array{condition("Programmed", "True", "Programmed")}}}}}};
  api.upsert("gateways", std::move(gw));
  // Belongs to the class of the other controller, so the first run must leave it out and the
  // second must show it.
  json::object foreign = gateway_object("default", "foreign", {{"http", 80, "HTTP", ""}});
  foreign["spec"].as_object()["gatewayClassName"] = "theirs";
  api.upsert("gateways", std::move(foreign));
  const auto route = [&](std::string_view name, std::string_view controller,
                         std::string_view accepted, std::string_view reason,
                         std::string_view gateway = "web") {
    json::object r{{"metadata", meta("default", name)},
                   {"spec", {{"parentRefs", json::array{json::object{{"name", gateway}}}}}}};
    r["status"] = json::object{
        {"parents", json::array{json::object{
                        {"parentRef", {{"name", gateway}}},
                        {"controllerName", controller},
                        {"conditions", json::array{condition("Accepted", accepted, reason)}}}}}};
    api.upsert("httproutes", std::move(r));
  };
  route("app", "morv.dev/gateway-controller", "True", "Accepted");
  route("refused", "morv.dev/gateway-controller", "False", "NotAllowedByListeners");
  // Both the controller name and the Gateway differ from those of the first run, so this route
  // appears only in the second.
  route("elsewhere", "example.com/other", "True", "Accepted", "foreign");
  // A cluster without the experimental kinds is read all the same.
  api.set_served("tlsroutes", false);
  api.set_served("tcproutes", false);
  api.set_served("udproutes", false);

  const std::string config = kubeconfig(dir, api.url());
  const Output ran = run_command(dir, {"status"}, {"KUBECONFIG=" + config});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The widths follow the longest texts: default/web has 11 bytes and "HTTPRoute default/refused"
  // 25, each followed by two blanks. The route app is accepted and still shows False, because its
  // Gateway is not programmed.
  EXPECT_EQ(ran.out,
            "GATEWAY      OBJECT                     PROGRAMMED  CONDITIONS\n"
            "default/web  Gateway                    False       Accepted=True Accepted, "
            "Programmed=False AddressNotAssigned\n"
            "default/web  listener http              False       Programmed=True Programmed\n"
            "default/web  HTTPRoute default/app      False       Accepted=True Accepted\n"
            "default/web  HTTPRoute default/refused  False       Accepted=False "
            "NotAllowedByListeners\n");
  // Holds the command to reading: no request of the run may use another method.
  for (const auto& r : api.requests()) {
    EXPECT_EQ(r.method, "GET") << r.path;
  }

  const Output other =
      run_command(dir, {"status", "--controller-name=example.com/other"}, {"KUBECONFIG=" + config});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out.find("default/foreign  Gateway"), std::string::npos) << other.out;
  EXPECT_NE(other.out.find("HTTPRoute default/elsewhere"), std::string::npos) << other.out;
  EXPECT_EQ(other.out.find("default/web"), std::string::npos) << other.out;

  // Gateways are not an optional kind and a 403 is not a not-found reply, so the run has to fail,
  // unlike the unserved route kinds above.
  morv_testing::kube_api::Fault refuse;
  refuse.path = "/apis/gateway.networking.k8s.io/v1/gateways";
  refuse.code = 403;
  api.add_fault(refuse);
  const Output refused = run_command(dir, {"status"}, {"KUBECONFIG=" + config});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("could not list gateways"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace morv_gateway::subcommands_test
