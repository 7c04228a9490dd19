// Encrypt and Decrypt throughput on 64 MiB of random bytes and on a 4 KiB relay envelope,
// each through the loop Encrypt picks and through the scalar loop, beside memcpy of the same
// 64 MiB in the same process. Rates count plain bytes. At the end the rates are printed as
// fractions of the memcpy rate.

#include "cipher.h"
#include "cipherkernels.h"
#include "settingsstore.h" // DefaultRandKey

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

using namespace sorvel::cipher;
using namespace sorvel::settings;

using cipherkernel::Path;

namespace {

constexpr qsizetype BigSize = 64 * 1024 * 1024;

const TKeyTable &key()
{
    static const TKeyTable t = [] {
        TKeyTable k{};
        ParseRandKey(DefaultRandKey, k);
        return k;
    }();
    return t;
}

const QByteArray &bigPlain()
{
    static const QByteArray s = [] {
        QByteArray b(BigSize, Qt::Uninitialized);
        std::mt19937_64 rng(1);
        for (qsizetype i = 0; i < b.size(); i += 8) {
            const std::uint64_t r = rng();
            std::memcpy(b.data() + i, &r, 8);
        }
        return b;
    }();
    return s;
}

// A POST envelope as the relay request builds it: method, URL, header lines, body.
const QByteArray &envelope()
{
    static const QByteArray e = [] {
        QByteArray s = "POST|http://127.0.0.1:8080/app/form.cgi?session=4711&lang=ja|"
                       "Host: 127.0.0.1:8080\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/115.0\r\n"
                       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                       "Accept-Language: ja,en-US;q=0.7,en;q=0.3\r\nAccept-Encoding: gzip, deflate\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nCookie: sid=0123456789abcdef; theme=dark\r\n"
                       "Proxy-Connection: keep-alive\r\n|";
        std::mt19937 rng(2);
        while (s.size() < 4096)
            s += "field" + QByteArray::number(int(rng() % 1000)) + "=" + QByteArray::number(qulonglong(rng()), 36) + "&";
        s.truncate(4096);
        return s;
    }();
    return e;
}

const QByteArray &envelopeCipher()
{
    static const QByteArray c = Encrypt(envelope(), envelope()[envelope().size() / 2 - 1], key());
    return c;
}

void BM_Memcpy(benchmark::State &state)
{
    const QByteArray &src = bigPlain();
    QByteArray dst(src.size(), '\0');
    for (auto _ : state) {
        std::memcpy(dst.data(), src.constData(), size_t(src.size()));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_Encrypt(benchmark::State &state, Path path, const QByteArray &plain)
{
    key();
    for (auto _ : state) {
        QByteArray c = cipherkernel::encryptVia(path, plain, 'Q', key());
        benchmark::DoNotOptimize(c.data());
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}

void BM_Decrypt(benchmark::State &state, Path path, const QByteArray &plain, const QByteArray &cipher, int keyPos)
{
    if (cipherkernel::decryptVia(path, cipher, keyPos, key()) != plain) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) {
        QByteArray p = cipherkernel::decryptVia(path, cipher, keyPos, key());
        benchmark::DoNotOptimize(p.data());
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}

// Plain bytes of the 64 MiB decrypt: zero bytes would end the plain text early.
const QByteArray &bigPlainNoZero()
{
    static const QByteArray s = [] {
        QByteArray b = bigPlain();
        for (char &c : b)
            if (c == 0)
                c = 1;
        return b;
    }();
    return s;
}

const QByteArray &bigCipherNoZero()
{
    static const QByteArray c = Encrypt(bigPlainNoZero(), 'Q', key()).mid(1);
    return c;
}

const QByteArray &bigCipher()
{
    static const QByteArray c = Encrypt(bigPlain(), 'Q', key()).mid(1);
    return c;
}

// The binary forms on 64 MiB of random bytes, zeros included: whole, and as streams fed in
// 64 KiB pieces into one reused buffer, as the relay paths run them.
constexpr qsizetype StreamPiece = 64 * 1024;

void BM_DecryptBinary(benchmark::State &state)
{
    if (DecryptBinary(bigCipher(), 'Q', key()) != bigPlain()) {
        state.SkipWithError("round trip failed");
        return;
    }
    for (auto _ : state) {
        QByteArray p = DecryptBinary(bigCipher(), 'Q', key());
        benchmark::DoNotOptimize(p.data());
    }
    state.SetBytesProcessed(state.iterations() * bigPlain().size());
}

void BM_EncryptStream(benchmark::State &state)
{
    QByteArray out(3 * StreamPiece, Qt::Uninitialized);
    for (auto _ : state) {
        EncryptStream enc('Q', key());
        for (qsizetype at = 0; at < bigPlain().size(); at += StreamPiece) {
            const qsizetype k = enc.write(QByteArrayView(bigPlain()).sliced(at, std::min(StreamPiece, bigPlain().size() - at)),
                                          out.data());
            benchmark::DoNotOptimize(k);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bigPlain().size());
}

void BM_DecryptStream(benchmark::State &state)
{
    const QByteArray &cipher = bigCipher();
    QByteArray out(StreamPiece + 2, Qt::Uninitialized);
    for (auto _ : state) {
        DecryptStream dec('Q', key());
        for (qsizetype at = 0; at < cipher.size(); at += StreamPiece) {
            const qsizetype k = dec.write(QByteArrayView(cipher).sliced(at, std::min(StreamPiece, cipher.size() - at)),
                                          out.data());
            benchmark::DoNotOptimize(k);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bigPlain().size());
}

void registerAll()
{
    benchmark::RegisterBenchmark("memcpy/64M", BM_Memcpy)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("DecryptBinary/64M", BM_DecryptBinary)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("EncryptStream/64M", BM_EncryptStream)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("DecryptStream/64M", BM_DecryptStream)->Unit(benchmark::kMillisecond);
    for (const auto &[name, path] : {std::pair{"best", Path::Best}, std::pair{"scalar", Path::Scalar}}) {
        const std::string n = name;
        benchmark::RegisterBenchmark(("Encrypt/64M/" + n).c_str(), [path = path](benchmark::State &s) {
            BM_Encrypt(s, path, bigPlain());
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Decrypt/64M/" + n).c_str(), [path = path](benchmark::State &s) {
            BM_Decrypt(s, path, bigPlainNoZero(), bigCipherNoZero(), 'Q');
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Encrypt/4K/" + n).c_str(), [path = path](benchmark::State &s) {
            BM_Encrypt(s, path, envelope());
        });
        benchmark::RegisterBenchmark(("Decrypt/4K/" + n).c_str(), [path = path](benchmark::State &s) {
            BM_Decrypt(s, path, envelope(), envelopeCipher().mid(1), envelopeCipher()[0]);
        });
    }
}

// Shows the usual console table and keeps each benchmark's rate for the summary: the median
// when the run has repetitions (--benchmark_repetitions), the single run otherwise.
class RateReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            if (r.error_occurred || it == r.counters.end())
                continue;
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                rates[name] = it->second.value;
                fromMedian.insert(name);
            } else if (r.run_type == Run::RT_Iteration && !fromMedian.count(name)) {
                rates[name] = it->second.value;
            }
        }
    }
    std::map<std::string, double> rates;
    std::set<std::string> fromMedian;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf("vector loops: %s\n", cipherkernel::avx2Supported() ? "AVX2" : "none (scalar only)");
    registerAll();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto mc = reporter.rates.find("memcpy/64M");
    if (mc == reporter.rates.end() || mc->second <= 0)
        return 0;
    std::printf("\nrate as a fraction of memcpy (%.2f GB/s, 1 GB = 1e9 bytes):\n", mc->second / 1e9);
    for (const auto &[name, rate] : reporter.rates)
        if (name != mc->first)
            std::printf("  %-20s %7.3f GB/s  %6.3f x memcpy\n", name.c_str(), rate / 1e9, rate / mc->second);
    return 0;
}
