// MQTT framing: PUBLISH frames cut from receive-sized blocks, from single bytes,
// and parsed; bytes per second of device traffic.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "link/mqtt/MqttParser.h"

using namespace Kavrin;

namespace {

// Builds one QoS 1 PUBLISH frame (first byte 0x32) and repeats it count times, so the stream ends
// exactly on a frame boundary.
std::vector<BYTE> Publishes(size_t payload, size_t count)
{
    std::vector<BYTE> one;
    const char topic[] = "dev/0001/alarm";
    // Everything after the length field: two topic-length bytes, 14 topic characters without the
    // NUL, two packet identifier bytes, the payload.
    const size_t body = 2 + sizeof(topic) - 1 + 2 + payload;
    one.push_back(0x32);
    size_t v = body;
    // Seven bits per byte, lowest first, the top bit saying that more follow: a 1024-byte payload
    // gives body 1042, written as 0x92 0x08.
    do {
        BYTE b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        one.push_back(b);
    } while (v);
    one.push_back(0);
    one.push_back(sizeof(topic) - 1);
    one.insert(one.end(), topic, topic + sizeof(topic) - 1);
    one.push_back(0x12);
    one.push_back(0x34);
    one.insert(one.end(), payload, 'p');
    std::vector<BYTE> all;
    for (size_t i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
}

// Takes out frames until GetFrame leaves pBuffer null. The buffer is freed here, so parsing has to
// come before the delete.
void Drain(CMqttParser& parser, bool bParse)
{
    for (;;) {
        MqttFrameNode node;
        parser.GetFrame(&node);
        if (node.pBuffer == nullptr) return;
        if (bParse) benchmark::DoNotOptimize(parser.ParsePackage(&node));
        delete node.pBuffer;
    }
}

// Blocks of 32 KiB, as the long link delivers them.
void BM_CutBlocks(benchmark::State& state)
{
    // A 1024-byte payload makes a 1045-byte frame, which does not divide 32768, so the parser must
    // carry a partial frame into the next call.
    const std::vector<BYTE> stream = Publishes(static_cast<size_t>(state.range(0)), 256);
    CMqttParser parser;
    parser.SetMaxFrameLen(MQTT_MAX_FRAME_LEN);
    for (auto _ : state) {
        for (size_t off = 0; off < stream.size(); off += 32768) {
            const DWORD n = static_cast<DWORD>(std::min<size_t>(32768, stream.size() - off));
            parser.ParseByteStream(stream.data() + off, n);
            Drain(parser, state.range(1) != 0);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_CutBlocks)->Args({64, 0})->Args({1024, 0})->Args({1024, 1})->Args({16384, 1});

// The worst delivery: one byte per receive.
void BM_CutSingleBytes(benchmark::State& state)
{
    const std::vector<BYTE> stream = Publishes(256, 64);
    CMqttParser parser;
    for (auto _ : state) {
        for (BYTE b : stream) parser.ParseByteStream(&b, 1);
        Drain(parser, false);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_CutSingleBytes);

void BM_EncodeRemainLength(benchmark::State& state)
{
    BYTE out[8];
    DWORD v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MqttEncodeRemainLength(out, v));
        // The mask is the largest length MQTT can encode, 268435455; steps of 7919 pass through
        // encodings of one to four bytes.
        v = (v + 7919) & 0x0FFFFFFF;
    }
}
BENCHMARK(BM_EncodeRemainLength);

}  // namespace

BENCHMARK_MAIN();
