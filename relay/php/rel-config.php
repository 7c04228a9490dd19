<?php
// Settings of rel.php. Keep this file where the web server does not serve it: outside the
// document root where the host allows (then point SV_CONFIG_FILE in rel.php at it), or
// beside rel.php with the server told to refuse it. Fetched directly, it answers 403.
if (count(get_included_files()) === 1) {
    http_response_code(403);
    header('Content-Type: text/plain');
    echo "Forbidden\n";
    exit;
}
return [
    // The key text: the same 128 numbers as RandKey in sorvel.ini. Set your own on both
    // sides; the default key (used while this is empty) is public.
    'RandKey' => '',
    // true: also fetch from loopback, private, link-local and other non-public addresses,
    // and from ports that browsers refuse. Only for a relay that nobody else can reach.
    'AllowPrivateTargets' => false,
    // A PEM file of certificate authorities to verify https origins against, instead of
    // the system's bundle.
    'CaFile' => '',
];
