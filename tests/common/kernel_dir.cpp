/*
 * Lays out the files a daemon expects of its kernel module, then swaps single ones for a symlink
 * or a FIFO to stage failures and blocked calls. Both constructors set the path before filling the
 * directory, since files are found by name beneath it. The FIFO helpers open their end without
 * blocking and poll, so an absent peer costs a bounded wait, not a hang.
 */
#include "kernel_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

KernelDir::KernelDir(std::string_view status) : own_(std::in_place, "quelvark-kernel") {
    path_ = own_->path();
    fill(status);
}

KernelDir::KernelDir(std::string path, std::string_view status) {
    path_ = std::move(path);
    if (mkdir(path_.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + path_);
    fill(status);
}

void KernelDir::fill(std::string_view status) const {
    put(STATUS_FILE, status);
    empty_control_files();
}

void KernelDir::empty_control_files() const {
    for (const char* name : WRITTEN_FILE_NAMES)
        put(name, "");
}

void KernelDir::remove_control_files() const {
    for (const char* name : WRITTEN_FILE_NAMES)
        remove(name);
}

void KernelDir::refuse_writes(std::string_view name) const {
    remove(name);
    fs::create_symlink("/dev/full", file(name));
}

bool KernelDir::make_fifo(std::string_view name) const {
    remove(name);
    return mkfifo(file(name).c_str(), 0644) == 0;
}

bool KernelDir::feed_fifo(std::string_view name, std::string_view content,
                          std::chrono::milliseconds timeout) const {
    // A non-blocking open for writing succeeds only once a reader has the FIFO open.
    const std::string path = file(name);
    int fd = -1;
    auto opened = [&] {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || errno != ENXIO;
    };
    // An error other than ENXIO ends the polling at once with fd still negative, so the second
    // test is what tells it from a successful open.
    if (!wait_until(opened, timeout) || fd < 0) return false;
    bool whole = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return whole;
}

std::string KernelDir::drain_fifo(std::string_view name) const {
    // A non-blocking open for reading succeeds even with no writer; read then returns 0 or fails,
    // which leaves got empty and the poll going.
    int fifo = open(file(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) return {};
    std::string got;
    wait_until([&] {
        char buf[64];
        ssize_t n = read(fifo, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
        return !got.empty();
    });
    close(fifo);
    return got;
}
