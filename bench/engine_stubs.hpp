// Host services for benchmarks that run the engine alone: no file exists and no credential
// verifies, so a request's cost is the engine's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "morv_engine/phases.hpp"

namespace bench_support {

class NoFiles final : public morv_engine::phases::FileSystem {
 public:
  morv_engine::phases::Task<morv_engine::phases::Stat> stat(std::string_view) override {
    co_return morv_engine::phases::Stat::missing();
  }
};

class NoCredentials final : public morv_engine::phases::Credentials {
 public:
  std::uint8_t verify(std::string_view, std::optional<std::string_view>) override { return 0; }
};

}  // namespace bench_support
