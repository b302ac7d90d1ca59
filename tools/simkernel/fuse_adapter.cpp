// Turns libfuse's low-level requests into calls on the sim_module and its results into replies.
// serve_one() receives a request, libfuse calls an ll_ function, and that finds the adapter
// through the session's user data and calls the matching on_ method. Open, read and write go
// through answer_after_delay(), which answers at once or parks the reply in deferred_ for
// run_due(). An open creates the entry in handles_ that later reads and writes look up by number,
// until its release. There is no locking: one loop must make all the calls.
#define FUSE_USE_VERSION 34

#include "fuse_adapter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace simkernel {

namespace {
constexpr fuse_ino_t ROOT_INO = FUSE_ROOT_ID;

// Files follow the root, whose inode is 1, so the enumerator with value 0 gets inode 2. The number
// depends on the enumerator alone and stays the same when the module is unloaded and loaded.
fuse_ino_t ino_of(sim_file file) {
    return ROOT_INO + 1 + static_cast<fuse_ino_t>(file);
}

// Gives nothing for the root as well as for unknown inodes, so callers that treat the root
// differently compare with ROOT_INO themselves.
std::optional<sim_file> file_of(fuse_ino_t ino) {
    for (sim_file file : ALL_FILES)
        if (ino_of(file) == ino) return file;
    return std::nullopt;
}

// The pointer is the `this` that mount() gives to fuse_session_new, so the adapter has to stay at
// its address while the session lives.
fuse_adapter& adapter_of(fuse_req_t req) {
    return *static_cast<fuse_adapter*>(fuse_req_userdata(req));
}

// The low-level callbacks: each hands its request to the adapter.
void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    adapter_of(req).on_lookup(req, parent, name);
}
void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    adapter_of(req).on_getattr(req, ino);
}
void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
    adapter_of(req).on_setattr(req, ino);
}
// The flags are passed on by value because `fi` belongs to libfuse and may be gone when a delayed
// open is answered.
void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    adapter_of(req).on_open(req, ino, fi->flags);
}
void ll_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    adapter_of(req).on_read(req, fi->fh, size, off);
}
void ll_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info* fi) {
    adapter_of(req).on_write(req, fi->fh, buf, size);
}
void ll_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    adapter_of(req).on_release(req, fi->fh);
}
void ll_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    adapter_of(req).on_readdir(req, ino, size, off);
}

// Callbacks not set here stay null and libfuse answers for them. For opendir it replies with
// success, which is why readdir works without a directory handle.
fuse_lowlevel_ops make_ops() {
    fuse_lowlevel_ops ops{};
    ops.lookup = ll_lookup;
    ops.getattr = ll_getattr;
    ops.setattr = ll_setattr;
    ops.open = ll_open;
    ops.read = ll_read;
    ops.write = ll_write;
    ops.release = ll_release;
    ops.readdir = ll_readdir;
    return ops;
}
const fuse_lowlevel_ops OPS = make_ops();

struct stat root_attr(timespec time) {
    struct stat st {};
    st.st_mtim = st.st_ctim = st.st_atim = time;
    st.st_ino = ROOT_INO;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    // The directory is its owner's, as the files in it are: a daemon running as root trusts
    // only a kernel directory that root owns.
    st.st_uid = getuid();
    st.st_gid = getgid();
    return st;
}

// These bits are what stat shows. The mount does not ask for default_permissions, so the kernel
// does not enforce them at open; module_.open_file() decides there.
mode_t permissions(sim_file file) {
    switch (file) {
    case sim_file::tag:
    case sim_file::untag:
    case sim_file::mode:
        return 0200;
    case sim_file::status:
        break;
    }
    return 0444;
}
} // namespace

fuse_adapter::fuse_adapter(sim_module& module, bool log_writes)
    : module_(module), log_writes_(log_writes) {
    // Wall-clock time, as file times need; delays are measured on the steady clock instead, so
    // setting the system time does not shift them.
    clock_gettime(CLOCK_REALTIME, &started_);
}

fuse_adapter::~fuse_adapter() {
    unmount();
}

bool fuse_adapter::mount(const std::string& mountpoint) {
    // Foreground and single-threaded: the caller's loop drives the session. auto_unmount has
    // fusermount3 take the mount down when this process dies, even by SIGKILL.
    const char* argv[] = {"quelvark-simkernel", "-o",
                          "auto_unmount,fsname=quelvark-simkernel,subtype=quelvark-simkernel"};
    // The 3 is the number of entries in argv and must change with it. fuse_opt_free_args() frees
    // just what libfuse allocated while parsing, not these literals.
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &OPS, sizeof OPS, this);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) {
        fprintf(stderr, "quelvark-simkernel: cannot create the FUSE session\n");
        return false;
    }
    if (fuse_session_mount(session_, mountpoint.c_str()) != 0) {
        fprintf(stderr,
                "quelvark-simkernel: cannot mount %s (is /dev/fuse usable and "
                "fusermount3 installed?)\n",
                mountpoint.c_str());
        // Resetting session_ matters: fd() then gives -1, and unmount(), which the destructor
        // calls, does not destroy the session a second time.
        fuse_session_destroy(session_);
        session_ = nullptr;
        return false;
    }
    mounted_ = true;
    return true;
}

int fuse_adapter::fd() const {
    return session_ ? fuse_session_fd(session_) : -1;
}

// Needs a mounted session. The callbacks run inside fuse_session_process_buf, and the data they
// are given lies in `buf`, which is freed before this returns; anything a deferred answer needs
// must have been copied by then.
bool fuse_adapter::serve_one() {
    fuse_buf buf{};
    int got = fuse_session_receive_buf(session_, &buf);
    bool alive = true;
    // A result of 0 means the session has ended. EINTR and EAGAIN mean no request this time, and
    // the session goes on; other errors end it.
    if (got > 0)
        fuse_session_process_buf(session_, &buf);
    else if (got == 0 || (got != -EINTR && got != -EAGAIN))
        alive = false;
    free(buf.mem);
    return alive && !fuse_session_exited(session_);
}

int fuse_adapter::ms_until_due(clock::time_point now) const {
    if (deferred_.empty()) return -1;
    // Rounded up so that the loop does not wake before the operation is due: 2.3 ms left gives 3,
    // and 5 ms overdue gives -5, which becomes 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deferred_.begin()->first - now);
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void fuse_adapter::run_due(clock::time_point now) {
    // The map is ordered by due time, and equal times keep their order of insertion. A 500 ms
    // operation that arrives at 0 is thus answered after a 100 ms one that arrives at 50.
    while (!deferred_.empty() && deferred_.begin()->first <= now) {
        deferred next = std::move(deferred_.begin()->second);
        // A reply uses up its request, so the entry must leave the map: unmount() would otherwise
        // answer the same request again.
        deferred_.erase(deferred_.begin());
        next.answer();
    }
}

void fuse_adapter::unmount() {
    // These replies travel over the session, so they have to go out before it is destroyed. A
    // second call finds nothing deferred and no session, and returns.
    for (auto& [due, op] : deferred_)
        fuse_reply_err(op.req, EIO);
    deferred_.clear();
    if (session_ == nullptr) return;
    if (mounted_) fuse_session_unmount(session_);
    mounted_ = false;
    fuse_session_destroy(session_);
    session_ = nullptr;
}

void fuse_adapter::answer_after_delay(fuse_req* req, sim_file file, std::function<void()> answer) {
    // The delay is read once, on arrival; changing it later does not move an operation that is
    // already waiting. `answer` must send exactly one reply, and it must own its data because it
    // may run after the request's buffer is freed.
    int delay = module_.delay_ms(file);
    if (delay <= 0) {
        answer();
        return;
    }
    deferred_.emplace(clock::now() + std::chrono::milliseconds(delay),
                      deferred{req, std::move(answer)});
}

namespace {
// Attributes of a control file as its state gives them now.
struct stat file_attr(const sim_module& module, sim_file file, timespec time) {
    struct stat st {};
    st.st_ino = ino_of(file);
    st.st_mode = S_IFREG | permissions(file);
    st.st_nlink = 1;
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_size = static_cast<off_t>(module.file_text(file).size());
    st.st_mtim = st.st_ctim = st.st_atim = time;
    return st;
}
} // namespace

void fuse_adapter::on_lookup(fuse_req* req, uint64_t parent, const char* name) {
    std::optional<sim_file> file = file_by_name(name);
    // An unloaded module looks like missing files: each name gives ENOENT, while the root
    // directory itself still answers on_getattr().
    if (parent != ROOT_INO || !file || !module_.loaded()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param entry{};
    entry.ino = ino_of(*file);
    entry.attr = file_attr(module_, *file, started_);
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    fuse_reply_entry(req, &entry);
}

void fuse_adapter::on_getattr(fuse_req* req, uint64_t ino) {
    if (ino == ROOT_INO) {
        struct stat st = root_attr(started_);
        fuse_reply_attr(req, &st, 0);
        return;
    }
    std::optional<sim_file> file = file_of(ino);
    if (!file || !module_.loaded()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = file_attr(module_, *file, started_);
    fuse_reply_attr(req, &st, 0);
}

void fuse_adapter::on_setattr(fuse_req* req, uint64_t ino) {
    // Only the truncation that an open with O_TRUNC brings (a shell's ">") is taken, and
    // ignored: a control file holds no content to cut.
    std::optional<sim_file> file = file_of(ino);
    if (!file || !module_.loaded()) {
        fuse_reply_err(req, ino == ROOT_INO ? EPERM : ENOENT);
        return;
    }
    // Which attributes the caller wanted to set is not passed in, so a writable file just answers
    // with its current ones.
    if (!file_writable(*file)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    struct stat st = file_attr(module_, *file, started_);
    fuse_reply_attr(req, &st, 0);
}

void fuse_adapter::on_open(fuse_req* req, uint64_t ino, int flags) {
    std::optional<sim_file> file = file_of(ino);
    if (!file) {
        fuse_reply_err(req, ino == ROOT_INO ? EISDIR : ENOENT);
        return;
    }
    sim_file which = *file;
    // The module is asked in open_now(), after the delay, so its state at that moment decides the
    // outcome, not its state when the request arrived.
    answer_after_delay(req, which, [this, req, which, flags] { open_now(req, which, flags); });
}

void fuse_adapter::open_now(fuse_req* req, sim_file file, int flags) {
    // Drops flags such as O_TRUNC, so that O_WRONLY|O_TRUNC compares equal to O_WRONLY below.
    int access_mode = flags & O_ACCMODE;
    if (int error = module_.open_file(file, access_mode); error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // Numbers go up and are not reused, so a late request for a released handle finds nothing
    // instead of a newer handle. The text is fixed here, which keeps a read done in several pieces
    // consistent.
    uint64_t fh = next_fh_++;
    // The status a reader sees shows the tasks of its own pid namespace, by their pids there.
    std::string text =
        access_mode == O_WRONLY ? std::string() : module_.file_text(file, fuse_req_ctx(req)->pid);
    handles_[fh] = handle{file, module_.generation(), std::move(text)};
    fuse_file_info info{};
    info.fh = fh;
    info.direct_io = 1;
    info.keep_cache = 0;
    // A request the client gave up on gets no release: forget its handle now.
    if (fuse_reply_open(req, &info) != 0) handles_.erase(fh);
}

void fuse_adapter::on_read(fuse_req* req, uint64_t fh, size_t size, int64_t offset) {
    auto found = handles_.find(fh);
    if (found == handles_.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    // Captures the number, not the iterator: a release may erase the handle during the delay, so
    // it is looked up again when the answer runs.
    answer_after_delay(req, found->second.file, [this, req, fh, size, offset] {
        auto it = handles_.find(fh);
        if (it == handles_.end()) {
            fuse_reply_err(req, EBADF);
            return;
        }
        if (int error = module_.read_error(it->second.file, it->second.generation); error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        const std::string& text = it->second.text;
        // Clamped to the text: of 10 bytes, offset 4 with size 100 gives 6 bytes, and offset 10
        // gives 0, which the reader takes as end of file.
        size_t from = std::min(static_cast<size_t>(std::max<int64_t>(0, offset)), text.size());
        fuse_reply_buf(req, text.data() + from, std::min(size, text.size() - from));
    });
}

void fuse_adapter::on_write(fuse_req* req, uint64_t fh, const char* buf, size_t size) {
    auto found = handles_.find(fh);
    if (found == handles_.end()) {
        fuse_reply_err(req, EBADF);
        return;
    }
    // Each write request is one command, whatever its offset.
    // A pid written is resolved in the writer's pid namespace.
    const int32_t writer = fuse_req_ctx(req)->pid;
    // The payload is copied because `buf` points into the receive buffer that serve_one() frees,
    // possibly long before a delayed write runs.
    answer_after_delay(
        req, found->second.file, [this, req, fh, writer, payload = std::string(buf, size)] {
            auto it = handles_.find(fh);
            if (it == handles_.end()) {
                fuse_reply_err(req, EBADF);
                return;
            }
            write_result result =
                module_.write_file(it->second.file, payload, it->second.generation, writer);
            // Prints the newest journal entry, so it must directly follow write_file() and relies
            // on that call having added one.
            if (log_writes_)
                fprintf(stderr, "quelvark-simkernel: write %s\n",
                        format_journal_entry(module_.journal().back()).c_str());
            if (result.error != 0)
                fuse_reply_err(req, result.error);
            else
                fuse_reply_write(req, result.count);
        });
}

void fuse_adapter::on_release(fuse_req* req, uint64_t fh) {
    // A read or write still waiting on this handle will then answer EBADF. Error 0 in the reply
    // below means success.
    handles_.erase(fh);
    fuse_reply_err(req, 0);
}

void fuse_adapter::on_readdir(fuse_req* req, uint64_t ino, size_t size, int64_t offset) {
    if (ino != ROOT_INO) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> listing;
    auto add = [&](const char* name, fuse_ino_t entry_ino, mode_t type) {
        struct stat st {};
        st.st_ino = entry_ino;
        st.st_mode = type;
        // With a null buffer fuse_add_direntry writes nothing and returns the padded size of the
        // entry, 32 bytes for ".".
        size_t need = fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
        size_t old = listing.size();
        // Appended with insert: GCC 12 at -O3 misreads a second resize(size() + n) as a memset of
        // SIZE_MAX bytes (a bogus -Wstringop-overflow).
        listing.insert(listing.end(), need, '\0');
        // The offset stored in an entry is where the next one starts: 32 for "." and 64 for "..".
        // The kernel sends it back to continue from there.
        fuse_add_direntry(req, listing.data() + old, need, name, &st,
                          static_cast<off_t>(old + need));
    };
    add(".", ROOT_INO, S_IFDIR);
    add("..", ROOT_INO, S_IFDIR);
    if (module_.loaded())
        for (sim_file file : ALL_FILES)
            add(std::string(file_name(file)).c_str(), ino_of(file), S_IFREG);
    // The listing is rebuilt for each request and `offset` is a byte position in it. An entry cut
    // off by `size` is ignored by the kernel, which asks again from the last whole one. If the
    // module was unloaded in between, an offset past the end is clamped and the empty reply ends
    // the listing.
    size_t from = std::min(static_cast<size_t>(std::max<int64_t>(0, offset)), listing.size());
    fuse_reply_buf(req, listing.data() + from, std::min(size, listing.size() - from));
}

} // namespace simkernel
