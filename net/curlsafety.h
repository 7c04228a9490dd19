#pragma once
// The libcurl options every fetch of both programs sets for its safety, in one place: what
// it may speak, whom it trusts, and that nothing in the environment redirects it. What a
// caller chooses for itself (connection reuse, HTTP version, timeouts) stays with the caller.

#include <QByteArray>
#include <curl/curl.h>

namespace sorvel::net {

struct CurlSafety
{
    // The one proxy the fetch goes through ("http://host:port"), or empty for none. Never
    // one from http_proxy, HTTPS_PROXY, ALL_PROXY or NO_PROXY.
    QByteArray proxy;
    // A PEM file that replaces the system's CA bundle, or empty for the system's.
    QByteArray caFile;
};

// http and https only (redirects too, and none followed), every https peer verified with its
// host name, the TLS groups of our own, and the proxy as given. Strings are copied by libcurl.
void ApplyCurlSafety(CURL *easy, const CurlSafety &safety);

} // namespace sorvel::net
