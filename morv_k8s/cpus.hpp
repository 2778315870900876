#pragma once
// How many CPUs the process may use: those its affinity mask allows, fewer when a cgroup CPU
// quota grants less (rounded up: a quota of 1.5 CPUs is 2). The data plane runs that many worker
// threads unless told otherwise.
#include <cstddef>
#include <optional>
#include <string_view>

namespace morv_k8s::cpus {

// The CPUs of a cgroup v2 `cpu.max` text ("max 100000", "150000 100000"); none without a quota
// or when the text is not of that form.
std::optional<std::size_t> from_cpu_max(std::string_view text);
// The CPUs of cgroup v1's `cpu.cfs_quota_us` and `cpu.cfs_period_us` texts; none for a quota of
// -1 or a text that is no number.
std::optional<std::size_t> from_cfs(std::string_view quota, std::string_view period);

// The CPUs the calling process may use; at least 1.
std::size_t usable();

}  // namespace morv_k8s::cpus
