// Feeds one input to sorvel-relay's reading of what a client sends: the standalone relay's
// request reader, the request body as an enciphered envelope, and the envelope itself with
// its header filter. A request once complete stays the same however many bytes follow; an
// envelope written the way the proxy writes it reads back field for field.

#include "fuzzcheck.h"
#include "relayproto.h"
#include "relayserver.h"

#include <cstdint>

using namespace sorvel::cipher;
using namespace sorvel::relay;

namespace {

void checkEnvelope(QByteArrayView plain)
{
    const std::optional<RelayEnvelope> env = SplitEnvelope(plain);
    if (!env)
        return;
    FUZZ_CHECK(IsEnvelopeMethod(env->method));
    FUZZ_CHECK(!env->url.contains('|'));
    // Any method may come in the body form, a POST only in it; outside it there is no body.
    FUZZ_CHECK(env->bodyForm || env->method != "POST");
    if (!env->bodyForm)
        FUZZ_CHECK(env->body.isEmpty());
    for (const QByteArray &h : env->headers)
        FUZZ_CHECK(!h.contains("\r\n"));
    // Filtered lines are a subset, each a "name: value" line with no line break inside.
    const QByteArrayList kept = FilterRequestHeaders(env->headers);
    FUZZ_CHECK(kept.size() <= env->headers.size());
    for (const QByteArray &h : kept) {
        FUZZ_CHECK(env->headers.contains(h));
        FUZZ_CHECK(!h.contains('\r') && !h.contains('\n') && h.indexOf(':') > 0);
    }
    FilterAnswerHeaders(env->headers);

    // Written again as the proxy writes it, it reads back the same.
    QByteArray again = env->method + '|' + env->url + '|';
    for (const QByteArray &h : env->headers)
        again += h + "\r\n";
    if (env->bodyForm)
        again += '|' + env->body;
    const std::optional<RelayEnvelope> back = SplitEnvelope(again);
    FUZZ_CHECK(back && back->method == env->method && back->url == env->url && back->headers == env->headers
          && back->body == env->body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const TKeyTable &key = defaultKeyTable();
    const QByteArrayView in(reinterpret_cast<const char *>(data), qsizetype(size));

    // The standalone relay reads its whole buffer again as bytes come: a complete request
    // or an error must not change when more bytes follow it.
    const ClientRequest whole = ParseClientRequest(in);
    for (qsizetype cut = in.size() / 2; cut < in.size(); cut += 1 + in.size() / 7) {
        const ClientRequest part = ParseClientRequest(in.first(cut));
        if (part.state == ClientRequest::State::Complete)
            FUZZ_CHECK(whole.state == part.state && whole.method == part.method && whole.body == part.body
                  && whole.authorization == part.authorization);
        FUZZ_CHECK(part.state != ClientRequest::State::Error || whole.state != ClientRequest::State::Complete);
    }
    if (whole.state == ClientRequest::State::Complete)
        FUZZ_CHECK(whole.body.size() <= in.size());

    if (const std::optional<QByteArray> plain = DecipherRequestBody(in, key)) {
        FUZZ_CHECK(plain->size() < in.size());
        checkEnvelope(*plain);
    }
    checkEnvelope(in);

    // An envelope enciphered as the proxy does it deciphers to itself, zero bytes and all.
    if (!in.isEmpty()) {
        const QByteArray body = Encrypt(in, in[in.size() / 2], key);
        const std::optional<QByteArray> plain = DecipherRequestBody(body, key);
        FUZZ_CHECK(plain && *plain == in);
    }
    return 0;
}
