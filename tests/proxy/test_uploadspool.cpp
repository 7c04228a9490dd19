// Uploads too large to hold: the private spool file (0600, no name on disk), the envelope
// enciphered from it exactly as the whole envelope would be, and a spool that cannot be
// written (disk full, file size limit, no temporary folder) ending that request alone.

#include "binarydata.h"
#include "cipher.h"
#include "engineharness.h"
#include "rawhttpclient.h"
#include "requestreader.h"
#include "platform.h"
#include "routeplan.h"
#include "selfchild.h"
#include "spoolcap.h"
#include "uploadsource.h"
#include "uploadspool.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sorvel::cipher;
using namespace sorvel::proxy;

extern char **environ;

namespace {

constexpr qint64 M = sorvel::proxy::RequestReader::MaxHeldBody;

std::unique_ptr<UploadSpool> spoolOf(const QByteArray &body, const QByteArray &dir = {})
{
    QByteArray error;
    auto spool = UploadSpool::open(error, dir);
    if (!spool)
        return nullptr;
    // In odd pieces, through both ways of writing.
    qsizetype pos = 0;
    bool viaSpace = false;
    while (pos < body.size()) {
        const qsizetype n = std::min<qsizetype>(body.size() - pos, 70001);
        if (viaSpace) {
            const qint64 k = std::min<qint64>(n, spool->room());
            std::memcpy(spool->space(), body.constData() + pos, size_t(k));
            if (!spool->commit(k))
                return nullptr;
            pos += k;
        } else {
            if (!spool->append(QByteArrayView(body.constData() + pos, n)))
                return nullptr;
            pos += n;
        }
        viaSpace = !viaSpace;
    }
    return spool->flush() ? std::move(spool) : nullptr;
}

// Everything `source` gives from `offset`, in pieces of `piece` bytes.
QByteArray readAll(UploadSource &source, qint64 offset, qint64 piece)
{
    QByteArray out;
    QByteArray buf(piece, Qt::Uninitialized);
    for (;;) {
        const qint64 n = source.read(offset, buf.data(), piece);
        if (n <= 0)
            return n < 0 ? QByteArray("read error") : out;
        out.append(buf.constData(), n);
        offset += n;
    }
}

} // namespace

TEST(UploadSpool, FileIsPrivateAndNamelessBothWays)
{
    for (const bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous ? "unnamed file" : "named file, unlinked at once");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const int liveBefore = UploadSpool::live();
        {
            QByteArray error;
            auto spool = UploadSpool::open(error, dir.path().toUtf8(), anonymous);
            ASSERT_TRUE(spool) << error.constData();
            EXPECT_EQ(UploadSpool::live(), liveBefore + 1);
            const QByteArray body = binaryBytes(3 * UploadSpool::BufferSize + 5, 3);
            ASSERT_TRUE(spool->append(body));
            ASSERT_TRUE(spool->flush());
            struct stat st{};
            ASSERT_EQ(::fstat(spool->descriptor(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_nlink, 0u);
            EXPECT_EQ(st.st_size, body.size());
            EXPECT_TRUE(QDir(dir.path()).isEmpty());
            QByteArray back(body.size(), Qt::Uninitialized);
            EXPECT_EQ(spool->readAt(0, back.data(), back.size()), body.size());
            EXPECT_TRUE(back == body);
        }
        EXPECT_EQ(UploadSpool::live(), liveBefore);
        EXPECT_TRUE(QDir(dir.path()).isEmpty());
    }
    QByteArray error;
    EXPECT_FALSE(UploadSpool::open(error, "/nonexistent-folder-of-no-one"));
    EXPECT_EQ(error, "No such file or directory (Error #2)");
}

// The envelope read from the spool, in any piece size and again from its start, is the
// whole envelope enciphered at once with the key start of its first hold-limit bytes; up
// to that limit it is exactly the held route's body.
TEST(UploadSpool, EnvelopeFromTheSpoolEqualsTheWholeEnciphered)
{
    UseDefaultKey();
    RoutePlan plan;
    plan.route = rkRelayPost;
    plan.envelope = "POST|http://origin.test/upload|Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: 1\r\n|";
    const qint64 head = plan.envelope.size();
    struct Case
    {
        const char *name;
        qint64 bodySize;
    };
    const std::vector<Case> cases = {
        {"no body", 0},
        {"envelope 1 MiB - 1", M - 1 - head},
        {"envelope 1 MiB", M - head},
        {"envelope 1 MiB + 1", M + 1 - head},
        {"body 1 MiB + 1", M + 1},
        {"5 MiB", 5 * M},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = binaryBytes(c.bodySize, quint32(c.bodySize + 1));
        const QByteArray envelope = plan.envelope + body;
        const qint64 held = std::min<qint64>(envelope.size(), M);
        const QByteArray expected = Encrypt(envelope, envelope[held / 2 - 1]);
        if (envelope.size() <= M) {
            EXPECT_TRUE(expected == UpstreamBody(plan, body));
        }
        std::shared_ptr<UploadSpool> spool = spoolOf(body);
        ASSERT_TRUE(spool);
        const std::shared_ptr<UploadSource> source = SpooledUpstreamBody(plan, spool);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->length(), expected.size());
        // Counted in slices, the same length.
        const std::shared_ptr<UploadSource> stepped = SpooledUpstreamBody(plan, spool);
        int slices = 1;
        while (!stepped->measure(M))
            ++slices;
        EXPECT_EQ(stepped->length(), expected.size());
        EXPECT_GE(slices, envelope.size() / M);
        for (const qint64 piece : {qint64(1) << 16, qint64(1000), qint64(7)}) {
            if (piece < 1000 && expected.size() > 2 * M)
                continue; // byte-sized reads of many MiB say nothing more
            SCOPED_TRACE(piece);
            const QByteArray got = readAll(*source, 0, piece);
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
        // A retry reads from the start again, and a read may begin anywhere.
        const qint64 mid = expected.size() / 2;
        EXPECT_TRUE(readAll(*source, mid, 4096) == expected.mid(mid));
        EXPECT_TRUE(readAll(*source, 0, 65536) == expected);
    }
    plan.route = rkBypassPost;
    const QByteArray body = binaryBytes(2 * M, 9);
    const std::shared_ptr<UploadSource> bypass = SpooledUpstreamBody(plan, spoolOf(body));
    ASSERT_TRUE(bypass);
    EXPECT_EQ(bypass->length(), body.size());
    EXPECT_TRUE(readAll(*bypass, 0, 65536) == body);
}

// ---------------------------------------------------------------------------------------
// A spool that cannot be written. The disk-full and size-limit cases run the proxy in a child
// of this program (in a private mount namespace with a tiny tmpfs as TMPDIR, or with a file
// size limit); the missing folder runs here.

namespace {

const char ChildVariable[] = "SORVEL_SPOOL_CHILD_REASON";

// A 5 MiB upload gets the error answer and the line; the next request on a new connection
// is served, and no spool is left anywhere.
void uploadFailsThenServes(const QByteArray &reason)
{
    EngineHarness h;
    ASSERT_NE(h.port, 0);
    h.form.bypass = true;
    StubOrigin origin(StubOrigin::okReply("got it", "text/plain"));
    const QByteArray url = origin.url("/upload");
    const QByteArray big = binaryBytes(5 * M, 4);
    const BrowserResult r = h.request("POST", url, {"Content-Length: " + QByteArray::number(big.size())}, big,
                                      "HTTP/1.0", 20000);
    const QByteArray body = "507 Insufficient Storage: the upload could not be spooled (" + reason + ")\n";
    EXPECT_EQ(r.received, "HTTP/1.0 507 Insufficient Storage\r\nContent-Type: text/plain\r\nContent-Length: "
                              + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(r.closedByPeer);
    EXPECT_TRUE(spinUntil([&] { return !h.form.linesStartingWith("POST ").isEmpty(); }));
    EXPECT_EQ(h.form.linesStartingWith("POST "), QByteArrayList{"POST 1:Err Spool " + url + " " + reason});
    EXPECT_EQ(origin.requestCount(), 0);

    const BrowserResult next = h.request("POST", url, {"Content-Length: 5"}, "a=1&b");
    EXPECT_TRUE(next.received.endsWith("\r\n\r\ngot it")) << next.received.constData();
    ASSERT_EQ(origin.requestCount(), 1);
    EXPECT_TRUE(origin.requests()[0].endsWith("\r\n\r\na=1&b"));
    EXPECT_TRUE(h.form.log.contains("POST 2:Bypass " + url));
    EXPECT_TRUE(spinUntil([] { return UploadSpool::live() == 0; }));
}

} // namespace

// Runs only as the child of SpoolThatCannotBeWrittenEndsThatRequestAlone.
TEST(UploadSpoolChild, UploadFailsThenServes)
{
    const char *reason = std::getenv(ChildVariable);
    if (!reason)
        GTEST_SKIP() << "runs as a child of another test";
    uploadFailsThenServes(reason);
    const char *tmp = std::getenv("TMPDIR");
    if (tmp) {
        EXPECT_TRUE(QDir(QString::fromLocal8Bit(tmp)).isEmpty());
    }
}

TEST(UploadSpool, SpoolThatCannotBeWrittenEndsThatRequestAlone)
{
    {
        SCOPED_TRACE("no temporary folder");
        UploadSpool::setDirectory("/nonexistent-folder-of-no-one");
        uploadFailsThenServes("No such file or directory (Error #2)");
        UploadSpool::setDirectory({});
    }
    enum class Limit { TinyTmpfs, FileSize };
    struct Case
    {
        const char *name;
        Limit limit;
        QByteArray reason;
    };
    const std::vector<Case> cases = {
        {"disk full", Limit::TinyTmpfs, "No space left on device (Error #28)"},
        {"file size limit", Limit::FileSize, "File too large (Error #27)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QByteArray tmp = dir.path().toUtf8();
        std::vector<std::string> env = CurrentEnvironment();
        std::erase_if(env, [](const std::string &e) { return e.starts_with("TMPDIR="); });
        env.push_back("TMPDIR=" + tmp.toStdString());
        env.push_back(std::string(ChildVariable) + "=" + c.reason.toStdString());
        const SelfChild child = RunSelfInChild("UploadSpoolChild.UploadFailsThenServes", std::move(env), [&] {
            if (c.limit == Limit::TinyTmpfs) {
                if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return 77;
                if (::mount("tmpfs", tmp.constData(), "tmpfs", 0, "size=1m,mode=0700") != 0)
                    return 78;
            } else {
                const rlimit limit{rlim_t(M), rlim_t(M)};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return 78;
            }
            return 0;
        }, 60);
        if (!child.ended) {
            ADD_FAILURE() << "the child did not end in time";
            continue;
        }
        ASSERT_TRUE(child.exited);
        if (child.exitCode == 77)
            GTEST_SKIP() << "no private mount namespace here (not root?)";
        EXPECT_EQ(child.exitCode, 0) << "see the child's output above";
        EXPECT_TRUE(QDir(dir.path()).isEmpty());
    }
}

// A sender that stops half-way through a spooled upload (as a slow-loris client would, to
// hold a descriptor and a spool file): after 60 s without a byte the upload ends with 408,
// its line, and the connection closes; the spool goes.
TEST(UploadStall, NoProgressFor60SecondsEndsTheUpload)
{
    EngineHarness h;
    RelayStub relay([](const QByteArray &) { return QByteArray("|x|"); });
    h.form.relayUrls = {relay.url()};
    const int liveBefore = UploadSpool::live();
    RawHttpClient c(h.port);
    ASSERT_TRUE(c.send("POST http://origin.test/up HTTP/1.0\r\nContent-Length: 3000000\r\n\r\n"));
    ASSERT_TRUE(c.send(binaryBytes(1536 * 1024, 5)));
    ASSERT_TRUE(spinUntil([] { return UploadSpool::live() > 0; }, 10000)) << "the body was not spooled";
    // Nothing more is sent: the answer comes after the stall time, not before.
    ASSERT_TRUE(c.readUntil([](const QByteArray &r) { return r.contains("\r\n\r\n"); }, 80000));
    EXPECT_TRUE(c.received().startsWith("HTTP/1.0 408 ")) << c.received().left(200).constData();
    EXPECT_TRUE(c.readToEnd(10000)) << "the connection stays open";
    EXPECT_TRUE(spinUntil([&] { return UploadSpool::live() == liveBefore; }, 10000));
    EXPECT_TRUE(spinUntil([&] { return h.form.log.contains("POST 1:Err Spool http://origin.test/up no progress in 60 s"); }, 5000))
        << h.form.log.join('\n').constData();
    EXPECT_EQ(relay.origin->requestCount(), 0);
}

// ---------------------------------------------------------------------------------------
// The spool's cap, on a file system of its own: a tmpfs in a private mount namespace (of a
// child of this program) as TMPDIR, just large enough that the reserve leaves some room.
// Pages of a tmpfs are taken only as they are written, so its size costs nothing here.

namespace {

const char CapChildVariable[] = "SORVEL_SPOOL_CAP_CHILD";
constexpr qint64 CapTmpfsMiB = 1184; // the reserve (1 GiB) leaves 160 MiB

QByteArray spoolFailedBytes(const QByteArray &reason)
{
    const QByteArray body = "507 Insufficient Storage: the upload could not be spooled (" + reason + ")\n";
    return "HTTP/1.0 507 Insufficient Storage\r\nContent-Type: text/plain\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

// Runs only as the child of ParallelUploadsLeaveTheReserveFree.
TEST(UploadSpoolChild, ParallelUploadsStayUnderTheCap)
{
    if (!std::getenv(CapChildVariable))
        GTEST_SKIP() << "runs as a child of another test";
    const QByteArray tmp = qgetenv("TMPDIR");
    const auto space = sorvel::platform::SpoolSpace(tmp);
    ASSERT_TRUE(space);
    const qint64 reserve = spoolcap::reserve(space->total);
    const qint64 room = space->free - reserve;
    ASSERT_GT(room, 100 * M);
    ASSERT_LT(room, 200 * M);
    // Four uploads of this size fit, a fifth does not.
    const qint64 size = room / 4 - M;
    const QByteArray noSpace = "No space left on device (Error #28)";

    EngineHarness h;
    ASSERT_NE(h.port, 0);
    h.form.bypass = true;
    StubOrigin origin(StubOrigin::okReply("got it", "text/plain"));
    origin.keepRequests(false);
    const QByteArray url = origin.url("/upload");
    const QByteArray head = "POST " + url + " HTTP/1.0\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n";

    // Six uploads open at once, each with its declared length: the first four are taken,
    // the other two refused before a byte of their bodies is sent.
    std::vector<RawHttpClient> clients;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        clients.emplace_back(h.port);
        RawHttpClient &c = clients.back();
        ASSERT_TRUE(c.send(head));
        const qint64 expected = std::min(i + 1, 4) * size;
        ASSERT_TRUE(c.readUntil([&](const QByteArray &r) { return !r.isEmpty() || (i < 4 && UploadSpool::claimedInProcess() == expected); }, 10000));
        if (i < 4) {
            EXPECT_TRUE(c.received().isEmpty()) << c.received().constData();
        } else {
            EXPECT_TRUE(c.readToEnd(10000));
            EXPECT_EQ(c.received(), spoolFailedBytes(noSpace));
        }
    }
    EXPECT_EQ(UploadSpool::claimedInProcess(), 4 * size);

    // One without a declared length goes on until its bytes would pass the cap.
    RawHttpClient chunked(h.port);
    ASSERT_TRUE(chunked.send("POST " + url + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const QByteArray piece = binaryBytes(256 * 1024, 6);
    const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    qint64 sent = 0;
    while (sent < 2 * room && chunked.received().isEmpty()) {
        if (!chunked.send(chunk))
            break;
        sent += piece.size();
        chunked.readUntil([](const QByteArray &r) { return !r.isEmpty(); }, 0);
    }
    EXPECT_TRUE(chunked.readToEnd(20000));
    EXPECT_EQ(chunked.received(), spoolFailedBytes(noSpace));
    EXPECT_LT(sent, 2 * room) << "the chunked upload was taken whole";
    // The file system kept its reserve.
    const auto after = sorvel::platform::SpoolSpace(tmp);
    ASSERT_TRUE(after);
    EXPECT_GE(after->free, reserve);

    // The four taken ones send their bodies and are served.
    const QByteArray body = binaryBytes(size, 7);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i].send(body));
        EXPECT_TRUE(clients[i].readToEnd(60000));
        EXPECT_TRUE(clients[i].received().endsWith("\r\n\r\ngot it")) << clients[i].received().left(300).constData();
    }
    EXPECT_TRUE(spinUntil([] { return UploadSpool::live() == 0 && UploadSpool::claimedInProcess() == 0; }, 10000));
    EXPECT_EQ(origin.requestCount(), 4);

    // Three refusals, each with its line; the room is back for a later upload.
    QByteArrayList failed;
    for (const QByteArray &line : h.form.linesStartingWith("POST "))
        if (line.contains(":Err Spool "))
            failed.append(line.mid(line.indexOf(':')));
    EXPECT_EQ(failed, QByteArrayList(3, ":Err Spool " + url + " " + noSpace)) << h.form.log.join('\n').constData();
    const BrowserResult later = h.request("POST", url, {"Content-Length: " + QByteArray::number(size)}, body,
                                          "HTTP/1.0", 60000);
    EXPECT_TRUE(later.received.endsWith("\r\n\r\ngot it")) << later.received.left(300).constData();
    EXPECT_EQ(origin.requestCount(), 5);
    EXPECT_TRUE(spinUntil([] { return UploadSpool::live() == 0; }));
    EXPECT_TRUE(QDir(QString::fromLocal8Bit(tmp)).isEmpty());
}

// Many uploads at once that would fill the spool's file system: those past the cap get 507
// (declared lengths before their bodies, a chunked one once it would pass it), the disk keeps
// its reserve, the others and a later upload are served.
TEST(UploadSpool, ParallelUploadsLeaveTheReserveFree)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray tmp = dir.path().toUtf8();
    std::vector<std::string> env = CurrentEnvironment();
    std::erase_if(env, [](const std::string &e) { return e.starts_with("TMPDIR="); });
    env.push_back("TMPDIR=" + tmp.toStdString());
    env.push_back(std::string(CapChildVariable) + "=1");
    const std::string options = "size=" + std::to_string(CapTmpfsMiB) + "m,mode=0700";
    const SelfChild child = RunSelfInChild("UploadSpoolChild.ParallelUploadsStayUnderTheCap", std::move(env), [&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 77;
        if (::mount("tmpfs", tmp.constData(), "tmpfs", 0, options.c_str()) != 0)
            return 78;
        return 0;
    }, 200);
    if (!child.ended)
        FAIL() << "the child did not end in time";
    ASSERT_TRUE(child.exited);
    if (child.exitCode == 77)
        GTEST_SKIP() << "no private mount namespace here (not root?)";
    EXPECT_EQ(child.exitCode, 0) << "see the child's output above";
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}
