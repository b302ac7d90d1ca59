/*
 * Polls a condition against the steady clock, so a change of the system time neither shortens nor
 * stretches the wait.
 */
#include "wait_until.h"

#include <thread>

bool wait_until(const std::function<bool()>& holds, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Catches a condition that came true during the last sleep, and asks once even when the bound
    // is zero.
    return holds();
}
