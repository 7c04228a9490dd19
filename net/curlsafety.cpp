#include "curlsafety.h"

#include "tlsgroups.h"

namespace sorvel::net {

void ApplyCurlSafety(CURL *easy, const CurlSafety &safety)
{
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects go back to the browser, which follows them itself.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, sorvel::tls::OwnGroups);
    if (!safety.caFile.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, safety.caFile.constData());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    // An empty CURLOPT_PROXY keeps libcurl from reading the proxy variables; NOPROXY set
    // (to "*" without a proxy, so nothing can bring one back; to "" with one, so that
    // NO_PROXY cannot bypass it) keeps it from reading NO_PROXY.
    curl_easy_setopt(easy, CURLOPT_PROXY, safety.proxy.isEmpty() ? "" : safety.proxy.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, safety.proxy.isEmpty() ? "*" : "");
}

} // namespace sorvel::net
