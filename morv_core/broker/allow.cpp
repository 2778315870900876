/*
 * Turns the allow-list into text for a refusal message, read prefixes before append ones, with
 * invalid UTF-8 replaced; an empty list gives an empty string.
 */
#include "morv_core/broker/allow.hpp"

#include "morv_core/broker/proto.hpp"

namespace morv_core::broker::allow {

std::string AllowList::describe() const {
  std::string out;
  for (const std::string& p : read) {
    out += "\n  read ";
    out += proto::lossy_utf8(p);
  }
  for (const std::string& p : append) {
    out += "\n  append ";
    out += proto::lossy_utf8(p);
  }
  return out;
}

}  // namespace morv_core::broker::allow
