// Captures what the code under test writes to standard output, so that a
// fuzz target can check the exact lines printed for each input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Points standard output at an in-memory file. Call once, before any output.
void capture_init();

// Discards everything captured so far.
void capture_reset();

// Returns everything written to standard output since the last reset.
[[nodiscard]] std::string capture_take();

// Reports a broken property on standard error and aborts, which makes
// libFuzzer save the input as a crash.
[[noreturn]] inline void fuzz_fail(std::string_view what, std::string_view printed)
{
    std::fprintf(stderr, "property broken: %.*s\nprinted: \"%.*s\"\n",
                 static_cast<int>(what.size()), what.data(), static_cast<int>(printed.size()),
                 printed.data());
    std::abort();
}
