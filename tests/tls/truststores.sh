#!/usr/bin/env bash
# sorvel --install-ca and --remove-ca against a home folder of the test's own, run directly
# and, as root, by another user through sudo: the CA must land in that user's stores and
# files, never root's. Checks the stores with certutil -L. Touches no network at all.
# Usage: truststores.sh BUILD_DIR   (exit 77: skipped, certutil missing)
set -euo pipefail
build=$(cd "$1" && pwd)
command -v certutil >/dev/null || { echo "certutil not installed: skipped"; exit 77; }

work=$(mktemp -d)
user=""
sudoers=""
cleanup() {
  [ -z "$sudoers" ] || rm -f "$sudoers"
  [ -z "$user" ] || userdel "$user" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
status=0
fail() { echo "FAIL: $*"; status=1; }
nick="Sorvel local CA"
listed() { certutil -L -d "sql:$1" 2>/dev/null | grep -c "^$nick *C,," || true; }

# --- directly, as whoever runs the suite
mkdir -p "$work/app" "$work/home/.mozilla/firefox/abc.default" "$work/home/.mozilla/firefox/empty.profile"
chmod 700 "$work/app"
cp "$build/sorvel" "$work/app/"
certutil -N --empty-password -d "sql:$work/home/.mozilla/firefox/abc.default"
run() { env -i PATH="${PATH_OVERRIDE:-/usr/bin:/bin}" HOME="$work/home" "$work/app/sorvel" "$@"; }

run --install-ca > "$work/out" 2> "$work/err" || fail "--install-ca exited $? : $(cat "$work/err")"
[ "$(listed "$work/home/.pki/nssdb")" = 1 ] || fail "not in the Chromium database: $(certutil -L -d "sql:$work/home/.pki/nssdb")"
[ "$(listed "$work/home/.mozilla/firefox/abc.default")" = 1 ] || fail "not in the Firefox profile"
[ ! -e "$work/home/.mozilla/firefox/empty.profile/cert9.db" ] || fail "a folder without a database got one"
[ "$(stat -c %a "$work/app/sorvel-ca.key")" = 600 ] || fail "key mode $(stat -c %a "$work/app/sorvel-ca.key")"
[ "$(stat -c %a "$work/app/sorvel-ca.crt")" = 644 ] || fail "certificate mode"
[ "$(stat -c %a "$work/home/.pki/nssdb")" = 700 ] || fail "nssdb folder mode"
# What certutil holds is the certificate beside the settings file.
certutil -L -d "sql:$work/home/.pki/nssdb" -n "$nick" -a > "$work/stored.pem"
cmp -s <(openssl x509 -in "$work/stored.pem" -outform DER) <(openssl x509 -in "$work/app/sorvel-ca.crt" -outform DER) \
  || fail "the stored certificate is not sorvel-ca.crt"
# The key appears nowhere in what the command printed.
keyline=$(sed -n 2p "$work/app/sorvel-ca.key")
if grep -qF -- "$keyline" "$work/out" "$work/err"; then fail "key material printed"; fi
key_before=$(sha256sum < "$work/app/sorvel-ca.key")

# Again: still one entry, the same CA.
run --install-ca > /dev/null 2>&1 || fail "second --install-ca"
[ "$(listed "$work/home/.pki/nssdb")" = 1 ] || fail "entry doubled"
[ "$(sha256sum < "$work/app/sorvel-ca.key")" = "$key_before" ] || fail "the key changed"

run --remove-ca > "$work/out" 2> "$work/err" || fail "--remove-ca exited $?: $(cat "$work/err")"
[ "$(listed "$work/home/.pki/nssdb")" = 0 ] || fail "still in the Chromium database"
[ "$(listed "$work/home/.mozilla/firefox/abc.default")" = 0 ] || fail "still in the Firefox profile"
run --remove-ca > /dev/null 2>&1 || fail "--remove-ca with nothing to remove"
[ -e "$work/app/sorvel-ca.key" ] || fail "--remove-ca deleted the key"

# A key open to others: refused, exit 1, the stores untouched.
chmod 644 "$work/app/sorvel-ca.key"
if run --install-ca > /dev/null 2> "$work/err"; then fail "--install-ca accepted a 0644 key"; fi
grep -q "0644" "$work/err" || fail "no reason for the refused key: $(cat "$work/err")"
[ "$(listed "$work/home/.pki/nssdb")" = 0 ] || fail "installed despite the refused key"
chmod 600 "$work/app/sorvel-ca.key"

# Without certutil: exit 1 naming the package.
mkdir "$work/nopath"
set +e; PATH_OVERRIDE="$work/nopath" run --install-ca > /dev/null 2> "$work/err"; rc=$?; set -e
[ $rc = 1 ] || fail "without certutil: exit $rc"
grep -q "libnss3-tools" "$work/err" || fail "without certutil: $(cat "$work/err")"

# --- under sudo, invoked by an ordinary user: needs root to make that user
if [ "$(id -u)" = 0 ] && command -v sudo >/dev/null && command -v useradd >/dev/null; then
  user="sorvelca$$"
  uhome="$work/uhome"; uapp="$work/uapp"
  mkdir -p "$uhome" "$uapp"
  useradd -M -d "$uhome" -s /bin/sh "$user"
  cp "$build/sorvel" "$uapp/"
  chown -R "$user:" "$uhome" "$uapp"; chmod 700 "$uapp"
  sudoers="/etc/sudoers.d/sorvel-test-$$"
  echo "$user ALL=(root) NOPASSWD: $uapp/sorvel" > "$sudoers"; chmod 440 "$sudoers"
  root_home=$(getent passwd root | cut -d: -f6)
  root_db_before=$(ls -l --time-style=full-iso "$root_home/.pki/nssdb" 2>/dev/null || true)
  if ! runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$uhome" sudo -n "$uapp/sorvel" --install-ca \
      > "$work/out" 2> "$work/err"; then
    fail "sudo --install-ca: $(cat "$work/err")"
  fi
  [ "$(listed "$uhome/.pki/nssdb")" = 1 ] || fail "sudo: not in the user's database"
  [ "$(stat -c %U "$uapp/sorvel-ca.key")" = "$user" ] || fail "sudo: key owned by $(stat -c %U "$uapp/sorvel-ca.key")"
  [ "$(stat -c %a "$uapp/sorvel-ca.key")" = 600 ] || fail "sudo: key mode"
  rootowned=$(find "$uhome" "$uapp" -user root | wc -l)
  [ "$rootowned" = 0 ] || fail "sudo: files owned by root: $(find "$uhome" "$uapp" -user root)"
  [ "$(ls -l --time-style=full-iso "$root_home/.pki/nssdb" 2>/dev/null || true)" = "$root_db_before" ] \
    || fail "sudo: root's database changed"
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$uhome" sudo -n "$uapp/sorvel" --remove-ca \
    > /dev/null 2> "$work/err" || fail "sudo --remove-ca: $(cat "$work/err")"
  [ "$(listed "$uhome/.pki/nssdb")" = 0 ] || fail "sudo: still in the user's database"

  # An installed copy (its mark beside it: the settings live in ~/.config/sorvel) for an
  # account that never ran Sorvel: no ~/.config at all. The folder is made 0700, the user's.
  # (sudo's invoker is found by the account, so its home is the account's own.)
  fresh="$uhome"; inst="$work/inst"
  [ ! -e "$fresh/.config" ] || fail "the account's home already has a .config"
  mkdir -p "$inst/bin" "$inst/share/sorvel"
  cp "$build/sorvel" "$inst/bin/"; touch "$inst/share/sorvel/installed"
  echo "$user ALL=(root) NOPASSWD: $inst/bin/sorvel" >> "$sudoers"
  if ! runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$fresh" sudo -n "$inst/bin/sorvel" --install-ca \
      > "$work/out" 2> "$work/err"; then
    fail "sudo --install-ca on a fresh account: $(cat "$work/err")"
  fi
  [ "$(stat -c '%U %a' "$fresh/.config/sorvel" 2>&1)" = "$user 700" ] \
    || fail "fresh account: settings folder $(stat -c '%U %a' "$fresh/.config/sorvel" 2>&1)"
  [ "$(stat -c %U "$fresh/.config/sorvel/sorvel-ca.key" 2>&1)" = "$user" ] || fail "fresh account: no key of the user's"
  [ "$(listed "$fresh/.pki/nssdb")" = 1 ] || fail "fresh account: not in the user's database"
  rootowned=$(find "$fresh" -user root | wc -l)
  [ "$rootowned" = 0 ] || fail "fresh account: files owned by root: $(find "$fresh" -user root)"
else
  echo "not root or no sudo: the sudo part is skipped"
fi

[ $status = 0 ] && echo "trust stores: all checks passed"
exit $status
