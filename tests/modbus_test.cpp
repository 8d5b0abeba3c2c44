// Modbus framing: CRC, request frames and the response decoder, driven by the
// protocol's known frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "modbus.h"
#include "serial_com.h"

namespace {

using frame = std::vector<uint8_t>;

// Bytes 2 to 5 hold the register, 0x0034, and the count, 1, high byte first. The last two are the
// CRC, low byte first, so C8 45 stands for 0x45C8. RequestTest compares what goes out with these
// literals, which keeps it independent of factory_crc16.
constexpr std::array<uint8_t, 8> request_0x50{0x50, 0x03, 0x00, 0x34, 0x00, 0x01, 0xC8, 0x45};
constexpr std::array<uint8_t, 8> request_0x20{0x20, 0x03, 0x00, 0x34, 0x00, 0x01, 0xC3, 0x75};
// The data bytes 0x01 0xF4 are 1 * 256 + 244 = 500, after address, function code and a byte count
// of 2. The trailer 45 9F stands for 0x9F45.
constexpr std::array<uint8_t, 7> answer_0x50_500{0x50, 0x03, 0x02, 0x01, 0xF4, 0x45, 0x9F};
constexpr std::array<uint8_t, 7> answer_0x20_100{0x20, 0x03, 0x02, 0x00, 0x64, 0x05, 0xA8};

frame bytes_of(std::span<const uint8_t> s)
{
    return {s.begin(), s.end()};
}

// Appends the CRC, low byte first.
frame with_crc(frame f)
{
    // The CRC is taken before either push_back, so it covers only the bytes passed in. f is a
    // by-value copy and the caller's frame stays as it was.
    const uint16_t crc = factory_crc16(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFFU));
    f.push_back(static_cast<uint8_t>(crc >> 8U));
    return f;
}

// Reads the trailer back in the order with_crc writes it: C8 45 gives 0xC8 | 0x4500 = 0x45C8. The
// frame must hold at least two bytes, or the unsigned index f.size() - 2 wraps.
uint16_t crc_trailer(const frame &f)
{
    return static_cast<uint16_t>(f[f.size() - 2] | (f[f.size() - 1] << 8U));
}

TEST(Crc16, CheckValueAndEmptyInput)
{
    const std::string digits = "123456789";
    const frame bytes(digits.begin(), digits.end());
    // 0x4B37 is the published check value of CRC-16/MODBUS for these nine ASCII digits. Empty
    // input leaves the start value 0xFFFF untouched.
    EXPECT_EQ(factory_crc16(bytes), 0x4B37);
    EXPECT_EQ(factory_crc16({}), 0xFFFF);
}

TEST(Crc16, WorkedFramesCarryTheirCrcLowByteFirst)
{
    for (const frame &f : {bytes_of(request_0x50), bytes_of(request_0x20),
                           bytes_of(answer_0x50_500), bytes_of(answer_0x20_100)}) {
        // The trailer is left out of the calculation: 6 of a request's 8 bytes are summed, and 5
        // of an answer's 7.
        EXPECT_EQ(factory_crc16(std::span(f).first(f.size() - 2)), crc_trailer(f));
    }
}

// modbus_read_reg writes to fd_com: point it at a pipe and read the frame back.
class RequestTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(fds_.data()), 0);
        // fd_com is a global shared with the code under test, so its old value is kept for
        // TearDown before the pipe's write end replaces it.
        saved_fd_ = fd_com;
        fd_com = fds_[1];
    }
    void TearDown() override
    {
        // Restored before the closes, so that fd_com does not name a closed descriptor.
        fd_com = saved_fd_;
        close(fds_[0]);
        close(fds_[1]);
    }
    // Takes whatever is queued in the pipe, up to 64 bytes, and so empties it for the next
    // request. Call it only after something was written: the fixture keeps the write end open, so
    // reading an empty pipe blocks instead of returning 0.
    frame sent()
    {
        std::array<uint8_t, 64> buf{};
        const ssize_t n = read(fds_[0], buf.data(), buf.size());
        return n > 0 ? frame(buf.begin(), buf.begin() + n) : frame{};
    }
    std::array<int, 2> fds_{};
    int saved_fd_ = 0;
};

TEST_F(RequestTest, BothSensorsRequestsByteForByteInOneWrite)
{
    EXPECT_EQ(modbus_read_reg(0x50, 0x0034, 1), 0);
    EXPECT_EQ(sent(), bytes_of(request_0x50));
    EXPECT_EQ(modbus_read_reg(0x20, 0x0034, 1), 0);
    EXPECT_EQ(sent(), bytes_of(request_0x20));
}

TEST(Request, MultiByteFieldsTravelHighByteFirst)
{
    // Both fields have two different bytes, so a swapped pair would show. The expected trailer
    // comes from factory_crc16 itself, so this checks the layout only; the CRC values are pinned
    // by the Crc16 tests.
    const auto f = modbus_build_request(0x01, 0x1234, 0xABCD);
    EXPECT_EQ(frame(f.begin(), f.end()), with_crc({0x01, 0x03, 0x12, 0x34, 0xAB, 0xCD}));
}

// Runs modbus_data_manage and returns what it printed on standard output.
std::string run_decoder(uint8_t addr, const frame &rx, std::span<uint8_t> dest, uint8_t &result)
{
    testing::internal::CaptureStdout();
    // The return value is the captured text, so the decoder's own result leaves through the
    // reference parameter. Capture has to start before this call and end after it.
    result = modbus_data_manage(addr, rx, dest);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

struct DecodeCase {
    // Also becomes the suffix of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    // The address that was polled, which the wrong_address cases make differ from the first byte
    // of rx.
    uint8_t addr;
    frame rx;
    uint8_t result;
    const char *printed;
    std::array<uint8_t, 2> dest;  // as left by the decoder, from 0xEE 0xEE
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Decoder : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoder, DecidesPrintsAndCopies)
{
    const DecodeCase &c = GetParam();
    // The 0xEE filler shows whether the decoder wrote: rejected answers and count 0 must leave
    // both bytes as they are.
    std::array<uint8_t, 2> dest{0xEE, 0xEE};
    uint8_t result = 0xFF;
    // This must come first, since the call fills the result and dest that are compared below.
    EXPECT_EQ(run_decoder(c.addr, c.rx, dest, result), c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dest, c.dest);
}

// Flips the lowest bit of one byte, a change a CRC-16 always detects. At index 3 of
// answer_0x50_500, 0x01 becomes 0x00 while the trailer stays. The index must lie inside the frame.
frame corrupt(frame f, std::size_t at)
{
    f[at] ^= 0x01;
    return f;
}

constexpr const char *id_error = "modbus id error!\r\n";
constexpr const char *crc_error = "modbus crc error!\r\n";
constexpr const char *length_error = "modbus length error!\r\n";

// Accepted registers arrive high byte first and are stored low byte first: 01 F4 becomes F4 01.
// The rejections also fix the order of the checks. A lone wrong address byte is an id error, not a
// length error, and a count that does not fit is a length error before any CRC is considered. A
// count of 2 needs 3 + 2 + 2 = 7 bytes, so six are too few.
INSTANTIATE_TEST_SUITE_P(
    KnownFrames, Decoder,
    ::testing::Values(
        DecodeCase{"answer_0x50_500", 0x50, bytes_of(answer_0x50_500), modbus_ok, "", {0xF4, 0x01}},
        DecodeCase{"answer_0x20_100", 0x20, bytes_of(answer_0x20_100), modbus_ok, "", {0x64, 0x00}},
        DecodeCase{"max_distance",
                   0x50,
                   with_crc({0x50, 0x03, 0x02, 0xFF, 0xFF}),
                   modbus_ok,
                   "",
                   {0xFF, 0xFF}},
        // The function code is covered by the CRC and otherwise not examined.
        DecodeCase{"other_function_code",
                   0x50,
                   with_crc({0x50, 0x04, 0x02, 0x01, 0xF4}),
                   modbus_ok,
                   "",
                   {0xF4, 0x01}},
        // The other sensor's answer, CRC intact: rejected on the address alone.
        DecodeCase{"wrong_address_good_crc",
                   0x20,
                   bytes_of(answer_0x50_500),
                   modbus_id_error,
                   id_error,
                   {0xEE, 0xEE}},
        DecodeCase{"wrong_address_short", 0x20, {0x50}, modbus_id_error, id_error, {0xEE, 0xEE}},
        DecodeCase{"corrupt_data_high",
                   0x50,
                   corrupt(bytes_of(answer_0x50_500), 3),
                   modbus_crc_error,
                   crc_error,
                   {0xEE, 0xEE}},
        DecodeCase{"corrupt_data_low",
                   0x50,
                   corrupt(bytes_of(answer_0x50_500), 4),
                   modbus_crc_error,
                   crc_error,
                   {0xEE, 0xEE}},
        DecodeCase{"corrupt_crc_high",
                   0x20,
                   corrupt(bytes_of(answer_0x20_100), 6),
                   modbus_crc_error,
                   crc_error,
                   {0xEE, 0xEE}},
        // Count 0: CRC over the first three bytes, nothing copied.
        DecodeCase{"count_0", 0x50, with_crc({0x50, 0x03, 0x00}), modbus_ok, "", {0xEE, 0xEE}},
        DecodeCase{"count_0_in_7_bytes",
                   0x50,
                   [] {
                       frame f = with_crc({0x50, 0x03, 0x00});
                       // The trailer stays at indexes 3 and 4, with two extra zeros after it.
                       // Acceptance shows that the CRC is located from the count, not from the end
                       // of what was received.
                       f.insert(f.end(), {0x00, 0x00});
                       return f;
                   }(),
                   modbus_ok,
                   "",
                   {0xEE, 0xEE}},
        // Count 1: one whole pair; the low byte is the byte after the data byte.
        DecodeCase{"count_1", 0x50, with_crc({0x50, 0x03, 0x01, 0x12}), modbus_ok, "",
                   [] {
                       const frame f = with_crc({0x50, 0x03, 0x01, 0x12});
                       // f[4] is the low CRC byte, which follows the single data byte f[3] = 0x12.
                       // The pair is swapped like any other, so 0x12 lands second.
                       return std::array<uint8_t, 2>{f[4], 0x12};
                   }()},
        // Counts that do not fit the destination or what was received.
        DecodeCase{"count_4_fits_rx_not_dest",
                   0x50,
                   with_crc({0x50, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04}),
                   modbus_length_error,
                   length_error,
                   {0xEE, 0xEE}},
        DecodeCase{"count_3",
                   0x50,
                   with_crc({0x50, 0x03, 0x03, 0x01, 0x02, 0x03}),
                   modbus_length_error,
                   length_error,
                   {0xEE, 0xEE}},
        DecodeCase{"count_255",
                   0x50,
                   {0x50, 0x03, 0xFF, 0x01, 0xF4, 0x45, 0x9F},
                   modbus_length_error,
                   length_error,
                   {0xEE, 0xEE}},
        DecodeCase{"count_2_in_6_bytes",
                   0x50,
                   {0x50, 0x03, 0x02, 0x01, 0xF4, 0x45},
                   modbus_length_error,
                   length_error,
                   {0xEE, 0xEE}},
        DecodeCase{
            "count_missing", 0x50, {0x50, 0x03}, modbus_length_error, length_error, {0xEE, 0xEE}},
        DecodeCase{"nothing_received", 0x50, {}, modbus_length_error, length_error, {0xEE, 0xEE}}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

TEST(DecoderBounds, LengthIsBoundedByTheBytesReceivedNotTheBuffer)
{
    // A full 16-byte receive buffer of which only 7 bytes arrived: the count
    // must be checked against the 7, whatever the rest of the buffer holds.
    std::array<uint8_t, 16> rx{};
    // Nine bytes: 3 of header, 4 of data, 2 of CRC. The whole valid frame is copied into rx, so a
    // decoder that looked past the 7 bytes it is given would find a matching CRC and accept.
    const frame big = with_crc({0x50, 0x03, 0x04, 0x00, 0x10, 0x00, 0x20});
    std::copy(big.begin(), big.end(), rx.begin());
    // Four bytes are room enough for a count of 4, so the rejection below can only come from the
    // received length.
    std::array<uint8_t, 4> dest{0xEE, 0xEE, 0xEE, 0xEE};
    testing::internal::CaptureStdout();
    EXPECT_EQ(modbus_data_manage(0x50, std::span(rx).first(7), dest), modbus_length_error);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), length_error);
    EXPECT_EQ(dest, (std::array<uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}));

    // Given all of it and room for two registers, the same frame decodes.
    testing::internal::CaptureStdout();
    EXPECT_EQ(modbus_data_manage(0x50, std::span(rx).first(big.size()), dest), modbus_ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Registers 0x0010 and 0x0020 are each swapped on their own, and their order is kept.
    EXPECT_EQ(dest, (std::array<uint8_t, 4>{0x10, 0x00, 0x20, 0x00}));
}

}  // namespace
