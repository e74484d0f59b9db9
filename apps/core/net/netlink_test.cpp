#include "net/netlink.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pellix::core::net::nl {
namespace {

// The desktop shows its administrator text when the core's log says "access is denied": every
// refusal for want of privilege must say so, and nothing else may.
TEST(NetlinkErrors, RefusalsForWantOfPrivilegeSayAccessIsDenied) {
  struct Case {
    int error;
    bool libnl;
    const char* expected;
  };
  const Case cases[] = {
      {-nl_syserr2nlerr(EPERM), true, "add routing rule: access is denied"},
      {-nl_syserr2nlerr(EACCES), true, "add routing rule: access is denied"},
      {-NLE_EXIST, true, "add routing rule: Object exists"},
      {EPERM, false, "add routing rule: access is denied"},
      {EACCES, false, "add routing rule: access is denied"},
      {ENODEV, false, "add routing rule: No such device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.libnl ? describe_failure("add routing rule", c.error) : describe_errno("add routing rule", c.error),
              c.expected);
  }
}

}  // namespace
}  // namespace pellix::core::net::nl
