#include "morv_k8s/bin/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace morv_gateway {
namespace {

struct Decoded {
  char32_t cp = 0;
  std::size_t len = 0;  // 0: the byte at the position does not start a valid sequence
};

// One strict UTF-8 sequence at `pos` (no overlongs, no surrogates, nothing above U+10FFFF).
Decoded decode_utf8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1fu, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0fu, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return {};
  }
  if (pos + len > s.size()) return {};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xc0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3fu);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {};
  return {cp, len};
}

struct Range {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t cp, std::span<const Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

constexpr std::array<Range, 10> kWhiteSpace{{{0x09, 0x0d},
                                             {0x20, 0x20},
                                             {0x85, 0x85},
                                             {0xa0, 0xa0},
                                             {0x1680, 0x1680},
                                             {0x2000, 0x200a},
                                             {0x2028, 0x2029},
                                             {0x202f, 0x202f},
                                             {0x205f, 0x205f},
                                             {0x3000, 0x3000}}};

// Characters an argument shows escaped because a terminal would not show them as themselves:
// controls, format and invisible characters, private use and non-characters, and the common
// combining blocks (a combining mark at the start would merge with the opening quote).
constexpr std::array<Range, 24> kEscaped{
    {{0x00, 0x1f},       {0x7f, 0x9f},       {0xad, 0xad},        {0x300, 0x36f},
     {0x483, 0x489},     {0x61c, 0x61c},     {0x180e, 0x180e},    {0x1ab0, 0x1aff},
     {0x1dc0, 0x1dff},   {0x200b, 0x200f},   {0x2028, 0x202e},    {0x2060, 0x206f},
     {0x20d0, 0x20ff},   {0xd800, 0xdfff},   {0xe000, 0xf8ff},    {0xfe00, 0xfe0f},
     {0xfe20, 0xfe2f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},    {0xfffe, 0xffff},
     {0xe0000, 0xe007f}, {0xe0100, 0xe01ef}, {0xf0000, 0x10ffff}, {0x1fffe, 0x1ffff}}};

// Bytes of `s` from `pos` that form one white-space character, or 0.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const Decoded d = decode_utf8(s, pos);
  return d.len != 0 && in_ranges(d.cp, kWhiteSpace) ? d.len : 0;
}

std::string_view trim(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = white_space_at(s, 0)) != 0;) s.remove_prefix(n);
  // White space at the end: find the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    const std::size_t n = white_space_at(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

enum class Opt : std::uint8_t { ControllerName, CertDir, AddressPool, EnsureClass, Help };

constexpr std::array<std::pair<std::string_view, Opt>, 6> kOptions{{
    {"--controller-name", Opt::ControllerName},
    {"--cert-dir", Opt::CertDir},
    {"--address-pool", Opt::AddressPool},
    {"--ensure-class", Opt::EnsureClass},
    {"-h", Opt::Help},
    {"--help", Opt::Help},
}};

Exit usage_error(std::string first_line, std::string_view default_name) {
  return Exit{1, {}, std::move(first_line) + "\n\n" + usage_text(default_name) + "\n"};
}

}  // namespace

std::string usage_text(std::string_view default_controller_name) {
  constexpr std::string_view kPad = "                           ";  // 27 spaces
  std::string out;
  out += "morv-gateway \u2014 Kubernetes Gateway API controller for morv\n";
  out += "\n";
  out += "usage: morv-gateway [options]\n";
  out += "\n";
  out += "  --controller-name NAME   GatewayClass.spec.controllerName to claim\n";
  out += fmt::format("{}(default {})\n", kPad, default_controller_name);
  out += "  --address-pool A,B,C     addresses to hand out, one per Gateway. Each must\n";
  out += fmt::format("{}already exist on this host: the controller binds\n", kPad);
  out += fmt::format("{}<address>:<listener port> for every Gateway it\n", kPad);
  out += fmt::format("{}accepts, which is what lets four Gateways all\n", kPad);
  out += fmt::format("{}declare port 80. In a real cluster this is what an\n", kPad);
  out += fmt::format("{}L2 address pool (MetalLB) provides.\n", kPad);
  out += "  --cert-dir DIR           where certificateRef material is written\n";
  out += fmt::format("{}(default /tmp/morv-gateway-certs)\n", kPad);
  out += "  --ensure-class NAME      create this GatewayClass at startup if absent.\n";
  out += fmt::format("{}For test harnesses only.\n", kPad);
  out += "  -h, --help\n";
  return out;
}

std::vector<std::string> split_address_pool(std::string_view value) {
  std::vector<std::string> pool;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = trim(value.substr(0, comma));
    if (!piece.empty()) pool.emplace_back(piece);
    if (comma == std::string_view::npos) return pool;
    value.remove_prefix(comma + 1);
  }
}

std::string quote_argument(std::string_view arg) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < arg.size();) {
    const Decoded d = decode_utf8(arg, pos);
    if (d.len == 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(arg[pos]));
      ++pos;
      continue;
    }
    switch (d.cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (in_ranges(d.cp, kEscaped)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
        } else {
          out.append(arg.substr(pos, d.len));
        }
    }
    pos += d.len;
  }
  out += '"';
  return out;
}

Parsed parse_command_line(std::span<const std::string_view> args) {
  CommandLine line;
  const std::string default_name = line.options.controller_name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto* found = std::find_if(kOptions.begin(), kOptions.end(),
                                     [arg](const auto& entry) { return entry.first == arg; });
    if (found == kOptions.end()) {
      return usage_error("morv-gateway: unknown argument " + quote_argument(arg), default_name);
    }
    if (found->second == Opt::Help) return Exit{0, usage_text(default_name), {}};
    if (i + 1 == args.size()) {
      return std::unexpected(Failure{std::string(arg) + " needs a value", {}});
    }
    const std::string_view value = args[++i];
    switch (found->second) {
      case Opt::ControllerName:
        line.options.controller_name = value;
        break;
      case Opt::CertDir:
        line.options.cert_dir = value;
        break;
      case Opt::AddressPool:
        line.address_pool = split_address_pool(value);
        break;
      case Opt::EnsureClass:
        line.ensure_class = std::string(value);
        break;
      case Opt::Help:
        break;
    }
  }
  if (line.address_pool.empty()) {
    return usage_error("morv-gateway: --address-pool is required", default_name);
  }
  return line;
}

}  // namespace morv_gateway
