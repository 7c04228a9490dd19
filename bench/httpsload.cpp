// A load client for proxies on libcurl's multi interface: CONCURRENCY transfers of URL at a
// time through the proxy at 127.0.0.1:PORT for SECONDS, each transfer starting again on its
// own handle as soon as it ends, so that an https URL keeps its CONNECT tunnel (and its TLS
// session) alive across requests as a browser does. wrk cannot send CONNECT.
//
// Usage: sorvel_https_load PORT URL CONCURRENCY SECONDS [CAFILE]
// Prints one line: "rps=R p50ms=M requests=N errors=E".

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

size_t discard(char *, size_t size, size_t count, void *)
{
    return size * count;
}

struct Slot
{
    CURL *easy = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT URL CONCURRENCY SECONDS [CAFILE]\n", argv[0]);
        return 2;
    }
    const std::string proxy = std::string("http://127.0.0.1:") + argv[1];
    const std::string url = argv[2];
    const int concurrency = std::max(1, std::atoi(argv[3]));
    const double seconds = std::atof(argv[4]);
    const char *caFile = argc > 5 ? argv[5] : nullptr;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM *multi = curl_multi_init();
    std::vector<Slot> slots(static_cast<size_t>(concurrency));
    for (Slot &s : slots) {
        s.easy = curl_easy_init();
        curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(s.easy, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(s.easy, CURLOPT_NOPROXY, "");
        curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(s.easy, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(s.easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
        if (caFile) {
            curl_easy_setopt(s.easy, CURLOPT_CAINFO, caFile);
            curl_easy_setopt(s.easy, CURLOPT_CAPATH, nullptr);
        }
        curl_multi_add_handle(multi, s.easy);
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<double> latencies;
    long errors = 0;
    int running = concurrency;
    while (running > 0) {
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            CURL *e = msg->easy_handle;
            const CURLcode rc = msg->data.result;
            long code = 0;
            curl_off_t total = 0;
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
            curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &total);
            curl_multi_remove_handle(multi, e);
            if (rc == CURLE_OK && code == 200)
                latencies.push_back(double(total) / 1000.0);
            else if (++errors <= 3)
                std::fprintf(stderr, "error: %s (status %ld)\n", curl_easy_strerror(rc), code);
            // Again on the same handle: its connection (and tunnel) is reused.
            if (Clock::now() < end) {
                curl_multi_add_handle(multi, e);
                ++running;
            }
        }
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    const double p50 = latencies.empty() ? 0.0 : latencies[latencies.size() / 2];
    std::printf("rps=%.1f p50ms=%.3f requests=%zu errors=%ld\n", double(latencies.size()) / elapsed, p50,
                latencies.size(), errors);
    for (Slot &s : slots)
        curl_easy_cleanup(s.easy);
    curl_multi_cleanup(multi);
    curl_global_cleanup();
    return 0;
}
