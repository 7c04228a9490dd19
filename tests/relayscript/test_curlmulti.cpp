// The libcurl multi driver in the Qt event loop, as the relay uses it.
#include "curlmulti.h"
#include "stuborigin.h"

#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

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
}

// The completion is queued by the same socket action that reads the last body byte; a
// remove posted from the write callback runs after that action and before the delivery.
// The handle, added again at once, must get only its new completion.
TEST(CurlMulti, QueuedCompletionThenRemovedIsNotDelivered)
{
    StubOrigin origin(StubOrigin::okReply("0123456789"));
    CurlMulti multi;
    Easy easy(origin.url("/"));
    int firstDone = 0;
    int secondDone = 0;
    struct Hook
    {
        CurlMulti *multi;
        Easy *easy;
        int *secondDone;
        bool posted = false;
    } hook{&multi, &easy, &secondDone};
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &hook);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, +[](char *data, size_t size, size_t count, void *userp) {
        auto *k = static_cast<Hook *>(userp);
        k->easy->received.append(data, qsizetype(size * count));
        if (k->easy->received.size() == 10 && !k->posted) {
            k->posted = true;
            QMetaObject::invokeMethod(k->multi, [k] {
                k->multi->remove(k->easy->h);
                curl_easy_setopt(k->easy->h, CURLOPT_WRITEFUNCTION, &appendTo);
                curl_easy_setopt(k->easy->h, CURLOPT_WRITEDATA, &k->easy->received);
                k->multi->add(k->easy->h, [k](CURLcode rc) {
                    // Counted only when it reports the second transfer, complete.
                    *k->secondDone += rc == CURLE_OK && k->easy->received.size() == 20 ? 1 : 100;
                });
            }, Qt::QueuedConnection);
        }
        return size * count;
    });
    multi.add(easy.h, [&](CURLcode) { ++firstDone; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondDone > 0; }, 10000));
    QTest::qWait(100);
    EXPECT_EQ(firstDone, 0);
    EXPECT_EQ(secondDone, 1);
    EXPECT_EQ(easy.received, "01234567890123456789");
    EXPECT_EQ(origin.requestCount(), 2);
}

// A POST with "Expect: 100-continue" to an origin that never sends 100: libcurl waits to
// write the header (OUT), then to read (IN) until its expect timeout, then for both while a
// body far larger than the socket buffers goes out (IN and OUT), then to read the answer
// (IN). A notifier that does not follow each change stalls the transfer.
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
