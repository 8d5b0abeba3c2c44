// Fuzzes modbus_data_manage with every received length from 0 to 16 and
// destinations of 0 to 8 bytes.
//
// Input: byte 0 is the polled address, byte 1 picks the destination size
// (modulo 9), and the rest, cut at 16 bytes, is the frame received. Frame and
// destination are heap blocks of exactly their size, so that AddressSanitizer
// catches any read or write past either.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "capture.h"
#include "modbus.h"

namespace {

constexpr std::size_t max_frame = 16;
constexpr std::size_t max_room = 8;
constexpr uint8_t untouched = 0xA5;

// The line printed for each rejection code.
std::string message_for(uint8_t code)
{
    switch (code) {
    case modbus_id_error:
        return "modbus id error!\r\n";
    case modbus_crc_error:
        return "modbus crc error!\r\n";
    default:
        return "modbus length error!\r\n";
    }
}

// Whether the frame's byte count N keeps the CRC inside the frame and the
// copy of whole pairs inside the destination.
bool count_fits(std::span<const uint8_t> frame, std::size_t room)
{
    if (frame.size() < 3) {
        return false;
    }
    const std::size_t n = frame[2];
    return n + 5 <= frame.size() && ((n + 1) / 2) * 2 <= room;
}

bool crc_holds(std::span<const uint8_t> frame)
{
    const std::size_t n = frame[2];
    const uint16_t crc = factory_crc16(frame.first(n + 3));
    return frame[n + 3] == (crc & 0xFFU) && frame[n + 4] == (crc >> 8U);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    capture_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const uint8_t addr = data[0];
    const std::size_t room = data[1] % (max_room + 1);
    const std::span<const uint8_t> input(data + 2, size - 2);
    const std::vector<uint8_t> frame(
        input.begin(),
        input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), max_frame)));
    std::vector<uint8_t> dest(room, untouched);

    capture_reset();
    const uint8_t result = modbus_data_manage(addr, frame, dest);
    const std::string printed = capture_take();

    const bool addressed = !frame.empty() && frame[0] == addr;
    const bool fits = addressed && count_fits(frame, room);
    const bool valid = fits && crc_holds(frame);

    if (result > modbus_length_error) {
        fuzz_fail("result is not one of the four codes", printed);
    }
    if (valid != (result == modbus_ok)) {
        fuzz_fail(valid ? "a valid frame was rejected" : "an invalid frame was accepted", printed);
    }
    if (!frame.empty() && !addressed && result != modbus_id_error) {
        fuzz_fail("a foreign address was not decided first as an id error", printed);
    }
    if (addressed && !fits && result != modbus_length_error) {
        fuzz_fail("a byte count that does not fit was not a length error", printed);
    }
    if (result == modbus_ok) {
        if (!printed.empty()) {
            fuzz_fail("an accepted frame printed something", printed);
        }
        // Whole pairs, each register low byte first; the rest untouched.
        const std::size_t copied = ((frame[2] + 1U) / 2U) * 2U;
        for (std::size_t i = 0; i < room; ++i) {
            const uint8_t want = i >= copied ? untouched : frame[i % 2 == 0 ? 4 + i : 2 + i];
            if (dest[i] != want) {
                fuzz_fail("destination does not hold the register data", printed);
            }
        }
        return 0;
    }
    if (printed != message_for(result)) {
        fuzz_fail("a rejection did not print exactly its one line", printed);
    }
    for (const uint8_t byte : dest) {
        if (byte != untouched) {
            fuzz_fail("a rejection wrote to the destination", printed);
        }
    }
    return 0;
}
