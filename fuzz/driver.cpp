// The runner of the fuzz targets when they are built by a compiler without libFuzzer (g++, which
// builds the shipped binary and so the sanitizer tree the tests run in). It takes the command
// line that scripts/test gives libFuzzer:
//
//   fuzz_<name> -max_total_time=SECONDS -print_final_stats=1 -artifact_prefix=DIR/ WORK SEEDS...
//
// runs every input of the folders once, then mutates them (byte flips, inserted, removed and
// repeated runs of bytes, splices of two inputs, bytes that parsers treat specially) until the
// time is up. It has no coverage feedback: it keeps the targets building and running against the
// code of the release compiler, and shakes the seed corpus. Coverage-guided runs are
// scripts/fuzz's, with clang's libFuzzer. An input that ends the process (a sanitizer report, an
// abort, a crash) is written to the artifact prefix as crash-<hash> before the process ends.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

// The input being run, written out if the process dies on it.
std::vector<std::uint8_t> current;
std::string artifact_prefix;

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

void save_current() {
  char name[32];
  std::snprintf(name, sizeof name, "crash-%016llx",
                static_cast<unsigned long long>(fnv1a(current)));
  const std::string path = artifact_prefix + name;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz driver: input written to %s\n", path.c_str());
  }
}

extern "C" void on_fatal_signal(int sig) {
  save_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxInput) bytes.resize(kMaxInput);
  return bytes;
}

void load(const std::filesystem::path& dir, std::vector<std::vector<std::uint8_t>>& inputs) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    if (std::filesystem::is_regular_file(dir, ec)) inputs.push_back(read_file(dir));
    return;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) inputs.push_back(read_file(f));
}

// Bytes that parsers of text protocols and JSON decide on.
constexpr char kSpecialBytes[] = "\r\n\t :;,=\"'\\/%{}[]<>()09aZ\xff\x80\x00";
constexpr std::string_view kSpecial(kSpecialBytes, sizeof kSpecialBytes - 1);

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::vector<std::uint8_t> mutate(const std::vector<std::vector<std::uint8_t>>& pool) {
    std::vector<std::uint8_t> out = pool[below(pool.size())];
    const std::size_t steps = 1 + below(4);
    for (std::size_t i = 0; i < steps; ++i) step(out, pool);
    if (out.size() > kMaxInput) out.resize(kMaxInput);
    return out;
  }

 private:
  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  void step(std::vector<std::uint8_t>& out, const std::vector<std::vector<std::uint8_t>>& pool) {
    const auto at = [&] { return below(out.size() + 1); };
    switch (below(7)) {
      case 0:  // flip a bit
        if (!out.empty()) out[below(out.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // a special byte in place of one or before one
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at()),
                   static_cast<std::uint8_t>(kSpecial[below(kSpecial.size())]));
        break;
      case 2: {  // remove a run
        if (out.empty()) break;
        const std::size_t from = below(out.size());
        const std::size_t len = 1 + below(std::min<std::size_t>(out.size() - from, 16));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(from),
                  out.begin() + static_cast<std::ptrdiff_t>(from + len));
        break;
      }
      case 3: {  // repeat a run
        if (out.empty()) break;
        const std::size_t from = below(out.size());
        const std::size_t len = 1 + below(std::min<std::size_t>(out.size() - from, 64));
        const std::vector<std::uint8_t> run(out.begin() + static_cast<std::ptrdiff_t>(from),
                                            out.begin() + static_cast<std::ptrdiff_t>(from + len));
        const std::size_t times = 1 + below(8);
        for (std::size_t t = 0; t < times; ++t) {
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(from), run.begin(), run.end());
        }
        break;
      }
      case 4: {  // splice: the head of this input, the tail of another
        const auto& other = pool[below(pool.size())];
        const std::size_t cut = at();
        const std::size_t from = below(other.size() + 1);
        out.resize(cut);
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 5:  // a random byte
        if (!out.empty()) out[below(out.size())] = static_cast<std::uint8_t>(below(256));
        break;
      default:  // truncate
        out.resize(at());
        break;
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::vector<std::filesystem::path> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-max_total_time=")) {
      seconds = std::atof(argv[i] + std::strlen("-max_total_time="));
    } else if (arg.starts_with("-artifact_prefix=")) {
      artifact_prefix = std::string(arg.substr(std::strlen("-artifact_prefix=")));
    } else if (arg.starts_with("-")) {
      continue;  // libFuzzer's other flags mean nothing here
    } else {
      dirs.emplace_back(arg);
    }
  }
  __sanitizer_set_death_callback(save_current);
  for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    std::signal(sig, on_fatal_signal);

  std::vector<std::vector<std::uint8_t>> pool;
  for (const auto& d : dirs) load(d, pool);
  pool.emplace_back();  // the empty input

  std::uint64_t runs = 0;
  for (const auto& input : pool) {
    current = input;
    LLVMFuzzerTestOneInput(current.data(), current.size());
    ++runs;
  }
  Mutator mutator(std::random_device{}());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 64; ++i) {
      current = mutator.mutate(pool);
      LLVMFuzzerTestOneInput(current.data(), current.size());
      ++runs;
    }
  }
  std::printf("stat::number_of_executed_units: %llu\n", static_cast<unsigned long long>(runs));
  return 0;
}
