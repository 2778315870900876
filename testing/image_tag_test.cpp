// scripts/image-tag names the build identity that --version, the build metric and the image tag
// carry: two different source trees must never share a name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/process.hpp"

namespace morv_testing {
namespace {

namespace fs = std::filesystem;

class ImageTag : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("morv-image-tag-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scripts");
    fs::copy_file(fs::path(MORV_TESTING_DIR) / ".." / "scripts" / "image-tag",
                  dir_ / "scripts" / "image-tag");
    write("VERSION", "1.4.2\n");
    write(".gitignore", "/build/\n");
    git({"init", "-q"});
    git({"add", "-A"});
    commit("release");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir_.string(), "-c", "user.name=t", "-c",
                               "user.email=t@example.com"});
    const RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void commit(const std::string& message) { git({"commit", "-q", "--allow-empty", "-m", message}); }
  std::string tag() {
    const RunResult r = run({(dir_ / "scripts" / "image-tag").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string head() {
    const RunResult r = run({"git", "-C", dir_.string(), "rev-parse", "--short=12", "HEAD"});
    return r.output.substr(0, 12);
  }

  fs::path dir_;
};

TEST_F(ImageTag, EveryDifferentTreeHasItsOwnName) {
  EXPECT_EQ(tag(), "1.4.2");

  commit("one");
  commit("two");
  const std::string clean = tag();
  EXPECT_EQ(clean, "1.4.2-2-g" + head());

  // An untracked source, which the build takes in, is a change; an ignored file is not.
  write("build/out.o", "object");
  EXPECT_EQ(tag(), clean);
  write("morv_x/new.cpp", "int a;\n");
  const std::string untracked = tag();
  EXPECT_TRUE(untracked.starts_with(clean + "-dirty.")) << untracked;
  write("morv_x/new.cpp", "int b;\n");
  const std::string other_untracked = tag();
  EXPECT_TRUE(other_untracked.starts_with(clean + "-dirty.")) << other_untracked;
  EXPECT_NE(untracked, other_untracked);
  fs::remove(dir_ / "morv_x" / "new.cpp");
  EXPECT_EQ(tag(), clean);

  // Two different changes to a tracked file are two names; undoing the change gives the clean
  // name back.
  write("VERSION", "1.4.2\n\n");
  const std::string edited = tag();
  write("VERSION", "1.4.2\n\n\n");
  EXPECT_NE(tag(), edited);
  EXPECT_TRUE(edited.starts_with(clean + "-dirty.")) << edited;
  write("VERSION", "1.4.2\n");
  EXPECT_EQ(tag(), clean);

  // A release tag marks the release even when VERSION was set earlier.
  git({"tag", "v1.4.2"});
  EXPECT_EQ(tag(), "1.4.2");
}

}  // namespace
}  // namespace morv_testing
