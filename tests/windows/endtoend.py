#!/usr/bin/env python3
"""End to end under Wine: the packaged Windows programs against Linux peers over loopback.

- sorvel.exe (run from the unpacked zip, WINEPATH unset, so a DLL or plugin missing from the
  zip fails) in front of the Linux sorvel-relay: a relay GET, a 5 MiB binary relay answer byte
  for byte, a direct .gif, a 3 MiB upload (spooled), failover from a refused relay to a second
  one, --check-relays; quitting through `taskkill` (the close message) saves sorvel.ini, under
  Qt's Windows platform and under the offscreen one.
- sorvel.exe intercepting https (HttpsRelay=1) in front of an https Linux sorvel-relay: curl
  through it with sorvel-ca.crt to an https origin; the leaf it serves has a P-256 key.
- the Linux sorvel in front of sorvel-relay.exe standalone.
- the installer: a silent install, sorvel.exe --version from the installed folder, the installed
  copy's settings in %APPDATA%\\Sorvel, a silent uninstall that removes what it installed and
  keeps sorvel.ini.
The origin is lighttpd (static files and a CGI that answers the upload's digest); the clients
are curl. Only loopback; scripts/test-windows runs this inside a private network namespace.
Usage: endtoend.py --zip ZIP --setup SETUP --linux-build DIR [--only NAME ...]
"""
import argparse
import hashlib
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
import traceback
import zipfile

DEFAULT_KEY = ("34,82,81,98,41,97,31,68,80,34,6,23,38,52,81,86,68,55,93,43,52,65,93,46,95,69,8,54,"
               "55,37,13,14,23,55,62,48,59,23,75,46,23,3,86,1,78,36,16,18,39,4,66,5,70,74,42,11,27,"
               "41,60,85,32,92,65,99,47,66,98,26,33,19,64,10,96,48,87,11,95,51,63,89,72,71,77,50,57,"
               "89,49,62,90,62,75,52,91,89,32,72,34,41,87,72,41,18,39,81,87,10,37,82,23,27,79,97,67,"
               "72,38,51,11,73,76,23,7,91,83,20,20,55,96,32")
# A 1x1 GIF.
GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")
UPLOAD_CGI = """#!/usr/bin/python3
import hashlib, os, sys
n = int(os.environ.get("CONTENT_LENGTH") or 0)
h = hashlib.sha256()
left = n
while left > 0:
    b = sys.stdin.buffer.read(min(left, 65536))
    if not b:
        break
    h.update(b)
    left -= len(b)
sys.stdout.write("Content-Type: text/plain\\r\\n\\r\\n%d %s\\n" % (n - left, h.hexdigest()))
"""


class Failure(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise Failure(what + (("\n" + detail) if detail else ""))


def write_private(path, data):
    """A settings file as Sorvel makes it: its owner's only (Wine maps mode 0600 to a DACL that
    grants the owner alone; a file others may read is refused, it holds the relay password)."""
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)


# What our programs, started on port 0, write before the port they bound.
SORVEL_BOUND = "Start service(Port=0, BoundPort="
RELAY_LISTENING = "listening on 127.0.0.1 port "


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Env:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="sorvel-wine-")
        self.procs = []
        self.wineprefix = os.environ["WINEPREFIX"]
        self.wine_env = dict(os.environ)
        self.wine_env.pop("WINEPATH", None)
        self.wine_env.pop("SORVEL_WINE_DLL_DIRS", None)
        self.wine_env.pop("QT_PLUGIN_PATH", None)
        # Wine does not hand QT_* variables to Windows programs (they would be the Linux Qt's);
        # WINEQT_* arrive as QT_*.
        self.wine_env.update(WINEDEBUG="-all", WINEQT_QPA_PLATFORM="offscreen",
                             WINEQT_LOGGING_RULES="sorvel.log.info=true", WINEQT_MESSAGE_PATTERN="%{message}")
        for k in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                  "no_proxy", "NO_PROXY"):
            self.wine_env.pop(k, None)
        self.linux_env = dict(self.wine_env)
        self.linux_env.update(QT_QPA_PLATFORM="offscreen", QT_LOGGING_RULES="sorvel.log.info=true",
                              QT_MESSAGE_PATTERN="%{message}")
        # A display: sorvel.exe runs with Qt's Windows platform as on Windows; some runs use
        # the offscreen platform. Either way its windows (the one that hears taskkill's close
        # message among them) need Wine's X driver, and Wine's desktop stays on the display
        # that the session's first window-making program had: scripts/test-windows gives the
        # whole session one (DISPLAY). Run alone, without one, this makes its own.
        self.xvfb = None
        if not os.environ.get("DISPLAY"):
            for n in range(121, 160):
                if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
                    self.xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    self.wine_env["DISPLAY"] = ":%d" % n
                    break
            for _ in range(100):
                if os.path.exists("/tmp/.X11-unix/X%d" % n):
                    break
                time.sleep(0.1)
        self.offscreen_env = dict(self.wine_env, WINEQT_QPA_PLATFORM="offscreen")
        self.wine_env.pop("WINEQT_QPA_PLATFORM", None)
        self.user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.c_users = os.path.join(self.wineprefix, "drive_c", "users", self.user)

    # -- processes, ended by PID --------------------------------------------------------------
    def start(self, cmd, log, env=None, cwd=None):
        f = open(log, "wb")
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=env or self.linux_env,
                             cwd=cwd, start_new_session=True)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def cleanup(self):
        for p in self.procs:
            self.stop(p)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def wine(self, *args, timeout=120, cwd=None):
        return subprocess.run(["wine", *args], env=self.wine_env, capture_output=True,
                              timeout=timeout, cwd=cwd)

    @staticmethod
    def wait_log(path, text, proc, timeout=60, fail=None):
        end = time.time() + timeout
        while time.time() < end:
            try:
                data = open(path, "rb").read().decode("utf-8", "replace")
            except FileNotFoundError:
                data = ""
            if text in data:
                return True
            if proc.poll() is not None or (fail and fail in data):
                break
            time.sleep(0.1)
        return text in open(path, "rb").read().decode("utf-8", "replace")

    @staticmethod
    def wait_port(path, before, proc, timeout=60, fail=None):
        """The port that our program, started on port 0, names in its log PATH right after
        BEFORE; 0 when PROC ended, FAIL appeared or TIMEOUT passed first."""
        pattern = re.compile(re.escape(before) + r"(\d+)\D")
        end = time.time() + timeout
        while time.time() < end:
            try:
                data = open(path, "rb").read().decode("utf-8", "replace")
            except FileNotFoundError:
                data = ""
            found = pattern.search(data)
            if found:
                return int(found.group(1))
            if proc.poll() is not None or (fail and fail in data):
                break
            time.sleep(0.1)
        return 0

    # -- peers -------------------------------------------------------------------------------
    def pki(self):
        """A test CA of its own and a P-256 certificate for 127.0.0.1 that it signed, for the
        https origin and relay; returns (ca.crt, srv.crt, srv.key)."""
        d = os.path.join(self.work, "pki")
        os.makedirs(d)
        run = lambda *a: subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.crt", "-days", "2", "-subj", "/CN=test-ca", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "srv.key",
            "-out", "srv.csr", "-subj", "/CN=127.0.0.1")
        open(os.path.join(d, "ext"), "w").write(
            "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        run("x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.crt",
            "-days", "2", "-extfile", "ext")
        os.chmod(os.path.join(d, "srv.key"), 0o600)
        return tuple(os.path.join(d, n) for n in ("ca.crt", "srv.crt", "srv.key"))

    def origin(self, tls=None):
        """lighttpd with the files and the upload digest CGI (over TLS with tls = (cert, key));
        returns its port."""
        www = os.path.join(self.work, "www")
        os.makedirs(www)
        rnd = random.Random(23)
        self.big = bytes(rnd.getrandbits(8) for _ in range(5 * 1024 * 1024))
        self.big = self.big[:1000] + b"\0" * 64 + self.big[1064:]  # zero bytes on the way too
        open(os.path.join(www, "big.bin"), "wb").write(self.big)
        self.page = "<html><body><p>relayed page ページ</p></body></html>\n".encode()
        open(os.path.join(www, "page.html"), "wb").write(self.page)
        open(os.path.join(www, "pic.gif"), "wb").write(GIF)
        cgi = os.path.join(www, "upload.cgi")
        open(cgi, "w").write(UPLOAD_CGI)
        os.chmod(cgi, 0o755)
        for _ in range(5):
            port = free_port()
            conf = os.path.join(self.work, "origin.conf")
            open(conf, "w").write(
                'server.modules = ( "mod_cgi" )\nserver.document-root = "%s"\nserver.bind = "127.0.0.1"\n'
                'server.port = %d\nserver.errorlog = "%s/origin.err"\ncgi.assign = ( ".cgi" => "" )\n'
                'server.stream-request-body = 2\n'
                'mimetype.assign = ( ".html" => "text/html", ".gif" => "image/gif", ".bin" => "application/octet-stream" )\n'
                % (www, port, self.work))
            if tls:
                open(conf, "a").write('server.modules += ( "mod_openssl" )\nssl.engine = "enable"\n'
                                      'ssl.pemfile = "%s"\nssl.privkey = "%s"\n' % tls)
            p = self.start(["/usr/sbin/lighttpd", "-D", "-f", conf], os.path.join(self.work, "origin.log"))
            if self.wait_listen(port, p):
                return port
            self.stop(p)
        raise Failure("lighttpd did not start: " + open(os.path.join(self.work, "origin.log")).read())

    @staticmethod
    def wait_listen(port, proc, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def linux_relay(self, name, ini_lines=(), args=()):
        d = os.path.join(self.work, name)
        os.makedirs(d)
        shutil.copy(os.path.join(self.args.linux_build, "sorvel-relay"), d)
        open(os.path.join(d, "sorvel-relay.ini"), "wb").write(
            "".join(l + "\r\n" for l in ("AllowPrivateTargets=1", *ini_lines)).encode())
        log = os.path.join(d, "relay.log")
        p = self.start([os.path.join(d, "sorvel-relay"), "--listen", "127.0.0.1:0", *args], log)
        port = self.wait_port(log, RELAY_LISTENING, p)
        if port:
            return port
        self.stop(p)
        raise Failure("sorvel-relay did not start: " + open(log).read())

    def unpack_zip(self, name):
        d = os.path.join(self.work, name)
        with zipfile.ZipFile(self.args.zip) as z:
            z.extractall(d)
        return os.path.join(d, "sorvel")

    def sorvel_exe(self, folder, lines, exe="sorvel.exe", offscreen=False, eol="\r\n"):
        """sorvel.exe from FOLDER with a sorvel.ini of Port=0 and LINES, until it serves; the
        port it names."""
        log = os.path.join(folder, "sorvel.log")
        ini = "Port=0" + eol + "".join(l + eol for l in lines)
        write_private(os.path.join(folder, "sorvel.ini"), ini.encode())
        p = self.start(["wine", os.path.join(folder, exe)], log,
                       env=self.offscreen_env if offscreen else self.wine_env, cwd=folder)
        port = self.wait_port(log, SORVEL_BOUND, p, 90, "Cannot listen")
        if port:
            return p, port, log
        self.stop(p)
        raise Failure("sorvel.exe did not start its service:\n" + open(log, errors="replace").read())

    def quit_by_taskkill(self, p, ini, log, what):
        """Ends sorvel.exe with the close message (taskkill without /F): the service stops
        and ini is saved (written with LF line ends, it comes back with CR LF)."""
        before = open(ini, "rb").read()
        r = self.wine("taskkill", "/IM", "sorvel.exe")
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end after taskkill: %r\n%s" % (what, r.stdout, open(log, errors="replace").read()))
        after = open(ini, "rb").read()
        text = open(log, errors="replace").read()
        check(after != before and after.endswith(b"\r\n"), "%s: taskkill did not save %s" % (what, ini),
              after.decode(errors="replace") + "\n" + text)
        check("Stop service" in text, "%s: no Stop service line after taskkill" % what, text)
        check("cannot make the window" not in text, "%s: no window hears the end of the session" % what, text)
        return after

    def curl(self, proxy, url, *extra, timeout=120):
        out = os.path.join(self.work, "curl.out")
        r = subprocess.run(["curl", "-sS", "--noproxy", "", "-x", "http://127.0.0.1:%d" % proxy,
                            "-o", out, "-w", "%{http_code}", *extra, url],
                           capture_output=True, timeout=timeout, env=self.linux_env)
        body = open(out, "rb").read() if os.path.exists(out) else b""
        return r.stdout.decode().strip(), body, r.stderr.decode()


# -- the cases ---------------------------------------------------------------------------------
def case_sorvel_exe_in_front_of_linux_relay(env):
    origin = env.origin()
    relay = env.linux_relay("relay1")
    dead = free_port()  # nobody listens: refused
    folder = env.unpack_zip("zip1")
    relay_url = "http://127.0.0.1:%d/" % relay
    # LF line ends: a save rewrites them as CR LF, so the file shows that it was saved.
    p, proxy, log = env.sorvel_exe(folder, ["RelayUrl=" + relay_url, "RandKey=" + DEFAULT_KEY], eol="\n")
    base = "http://127.0.0.1:%d/" % origin

    code, body, err = env.curl(proxy, base + "page.html")
    check(code == "200" and body == env.page, "relay GET: %s %r %s" % (code, body[:200], err))
    # The log line is written beside the fetch, not before the answer: wait for it.
    check(env.wait_log(log, ":Crypt ", p, timeout=30), "relay GET took no relay route",
          open(log, errors="replace").read())

    code, body, err = env.curl(proxy, base + "big.bin")
    check(code == "200" and body == env.big,
          "5 MiB relay answer: %s, %d bytes, equal %s %s" % (code, len(body), body == env.big, err))

    code, body, err = env.curl(proxy, base + "pic.gif")
    check(code == "200" and body == GIF, "direct gif: %s %r %s" % (code, body, err))
    check(env.wait_log(log, "pic.gif", p, timeout=30), "the gif is not in the log", open(log, errors="replace").read())

    upload = bytes(random.Random(7).getrandbits(8) for _ in range(3 * 1024 * 1024))
    src = os.path.join(env.work, "upload.bin")
    open(src, "wb").write(upload)
    code, body, err = env.curl(proxy, base + "upload.cgi", "--data-binary", "@" + src,
                               "-H", "Content-Type: application/octet-stream")
    want = ("%d %s" % (len(upload), hashlib.sha256(upload).hexdigest())).encode()
    check(code == "200" and body.strip() == want, "3 MiB upload: %s %r %s" % (code, body[:200], err))
    check(":Err Spool" not in open(log, errors="replace").read(), "the upload's spool failed",
          open(log, errors="replace").read())
    # Delete-on-close: nothing of the spool stays in the temporary folder.
    temp = os.path.join(env.c_users, "AppData", "Local", "Temp")
    if os.path.isdir(temp):
        big = [n for n in os.listdir(temp) if os.path.getsize(os.path.join(temp, n)) >= len(upload)
               if os.path.isfile(os.path.join(temp, n))]
        check(not big, "a spool file stayed in %TEMP%: " + ", ".join(big))

    # Quit through the close message: the service stops and sorvel.ini is saved.
    ini = os.path.join(folder, "sorvel.ini")
    after = env.quit_by_taskkill(p, ini, log, "sorvel.exe")
    check(b"RelayUrl=" + relay_url.encode() + b"\r\n" in after, "taskkill did not save sorvel.ini",
          after.decode(errors="replace"))

    # Failover: the first relay refuses, the request goes to the second one. Under Qt's
    # offscreen platform, which makes no windows of its own: the close message still quits.
    p2, proxy2, log2 = env.sorvel_exe(folder, ["RelayUrl=http://127.0.0.1:%d/|%s" % (dead, relay_url),
                                               "RelayUrlNum=0", "RandKey=" + DEFAULT_KEY], offscreen=True, eol="\n")
    for _ in range(4):
        code, body, err = env.curl(proxy2, base + "page.html")
        check(code == "200" and body == env.page, "GET with a refused relay: %s %r %s" % (code, body[:200], err))
    env.quit_by_taskkill(p2, ini, log2, "sorvel.exe (offscreen)")

    # --check-relays: one line per URL and exit status 1 (one refused).
    r = subprocess.run(["wine", os.path.join(folder, "sorvel.exe"), "--check-relays"], cwd=folder, timeout=120,
                       env=env.offscreen_env, capture_output=True)
    out = r.stdout.decode(errors="replace")
    lines = [l.split("\t") for l in out.replace("\r\n", "\n").splitlines() if l]
    check(len(lines) == 2 and lines[0][:3] == ["1", "http://127.0.0.1:%d/" % dead, "refused"]
          and lines[1][:3] == ["2", relay_url, "ok"] and r.returncode == 1,
          "--check-relays: exit %d\n%s%s" % (r.returncode, out, r.stderr.decode(errors="replace")))


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def case_sorvel_exe_intercepts_https(env):
    """HTTPS by choice: sorvel.exe answers CONNECT with a leaf of its local CA, served through
    QSslSocket (Qt's OpenSSL backend from the zip) with a P-256 key; curl trusts that CA."""
    ca, crt, key = env.pki()
    origin = env.origin(tls=(crt, key))
    relay = env.linux_relay("relay-tls", ["CaFile=" + ca], ["--tls-cert", crt, "--tls-key", key])
    folder = env.unpack_zip("zip-https")
    p, proxy, log = env.sorvel_exe(folder, ["RelayUrl=https://127.0.0.1:%d/rel.cgi" % relay, "RandKey=" + DEFAULT_KEY,
                                            "HttpsRelay=1", "CaFile=" + windows_path(ca)])
    own_ca = os.path.join(folder, "sorvel-ca.crt")
    base = "https://127.0.0.1:%d/" % origin

    def leaf_through_tunnel(*verify):
        r = subprocess.run(["openssl", "s_client", "-proxy", "127.0.0.1:%d" % proxy, "-connect",
                            "127.0.0.1:%d" % origin, "-showcerts", *verify],
                           input=b"", capture_output=True, timeout=60, env=env.linux_env)
        return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")

    # The first intercepted tunnel makes the local CA beside sorvel.ini.
    leaf_through_tunnel()
    check(os.path.isfile(own_ca), "sorvel.exe made no sorvel-ca.crt beside its sorvel.ini",
          open(log, errors="replace").read())
    # The leaf that sorvel.exe serves in the tunnel: its CA's, for 127.0.0.1, a P-256 key.
    out = leaf_through_tunnel("-CAfile", own_ca, "-verify_ip", "127.0.0.1", "-verify_return_error")
    check("Verify return code: 0 (ok)" in out and "-----END CERTIFICATE-----" in out,
          "the intercepted leaf does not verify against sorvel-ca.crt", out + open(log, errors="replace").read())
    leaf = out[out.index("-----BEGIN CERTIFICATE-----"):out.index("-----END CERTIFICATE-----") + 25]
    r = subprocess.run(["openssl", "x509", "-noout", "-text"], input=leaf.encode(), capture_output=True, timeout=30)
    info = r.stdout.decode(errors="replace")
    check("id-ecPublicKey" in info and "prime256v1" in info, "the served leaf key is not P-256", info)

    # The page over the relay route and the image over the direct one, both inside tunnels
    # that sorvel.exe intercepts.
    code, body, err = env.curl(proxy, base + "page.html", "--cacert", own_ca)
    check(code == "200" and body == env.page, "https page through sorvel.exe: %s %r %s" % (code, body[:200], err),
          open(log, errors="replace").read())
    check(env.wait_log(log, ":Crypt " + base + "page.html", p, timeout=30), "the https page took no relay route",
          open(log, errors="replace").read())
    code, body, err = env.curl(proxy, base + "pic.gif", "--cacert", own_ca)
    check(code == "200" and body == GIF, "https gif through sorvel.exe: %s %r %s" % (code, body, err),
          open(log, errors="replace").read())
    check(p.poll() is None, "sorvel.exe ended during the https requests", open(log, errors="replace").read())
    env.stop(p)


def case_linux_sorvel_in_front_of_relay_exe(env):
    origin = env.origin()
    folder = env.unpack_zip("zip2")
    open(os.path.join(folder, "sorvel-relay.ini"), "wb").write(b"AllowPrivateTargets=1\r\n")
    log = os.path.join(env.work, "relay-exe.log")
    p = env.start(["wine", os.path.join(folder, "sorvel-relay.exe"), "--listen", "127.0.0.1:0",
                   "--config", os.path.join(folder, "sorvel-relay.ini")], log, env=env.wine_env, cwd=folder)
    port = env.wait_port(log, RELAY_LISTENING, p, 90)
    if not port:
        env.stop(p)
        raise Failure("sorvel-relay.exe did not start:\n" + open(log, errors="replace").read())
    d = os.path.join(env.work, "linux-sorvel")
    os.makedirs(d)
    shutil.copy(os.path.join(env.args.linux_build, "sorvel"), d)
    slog = os.path.join(d, "sorvel.log")
    open(os.path.join(d, "sorvel.ini"), "wb").write(
        ("Port=0\r\nRelayUrl=http://127.0.0.1:%d/\r\nRandKey=%s\r\n" % (port, DEFAULT_KEY)).encode())
    sp = env.start([os.path.join(d, "sorvel")], slog)
    proxy = env.wait_port(slog, SORVEL_BOUND, sp, 60, "Cannot listen")
    if not proxy:
        env.stop(sp)
        raise Failure("the Linux sorvel did not start:\n" + open(slog).read())
    base = "http://127.0.0.1:%d/" % origin
    code, body, err = env.curl(proxy, base + "page.html")
    check(code == "200" and body == env.page, "GET through sorvel-relay.exe: %s %r %s\n%s" % (
        code, body[:200], err, open(log, errors="replace").read()))
    code, body, err = env.curl(proxy, base + "big.bin")
    check(code == "200" and body == env.big, "5 MiB through sorvel-relay.exe: %s %d bytes %s" % (code, len(body), err))
    env.stop(sp)
    env.stop(p)


def reg_query(env, key):
    r = env.wine("reg", "query", key)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def case_installer(env):
    version = env.args.version
    inst = os.path.join(env.c_users, "AppData", "Local", "Programs", "Sorvel")
    appdata = os.path.join(env.c_users, "AppData", "Roaming", "Sorvel")
    # The test prefix is ours: what an earlier, broken run left goes first.
    shutil.rmtree(inst, ignore_errors=True)
    shutil.rmtree(appdata, ignore_errors=True)
    r = env.wine(env.args.setup, "/S", timeout=300)
    check(r.returncode == 0, "setup /S exit %d" % r.returncode)
    with zipfile.ZipFile(env.args.zip) as z:
        zipped = sorted(n[len("sorvel/"):] for n in z.namelist() if not n.endswith("/"))
    for rel in zipped:
        check(os.path.isfile(os.path.join(inst, rel)), "not installed: " + rel)
    for rel in ("uninstall.exe", "installed"):
        check(os.path.isfile(os.path.join(inst, rel)), "not installed: " + rel)
    startmenu = os.path.join(env.c_users, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                             "Programs", "Sorvel.lnk")
    check(os.path.isfile(startmenu), "no Start menu entry " + startmenu)
    key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Sorvel"
    rc, out = reg_query(env, key)
    check(rc == 0 and "UninstallString" in out and version in out, "uninstall entry: %d %s" % (rc, out))

    exe = os.path.join(inst, "sorvel.exe")
    r = env.wine(exe, "--version", cwd=inst)
    check(r.returncode == 0 and version in r.stdout.decode(errors="replace"),
          "installed sorvel.exe --version: exit %d %r %r" % (r.returncode, r.stdout, r.stderr))

    # The installed copy keeps its settings in %APPDATA%\Sorvel, not in its own folder (its
    # folder is writable, so only the installed-build mark tells), and quits through taskkill
    # as the zip's copy does, saving them there.
    ini = os.path.join(appdata, "sorvel.ini")
    os.makedirs(appdata, mode=0o700, exist_ok=True)
    write_private(ini, ("Port=0\nRandKey=%s\n" % DEFAULT_KEY).encode())
    log = os.path.join(env.work, "installed.log")
    p = env.start(["wine", exe], log, env=env.wine_env, cwd=inst)
    check(env.wait_port(log, SORVEL_BOUND, p, 90, "Cannot listen") != 0,
          "the installed sorvel.exe did not serve with %APPDATA%\\Sorvel\\sorvel.ini:\n" + open(log, errors="replace").read())
    check("Settings file: C:/users/%s/AppData/Roaming/Sorvel/sorvel.ini" % env.user in open(log, errors="replace").read(),
          "the installed copy does not use %APPDATA%\\Sorvel\\sorvel.ini", open(log, errors="replace").read())
    env.quit_by_taskkill(p, ini, log, "the installed sorvel.exe")
    check(not os.path.exists(os.path.join(inst, "sorvel.ini")), "the installed copy wrote sorvel.ini beside itself")

    # The silent uninstaller copies itself away and returns at once: wait for its work.
    r = env.wine(os.path.join(inst, "uninstall.exe"), "/S", timeout=120)
    end = time.time() + 60
    while time.time() < end and (os.path.exists(inst) or os.path.exists(startmenu)):
        time.sleep(0.5)
    left = [os.path.relpath(os.path.join(r_, n), inst) for r_, _, ns in os.walk(inst) for n in ns] if os.path.exists(inst) else []
    check(not os.path.exists(inst), "the uninstaller left %s: %s" % (inst, left))
    check(not os.path.exists(startmenu), "the uninstaller left the Start menu entry")
    rc, out = reg_query(env, key)
    check(rc != 0, "the uninstall entry stayed: " + out)
    check(os.path.isfile(ini), "the uninstaller removed %APPDATA%\\Sorvel\\sorvel.ini")


CASES = {
    "SorvelExe.InFrontOfLinuxRelay": case_sorvel_exe_in_front_of_linux_relay,
    "SorvelExe.InterceptsHttpsWithAP256Key": case_sorvel_exe_intercepts_https,
    "RelayExe.BehindLinuxSorvel": case_linux_sorvel_in_front_of_relay_exe,
    "Installer.SilentInstallAndUninstall": case_installer,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zip", required=True)
    ap.add_argument("--setup", required=True)
    ap.add_argument("--linux-build", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--only", action="append")
    args = ap.parse_args()
    failed = []
    for name, fn in CASES.items():
        if args.only and name not in args.only:
            continue
        env = Env(args)
        t0 = time.time()
        try:
            fn(env)
            print("[  PASSED  ] %s (%.1f s)" % (name, time.time() - t0), flush=True)
        except Exception as e:  # one case's fault never hides the others
            failed.append(name)
            print("[  FAILED  ] %s (%.1f s)\n%s" % (name, time.time() - t0,
                  str(e) if isinstance(e, Failure) else traceback.format_exc()), flush=True)
        finally:
            env.cleanup()
    print("%d passed, %d failed" % (len([n for n in CASES if not args.only or n in args.only]) - len(failed), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
