/*
 * Checks how errors are made from errno values and how they behave once context or another error
 * is put around them.
 */
#include "morv_core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace morv_core {
namespace {

TEST(IoError, ErrnoKindsAndTexts) {
  struct Row {
    int err;
    ErrorKind kind;
  };
  // EACCES and EPERM share one kind, while EIO has no case in the mapping and must fall back to
  // Other.
  const Row rows[] = {
      {ENOENT, ErrorKind::NotFound},          {EACCES, ErrorKind::PermissionDenied},
      {EPERM, ErrorKind::PermissionDenied},   {ECONNREFUSED, ErrorKind::ConnectionRefused},
      {ETIMEDOUT, ErrorKind::TimedOut},       {EADDRINUSE, ErrorKind::AddrInUse},
      {EIO, ErrorKind::Other},
  };
  for (const Row& r : rows) {
    IoError e = IoError::from_errno(r.err);
    EXPECT_EQ(e.kind(), r.kind) << r.err;
    EXPECT_EQ(e.os_error(), r.err);
    // Compared with `errno_text` rather than literals, so the rows do not repeat the system's
    // wording.
    EXPECT_EQ(e.message(), errno_text(r.err));
  }
  EXPECT_EQ(IoError::from_errno(ENOENT, "/etc/x").message(), "/etc/x: No such file or directory");
}

TEST(IoError, ContextKeepsKindAndChainsCause) {
  IoError inner(ErrorKind::InvalidData, "bad pem");
  IoError outer = inner.context("access_log /var/log/a");
  EXPECT_EQ(outer.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(outer.message(), "access_log /var/log/a: bad pem");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "bad pem");
  // The cause's text is already the tail of the outer text: not repeated.
  EXPECT_EQ(outer.chain(), "access_log /var/log/a: bad pem");

  // Here the outer text lacks the inner one, so `chain` has to append it, and the kind is the one
  // given instead of the inner InvalidData.
  IoError wrapped = inner.wrap(ErrorKind::Other, "could not load");
  EXPECT_EQ(wrapped.kind(), ErrorKind::Other);
  EXPECT_EQ(wrapped.chain(), "could not load: bad pem");
}

}  // namespace
}  // namespace morv_core
