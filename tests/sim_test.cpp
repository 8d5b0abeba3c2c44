// The simulated sensors' answers to known request frames: readings, address
// writes and exceptions, and what the line carries when two answer at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sensors.h"

namespace {

using frame = std::vector<uint8_t>;

// All bytes of an answer, its parts joined.
frame bytes_of(const sim::answer &a)
{
    // Two answers that differ only in how their bytes are split into parts, or in a part's
    // `after_s`, compare equal here. A test that cares about the split has to look at `parts`
    // itself. An answer without parts gives an empty frame.
    frame out;
    for (const auto &p : a.parts) {
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    return out;
}

// Passing `std::nullopt` builds a sensor without an address register, which answers function 0x06
// with exception 0x01 instead of an echo.
sim::sensor sensor_0x50(std::optional<uint16_t> addr_reg)
{
    sim::sensor s;
    s.addr = 0x50;
    // 500 is 0x01F4, so the answer to `read_distance` carries the data bytes 0x01 0xF4. The
    // expected `distance` in the test below has to change along with this value.
    s.distance.a = 500;
    s.addr_reg = addr_reg;
    return s;
}

// One request and everything that must follow from it. Set `new_addr` for an accepted address
// write and `exception` for a refusal; a case with neither is taken as a reading by the test.
struct AnswerCase {
    const char *name;
    std::optional<uint16_t> addr_reg;
    frame req;
    // An accepted write is echoed byte for byte. An exception is five bytes: the address, the
    // function with its top bit set, the code and the CRC, so a refused 0x06 comes back as 0x86.
    // Writing 0 or 248, just outside 1 to 247, gives code 0x03.
    frame want;                       // the bytes on the line
    // The echo still starts with the old address 0x50; the new one shows up only here.
    std::optional<uint8_t> new_addr;  // the address the sensor moves to
    bool exception;
};

// GoogleTest finds this overload through the argument's type and prints the case name in its
// messages instead of a dump of the struct's bytes.
void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class Answer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, FramesAndAddress)
{
    const AnswerCase &c = GetParam();
    std::mt19937 rng(1);  // NOLINT(cert-msc32-c,cert-msc51-cpp): no garbage fault here
    // A fault in force must not touch a write's echo or an exception.
    for (const auto kind : {sim::fault_kind::none, sim::fault_kind::crc}) {
        // The sensor is a temporary made anew in each pass, so an address accepted in the first
        // pass cannot carry over into the second.
        const sim::answer a =
            sim::make_answer(sensor_0x50(c.addr_reg), c.req, 1, 0, sim::fault{kind, -1}, rng);
        // Derived from the other two expectations, so a table row needs no field of its own for
        // it. Of the rows below, only `read_distance` qualifies.
        const bool reading = !c.exception && !c.new_addr;
        if (reading && kind != sim::fault_kind::none) {
            continue;  // the faults' frames are checked end to end
        }
        EXPECT_EQ(bytes_of(a), c.want) << "fault " << sim::fault_name(kind);
        EXPECT_EQ(a.new_addr, c.new_addr);
        EXPECT_EQ(a.exception, c.exception);
        EXPECT_EQ(a.distance, reading ? std::optional<uint16_t>(500) : std::nullopt);
        // `applied` tells what was done to this answer, not what was asked for: it stays `none`
        // even in the pass that requests a CRC fault.
        EXPECT_EQ(a.applied.kind, sim::fault_kind::none);
    }
}

// Frames with their CRCs as a master sends them (the first as mbpoll wrote
// it: 32 into register 0x0002 of slave 0x50).
INSTANTIATE_TEST_SUITE_P(
    KnownFrames, Answer,
    ::testing::Values(AnswerCase{"write_32",
                                 0x0002,
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0x20, 0x24, 0x53},
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0x20, 0x24, 0x53},
                                 0x20,
                                 false},
                      AnswerCase{"write_1",
                                 0x0002,
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0x01, 0xE4, 0x4B},
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0x01, 0xE4, 0x4B},
                                 0x01,
                                 false},
                      AnswerCase{"write_247",
                                 0x0002,
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0xF7, 0x64, 0x0D},
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0xF7, 0x64, 0x0D},
                                 0xF7,
                                 false},
                      AnswerCase{"write_0",
                                 0x0002,
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0x00, 0x25, 0x8B},
                                 {0x50, 0x86, 0x03, 0x53, 0xB0},
                                 std::nullopt,
                                 true},
                      AnswerCase{"write_248",
                                 0x0002,
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0xF8, 0x24, 0x09},
                                 {0x50, 0x86, 0x03, 0x53, 0xB0},
                                 std::nullopt,
                                 true},
                      // 0x0120: its low byte alone would be the valid 0x20.
                      AnswerCase{"write_0x0120",
                                 0x0002,
                                 {0x50, 0x06, 0x00, 0x02, 0x01, 0x20, 0x25, 0xC3},
                                 {0x50, 0x86, 0x03, 0x53, 0xB0},
                                 std::nullopt,
                                 true},
                      // Register 0x0200: the register's bytes swapped.
                      AnswerCase{"write_other_register",
                                 0x0002,
                                 {0x50, 0x06, 0x02, 0x00, 0x00, 0x20, 0x84, 0x2B},
                                 {0x50, 0x86, 0x02, 0x92, 0x70},
                                 std::nullopt,
                                 true},
                      AnswerCase{"write_without_addr_reg",
                                 std::nullopt,
                                 {0x50, 0x06, 0x00, 0x02, 0x00, 0x20, 0x24, 0x53},
                                 {0x50, 0x86, 0x01, 0xD2, 0x71},
                                 std::nullopt,
                                 true},
                      AnswerCase{"read_distance",
                                 0x0002,
                                 {0x50, 0x03, 0x00, 0x34, 0x00, 0x01, 0xC8, 0x45},
                                 {0x50, 0x03, 0x02, 0x01, 0xF4, 0x45, 0x9F},
                                 std::nullopt,
                                 false},
                      // The address register is written, not read.
                      AnswerCase{"read_addr_reg",
                                 0x0002,
                                 {0x50, 0x03, 0x00, 0x02, 0x00, 0x01, 0x28, 0x4B},
                                 {0x50, 0x83, 0x02, 0x91, 0x20},
                                 std::nullopt,
                                 true},
                      AnswerCase{"function_0x10",
                                 0x0002,
                                 {0x50, 0x10, 0x00, 0x02, 0x00, 0x01, 0xAD, 0x88},
                                 {0x50, 0x90, 0x01, 0xDC, 0x11},
                                 std::nullopt,
                                 true}));

// The three answers overlap from their first byte. In the fifth place 0x90 & 0x41 gives 0x00; the
// third answer has ended by then and counts as 0xFF, which leaves the others' bits alone. The last
// two bytes come from the longest answer unchanged.
TEST(Collide, WiredAndOfTheAnswersTheShorterPaddedIdle)
{
    sim::answer a;
    a.parts.push_back({0, {0x50, 0x03, 0x02, 0x01, 0x90, 0x44, 0x74}});
    sim::answer b;
    // Split in two so that the parts must be joined before the AND. Laid over the start of the
    // line instead, 0x01 would meet 0x50 and clear it.
    b.parts.push_back({0, {0x50, 0x03, 0x02}});
    b.parts.push_back({0, {0x01, 0x41}});
    sim::answer c;
    c.parts.push_back({0, {0x50, 0x83}});
    const sim::answer line = sim::collide({a, b, c});
    EXPECT_EQ(bytes_of(line), (frame{0x50, 0x03, 0x02, 0x01, 0x00, 0x44, 0x74}));
    EXPECT_TRUE(line.collision);
    EXPECT_FALSE(line.distance);
    EXPECT_FALSE(line.new_addr);
    // Fatal on failure, because the next check indexes `parts[0]`.
    ASSERT_EQ(line.parts.size(), 1U);
    EXPECT_EQ(line.parts[0].after_s, 0);
    // Two sensors that say the same give a correct frame, and silence adds nothing.
    EXPECT_EQ(bytes_of(sim::collide({a, a, sim::answer{}})), bytes_of(a));
}

// Runs parse_options on `args` (argv[0] added).
std::optional<sim::options> parse(std::vector<std::string> args, std::string &error)
{
    args.insert(args.begin(), "tof_sim");
    std::vector<char *> argv(args.size());
    // The pointers are taken only after the program name is in place: inserting at the front moves
    // the strings and would leave earlier pointers stale. `args` is a copy owned by this function,
    // so the characters are writable and last until it returns.
    std::transform(args.begin(), args.end(), argv.begin(), [](std::string &a) { return a.data(); });
    sim::asked what = sim::asked::run;
    return sim::parse_options(static_cast<int>(argv.size()), argv.data(), what, error);
}

TEST(Options, SensorPropertiesAndSharedAddresses)
{
    std::string error;
    // 0x50 and 80 are the same address in two notations, so the first two sensors share it, and
    // parsing must accept that. The register number is likewise given once in hex and once in
    // decimal.
    const auto opt = parse({"--link", "L", "--sensor", "0x50=321,addr-reg:0x0102", "--sensor",
                            "80=step:1:1,unplugged,addr-reg:7", "--sensor", "0x20=5"},
                           error);
    ASSERT_TRUE(opt) << error;
    ASSERT_EQ(opt->sensors.size(), 3U);
    EXPECT_EQ(opt->sensors[0].addr_reg, 0x0102);
    EXPECT_TRUE(opt->sensors[0].plugged);
    EXPECT_EQ(opt->sensors[1].addr, 0x50);
    EXPECT_EQ(opt->sensors[1].addr_reg, 7);
    EXPECT_FALSE(opt->sensors[1].plugged);
    EXPECT_FALSE(opt->sensors[2].addr_reg);
    EXPECT_TRUE(opt->sensors[2].plugged);

    // A mutable copy, since `opt` is const and a sensor gets plugged in below. The expected
    // pointers refer to this vector's elements, so it must not be resized between the checks.
    auto sensors = opt->sensors;
    // The second sensor has the address too but is still unplugged, so it is left out.
    EXPECT_EQ(sim::plugged_at(sensors, 0x50), std::vector<sim::sensor *>{&sensors.front()});
    sensors[1].plugged = true;
    EXPECT_EQ(sim::plugged_at(sensors, 0x50),
              (std::vector<sim::sensor *>{&sensors.front(), &sensors.at(1)}));
    EXPECT_TRUE(sim::plugged_at(sensors, 0x21).empty());
}

}  // namespace
