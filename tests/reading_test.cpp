// From a complete answer to the line printed for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "reading.h"

namespace {

// One answer and what print_reading must make of it. The table's answers are literal 7-byte
// frames, CRC included, so no expectation here depends on the project's own CRC code.
struct ReadingCase {
    const char *name;
    // The polled address, passed separately from the answer. It is checked against the answer's
    // first byte and is the one that appears in the printed line.
    uint8_t addr;
    std::vector<uint8_t> answer;
    // The expected return value, true only when a distance was printed. A rejected answer still
    // prints its error line, so false does not mean empty output.
    bool printed_reading;
    const char *out;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReadingCase &c, std::ostream *os)
{
    *os << c.name;
}

class Reading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(Reading, PrintsOneLineForAnAcceptedAnswerAndNoReadingOtherwise)
{
    const ReadingCase &c = GetParam();
    testing::internal::CaptureStdout();
    // The result is kept in a variable and checked only after the capture has ended, so that a
    // failure message goes to the real standard output and not into the captured text.
    const bool printed = print_reading(c.addr, c.answer);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(printed, c.printed_reading);
}

// The distance is high byte * 256 + low byte: 01 F4 gives 500, and 80 00 gives 32768, which a
// signed 16-bit value could not hold. The rejected cases each fail for one reason: other_sensor is
// a valid frame from 0x50 while 0x20 was polled, bad_crc ends in 9E instead of 9F, and
// oversized_count claims 4 data bytes, which would take 3 + 4 + 2 = 9 bytes where 7 are present.
// That last one must report the length, although its CRC no longer matches either.
INSTANTIATE_TEST_SUITE_P(
    Answers, Reading,
    ::testing::Values(ReadingCase{"sensor_0x50_500",
                                  0x50,
                                  {0x50, 0x03, 0x02, 0x01, 0xF4, 0x45, 0x9F},
                                  true,
                                  "Tof id:0x50 dist:500mm\r\n"},
                      ReadingCase{"sensor_0x20_100",
                                  0x20,
                                  {0x20, 0x03, 0x02, 0x00, 0x64, 0x05, 0xA8},
                                  true,
                                  "Tof id:0x20 dist:100mm\r\n"},
                      // High bit set in the high byte: unsigned, never negative.
                      ReadingCase{"max_distance",
                                  0x50,
                                  {0x50, 0x03, 0x02, 0xFF, 0xFF, 0x44, 0x38},
                                  true,
                                  "Tof id:0x50 dist:65535mm\r\n"},
                      ReadingCase{"high_byte_only",
                                  0x20,
                                  {0x20, 0x03, 0x02, 0x80, 0x00, 0x65, 0x83},
                                  true,
                                  "Tof id:0x20 dist:32768mm\r\n"},
                      // The address printed is the polled one, in lower-case hex, unpadded.
                      ReadingCase{"small_address",
                                  0x0A,
                                  {0x0A, 0x03, 0x02, 0x00, 0x07, 0x5C, 0x47},
                                  true,
                                  "Tof id:0xa dist:7mm\r\n"},
                      ReadingCase{"other_sensor",
                                  0x20,
                                  {0x50, 0x03, 0x02, 0x01, 0xF4, 0x45, 0x9F},
                                  false,
                                  "modbus id error!\r\n"},
                      ReadingCase{"bad_crc",
                                  0x50,
                                  {0x50, 0x03, 0x02, 0x01, 0xF4, 0x45, 0x9E},
                                  false,
                                  "modbus crc error!\r\n"},
                      ReadingCase{"oversized_count",
                                  0x50,
                                  {0x50, 0x03, 0x04, 0x01, 0xF4, 0x45, 0x9F},
                                  false,
                                  "modbus length error!\r\n"}),
    [](const ::testing::TestParamInfo<ReadingCase> &info) { return std::string(info.param.name); });

}  // namespace
