// Google Benchmark figures for the framing hot path: the CRC and the check
// and decoding of one answer.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "modbus.h"

namespace {

// The two data bytes 0x01 0xF4 hold the distance high byte first: 0x01F4 is 500.
constexpr std::array<uint8_t, 7> answer_0x50_500{0x50, 0x03, 0x02, 0x01, 0xF4, 0x45, 0x9F};

void bm_factory_crc16_request(benchmark::State &state)
{
    std::array<uint8_t, 6> head{0x50, 0x03, 0x00, 0x34, 0x00, 0x01};
    while (state.KeepRunning()) {
        // Handing out the pointer makes the compiler assume the bytes may have changed, so it
        // cannot compute the CRC once and reuse it.
        benchmark::DoNotOptimize(head.data());
        benchmark::DoNotOptimize(factory_crc16(head));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 6);
}
BENCHMARK(bm_factory_crc16_request);

void bm_factory_crc16_256(benchmark::State &state)
{
    std::array<uint8_t, 256> data{};
    for (std::size_t i = 0; i < data.size(); ++i) {
        // As 7 is odd, each of the 256 byte values occurs exactly once: index 37 gives 259, stored
        // as 3.
        data[i] = static_cast<uint8_t>(i * 7U);
    }
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(factory_crc16(data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(bm_factory_crc16_256);

void bm_modbus_data_manage_ok(benchmark::State &state)
{
    std::array<uint8_t, 16> rx{};
    std::copy(answer_0x50_500.begin(), answer_0x50_500.end(), rx.begin());
    while (state.KeepRunning()) {
        // Fresh and zeroed on each pass, so the figure includes clearing these two bytes.
        std::array<uint8_t, 2> dist{};
        benchmark::DoNotOptimize(rx.data());
        // Only the 7 received bytes are passed, not the whole buffer, as the poll loop does.
        benchmark::DoNotOptimize(modbus_data_manage(0x50, std::span(rx).first(7), dist));
        benchmark::DoNotOptimize(dist);
    }
}
BENCHMARK(bm_modbus_data_manage_ok);

}  // namespace

BENCHMARK_MAIN();
