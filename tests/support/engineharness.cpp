#include "engineharness.h"

#include "cipher.h"
#include "loopbackports.h"

using namespace sorvel::cipher;
using namespace sorvel::settings;
using namespace sorvel::proxy;

QByteArrayList FakeForm::linesStartingWith(const QByteArray &prefix) const
{
    QByteArrayList out;
    for (const QByteArray &l : log)
        if (l.startsWith(prefix))
            out.append(l);
    return out;
}

RelayStub::RelayStub(BodyMaker makeBody)
{
    UseDefaultKey();
    origin = std::make_unique<StubOrigin>([makeBody](const QByteArray &request) {
        const QByteArray body = bodyOf(request);
        const QByteArray envelope = body.isEmpty() ? QByteArray() : DecryptBinary(body.mid(1), uchar(body[0]));
        return StubReply{StubOrigin::okReply(makeBody(envelope), "text/plain")};
    });
}

std::unique_ptr<RelayStub> RelayStub::answering(const QByteArray &plainAnswer)
{
    return std::make_unique<RelayStub>(
        [plainAnswer](const QByteArray &) { return RelayAnswerBody(plainAnswer); });
}

QByteArrayList RelayStub::envelopes() const
{
    QByteArrayList out;
    for (const QByteArray &r : origin->requests()) {
        const QByteArray body = bodyOf(r);
        out.append(body.isEmpty() ? QByteArray() : DecryptBinary(body.mid(1), uchar(body[0])));
    }
    return out;
}

EngineHarness::EngineHarness(int workerThreads, int awakeLimit)
{
    UseDefaultKey();
    engine = std::make_unique<TSorvelEngine>(form, nullptr, workerThreads, awakeLimit);
    // Port 0: the system chooses, and the start line names the port bound.
    form.settings.setValue(SettingKey::Port, "0");
    engine->StartService();
    port = reportedPort(form.log.value(0), SorvelBoundPortLine);
    // A test that stops and starts the service again finds it on the same port.
    form.settings.setValue(SettingKey::Port, QByteArray::number(port));
}

EngineHarness::~EngineHarness()
{
    if (engine) // a test may have ended it itself
        engine->StopService();
}

BrowserResult EngineHarness::request(const QByteArray &method, const QByteArray &target, const QByteArrayList &headers,
                                     const QByteArray &body, const QByteArray &version, int timeoutMs)
{
    QByteArray raw = method + " " + target + " " + version + "\r\n";
    for (const QByteArray &h : headers)
        raw += h + "\r\n";
    if (!body.isEmpty())
        raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    raw += "\r\n" + body;
    BrowserResult result = browse(port, raw, timeoutMs);
    // The answer step runs in a worker thread and its log lines follow the answer to this
    // thread: wait for them, so that a test sees the request's whole log.
    spinUntil([this] { return engine->pendingFetches() == 0; }, 5000);
    return result;
}
