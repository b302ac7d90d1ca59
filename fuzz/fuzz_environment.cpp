// The environment the daemon is started with, as far as it names descriptors: the socket that
// systemd (LISTEN_PID, LISTEN_FDS) or Android init (ANDROID_SOCKET_quelvark) hands over, and the
// journal stream (JOURNAL_STREAM) that decides whether log lines carry their priority. The
// input is split at NUL bytes into LISTEN_PID, LISTEN_FDS, ANDROID_SOCKET_quelvark and
// JOURNAL_STREAM (an empty piece is an unset variable); the daemon's pid is the one LISTEN_PID
// names, or another, as the input's last byte says. (LISTEN_FDNAMES is only ever unset.)
//
// Checks beyond the sanitizers:
// - a descriptor number is taken exactly when it is 1 or more decimal digits of a value up to
//   INT_MAX, and written back without its leading zeros it reads back the same;
// - the handover is settled as the variables tell: systemd's only when LISTEN_PID names the
//   daemon, at descriptor 3 when LISTEN_FDS is 1 and refused, naming LISTEN_FDS, for another
//   count; Android init's otherwise, at the descriptor it names or refused, naming its text;
//   none without either; a handover refused names no descriptor, and one taken no text;
// - systemd's variables naming another process weigh as nothing: the same as when unset;
// - a journal stream "DEV:INO" is read exactly when both are whole unsigned 64-bit decimals, and
//   written back reads back the same; standard error, the fuzzer's own, is the journal only for
//   the device and inode it is.

#include "control.h"
#include "fuzz_support.h"
#include "log.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {
NO_COVERAGE_FEEDBACK bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a run of digits, or nothing past `max`.
NO_COVERAGE_FEEDBACK std::optional<unsigned long long> digits_value(std::string_view text,
                                                                    unsigned long long max) {
    unsigned long long value = 0;
    for (char c : text) {
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

NO_COVERAGE_FEEDBACK void check_descriptor(const char* text) {
    if (!text) return;
    std::optional<int> parsed = parse_descriptor(text);
    std::optional<unsigned long long> expected =
        all_digits(text) ? digits_value(text, INT32_MAX) : std::nullopt;
    if (parsed.has_value() != expected.has_value() ||
        (parsed && static_cast<unsigned long long>(*parsed) != *expected))
        fail("a descriptor number is misread");
    if (!parsed) return;
    fixed_text<16> again;
    again << *parsed;
    if (parse_descriptor(again.view()) != parsed)
        fail("a descriptor number does not read back the same");
}

NO_COVERAGE_FEEDBACK bool same(const socket_handover& a, const socket_handover& b) {
    return a.source == b.source && a.fd == b.fd && a.problem == b.problem && a.value == b.value;
}

NO_COVERAGE_FEEDBACK void check_handover(const handover_environment& env, long pid) {
    const socket_handover handover = handover_from(env, pid);
    std::optional<int> for_pid = env.listen_pid ? parse_descriptor(env.listen_pid) : std::nullopt;
    bool names_daemon = for_pid && *for_pid == pid;
    std::optional<int> count = env.listen_fds ? parse_descriptor(env.listen_fds) : std::nullopt;
    bool systemd = names_daemon && env.listen_fds && count != 0;
    if (handover.problem == handover_problem::none ? handover.value != nullptr : handover.fd != -1)
        fail("a refused handover names a descriptor, or a taken one a text");
    if (systemd) {
        if (handover.source != handover_source::systemd) fail("systemd's handover was missed");
        bool one = count == 1;
        if (one ? handover.fd != 3 || handover.problem != handover_problem::none
                : handover.problem != handover_problem::socket_count ||
                      handover.value != env.listen_fds)
            fail("systemd's handover is misjudged");
    } else if (env.android_socket) {
        std::optional<int> fd = parse_descriptor(env.android_socket);
        if (handover.source != handover_source::android_init ||
            (fd ? handover.fd != *fd || handover.problem != handover_problem::none
                : handover.problem != handover_problem::not_a_descriptor ||
                      handover.value != env.android_socket))
            fail("Android init's handover is misjudged");
    } else if (!same(handover, socket_handover{})) {
        fail("a handover without the variables for one");
    }
    if (!names_daemon &&
        !same(handover, handover_from({nullptr, nullptr, env.android_socket}, pid)))
        fail("systemd's variables for another process changed the handover");
}

NO_COVERAGE_FEEDBACK void check_journal_stream(const char* text) {
    if (!text) return;
    std::string_view stream(text);
    std::optional<journal_stream_id> id = parse_journal_stream(stream);
    size_t colon = stream.find(':');
    std::optional<unsigned long long> device, inode;
    if (colon != std::string_view::npos && all_digits(stream.substr(0, colon)) &&
        all_digits(stream.substr(colon + 1))) {
        device = digits_value(stream.substr(0, colon), UINT64_MAX);
        inode = digits_value(stream.substr(colon + 1), UINT64_MAX);
    }
    if (id.has_value() != (device && inode)) fail("a journal stream is taken or refused wrongly");
    if (id && (id->device != *device || id->inode != *inode))
        fail("a journal stream's numbers are misread");
    if (!id) return;
    fixed_text<48> again;
    again << id->device << ':' << id->inode;
    std::optional<journal_stream_id> reread = parse_journal_stream(again.view());
    if (!reread || reread->device != id->device || reread->inode != id->inode)
        fail("a journal stream does not read back the same");
    struct stat st {};
    bool is_stderr =
        fstat(STDERR_FILENO, &st) == 0 && st.st_dev == id->device && st.st_ino == id->inode;
    if (is_journal_stream(STDERR_FILENO, text) != is_stderr) fail("standard error misjudged");
}
} // namespace

extern "C" NO_COVERAGE_FEEDBACK int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool pid_named = data[size - 1] & 1;
    // The input but its last byte: the last pieces are empty when it has fewer NULs than pieces.
    c_string_pieces input(data, size - 1);
    const char* pieces[4];
    for (const char*& piece : pieces)
        piece = input.next();
    auto variable = [&](size_t i) { return *pieces[i] == '\0' ? nullptr : pieces[i]; };
    const handover_environment env{variable(0), variable(1), variable(2)};
    for (const char* text : {env.listen_pid, env.listen_fds, env.android_socket})
        check_descriptor(text);
    std::optional<int> named = env.listen_pid ? parse_descriptor(env.listen_pid) : std::nullopt;
    long pid = pid_named && named ? *named : 4242;
    check_handover(env, pid);
    check_journal_stream(variable(3));
    return 0;
}
