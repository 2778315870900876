/*
 * Converts between JSON text and JsonValue trees. Parsing feeds Boost.JSON's event parser into a
 * handler that builds the tree in place, and the finished root is moved out once the whole text
 * has been accepted. Number events keep their source text, not the converted value, so writing a
 * parsed value back reproduces it digit for digit. Writing is a recursive walk that appends to one
 * output string.
 */
#include "morv_k8s/api/jsonvalue.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "morv_ir/json_escape.hpp"

namespace morv_k8s::api {
namespace {

namespace bj = boost::json;

// Builds a JsonValue from the parser's events, keeping members in document order.
class Builder {
 public:
  // Boost.JSON requires these four limits of a handler. The largest size_t leaves sizes unbounded
  // here; nesting is bounded by the parser's max_depth.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // A handler that returned false would stop the parser. None here does, so a syntax error comes
  // from the parser itself.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    // Takes the slot before pushing: slot() reads open_.back() as the parent, which must still be
    // the enclosing container.
    auto& v = slot();
    v.emplace<JsonValue::Object>();
    open_.push_back(&v);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code&) {
    auto& v = slot();
    v.emplace<JsonValue::Array>();
    open_.push_back(&v);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  // A long or escaped token may arrive in pieces. The part events collect them in buf_ and the
  // final event adds the last piece. Keys, strings and numbers share the buffer, so each final
  // event must leave it empty.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    key_ = std::move(buf_);
    // A moved-from string has an unspecified value; without the clear, leftovers could prefix the
    // next token.
    buf_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    buf_.append(s.data(), s.size());
    slot().emplace<std::string>(std::move(buf_));
    buf_.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored: `1e3` stays "1e3" instead of becoming 1000.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    slot().emplace<bool>(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    // The new slot already holds null, so creating it is enough.
    slot();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  JsonValue take() { return std::move(root_); }

 private:
  bool number(bj::string_view s) {
    buf_.append(s.data(), s.size());
    slot().emplace<JsonValue::Number>(JsonValue::Number{std::move(buf_)});
    buf_.clear();
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  // A new null value where the next value of the document goes: the root, the end of
  // the open array, or a member under the last key of the open object. Values are
  // built in place; an open container's parent gains no siblings until it closes, so
  // the pointers in open_ stay valid.
  JsonValue::Variant& slot() {
    if (open_.empty()) return root_.get();
    auto& top = *open_.back();
    if (auto* arr = std::get_if<JsonValue::Array>(&top)) return arr->emplace_back().get();
    auto& obj = std::get<JsonValue::Object>(top);
    // Appends without looking for an equal key, so `{"a":1,"a":2}` yields two members.
    obj.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key_)),
                     std::forward_as_tuple());
    key_.clear();
    return obj.back().second.get();
  }

  // The containers still open, outermost first; empty before the root value and again after it
  // closes.
  std::vector<JsonValue::Variant*> open_;
  std::string key_;
  std::string buf_;
  JsonValue root_;
};

void append_text(std::string& out, const JsonValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, JsonValue::Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, JsonValue::Number>) {
          // Copied unchecked, so a Number built by hand must hold valid JSON number text.
          out += x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, x);
        } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i != 0) out += ',';
            append_text(out, x[i]);
          }
          out += ']';
        } else {
          // Whatever is left is Object. An alternative added to Variant would also land here
          // unless it gets its own branch.
          out += '{';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i != 0) out += ',';
            append_json_string(out, x[i].first);
            out += ':';
            append_text(out, x[i].second);
          }
          out += '}';
        }
      },
      v.get());
}

}  // namespace

std::expected<JsonValue, JsonSyntaxError> parse_json_value(std::string_view text) {
  bj::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  bj::basic_parser<Builder> parser(opt);
  bj::error_code ec;
  // The false says no more input follows, so a document that breaks off early is an error.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document: for `{}x` it uses 2 of 3 bytes, and the rest is
  // reported here.
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) {
    JsonSyntaxError err;
    if (ec == bj::error::too_deep) {
      err.message = "recursion limit exceeded";
    } else if (ec == bj::error::extra_data) {
      err.message = "trailing characters";
    } else {
      err.message = ec.message();
    }
    err.line = 1;
    for (std::size_t i = 0; i < used && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++err.line;
        err.column = 0;
      } else {
        ++err.column;
      }
    }
    return std::unexpected(std::move(err));
  }
  return parser.handler().take();
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  append_text(out, value);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  morv_ir::json::write_string(out, text);
}

}  // namespace morv_k8s::api
