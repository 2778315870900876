// The double against a real client: the Python `kubernetes` package lists,
// watches with bookmarks, gets, creates and merge-patches status through it.

#include "testing/kube_api/server.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "testing/process.hpp"

namespace morv_testing::kube_api {
namespace {

TEST(KubeApiDouble, SpeaksWhatThePythonClientExpects) {
  Options options;
  options.token = "py-token";
  options.bookmark_interval = std::chrono::milliseconds(100);
  ApiServer server(options);
  for (int i = 0; i < 5; ++i) {
    server.upsert("namespaces",
                  json::object{{"metadata", json::object{{"name", "ns-" + std::to_string(i)}}}});
  }
  server.upsert("secrets",
                json::object{{"metadata", json::object{{"name", "s"}, {"namespace", "ns-0"}}}});
  server.expire("secrets");

  auto result = run({std::string(kPython), MORV_KUBE_API_SCRIPT_DIR "/python_client_check.py",
                     server.url(), "py-token"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("OK"), std::string::npos) << result.output;
}

// The runnable server over HTTPS with a client certificate, through the
// kubeconfig it writes, read by the Python client's own kubeconfig loader.
TEST(KubeApiDouble, RunnableServerWritesAKubeconfigRealClientsLoad) {
  TempDir dir;
  const auto kubeconfig = dir.path() / "config";
  auto server = Child::spawn(
      {MORV_KUBE_API_SERVER, "--tls", "--client-certs", "--kubeconfig", kubeconfig.string()},
      SpawnOptions{.stdin_pipe = true});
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
  ASSERT_EQ(created.status, 0) << created.output;
  auto result = run({std::string(kPython), MORV_KUBE_API_SCRIPT_DIR "/python_client_check.py",
                     "--kubeconfig", kubeconfig.string()});
  EXPECT_EQ(result.status, 0) << result.output;
  server.close_stdin();
  EXPECT_TRUE(server.wait());
}

}  // namespace
}  // namespace morv_testing::kube_api
