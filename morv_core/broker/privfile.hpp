#pragma once
// The one way in which the data plane opens the files its configuration names
// (certificates, keys, CA lists, password files, logs). The file is opened
// directly; only when that fails for lack of permission and a broker client is
// set does the broker open it and pass the descriptor back. Errors of direct file
// calls name the file ("{path}: {cause}"); broker failures carry the broker's
// text. Blocking calls, made while a generation is loaded.
#include <string>
#include <string_view>

#include "morv_core/error.hpp"
#include "morv_core/fd.hpp"

namespace morv_core::broker::client {
class BrokerClient;
}

namespace morv_core::broker::privfile {

// The whole file as bytes.
IoResult<std::string> read(std::string_view path);
// As above, as well-formed UTF-8 text ("{path}: not valid UTF-8" otherwise).
IoResult<std::string> read_to_string(std::string_view path);
// A file open for appending, created (mode 0666 less the umask) when missing.
IoResult<OwnedFd> open_append(std::string_view path);

// The same with an explicit broker client instead of the process-wide one
// (null: none).
IoResult<std::string> read(std::string_view path, const broker::client::BrokerClient* broker);
IoResult<std::string> read_to_string(std::string_view path,
                                     const broker::client::BrokerClient* broker);
IoResult<OwnedFd> open_append(std::string_view path, const broker::client::BrokerClient* broker);

// Whether a failure is one of permission (the broker may still open the file).
bool wants_broker(const IoError& error) noexcept;

// An error of the same kind whose text is "{path}: {error}".
IoError annotate(std::string_view path, const IoError& error);

}  // namespace morv_core::broker::privfile
