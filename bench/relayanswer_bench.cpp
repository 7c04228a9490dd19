// The proxy's reading of a streamed relay answer: RelayAnswerReader over "|" + start +
// cipher text of 64 MiB of random bytes + "|", fed in 64 KiB pieces as libcurl hands them
// over, beside DecryptStream alone over the same cipher text in the same pieces (the
// deciphering the reading cannot avoid). Rates count plain bytes.

#include "cipher.h"
#include "relayanswerreader.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

using namespace sorvel::cipher;

namespace {

using sorvel::cipher::DecryptStream;
using sorvel::cipher::Encrypt;

constexpr qsizetype PlainSize = 64 * 1024 * 1024;
constexpr qsizetype Piece = 64 * 1024;

const QByteArray &plain()
{
    static const QByteArray s = [] {
        QByteArray b(PlainSize, Qt::Uninitialized);
        std::mt19937_64 rng(1);
        for (qsizetype i = 0; i < b.size(); i += 8) {
            const std::uint64_t r = rng();
            std::memcpy(b.data() + i, &r, 8);
        }
        return b;
    }();
    return s;
}

const QByteArray &cipherText()
{
    static const QByteArray c = Encrypt(plain(), 'Q');
    return c;
}

const QByteArray &relayBody()
{
    static const QByteArray r = '|' + cipherText() + '|';
    return r;
}

void BM_DecryptStream(benchmark::State &state)
{
    const QByteArrayView cipher = QByteArrayView(cipherText()).sliced(1); // after the start
    for (auto _ : state) {
        DecryptStream dec('Q');
        QByteArray out;
        out.reserve(PlainSize + 16);
        for (qsizetype at = 0; at < cipher.size(); at += Piece)
            dec.append(cipher.sliced(at, std::min(Piece, cipher.size() - at)), out);
        dec.finish(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * PlainSize);
}

void BM_RelayAnswerReader(benchmark::State &state)
{
    const QByteArrayView body(relayBody());
    for (auto _ : state) {
        sorvel::proxy::RelayAnswerReader reader;
        QByteArray out;
        out.reserve(PlainSize + 16);
        for (qsizetype at = 0; at < body.size(); at += Piece)
            reader.feed(body.sliced(at, std::min(Piece, body.size() - at)), out);
        reader.finish(out);
        if (out.size() != PlainSize)
            state.SkipWithError("the reading lost bytes");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * PlainSize);
}

} // namespace

BENCHMARK(BM_DecryptStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayAnswerReader)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
