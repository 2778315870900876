// The content check of a TLS Secret: our own scan of PEM blocks, with OpenSSL doing the Base64.

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <string_view>

#include "morv_ir/text.hpp"
#include "morv_k8s/lower/pem.hpp"

namespace morv_k8s::lower {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

struct PemBlock {
  std::string_view label;
  bool readable = false;  // its end line matches and its body is Base64 of at least one byte
};

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// The label of a "-----BEGIN <label>-----" or "-----END <label>-----" line.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view opener) {
  line = trim_end(line);
  if (!line.starts_with(opener) || line.size() < opener.size() + kDashes.size() ||
      !line.ends_with(kDashes)) {
    return std::nullopt;
  }
  return line.substr(opener.size(), line.size() - opener.size() - kDashes.size());
}

bool base64_char(unsigned char c) {
  return morv_ir::is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '/' || c == '=';
}

// Whether the body lines are standard Base64 that decodes to at least one byte. The alphabet is
// checked first: OpenSSL's decoder would stop quietly at a "-" and skip other stray bytes.
bool decodes(std::string_view body) {
  std::string compact;
  compact.reserve(body.size());
  for (char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (!base64_char(c)) return false;
    compact.push_back(ch);
  }
  if (compact.empty() || compact.size() > INT_MAX / 2) return false;
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      &EVP_ENCODE_CTX_free);
  if (!ctx) return false;
  EVP_DecodeInit(ctx.get());
  std::string out(compact.size() / 4 * 3 + 80, '\0');
  int len = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecodeUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(compact.data()),
                       static_cast<int>(compact.size())) < 0) {
    return false;
  }
  if (EVP_DecodeFinal(ctx.get(), dst + len, &tail) < 0) return false;
  return len + tail > 0;
}

// Reads the PEM blocks of a text one by one. Text outside blocks is passed over. A block whose
// end line is missing (the text ends, or another BEGIN line comes first) is unreadable; the scan
// goes on at that BEGIN line.
class PemScanner {
 public:
  explicit PemScanner(std::string_view text) : rest(text) {}

  std::optional<PemBlock> next() {
    while (!rest.empty()) {
      std::optional<std::string_view> label = marker_label(take_line(), kBegin);
      if (!label) continue;
      const char* body_start = rest.data();
      while (!rest.empty()) {
        std::string_view before = rest;
        std::string_view line = take_line();
        if (line.starts_with(kBegin)) {
          rest = before;
          return PemBlock{*label, false};
        }
        if (line.starts_with(kEnd)) {
          std::string_view body(body_start, static_cast<std::size_t>(before.data() - body_start));
          const bool ends_well = marker_label(line, kEnd) == label;
          return PemBlock{*label, ends_well && decodes(body)};
        }
      }
      return PemBlock{*label, false};
    }
    return std::nullopt;
  }

 private:
  std::string_view take_line() {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    return line;
  }

  std::string_view rest;
};

std::string_view text_of(const api::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_private_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// A readable CERTIFICATE block anywhere; other and unreadable blocks are passed over.
bool has_certificate(std::string_view text) {
  PemScanner scan(text);
  while (auto block = scan.next()) {
    if (block->readable && block->label == "CERTIFICATE") return true;
  }
  return false;
}

// A private key block before the first unreadable block. Encrypted keys do not count.
bool has_private_key(std::string_view text) {
  PemScanner scan(text);
  while (auto block = scan.next()) {
    if (!block->readable) return false;
    if (is_private_key_label(block->label)) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> check_pem(const world::CertPem& pem) {
  if (!has_certificate(text_of(pem.cert))) {
    return std::unexpected("tls.crt contains no PEM certificate");
  }
  if (!has_private_key(text_of(pem.key))) {
    return std::unexpected("tls.key contains no PEM private key");
  }
  return {};
}

}  // namespace morv_k8s::lower
