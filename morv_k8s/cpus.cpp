/*
 * Works out a CPU count for the process from the scheduler's affinity mask and the cgroup files.
 * The quota search takes each usable line of the process's cgroup list, walks from that cgroup up
 * to the hierarchy's root and keeps the smallest count found. Unreadable files and malformed texts
 * count as no quota, so they never lower the result. Nothing is cached: each call reads the files
 * again.
 */
#include "morv_k8s/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "morv_ir/text.hpp"

namespace morv_k8s::cpus {
namespace {

// The whole trimmed text must be digits: a sign, trailing characters or a value beyond 64 bits
// gives none.
std::optional<std::uint64_t> number(std::string_view text) {
  text = morv_ir::trim_white_space(text);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::size_t> rounded_up(std::uint64_t quota, std::uint64_t period) {
  if (period == 0 || quota == 0) return std::nullopt;
  // Adding period - 1 makes the integer division round up: (150000 + 99999) / 100000 is 2, while
  // 100000 over 100000 stays 1.
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The smallest of `found` and `next`, either of them none.
void keep_least(std::optional<std::size_t>& found, std::optional<std::size_t> next) {
  // A level without a quota leaves `found` alone, so it can't lift the limit another level set.
  if (next && (!found || *next < *found)) found = next;
}

// The quota of the process's cgroup and of every cgroup above it: a parent's quota bounds its
// children's.
std::optional<std::size_t> cgroup_quota() {
  const auto self = read_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  std::optional<std::size_t> found;
  std::istringstream lines(*self);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy:controllers:path"; v2 has hierarchy 0 and no controllers.
    const std::size_t first = line.find(':');
    // Without a first colon, npos + 1 wraps to 0 and this search finds none either; the check
    // below skips the line.
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    std::string root;
    if (v2) {
      root = "/sys/fs/cgroup";
    } else if (("," + std::string(controllers) + ",").find(",cpu,") != std::string::npos) {
      // The commas put around the list make only a whole name match: "cpu,cpuacct" does, "cpuset"
      // doesn't.
      root = "/sys/fs/cgroup/" + std::string(controllers);
    } else {
      continue;
    }
    // From the process's own cgroup up to the root of the hierarchy (a namespaced cgroup file
    // system shows "/" as its own).
    for (;;) {
      const std::string dir = root + (path == "/" ? "" : path);
      if (v2) {
        if (const auto text = read_file(dir + "/cpu.max")) keep_least(found, from_cpu_max(*text));
      } else {
        const auto quota = read_file(dir + "/cpu.cfs_quota_us");
        const auto period = read_file(dir + "/cpu.cfs_period_us");
        if (quota && period) keep_least(found, from_cfs(*quota, *period));
      }
      // Tested after the reads, so the root's own files are read too.
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.rfind('/');
      // "/a/b" becomes "/a", then "/", where the walk ends.
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return found;
}

}  // namespace

std::optional<std::size_t> from_cpu_max(std::string_view text) {
  text = morv_ir::trim_white_space(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = number(quota);
  const auto p = number(text.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return rounded_up(*q, *p);
}

std::optional<std::size_t> from_cfs(std::string_view quota, std::string_view period) {
  const auto q = number(quota);
  const auto p = number(period);
  // -1 (no quota) is no unsigned number.
  if (!q || !p) return std::nullopt;
  return rounded_up(*q, *p);
}

std::size_t usable() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, n stays 0 and becomes 1 below.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = 1;
  // With 8 CPUs in the mask and a quota of 1.5, the result is 2.
  if (const auto quota = cgroup_quota()) n = std::min(n, std::max<std::size_t>(*quota, 1));
  return n;
}

}  // namespace morv_k8s::cpus
