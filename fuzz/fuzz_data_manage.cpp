// Fuzzes modbus_data_manage with every received length from 0 to 16 and
// destinations of 0 to 8 bytes.
//
// Input: byte 0 is the polled address, byte 1 picks the destination size
// (modulo 9), and the rest, cut at 16 bytes, is the frame received. Frame and
// destination are heap blocks of exactly their size, so that AddressSanitizer
// catches any read or write past either.
#include <algorithm>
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

// An accepted frame prints nothing and leaves whole register pairs in the
// destination, each low byte first; the rest of the destination untouched.
void check_accepted(const std::vector<uint8_t> &frame, std::span<const uint8_t> dest,
                    const std::string &printed)
{
    if (!printed.empty()) {
        fuzz_fail("an accepted frame printed something", printed);
    }
    const std::size_t copied = (frame[2] + std::size_t{1}) / 2 * 2;
    for (std::size_t i = 0; i < dest.size(); ++i) {
        const uint8_t want = i >= copied ? untouched : frame[i % 2 == 0 ? 4 + i : 2 + i];
        if (dest[i] != want) {
            fuzz_fail("destination does not hold the register data", printed);
        }
    }
}

// A rejection prints exactly its one line and writes nothing.
void check_rejected(uint8_t result, std::span<const uint8_t> dest, const std::string &printed)
{
    if (printed != message_for(result)) {
        fuzz_fail("a rejection did not print exactly its one line", printed);
    }
    for (const uint8_t byte : dest) {
        if (byte != untouched) {
            fuzz_fail("a rejection wrote to the destination", printed);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    capture_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::span<const uint8_t> input(data, size);
    if (input.size() < 2) {
        return 0;
    }
    const uint8_t addr = input[0];
    const std::size_t room = input[1] % (max_room + 1);
    const auto received = input.subspan(2, std::min(input.size() - 2, max_frame));
    const std::vector<uint8_t> frame(received.begin(), received.end());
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
        check_accepted(frame, dest, printed);
    } else {
        check_rejected(result, dest, printed);
    }
    return 0;
}
