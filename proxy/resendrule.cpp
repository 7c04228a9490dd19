#include "resendrule.h"

namespace sorvel::proxy {

bool IsSafeMethod(QByteArrayView method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool MaySendAgain(QByteArrayView method, SendFailure how)
{
    switch (how) {
    case SendFailure::ConnectFailed:
    case SendFailure::TunnelRefused:
        return true;
    case SendFailure::ProxyGatewayError:
    case SendFailure::KeptConnectionClosed:
        return IsSafeMethod(method);
    case SendFailure::NoAnswer:
        return false;
    }
    return false;
}

} // namespace sorvel::proxy
