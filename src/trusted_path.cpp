#include "trusted_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int MAX_LINKS = 40; // as many as the kernel's own path resolution follows

// What is left of the path to walk, in one buffer; a link's target is put in front of it.
class remaining_path {
  public:
    bool done() const { return begin_ == end_; }
    bool absolute() const { return !done() && text_[begin_] == '/'; }

    // The next component, the slashes before it skipped; empty when only slashes were left.
    std::string_view next() {
        while (begin_ < end_ && text_[begin_] == '/')
            ++begin_;
        size_t from = begin_;
        while (begin_ < end_ && text_[begin_] != '/')
            ++begin_;
        return {text_ + from, begin_ - from};
    }

    // `front`, then a slash, then what was left; false when that does not fit.
    bool prepend(std::string_view front) {
        size_t left = end_ - begin_;
        size_t joint = left > 0 ? 1 : 0;
        if (front.size() + joint + left > sizeof text_) return false;
        memmove(text_ + front.size() + joint, text_ + begin_, left);
        memcpy(text_, front.data(), front.size());
        if (joint) text_[front.size()] = '/';
        begin_ = 0;
        end_ = front.size() + joint + left;
        return true;
    }

  private:
    char text_[PATH_MAX];
    size_t begin_ = 0;
    size_t end_ = 0;
};

bool facts_of(int fd, path_entry& entry) {
    struct stat facts {};
    if (fstat(fd, &facts) != 0) return false;
    entry = {facts.st_uid, facts.st_mode};
    return true;
}

path_walk ended(path_check check, int error = 0) {
    path_walk walk;
    walk.check = check;
    walk.error = error;
    return walk;
}
} // namespace

entry_verdict judge_path_entry(const path_entry& entry, bool ends_walk, bool root_only) {
    bool directory = S_ISDIR(entry.mode);
    if (root_only) {
        if (entry.owner != 0) return entry_verdict::untrusted;
        bool others_write = (entry.mode & (S_IWGRP | S_IWOTH)) != 0;
        bool sticky = (entry.mode & S_ISVTX) != 0;
        // In a sticky directory others can add entries but not rename or remove root's: it
        // may be passed through, never be the directory the walk ends at.
        if (directory && others_write && (ends_walk || !sticky)) return entry_verdict::untrusted;
    }
    if (S_ISLNK(entry.mode)) return entry_verdict::follow;
    return directory ? entry_verdict::enter : entry_verdict::file;
}

namespace {
// The root directory, where an absolute path is walked from: this process's own root, opened
// through /proc where /proc shows it, for an emulator that maps absolute paths into a system
// root of its own (qemu-user's -L, under which the ARM builds' tests run) maps "/" there too.
int open_root() {
    int fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}
} // namespace

path_walk walk_path(int start, const char* path, bool root_only) {
    remaining_path rest;
    if (!rest.prepend(path)) return ended(path_check::unreachable, ENAMETOOLONG);
    owned_fd here;
    path_entry here_facts{};
    bool from_root = start < 0 || rest.absolute();
    if (!from_root) {
        here = owned_fd(fcntl(start, F_DUPFD_CLOEXEC, 0));
        if (!here.valid() || !facts_of(here.get(), here_facts))
            return ended(path_check::unreachable, errno);
    }
    int links = 0;
    for (;;) {
        if (from_root) {
            here = owned_fd(open_root());
            if (!here.valid() || !facts_of(here.get(), here_facts))
                return ended(path_check::unreachable, errno);
            if (judge_path_entry(here_facts, false, root_only) == entry_verdict::untrusted)
                return ended(path_check::untrusted);
            from_root = false;
        }
        std::string_view component = rest.next();
        if (component.empty()) break;
        if (component == ".") continue;
        if (component.size() > NAME_MAX) return ended(path_check::unreachable, ENAMETOOLONG);
        char name[NAME_MAX + 1];
        memcpy(name, component.data(), component.size());
        name[component.size()] = '\0';

        owned_fd entry(openat(here.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        path_entry facts{};
        if (!entry.valid() || !facts_of(entry.get(), facts))
            return ended(path_check::unreachable, errno);
        switch (judge_path_entry(facts, false, root_only)) {
        case entry_verdict::untrusted:
            return ended(path_check::untrusted);
        case entry_verdict::enter:
            here = std::move(entry);
            here_facts = facts;
            break;
        case entry_verdict::file: {
            if (!rest.done()) return ended(path_check::unreachable, ENOTDIR);
            path_walk found = ended(path_check::trusted);
            found.directory = std::move(here);
            memcpy(found.name, name, component.size() + 1);
            return found;
        }
        case entry_verdict::follow: {
            if (++links > MAX_LINKS) return ended(path_check::unreachable, ELOOP);
            char target[PATH_MAX];
            ssize_t length = readlinkat(entry.get(), "", target, sizeof target);
            if (length < 0) return ended(path_check::unreachable, errno);
            if (static_cast<size_t>(length) == sizeof target ||
                !rest.prepend({target, static_cast<size_t>(length)}))
                return ended(path_check::unreachable, ENAMETOOLONG);
            from_root = rest.absolute();
            break;
        }
        }
    }
    if (judge_path_entry(here_facts, true, root_only) == entry_verdict::untrusted)
        return ended(path_check::untrusted);
    path_walk found = ended(path_check::trusted);
    found.directory = std::move(here);
    return found;
}
