// Throughput of the protocol layer on gateway-like traffic.
#include "protocol.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

namespace p = kq::protocol;

// The stream is filled until it reaches this size, so it ends up to one PDU longer.
constexpr std::size_t InboundBytes = 1024 * 1024;
constexpr std::size_t ReceiveChunkSize = 1024;  // what the I/O worker reads at once

// About 1 MB of what a gateway sends a busy client: mostly delivery reports,
// with acceptances, incoming messages and keep-alive replies between them.
std::string gatewayTraffic() {
    std::string stream;
    // The PDU that crosses the limit is appended whole; the spare 512 bytes hold it without
    // another reallocation.
    stream.reserve(InboundBytes + 512);
    // Ids are even, so id % 10 runs through 2, 4, 6, 8, 0: of five PDUs, ids 2 and 6 become
    // delivery reports, 4 an incoming message, 8 a keep-alive reply and 10 an acceptance. An odd
    // step would change this mix.
    for (int id = 2; stream.size() < InboundBytes; id += 2) {
        const std::string tid = std::to_string(id);
        switch (id % 10) {
            case 0:
                // A hex escape swallows all hex digits after it. "\x02t" ends before the t, but a
                // field name starting with a to f would need its own literal.
                stream += "\x02transactionid=" + tid +
                          "&action=sendmessage&statuscode=0&statusmessage=accepted"
                          "&messageid=QWERTYUI&messagereference=" + tid + "\x03";
                break;
            case 4:
                stream += "\x02transactionid=" + tid +
                          "&action=messagereceived&originator=%2B4915112345678&recipient=0011111"
                          "&messagetype=SMS%3ATEXT&messagedata=See%20you%20at%20eight%2C%20ok%3F"
                          "&receivedtime=2026-12-22%2003%3A40%3A00\x03";
                break;
            case 8:
                stream += "\x02transactionid=" + tid +
                          "&action=keepalive&statuscode=0&statusmessage=ok\x03";
                break;
            default:
                stream += "\x02transactionid=" + tid +
                          "&action=deliveryreport&messageid=ABCDEFGH&recipient=%2B4915112345678"
                          "&statuscode=0&statusmessage=delivered&deliverytime=2026-12-22%2003%3A40%3A01\x03";
        }
    }
    return stream;
}

const std::string& traffic() {
    // Built on the first call and then kept, so the benchmarks read the same bytes and string
    // views into the stream stay valid.
    static const std::string stream = gatewayTraffic();
    return stream;
}

// What the I/O worker does with each complete body.
std::size_t acknowledgeAll(const std::vector<std::string>& bodies, std::size_t count) {
    // `count` must not exceed bodies.size(). It is separate because the SplitPdu callers leave out
    // the last piece.
    std::size_t acknowledged = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto ack = p::acknowledgementFor(p::parseFields(bodies[i]));
        if (ack) {
            std::string pdu = p::acknowledgement(ack->transactionId, ack->action);
            // Nothing else reads the PDU, so without this the compiler could drop the work of
            // building it.
            benchmark::DoNotOptimize(pdu);
            ++acknowledged;
        }
    }
    return acknowledged;
}

// The same decisions taken straight from the bodies, without field maps.
std::size_t acknowledgeAllDirect(const std::vector<std::string>& bodies) {
    // Builds the same acknowledgement PDUs as acknowledgeAll, so the two differ only in how the
    // decision is reached.
    std::size_t acknowledged = 0;
    for (const std::string& body : bodies) {
        if (const auto ack = p::acknowledgementForBody(body)) {
            std::string pdu = p::acknowledgement(ack->transactionId, ack->action);
            benchmark::DoNotOptimize(pdu);
            ++acknowledged;
        }
    }
    return acknowledged;
}

// Call it after the timing loop, when iterations() is complete. The counter multiplies pdusPerPass
// by the iterations itself: 5000 PDUs a pass and 200 passes in one second give 1,000,000 PDUs/s,
// so a sum over passes would count them twice.
void report(benchmark::State& state, std::size_t pdusPerPass) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * traffic().size()));
    state.counters["PDUs/s"] = benchmark::Counter(
        static_cast<double>(pdusPerPass), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SplitPdu(benchmark::State& state) {
    std::size_t pdus = 0;
    for (auto _ : state) {
        // Declared inside the loop so that each pass pays for its own allocations.
        std::vector<std::string> pieces;
        p::SplitPdu(traffic(), pieces);
        // The last piece is not counted as a PDU. The subtraction needs at least one piece, or it
        // would wrap around.
        pdus = pieces.size() - 1;
        benchmark::DoNotOptimize(pieces.data());
    }
    report(state, pdus);
}
BENCHMARK(BM_SplitPdu);

void BM_SplitPduParseAcknowledge(benchmark::State& state) {
    std::size_t pdus = 0;
    for (auto _ : state) {
        std::vector<std::string> pieces;
        p::SplitPdu(traffic(), pieces);
        pdus = pieces.size() - 1;
        benchmark::DoNotOptimize(acknowledgeAll(pieces, pdus));
    }
    report(state, pdus);
}
BENCHMARK(BM_SplitPduParseAcknowledge);

void BM_ReassemblerChunks(benchmark::State& state) {
    // A view makes substr() cut chunks without copying; on the string itself each chunk would be a
    // new string, and that cost would be timed too.
    const std::string_view stream = traffic();
    std::size_t pdus = 0;
    for (auto _ : state) {
        // A new reassembler each pass, so no partial PDU carries over from the pass before.
        p::Reassembler reassembler;
        std::vector<std::string> bodies;
        // The stream is rarely a multiple of the chunk size; substr() shortens the last chunk to
        // what is left.
        for (std::size_t at = 0; at < stream.size(); at += ReceiveChunkSize)
            reassembler.feed(stream.substr(at, ReceiveChunkSize), bodies);
        pdus = bodies.size();
        benchmark::DoNotOptimize(bodies.data());
    }
    report(state, pdus);
}
BENCHMARK(BM_ReassemblerChunks);

// The I/O worker's whole inbound path: chunk by chunk, bodies handled as
// each chunk completes them, by `acknowledge`.
template <class Acknowledge>
void reassembleAndAcknowledge(benchmark::State& state, Acknowledge acknowledge) {
    const std::string_view stream = traffic();
    std::size_t pdus = 0;
    for (auto _ : state) {
        p::Reassembler reassembler;
        std::vector<std::string> bodies;
        // Reset each pass because report() wants the PDUs of one pass.
        pdus = 0;
        for (std::size_t at = 0; at < stream.size(); at += ReceiveChunkSize) {
            // Without this, bodies from earlier chunks would be acknowledged again. clear() keeps
            // the vector's capacity for the next chunk.
            bodies.clear();
            reassembler.feed(stream.substr(at, ReceiveChunkSize), bodies);
            benchmark::DoNotOptimize(acknowledge(bodies));
            pdus += bodies.size();
        }
    }
    report(state, pdus);
}

// Through the field map.
void BM_ReassemblerParseAcknowledge(benchmark::State& state) {
    reassembleAndAcknowledge(state, [](const auto& bodies) { return acknowledgeAll(bodies, bodies.size()); });
}
BENCHMARK(BM_ReassemblerParseAcknowledge);

// The decision read straight off each body, as the I/O worker does.
void BM_ReassemblerAcknowledgeDirect(benchmark::State& state) {
    reassembleAndAcknowledge(state, [](const auto& bodies) { return acknowledgeAllDirect(bodies); });
}
BENCHMARK(BM_ReassemblerAcknowledgeDirect);

void encodeBenchmark(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        std::string encoded = p::urlEncode(text);
        benchmark::DoNotOptimize(encoded);
    }
    // Throughput counts input bytes, not the longer encoded output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_UrlEncodeShort(benchmark::State& state) { encodeBenchmark(state, "Helloooo world!"); }
BENCHMARK(BM_UrlEncodeShort);

void BM_UrlEncode1KB(benchmark::State& state) {
    const std::string sentence = "Meet me at 8:30, ok? Bring the keys & 20 EUR - thanks! ";
    std::string text;
    while (text.size() < 1024) text += sentence;
    // The sentence has 55 characters, so 19 copies make 1045, cut here to exactly 1024.
    text.resize(1024);
    encodeBenchmark(state, text);
}
BENCHMARK(BM_UrlEncode1KB);

template <class Build>
void buildBenchmark(benchmark::State& state, Build build) {
    // Ids run 1, 3, 5 and so on, so successive PDUs carry different numbers.
    std::int32_t id = 1;
    for (auto _ : state) {
        std::string pdu = build(id);
        benchmark::DoNotOptimize(pdu);
        id += 2;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VersionRequest(benchmark::State& state) {
    buildBenchmark(state, [](std::int32_t id) { return p::versionRequest(id); });
}
BENCHMARK(BM_VersionRequest);

void BM_LoginRequest(benchmark::State& state) {
    buildBenchmark(state, [](std::int32_t id) { return p::loginRequest(id, "admin", "s3cret pass"); });
}
BENCHMARK(BM_LoginRequest);

void BM_KeepAliveRequest(benchmark::State& state) {
    buildBenchmark(state, [](std::int32_t id) { return p::keepAliveRequest(id); });
}
BENCHMARK(BM_KeepAliveRequest);

void BM_SendMessageRequest(benchmark::State& state) {
    buildBenchmark(state, [](std::int32_t id) {
        return p::sendMessageRequest(
            id, {"", "0011111", "SMS:TEXT", "Meet me at 8:30, ok?", "ABCDEFGH", ""});
    });
}
BENCHMARK(BM_SendMessageRequest);

void BM_Acknowledgement(benchmark::State& state) {
    // The id is ignored: both arguments are fixed, so each pass builds the same PDU.
    buildBenchmark(state, [](std::int32_t) { return p::acknowledgement("42", "deliveryreport"); });
}
BENCHMARK(BM_Acknowledgement);

void BM_GenerateMessageId(benchmark::State& state) {
    // Created outside the loop, so only generating ids is timed, not setting up the generator.
    p::IdGenerator ids(1);
    for (auto _ : state) {
        std::string id = ids.generateMessageId();
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateMessageId);

}  // namespace
