#!/usr/bin/env python3
"""Deploys one relay on loopback as a user would (its own settings file, its web server)
and runs the conformance suite against it twice: with loopback targets allowed, and with
the relay's default fence. Prints the suite's rows and one summary line
"N passed, N failed, N skipped"; exit status 1 on a failure, 77 when a needed program is
missing.

Usage: deploy.py KIND --build DIR [--skip PART,...] [--skip-file F] [--big] [--version V]
       deploy.py serve KIND --build DIR --dir DIR [--port PORT] --key KEY
KIND: sorvel-relay (standalone), sorvel-relay-cgi (lighttpd CGI), php-cgi (lighttpd with
php-cgi, the relay's PHP settings in a scanned ini folder), php-cli (php -S),
perl-cgi (lighttpd CGI), workerd (the worker relay under workerd, loopback targets allowed),
workerd-fenced (the same with its default fence and workerd's public-only network).
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
USER, PASSWORD = "relayuser", "relay|pass:word"


def worker_tools():
    """The folder of the worker relay's tools (workerd), or None after saying what is missing."""
    check = subprocess.run([os.path.join(SOURCE, "scripts", "worker-deps"), "--check"], capture_output=True, text=True)
    if check.returncode != 0:
        print(f"FAIL workerd is not installed: {check.stderr.strip()}")
        return None
    return check.stdout.strip()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, seconds=15):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def listens(pid, port):
    """Whether process `pid` holds a socket listening on 127.0.0.1:`port` (a connect alone
    could reach whoever else took the port meanwhile)."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        inodes = {l.split()[9] for l in f.readlines()[1:] if l.split()[1] == want and l.split()[3] == "0A"}
    if not inodes:
        return False
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


def reported_port(proc, log, seconds=30):
    """The port sorvel-relay, started on port 0, names in its output `log` once it listens;
    0 when it ended first or after `seconds`."""
    end = time.time() + seconds
    pattern = re.compile(rb"listening on 127\.0\.0\.1 port (\d+)\D")
    while time.time() < end:
        try:
            with open(log, "rb") as f:
                found = pattern.search(f.read())
        except OSError:
            found = None
        if found:
            return int(found.group(1))
        if proc.poll() is not None:
            return 0
        time.sleep(0.05)
    return 0


def wait_listening(proc, port, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            return False
        if listens(proc.pid, port):
            return True
        time.sleep(0.05)
    return False


def make_certificates(d):
    """A test CA with a certificate for localhost, and a self-signed one nobody trusts."""
    if not shutil.which("openssl"):
        return {}
    run = lambda *a: subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.crt", "-days", "2", "-subj", "/CN=conformance test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "site.key",
        "-out", "site.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "site.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "site.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "site.crt", "-days", "2", "-extfile", "site.ext")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "other.key",
        "-out", "other.crt", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost")
    p = lambda n: os.path.join(d, n)
    for key in ("ca.key", "site.key", "other.key"):
        os.chmod(p(key), 0o600)
    return {"ca": p("ca.crt"), "cert": p("site.crt"), "key": p("site.key"), "ucert": p("other.crt"),
            "ukey": p("other.key")}


def lighttpd_conf(d, port, certs=None):
    """lighttpd for the relay; with certs it listens with TLS (an https relay URL). php-cgi
    gets the relay's PHP settings from a scanned ini folder, read before the request body."""
    www = os.path.join(d, "www")
    os.makedirs(os.path.join(d, "php.d"), exist_ok=True)
    shutil.copy(os.path.join(SOURCE, "relay/php/user.ini"), os.path.join(d, "php.d", "sorvel-relay.ini"))
    tls = (f'server.modules += ( "mod_openssl" )\nssl.engine = "enable"\n'
           f'ssl.pemfile = "{certs["cert"]}"\nssl.privkey = "{certs["key"]}"\n') if certs else ""
    conf = tls + f'''server.modules += ( "mod_access", "mod_auth", "mod_authn_file", "mod_cgi", "mod_setenv" )
server.document-root = "{www}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{d}/error.log"
server.pid-file = "{d}/lighttpd.pid"
# The relay streams both ways: hand bodies on as they come.
server.stream-request-body = 2
server.stream-response-body = 2
cgi.assign = ( ".cgi" => "", ".php" => "/usr/bin/php-cgi" )
setenv.add-environment = ( "PHP_INI_SCAN_DIR" => ":{d}/php.d" )
url.access-deny = ( ".ini", "rel-config.php", "rel-config.pl", "~" )
auth.backend = "plain"
auth.backend.plain.userfile = "{d}/users"
auth.require = ( "/rel" => ( "method" => "basic", "realm" => "relay", "require" => "valid-user" ) )
'''
    with open(os.path.join(d, "lighttpd.conf"), "w") as f:
        f.write(conf)
    with open(os.path.join(d, "users"), "w") as f:
        f.write(f"{USER}:{PASSWORD}\n")
    return os.path.join(d, "lighttpd.conf")


def deploy(kind, d, build, key, private, certs, port=0, tls=False):
    """Starts the relay (behind lighttpd with TLS when `tls`) and waits until it listens;
    returns (process, port, relay URL, settings URL, credentials). Without a `port`,
    sorvel-relay standalone takes one of the system's choosing and names it; for the others
    (web servers) a free one is picked, and another when a parallel test took it first."""
    if kind == "sorvel-relay":
        return deploy_once(kind, d, build, key, private, certs, port, tls)
    for _ in range(1 if port else 5):
        started = deploy_once(kind, d, build, key, private, certs, port or free_port(), tls)
        if wait_listening(started[0], started[1]):
            break
        stop(started[0])
    return started


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def deploy_once(kind, d, build, key, private, certs, port, tls):
    www = os.path.join(d, "www")
    os.makedirs(www, exist_ok=True)
    cafile = certs.get("ca", "")
    if kind in ("sorvel-relay", "sorvel-relay-cgi"):
        where = d if kind == "sorvel-relay" else www
        program = os.path.join(where, "sorvel-relay" if where == d else "rel.cgi")
        if not os.path.exists(program):  # a try on another port finds it there already
            shutil.copy(os.path.join(build, "sorvel-relay"), program)
        with open(os.path.join(where, "sorvel-relay.ini"), "w") as f:
            f.write(f"RandKey={key}\r\n" + ("AllowPrivateTargets=1\r\n" if private else "")
                    + (f"CaFile={cafile}\r\n" if cafile else ""))
        if kind == "sorvel-relay":
            tls_args = ["--tls-cert", certs["cert"], "--tls-key", certs["key"]] if tls else []
            log = os.path.join(d, "relay.log")
            proc = subprocess.Popen([os.path.join(d, "sorvel-relay"), "--listen", f"127.0.0.1:{port}", *tls_args],
                                    stdout=open(log, "wb"), stderr=subprocess.STDOUT)
            if port == 0:
                port = reported_port(proc, log)
            base = f"{'https' if tls else 'http'}://127.0.0.1:{port}"
            return proc, port, f"{base}/rel.cgi", f"{base}/sorvel-relay.ini", ("", "")
        script, settings = "rel.cgi", "sorvel-relay.ini"
    elif kind in ("php-cgi", "php-cli"):
        shutil.copy(os.path.join(SOURCE, "relay/php/rel.php"), www)
        shutil.copy(os.path.join(SOURCE, "relay/php/user.ini"), os.path.join(www, ".user.ini"))
        with open(os.path.join(www, "rel-config.php"), "w") as f:
            f.write("<?php\nif (count(get_included_files()) === 1) { http_response_code(403); exit; }\n"
                    f"return ['RandKey' => '{key}', 'AllowPrivateTargets' => {'true' if private else 'false'}, "
                    f"'CaFile' => '{cafile}'];\n")
        script, settings = "rel.php", "rel-config.php"
        if kind == "php-cli":
            # php -S as the README starts it; the settings must be given before PHP reads the body.
            ini = ["-d", "enable_post_data_reading=0"]
            proc = subprocess.Popen(["php", *ini, "-S", f"127.0.0.1:{port}", "-t", www],
                                    stdout=open(os.path.join(d, "php.log"), "wb"), stderr=subprocess.STDOUT)
            return proc, port, f"http://127.0.0.1:{port}/rel.php", f"http://127.0.0.1:{port}/rel-config.php", ("", "")
    elif kind == "perl-cgi":
        shutil.copy(os.path.join(SOURCE, "relay/perl/rel.cgi"), www)
        os.chmod(os.path.join(www, "rel.cgi"), 0o755)
        with open(os.path.join(www, "rel-config.pl"), "w") as f:
            f.write("return { RandKey => '%s', AllowPrivateTargets => %d, CaFile => '%s' };\n"
                    % (key, 1 if private else 0, cafile))
        script, settings = "rel.cgi", "rel-config.pl"
    elif kind in ("workerd", "workerd-fenced"):
        # The module and its workerd configuration as a user runs them, the secrets in the
        # environment; the tests' variant trusts the suite's test CA (extra-ca.pem).
        for name in ("rel.mjs", "workerd.capnp", "workerd-tests.capnp"):
            shutil.copy(os.path.join(SOURCE, "relay", "worker", name), d)
        if not certs:
            certs = make_certificates(d)  # a CA of its own, for a relay started alone
        shutil.copy(certs["ca"], os.path.join(d, "extra-ca.pem"))
        tools = worker_tools()
        if tools is None:
            raise SystemExit(1)
        config = "workerd-tests.capnp" if private else "workerd.capnp"
        env = dict(os.environ, SORVEL_RELAY_USER=USER, SORVEL_RELAY_PASSWORD=PASSWORD, SORVEL_RELAY_RANDKEY=key)
        proc = subprocess.Popen([os.path.join(tools, "node_modules", "@cloudflare", "workerd-linux-64", "bin", "workerd"), "serve", "--socket-addr", f"http=127.0.0.1:{port}",
                                 os.path.join(d, config)], env=env, cwd=d,
                                stdout=open(os.path.join(d, "workerd.log"), "wb"), stderr=subprocess.STDOUT)
        base = f"http://127.0.0.1:{port}"
        return proc, port, f"{base}/rel", f"{base}/rel.mjs {base}/workerd.capnp", (USER, PASSWORD)
    else:
        raise SystemExit(f"unknown relay kind {kind}")
    conf = lighttpd_conf(d, port, certs if tls else None)
    proc = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdout=open(os.path.join(d, "lighttpd.log"), "wb"),
                            stderr=subprocess.STDOUT)
    scheme = "https" if tls else "http"
    return (proc, port, f"{scheme}://127.0.0.1:{port}/{script}", f"{scheme}://127.0.0.1:{port}/{settings}",
            (USER, PASSWORD))


def serve(argv):
    """deploy.py serve KIND --build DIR --dir DIR --port PORT --key KEY: one relay with loopback
    targets allowed, until SIGTERM (for tests that put a browser in front of it)."""
    p = argparse.ArgumentParser(prog="deploy.py serve")
    p.add_argument("kind")
    p.add_argument("--build", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--key", required=True)
    args = p.parse_args(argv)
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    proc, port, url, _, _ = deploy(args.kind, args.dir, args.build, args.key, True, {}, args.port)
    if not listens(proc.pid, port):
        stop(proc)
        return "the relay did not start"
    signal.signal(signal.SIGTERM, lambda *_: proc.terminate())
    print(url, flush=True)
    return proc.wait()


def main():
    if sys.argv[1:2] == ["serve"]:
        return serve(sys.argv[2:])
    p = argparse.ArgumentParser()
    p.add_argument("kind")
    p.add_argument("--build", required=True)
    p.add_argument("--skip", default="")
    p.add_argument("--skip-file", default="", help='parts to skip, one a line: "PART" or "PART KIND" (# comments)')
    p.add_argument("--big", action="store_true")
    p.add_argument("--version", default="")
    p.add_argument("--differences", default="", help="accepted differences of this relay, row by row")
    args = p.parse_args()
    if args.skip_file:
        # Lines "PART" (every kind) or "PART KIND" (that kind only); "#" starts a comment.
        parts = [l.split("#")[0].split() for l in open(args.skip_file)]
        args.skip = ",".join([s for s in args.skip.split(",") if s]
                             + [w[0] for w in parts if w and (len(w) == 1 or args.kind in w[1:])])
    need = {"php-cgi": ["php-cgi", "lighttpd"], "php-cli": ["php"], "perl-cgi": ["perl", "lighttpd"],
            "sorvel-relay-cgi": ["lighttpd"]}.get(args.kind, [])
    missing = [n for n in need if not shutil.which(n) and not os.path.exists("/usr/sbin/" + n)]
    if missing:
        print(f"{' '.join(missing)} not installed: skipped")
        return 77
    if args.kind.startswith("workerd") and worker_tools() is None:
        print("0 passed, 1 failed, 0 skipped")
        return 1
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    rnd = random.Random(16)
    key = ",".join(str(rnd.randrange(-300, 600)) for _ in range(128))
    totals = [0, 0, 0]
    with tempfile.TemporaryDirectory() as tmp:
        certs = make_certificates(tmp)
        # The worker relay's two deployments are two tests, so that each gets its own time.
        for private in {"workerd": (True,), "workerd-fenced": (False,)}.get(args.kind, (True, False)):
            d = os.path.join(tmp, "private" if private else "fenced")
            os.makedirs(d)
            # The fenced relay behind lighttpd gets an https relay URL, as most hosts offer one.
            tls = not private and bool(certs) and (args.kind == "sorvel-relay" or (
                args.kind.endswith("-cgi") and os.path.exists("/usr/lib/lighttpd/mod_openssl.so")))
            proc, port, url, settings_url, (user, password) = deploy(args.kind, d, args.build, key, private, certs,
                                                                     tls=tls)
            try:
                if not wait_port(port, proc):
                    print(f"FAIL the relay did not start ({args.kind})")
                    for log in os.listdir(d):
                        if log.endswith(".log"):
                            print(open(os.path.join(d, log), errors="replace").read()[-2000:])
                    totals[1] += 1
                    continue
                cmd = [sys.executable, os.path.join(HERE, "conformance.py"), "--url", url, "--key", key,
                       "--private", "yes" if private else "no", "--skip", args.skip, "--settings-url", settings_url,
                       "--user", user, "--password", password]
                if args.version:
                    cmd += ["--version", args.version]
                if args.big:
                    cmd.append("--big")
                if args.differences:
                    cmd += ["--differences", args.differences]
                if tls:
                    cmd += ["--relay-ca", certs["ca"]]
                if certs:
                    cmd += ["--tls-cert", certs["cert"], "--tls-key", certs["key"], "--untrusted-cert",
                            certs["ucert"], "--untrusted-key", certs["ukey"]]
                out = subprocess.run(cmd, capture_output=True, text=True, timeout=280)
                lines = out.stdout.strip().split("\n")
                for line in lines[:-1]:
                    print(("loopback allowed: " if private else "fenced: ") + line)
                if out.stderr.strip():
                    print(out.stderr.strip())
                try:
                    counts = [int(w) for w in lines[-1].replace(",", "").split()[0::2]]
                except ValueError:
                    counts = [0, 1, 0]
                    print(lines[-1])
                if args.kind == "php-cli" and private:
                    # PHP with its settings as installed drops bodies above post_max_size: the relay
                    # says so in plain text.
                    sys.path.insert(0, HERE)
                    import conformance
                    for _ in range(5):  # another port when a parallel test took this one
                        defaults_port = free_port()
                        defaults = subprocess.Popen(["php", "-S", f"127.0.0.1:{defaults_port}", "-t",
                                                     os.path.join(d, "www")], stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.DEVNULL)
                        if wait_listening(defaults, defaults_port):
                            break
                        stop(defaults)
                    try:
                        relay = conformance.Relay(f"http://127.0.0.1:{defaults_port}/rel.php", key, user, password)
                        status, _, body = relay.post(b"x" * (9 << 20))
                    finally:
                        defaults.terminate()
                        defaults.wait()
                    ok = status == 500 and b"post_max_size" in body and b"|" not in body
                    print(("PASS" if ok else "FAIL") + " php/post_max_size_is_named"
                          + ("" if ok else f": status {status}, body {body[:200]!r}"))
                    counts[0 if ok else 1] += 1
                if private and os.path.exists(os.path.join(args.build, "sorvel")):
                    # Sorvel's own check of its relay URLs, from a copy of the program with its settings.
                    sys.path.insert(0, HERE)
                    import conformance
                    stored = conformance.encrypt(password.encode(), 77, conformance.parse_key(key))[1:]
                    os.makedirs(os.path.join(d, "proxy"))
                    shutil.copy(os.path.join(args.build, "sorvel"), os.path.join(d, "proxy"))
                    with open(os.path.join(d, "proxy", "sorvel.ini"), "wb") as f:
                        f.write(b"RelayUrl=%s\r\nRandKey=%s\r\nBasicAuth=%s\r\nUser=%s\r\nPassword=%s\r\n"
                                % (url.encode(), key.encode(), b"1" if user else b"0", user.encode(), stored))
                    probe = subprocess.run([os.path.join(d, "proxy", "sorvel"), "--check-relays"], capture_output=True,
                                           text=True, timeout=60, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
                    fields = probe.stdout.strip().split("\t")
                    ok = probe.returncode == 0 and len(fields) == 4 and fields[2] == "ok"
                    print(("PASS" if ok else "FAIL") + " sorvel --check-relays"
                          + ("" if ok else f": exit {probe.returncode}\n{probe.stdout}{probe.stderr[-1000:]}"))
                    counts[0 if ok else 1] += 1
                if not private:
                    # The user's own check of a deployed relay, with key and credentials from sorvel.ini.
                    sys.path.insert(0, HERE)
                    import conformance
                    stored = conformance.encrypt(password.encode(), 77, conformance.parse_key(key))[1:]
                    ini = os.path.join(d, "sorvel.ini")
                    with open(ini, "wb") as f:
                        f.write(b"Port=8080\r\nRelayUrl=%s\r\nRandKey=%s\r\nBasicAuth=%s\r\nUser=%s\r\nPassword=%s\r\n"
                                % (url.encode(), key.encode(), b"1" if user else b"0", user.encode(), stored))
                    check = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "check-relay"), url,
                                            "--ini", ini] + (["--ca-file", certs["ca"]] if tls else []),
                                           capture_output=True, text=True, timeout=120)
                    # Its key-check row is left out with the key part of a relay that has none yet.
                    rows = 4 if "key" in args.skip.split(",") else 5
                    ok = check.returncode in (0, 1) and check.stdout.strip().endswith(
                        f"{rows} passed, {5 - rows} failed, 0 skipped") and (rows == 4 or check.returncode == 0)
                    print(("PASS" if ok else "FAIL") + " scripts/check-relay" + ("" if ok else ":\n" + check.stdout + check.stderr))
                    counts[0 if ok else 1] += 1
                totals = [a + b for a, b in zip(totals, counts)]
                if counts[1]:
                    for log in sorted(os.listdir(d)):
                        if log.endswith(".log"):
                            print(f"--- {log}\n" + open(os.path.join(d, log), errors="replace").read()[-3000:])
            finally:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    print(f"{totals[0]} passed, {totals[1]} failed, {totals[2]} skipped")
    return 1 if totals[1] else 0


if __name__ == "__main__":
    sys.exit(main())
