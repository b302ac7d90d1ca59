#pragma once

// What the fuzzers share: texts put together without the heap, and their checks kept out of
// the coverage that guides libFuzzer; how a failed check is reported; scratch files: one temporary
// directory per process, on tmpfs (/dev/shm) where there is one, else under /tmp, made on first use
// and removed when the process exits normally; and the kernel directories that the request and
// connection fuzzers switch between.

#include "daemon_state.h"

#include <array>
#include <bitset>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <string>
#include <string_view>

// On a harness's own checks: they are left out of the coverage that guides libFuzzer, and are
// still built with ASan and UBSan. Their comparisons, traced on every byte, would cost more than
// the code under test, and the branches of a check tell the fuzzer nothing about that code.
#define NO_COVERAGE_FEEDBACK __attribute__((no_sanitize("coverage")))

// Text put together in a fixed buffer, kept NUL-terminated: what the harnesses write back and
// put together for the parsers, without a heap allocation per input. Aborts when it would not
// fit: the harness sized it too small for its inputs.
template <size_t CAPACITY>
class fixed_text {
  public:
    fixed_text() { text_[0] = '\0'; }
    NO_COVERAGE_FEEDBACK fixed_text& operator<<(std::string_view part) {
        if (part.size() > CAPACITY - length_) too_long();
        memcpy(text_ + length_, part.data(), part.size());
        length_ += part.size();
        text_[length_] = '\0';
        return *this;
    }
    fixed_text& operator<<(char c) { return *this << std::string_view(&c, 1); }
    template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>) NO_COVERAGE_FEEDBACK fixed_text&
    operator<<(T number) {
        auto [end, error] = std::to_chars(text_ + length_, text_ + CAPACITY, number);
        if (error != std::errc{}) too_long();
        length_ = static_cast<size_t>(end - text_);
        text_[length_] = '\0';
        return *this;
    }
    void clear() {
        length_ = 0;
        text_[0] = '\0';
    }
    size_t size() const { return length_; }
    const char* c_str() const { return text_; }
    char* data() { return text_; }
    std::string_view view() const { return {text_, length_}; }

  private:
    [[noreturn]] static void too_long() {
        fprintf(stderr, "fixed_text: more than %zu bytes\n", CAPACITY);
        abort();
    }
    size_t length_ = 0;
    char text_[CAPACITY + 1];
};

// FuzzedDataProvider::ConsumeRandomLengthString(max_length) appended to `out` instead of
// returned as a new string: the same bytes are taken and the same text results, so a corpus
// keeps its meaning.
template <size_t CAPACITY>
NO_COVERAGE_FEEDBACK void consume_random_length_text(FuzzedDataProvider& input, size_t max_length,
                                                     fixed_text<CAPACITY>& out) {
    for (size_t i = 0; i < max_length && input.remaining_bytes() != 0; ++i) {
        char next;
        input.ConsumeData(&next, 1);
        if (next == '\\' && input.remaining_bytes() != 0) {
            input.ConsumeData(&next, 1);
            if (next != '\\') break;
        }
        out << next;
    }
}

// A fuzz input as the C strings it holds, the way an environment and a command line hold them:
// copied with a NUL after its end and cut at each NUL. A NUL at the input's end ends its last
// piece and begins no other; once the input is used up, every further piece is empty.
class c_string_pieces {
  public:
    c_string_pieces(const uint8_t* data, size_t size)
        : copy_(new char[size + 1]), at_(copy_.get()), end_(copy_.get() + size) {
        memcpy(copy_.get(), data, size);
        *end_ = '\0';
    }
    NO_COVERAGE_FEEDBACK char* next() {
        char* piece = at_;
        at_ += strlen(at_);
        if (at_ != end_) ++at_;
        return piece;
    }
    bool used_up() const { return at_ == end_; }
    // Whether `text` points into the copy, its final NUL included.
    bool holds(const char* text) const { return text >= copy_.get() && text <= end_; }

  private:
    std::unique_ptr<char[]> copy_;
    char* at_;
    char* end_;
};

// Reports a check that failed, under the fuzzer's name, and aborts: libFuzzer keeps the input
// that failed it.
[[noreturn]] void fail(const char* what);

// The process's scratch directory, without a trailing slash.
const std::string& scratch_dir();

// Creates or replaces `path` with `content`; aborts when it cannot.
void write_file(const std::string& path, std::string_view content);

// Makes `path` a symbolic link to `target`, replacing what is there; aborts when it cannot.
void make_symlink(const std::string& path, const char* target);

// The kernel module in each of the states a fuzz input can put it in: its directory and the
// status text it lists (empty where there is none to read).
enum kernel_state : unsigned {
    REACHABLE,        // three agents, and the control files take every write
    WRITES_FAIL,      // the control files are /dev/full: each write fails (split-brain)
    GONE,             // the directory does not exist
    ODD_STATUS,       // agents renumbered, odd spacing, more than the table holds
    REFUSES_PAYLOADS, // each control file refuses a payload as invalid (EINVAL), but 1 to 5
    KERNEL_STATES
};
struct scratch_kernel {
    std::string dir;
    std::string status;
};
// Made in the scratch directory at the first call.
const std::array<scratch_kernel, KERNEL_STATES>& scratch_kernels();

// Descriptors a request may carry, made once per process: a pidfd of this process, a pidfd of
// a child already reaped, and the read end of a pipe (a descriptor that is no pidfd).
struct sample_descriptors {
    int own_pidfd = -1;
    int reaped_pidfd = -1;
    int pipe_end = -1;
};
// Made at the first call; aborts when one cannot be made.
const sample_descriptors& descriptors_to_carry();

// The number of descriptors this process has open.
size_t open_descriptors();

// Which of the descriptors 0 to DESCRIPTORS_WATCHED - 1 are open, learnt in one system call: a
// descriptor opened and left open is the lowest free one, so a leak shows among them.
inline constexpr int DESCRIPTORS_WATCHED = 64;
std::bitset<DESCRIPTORS_WATCHED> low_descriptors_open();

// The connections of one input of the request and connection fuzzers: up to
// MAX_CONNECTIONS of them, each a scene byte and then its bytes, parted by NEXT_CONNECTION (the
// line feed before it kept as the connection's last byte). `serve(n, scene, bytes)` for each in
// turn.
inline constexpr std::string_view NEXT_CONNECTION = "\n%%";
inline constexpr int MAX_CONNECTIONS = 16;
template <typename Serve>
void for_each_connection(std::string_view input, Serve serve) {
    for (int n = 0; n < MAX_CONNECTIONS && !input.empty(); ++n) {
        uint8_t scene = static_cast<uint8_t>(input.front());
        input.remove_prefix(1);
        size_t next = n + 1 < MAX_CONNECTIONS ? input.find(NEXT_CONNECTION) : input.npos;
        size_t length = next == input.npos ? input.size() : next + 1; // keeps the line feed
        serve(n, scene, input.substr(0, length));
        input.remove_prefix(next == input.npos ? input.size() : next + NEXT_CONNECTION.size());
    }
}

// Whether the pending queue's head is a TAG whose agent resolves to no id above 0: where a replay
// rightly stops, so the queue may end an input not empty.
bool stopped_at_unknown_agent(const daemon_state& state);
