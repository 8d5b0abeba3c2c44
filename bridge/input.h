// Where the readings come from: the tof-poll journal namespace (journalctl
// as a child) or standard input, cut into lines.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Longer lines are no reading: skipped up to their end.
constexpr size_t max_line = 256;

// Splits input into lines, without their '\n'; a line longer than max_line
// is skipped whole.
struct LineReader {
    std::string pending;
    bool skipping = false;

    void feed(std::string_view data, const std::function<void(std::string_view)> &on_line);
};

// journalctl following the service's journal namespace from its next entry,
// its output on a pipe. Returns the pipe's read end and sets child; -1 on
// failure (errno set).
int start_journal(pid_t &child);

// Reads what in_fd has and hands each whole line on. False at its end (or
// on a read error).
bool take_input(int in_fd, LineReader &lines, const std::function<void(std::string_view)> &on_line);
