// Plays the proxy once: enciphers a GET envelope, posts it, prints the deciphered answer.
#include "relaywire.h"
#include <cstdio>
int main(int argc, char **argv) {
    const TKeyTable k = defaultKeyTable();
    QByteArray env = QByteArray("GET|") + argv[1] + "|Accept: */*\r\nProxy-Connection: keep-alive\r\n";
    fwrite(encipherEnvelope(env, k).constData(), 1, encipherEnvelope(env, k).size(), stdout);
    return 0;
}
