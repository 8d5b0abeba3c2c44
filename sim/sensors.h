// The simulated sensors: their distances, their fault scripts, and the
// answers they give to one request. No I/O here; tof_sim.cpp does that.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// How a sensor's distance develops.
struct distance_spec {
    enum class shape { constant, ramp, wave, step };
    shape kind = shape::constant;
    double a = 0;         // constant: the value; ramp: from; wave: middle; step: start
    double b = 0;         // ramp: to; wave: amplitude; step: increment per poll
    double period_s = 1;  // ramp and wave
};

// What is wrong with one answer.
enum class fault_kind { none, silent, late, delay, crc, addr, count, shortened, garbage };
inline constexpr int fault_kind_count = 9;

// One fault with its argument (milliseconds, an address, a byte count or a
// length, by kind; -1 means the kind's default).
struct fault {
    fault_kind kind = fault_kind::none;
    int arg = -1;
};

// One entry of a fault script: `repeat` polls with this fault; a repeat of 0
// means for ever.
struct script_item {
    fault what;
    int repeat = 1;
};

struct sensor {
    uint8_t addr = 0;  // its address now; a write to addr_reg changes it
    distance_spec distance;
    std::vector<script_item> script;
    uint64_t polls = 0;  // requests answered so far (any function)
    // The holding register that takes a new slave address by function 0x06;
    // none: the sensor takes no writes (exception 01).
    std::optional<uint16_t> addr_reg;
    bool plugged = true;  // on the line; SIGUSR1 plugs in the others
};

struct options {
    std::string link;
    std::string log_path;
    std::vector<sensor> sensors;
    double random_pct = 0;
    uint32_t seed = 1;
    // Silence after which bytes that form no request are dropped. Modbus RTU
    // ends a frame after 3.5 quiet characters, 0.3 ms at 115200 baud; a
    // pseudo-terminal may deliver a write in pieces, so be generous.
    double frame_gap_s = 0.002;
};

// The bytes of one answer, split into parts sent at offsets from the request.
struct part {
    double after_s = 0;  // seconds after the request was received
    std::vector<uint8_t> bytes;
};

struct answer {
    fault applied;
    std::optional<uint16_t> distance;  // set for a valid reading
    bool exception = false;            // a Modbus exception response
    std::optional<uint8_t> new_addr;   // set for an accepted address write
    bool collision = false;            // several sensors answered at once
    std::vector<part> parts;           // empty: no answer at all
};

// What a command line asks for: a run, or only --help's or --version's text.
enum class asked { run, help, version };

// Parses the command line. Returns the options, or an error text naming the
// bad argument. Sets `what`, and returns default options on --help and
// --version.
[[nodiscard]] std::optional<options> parse_options(int argc, char **argv, asked &what,
                                                   std::string &error);

// The first sensor at `addr` in `sensors`, or nullptr when there is none.
[[nodiscard]] sensor *find_sensor(std::vector<sensor> &sensors, uint8_t addr);

// The sensors on the line at `addr`, in the order given.
[[nodiscard]] std::vector<sensor *> plugged_at(std::vector<sensor> &sensors, uint8_t addr);

// The text of --help: a summary of the options; tof_sim(1) is the reference.
[[nodiscard]] std::string usage();

// The name of a fault kind as used on the command line and in the log.
[[nodiscard]] std::string_view fault_name(fault_kind kind);

// The fault's argument with its default filled in, for `addr` the polled one.
[[nodiscard]] int fault_arg(const fault &f, uint8_t addr);

// The distance of `s` for its poll number `poll` (1 = first) at `t_s`
// seconds since the simulator started. Always within 0..65535.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a poll count and seconds, named
[[nodiscard]] uint16_t distance_at(const distance_spec &d, uint64_t poll, double t_s);

// The fault the script of `s` gives for its poll number `poll` (1 = first);
// nullopt once the script is used up.
[[nodiscard]] std::optional<fault> scripted_fault(const sensor &s, uint64_t poll);

// The answer of sensor `s` to the valid 8-byte request `req` (addressed to
// it), as poll number `poll`, at `t_s` seconds since start. `f` is the fault
// to apply to a reading; `rng` supplies garbage bytes.
// A function 0x06 write of 1..247 to s.addr_reg is echoed and sets
// new_addr, which the caller applies; a write of another value gets
// exception 03, to another register 02. Without addr_reg, and for any other
// function but 0x03, exception 01. Faults apply to readings only.
[[nodiscard]] answer make_answer(const sensor &s, const std::vector<uint8_t> &req, uint64_t poll,
                                 double t_s, fault f, std::mt19937 &rng);

// What the line carries when all `answers` (at least two, no faults
// applied, every part at offset 0) go out at once. Modelled as a wired AND
// of their bytes, a low bit winning over the idle-high line, the shorter
// answers padded with idle 0xFF. No distance and no new address: the caller
// applies each answer's own.
[[nodiscard]] answer collide(const std::vector<answer> &answers);

}  // namespace sim
