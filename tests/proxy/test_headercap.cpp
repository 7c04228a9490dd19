// Unfinished request headers: at most 4 MiB on one connection and 256 MiB on all of them
// together; a connection that would pass either gets 431 and is closed.

#include "httpacceptor.h"
#include "httpconnection.h"
#include "httpserver.h"
#include "procstats.h"
#include "rawhttpclient.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace sorvel::proxy;

namespace {

using sorvel::proxy::RequestReader;

const QByteArray TooLarge = "HTTP/1.0 431 Request Header Fields Too Large\r\n";

class HeaderCap : public ::testing::Test
{
protected:
    void SetUp() override
    {
        listener.setPort(0);
        listener.Start();
        port = listener.serverPort();
        acceptor.acceptFrom(listener.listeningDescriptor());
        QObject::connect(&acceptor, &HttpAcceptor::requestReady, &acceptor, [](TMyHttpConnection *c) {
            c->SendStream("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
    }
    void TearDown() override { RequestReader::setHeaderCostLimitInAll(RequestReader::MaxHeaderCostInAll); }

    THttpServer listener;
    HttpAcceptor acceptor;
    quint16 port = 0;
};

// 40 connections each sending 15 MiB of a header that never ends: each is refused once it
// passes 4 MiB, and what they held is given back.
TEST_F(HeaderCap, EveryConnectionStopsAtFourMiB)
{
    const long long before = residentKiB();
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    const QByteArray start = "GET http://127.0.0.1:1/ HTTP/1.0\r\nX-Endless: ";
    const QByteArray three(3 * 1024 * 1024, 'h');
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(port));
        ASSERT_TRUE(clients.back()->send(start + three));
    }
    // All of them hold their 3 MiB at once: 120 MiB, within the cap in all.
    ASSERT_TRUE(spinUntil([] { return RequestReader::unfinishedHeaderCost() >= 40LL * 3 * 1024 * 1024; }, 10000))
        << RequestReader::unfinishedHeaderCost();
    const QByteArray mib(1024 * 1024, 'h');
    for (auto &c : clients) {
        for (int i = 0; i < 12; ++i)
            if (!c->send(mib))
                break; // refused and closed
    }
    const long long grown = residentKiB() - before;
    for (auto &c : clients) {
        ASSERT_TRUE(c->readToEnd(10000));
        EXPECT_TRUE(c->received().startsWith(TooLarge)) << c->received().left(80).toStdString();
    }
    EXPECT_EQ(RequestReader::unfinishedHeaderCost(), 0);
    clients.clear();
    EXPECT_TRUE(spinUntil([&] { return acceptor.connections().isEmpty(); }, 5000));
    if (!underAddressSanitizer()) {
        EXPECT_LT(grown, 400 * 1024) << "KiB grown while 600 MiB of header arrived";
    }

    // A 2 MiB URL, as browsers allow, still passes.
    RawHttpClient ok(port);
    ASSERT_TRUE(ok.send("GET http://127.0.0.1:1/" + QByteArray(2 * 1024 * 1024, 'u') + " HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(ok.readToEnd(10000));
    EXPECT_TRUE(ok.received().startsWith("HTTP/1.0 200 OK")) << ok.received().left(80).toStdString();
}

// The cap in all (lowered here): the connection whose header would pass it is refused, the
// others keep theirs; once one goes, there is room again.
TEST_F(HeaderCap, AllConnectionsTogetherHaveACap)
{
    const qint64 mib = 1024 * 1024;
    RequestReader::setHeaderCostLimitInAll(32 * mib);
    const QByteArray part = "GET http://127.0.0.1:1/ HTTP/1.0\r\nX-Long: " + QByteArray(7 * mib / 2, 'h');
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 9; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(port));
        ASSERT_TRUE(clients.back()->send(part));
        ASSERT_TRUE(spinUntil([&] { return RequestReader::unfinishedHeaderCost() >= (i + 1) * part.size(); }, 5000))
            << i;
    }
    RawHttpClient over(port);
    over.send(part); // the server may close before it has read everything
    ASSERT_TRUE(over.readToEnd(10000));
    EXPECT_TRUE(over.received().startsWith(TooLarge)) << over.received().left(80).toStdString();
    for (auto &c : clients) {
        c->readUntil([](const QByteArray &) { return false; }, 0);
        EXPECT_FALSE(c->atEnd()) << "a connection within the cap was closed";
    }

    // Finished headers give their room back.
    ASSERT_TRUE(clients.front()->send("\r\n\r\n"));
    ASSERT_TRUE(clients.front()->readToEnd(10000));
    EXPECT_TRUE(clients.front()->received().startsWith("HTTP/1.0 200 OK"));
    RawHttpClient again(port);
    ASSERT_TRUE(again.send(part + "\r\n\r\n"));
    ASSERT_TRUE(again.readToEnd(10000));
    EXPECT_TRUE(again.received().startsWith("HTTP/1.0 200 OK")) << again.received().left(80).toStdString();
    clients.clear();
    EXPECT_TRUE(spinUntil([] { return RequestReader::unfinishedHeaderCost() == 0; }, 5000));
}

} // namespace
