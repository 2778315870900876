#pragma once
// The error that ends the process, and the report written for it on standard error.
#include <string>
#include <vector>

namespace morv_gateway {

// A start-up or controller failure: what went wrong, then the errors that led to it, outermost
// first.
struct Failure {
  std::string message;
  std::vector<std::string> causes;
};

// "Error: <message>\n", then, when there are causes, an empty line, "Caused by:" and one line per
// cause: indented by four spaces when there is one, numbered from 0 in a field of five
// characters otherwise. Further lines of a message are indented to where the message began.
std::string render_report(const Failure& failure);

}  // namespace morv_gateway
