// The libcurl multi driver in the Qt event loop, as the relay uses it.
#include "curlmulti.h"
#include "procstats.h"
#include "stuborigin.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using namespace sorvel::net;

namespace {

size_t appendTo(char *data, size_t size, size_t count, void *userp)
{
    static_cast<QByteArray *>(userp)->append(data, qsizetype(size * count));
    return size * count;
}

// An easy handle that GETs (or POSTs) `url` into its own buffer, never through a proxy.
struct Easy
{
    CURL *h = curl_easy_init();
    QByteArray url;
    QByteArray received;
    QByteArray postBody;
    explicit Easy(const QByteArray &u) : url(u)
    {
        curl_easy_setopt(h, CURLOPT_URL, url.constData());
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendTo);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    }
    ~Easy() { curl_easy_cleanup(h); }
    long status() const
    {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

} // namespace

TEST(CurlMulti, ManyConcurrentTransfersAllComplete)
{
    StubOrigin origin([](const QByteArray &request) {
        const QByteArray path = request.mid(4, request.indexOf(' ', 4) - 4);
        return StubReply{StubOrigin::okReply("body of " + path), true, false, false, 50};
    });
    CurlMulti multi;
    const int fdsBefore = openFdCount();
    constexpr int N = 60;
    std::vector<std::unique_ptr<Easy>> easies;
    std::vector<int> doneCount(N, 0);
    std::vector<CURLcode> codes(N, CURLE_OK);
    for (int i = 0; i < N; ++i) {
        easies.push_back(std::make_unique<Easy>(origin.url("/" + QByteArray::number(i))));
        multi.add(easies.back()->h, [&, i](CURLcode rc) {
            ++doneCount[i];
            codes[i] = rc;
        });
    }
    EXPECT_EQ(multi.runningTransfers(), N);
    ASSERT_TRUE(QTest::qWaitFor([&] { return multi.runningTransfers() == 0; }, 30000));
    for (int i = 0; i < N; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(doneCount[i], 1);
        EXPECT_EQ(codes[i], CURLE_OK);
        EXPECT_EQ(easies[i]->received, "body of /" + QByteArray::number(i));
    }
    QTest::qWait(50);
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(doneCount[i], 1);
    // The connections' closes wait for the completions, but no longer.
    EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(CurlMulti, RemovedPendingTransferNeverCallsDone)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{"", true, false, true}; });
    StubOrigin fast(StubOrigin::okReply("ok"));
    CurlMulti multi;
    Easy pending(origin.url("/hang"));
    Easy other(fast.url("/"));
    bool pendingDone = false;
    bool otherDone = false;
    const int fdsBefore = openFdCount();
    multi.add(pending.h, [&](CURLcode) { pendingDone = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return origin.requestCount() == 1; }, 5000));
    multi.remove(pending.h);
    multi.remove(pending.h); // a second remove is harmless
    origin.releaseHanging(); // the connection closes: no event may reach the removed handle
    multi.add(other.h, [&](CURLcode rc) { otherDone = rc == CURLE_OK; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return otherDone; }, 5000));
    QTest::qWait(100);
    EXPECT_FALSE(pendingDone);
    EXPECT_EQ(multi.runningTransfers(), 0);
    EXPECT_EQ(openFdCount(), fdsBefore) << "a connection of a removed or finished transfer is still open";
}

// A transfer that ends inside add() (here at once: a scheme libcurl refuses) reports from the
// event loop, never before add() returns; a remove before then cancels the report, and the
// handle, added again at once, gets only its new completion. A transfer that ends on an
// event reports at once.
TEST(CurlMulti, CompletionWithinAddWaitsForTheEventLoopAndRemoveCancelsIt)
{
    StubOrigin origin(StubOrigin::okReply("0123456789"));
    CurlMulti multi;
    Easy refused("nosuch://127.0.0.1/");
    std::vector<CURLcode> reports;
    multi.add(refused.h, [&](CURLcode rc) { reports.push_back(rc); });
    EXPECT_TRUE(reports.empty()) << "reported from inside add()";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.empty(); }, 5000));
    EXPECT_EQ(reports, std::vector<CURLcode>{CURLE_UNSUPPORTED_PROTOCOL});

    reports.clear();
    multi.add(refused.h, [&](CURLcode rc) { reports.push_back(rc); });
    multi.remove(refused.h);
    curl_easy_setopt(refused.h, CURLOPT_URL, origin.url("/").constData());
    bool fetched = false;
    multi.add(refused.h, [&](CURLcode rc) { fetched = rc == CURLE_OK; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fetched; }, 10000));
    QTest::qWait(50);
    EXPECT_TRUE(reports.empty()) << "the cancelled report was delivered";
    EXPECT_EQ(refused.received, "0123456789");
    EXPECT_EQ(multi.runningTransfers(), 0);
}

TEST(CurlMulti, SocketWaitsChangeDirection)
{
    StubOrigin origin([](const QByteArray &request) {
        return StubReply{StubOrigin::okReply("got " + QByteArray::number(request.size()))};
    });
    CurlMulti multi;
    Easy easy(origin.url("/upload"));
    easy.postBody = QByteArray(8 * 1024 * 1024, 'x');
    curl_slist *headers = curl_slist_append(nullptr, "Expect: 100-continue");
    curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy.h, CURLOPT_EXPECT_100_TIMEOUT_MS, 200L);
    curl_easy_setopt(easy.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(easy.postBody.size()));
    curl_easy_setopt(easy.h, CURLOPT_POSTFIELDS, easy.postBody.constData());
    std::optional<CURLcode> rc;
    multi.add(easy.h, [&](CURLcode r) { rc = r; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return rc.has_value(); }, 30000));
    curl_slist_free_all(headers);
    EXPECT_EQ(*rc, CURLE_OK);
    EXPECT_EQ(easy.status(), 200);
    ASSERT_EQ(origin.requestCount(), 1);
    const QByteArray req = origin.requests()[0];
    EXPECT_TRUE(req.contains("Expect: 100-continue\r\n"));
    EXPECT_EQ(req.size() - req.indexOf("\r\n\r\n") - 4, easy.postBody.size());
    EXPECT_EQ(easy.received, "got " + QByteArray::number(req.size()));
}

TEST(CurlMulti, DestroyedWithTransfersPendingCallsNothing)
{
    StubOrigin origin([](const QByteArray &) { return StubReply{"", true, false, true}; });
    Easy a(origin.url("/a"));
    Easy b(origin.url("/b"));
    bool called = false;
    {
        CurlMulti multi;
        multi.add(a.h, [&](CURLcode) { called = true; });
        multi.add(b.h, [&](CURLcode) { called = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return origin.requestCount() == 2; }, 5000));
    }
    origin.releaseHanging();
    QTest::qWait(100);
    EXPECT_FALSE(called);
}
