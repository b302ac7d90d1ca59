#pragma once

// A kernel directory whose parent can be given to a user other than root, and beside it a
// directory only root may enter, holding a secret `status` and an empty `tag`: what that user
// would point the kernel directory at, to have a daemon run as root read or write root's files.
// Made by root, under a directory of the test's, which it opens to others (0755) so that the
// user can reach the parent.

#include "child_process.h"

#include <string>
#include <string_view>
#include <sys/types.h>

inline constexpr uid_t OTHER_USER = NOBODY; // and its group NOGROUP
inline constexpr std::string_view SECRET_TEXT = "root:$6$never-for-clients:19000:0:99999:7:::\n";

class swappable_kernel_dir {
  public:
    // <dir>/parent/kernel, root's, holding `status` and empty control files; <dir>/secret.
    swappable_kernel_dir(const std::string& dir, std::string_view status);

    const std::string& kernel_dir() const { return kernel_; }
    const std::string& parent() const { return parent_; }
    const std::string& secret_dir() const { return secret_; }

    void give_parent_to_user() const; // chown to OTHER_USER
    // As OTHER_USER: the kernel directory renamed to `kernel.moved` and a link to the secret
    // directory put in its place. False when the user could not.
    bool swap_as_user() const;
    // As OTHER_USER: `link` (a path) replaced by a link to `target`. False when the user could
    // not.
    bool link_as_user(const std::string& link, const std::string& target) const;

  private:
    std::string parent_, kernel_, secret_;
};
