# Settings of rel.cgi, read by it from beside itself. The web server must never hand this
# file out: deny it in the server's configuration (see the README); run as a program by
# mistake, it answers 403 and shows nothing.
unless (caller) {
    print "Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nForbidden\n";
    exit 0;
}
return {
    # The key text: the same 128 numbers as RandKey in sorvel.ini. Set your own on both
    # sides; the default key (used while this is empty) is public.
    RandKey => '',
    # 1: also fetch from loopback, private, link-local and other non-public addresses, and
    # from ports that browsers refuse. Only for a relay that nobody else can reach.
    AllowPrivateTargets => 0,
    # A PEM file of certificate authorities to verify https origins against, instead of the
    # system's bundle.
    CaFile => '',
};
