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

}  // namespace
}  // namespace morv_testing::kube_api
