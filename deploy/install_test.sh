#!/usr/bin/env bash
# The install rules and what they install: `cmake --install` into a scratch
# prefix puts every file in place and makes the service user for that prefix, the
# service unit is well-formed and names the installed paths, the default page is
# seeded once and an edited page kept, both nginx sites are accepted by nginx with
# sign-in off and on, and the Debian package holds the same files with /usr paths
# in its unit, and maintainer scripts that start nothing on a fresh install and
# restart a running service on an upgrade.
#
# Usage: install_test.sh BUILD_DIR DEPLOY_SOURCE_DIR WORK_DIR
# Exit status 77 (skipped) when a tool it needs is not installed.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 BUILD_DIR DEPLOY_SOURCE_DIR WORK_DIR" >&2
  exit 2
fi
build=$1 src=$2 work=$3
for tool in systemd-analyze nginx openssl cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done

fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# Stand-ins for the tools that change the machine; they note how they were called.
fake="$work/fakebin"
mkdir -p "$fake"
for tool in systemctl systemd-sysusers; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$fake/$tool"
  chmod +x "$fake/$tool"
done
root=0
[ "$(id -u)" -eq 0 ] && root=1

# --- Files in place below the prefix, and the service user made for that prefix
# (as root; else the install says how).
prefix="$work/prefix"
: >"$work/calls"
PATH="$fake:$PATH" cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
entry="$prefix/lib/sysusers.d/uploadserver.conf"
if [ $root = 1 ]; then
  [ "$(cat "$work/calls")" = "systemd-sysusers $entry" ] ||
    fail "a live install as root does not make the service user: $(cat "$work/calls")"
else
  grep -qF "as root, run systemd-sysusers $entry" "$work/install.log" ||
    fail "the install does not say how to make the service user: $(cat "$work/install.log")"
fi
# What that call makes: the user, with its home the data directory.
mkdir -p "$work/sysroot/etc"
systemd-sysusers --root="$work/sysroot" "$entry" >/dev/null 2>&1 ||
  fail "systemd-sysusers rejects the installed entry"
grep -qE '^uploadserver:x:[0-9]+:[0-9]+:[^:]*:/var/lib/uploadserver:' "$work/sysroot/etc/passwd" ||
  fail "the entry makes no user uploadserver: $(cat "$work/sysroot/etc/passwd")"
for f in bin/uploadserver libexec/uploadserver/prepare-data-dir; do
  [ -x "$prefix/$f" ] || fail "$f is not installed as a program"
done
cmp -s "$prefix/share/uploadserver/upload.gtpl" "$src/../www/upload.gtpl" ||
  fail "share/uploadserver/upload.gtpl is not the shipped page"
for f in lib/systemd/system/uploadserver.service lib/sysusers.d/uploadserver.conf \
  share/doc/uploadserver/deploy/tls.conf share/doc/uploadserver/deploy/balance.conf \
  share/doc/uploadserver/deploy/upload-proxy.conf share/doc/uploadserver/deploy/README.md; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done

# --- The unit names what was installed, and says what the service promises.
unit="$prefix/lib/systemd/system/uploadserver.service"
! grep -q @ "$unit" || fail "unit keeps a placeholder: $(grep @ "$unit")"
want=(
  "ExecStart=$prefix/bin/uploadserver"
  "ExecStartPre=$prefix/libexec/uploadserver/prepare-data-dir $prefix/share/uploadserver/upload.gtpl"
  "User=uploadserver"
  "WorkingDirectory=/var/lib/uploadserver"
  "StateDirectory=uploadserver"
  "Restart=on-failure"
  "StandardOutput=journal"
  "StandardError=journal"
  "WantedBy=multi-user.target"
)
for line in "${want[@]}"; do
  grep -qxF "$line" "$unit" || fail "unit lacks the line: $line"
done
# Unknown keys and bad values are only warnings there, so any word at all fails.
systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || true
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify: $(cat "$work/verify.log")"
grep -qE '^u uploadserver - ".+" /var/lib/uploadserver$' "$prefix/lib/sysusers.d/uploadserver.conf" ||
  fail "sysusers.d entry does not make the service user"

# --- The data folder gets the default page once; the operator's page is kept.
data="$work/data"
mkdir -p "$data"
prepare() { (cd "$data" && "$prefix/libexec/uploadserver/prepare-data-dir" "$prefix/share/uploadserver/upload.gtpl"); }
prepare || fail "prepare-data-dir failed in an empty folder"
cmp -s "$data/upload.gtpl" "$prefix/share/uploadserver/upload.gtpl" || fail "the default page was not put in place"
echo "<p>{{.}}</p>" >"$data/upload.gtpl"
prepare || fail "prepare-data-dir failed beside a page"
[ "$(cat "$data/upload.gtpl")" = "<p>{{.}}</p>" ] || fail "prepare-data-dir replaced the operator's page"
[ "$(ls -A "$data")" = upload.gtpl ] || fail "prepare-data-dir left files behind: $(ls -A "$data")"

# --- The two sites differ only in their upstream block: what one promises (the
# redirect, the sign-in line, the size cap) the other does too.
diff <(sed -n '/^server {/,$p' "$src/nginx/tls.conf") <(sed -n '/^server {/,$p' "$src/nginx/balance.conf") \
  >"$work/sites.diff" || fail "tls.conf and balance.conf differ past their upstream blocks: $(cat "$work/sites.diff")"
for line in "return 308 https://\$host\$request_uri;" "auth_basic off;" "client_max_body_size 10g;" \
  "return 302 /upload;"; do
  grep -qF "$line" "$src/nginx/tls.conf" || fail "tls.conf lacks: $line"
done
! grep -qE '^ *client_max_body_size' "$src/nginx/upload-proxy.conf" ||
  fail "the proxy snippet sets a size cap, which would override the site's"

# --- nginx accepts both shipped sites with a real certificate and the snippet,
# with sign-in off as shipped and switched on by its one line.
mkdir -p "$work/temp"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
for site in tls balance tls-auth balance-auth; do
  sed -e "s#/etc/ssl/uploadserver/fullchain.pem#$work/cert.pem#" \
    -e "s#/etc/ssl/uploadserver/privkey.pem#$work/key.pem#" \
    -e "s#/etc/nginx/snippets/uploadserver-proxy.conf#$src/nginx/upload-proxy.conf#" \
    -e "s#/etc/nginx/uploadserver.htpasswd#$work/htpasswd#" \
    "$src/nginx/${site%-auth}.conf" >"$work/$site.site"
  if [ "$site" != "${site%-auth}" ]; then
    sed -i 's/^    auth_basic off;$/    auth_basic "Uploads";/' "$work/$site.site"
    grep -q 'auth_basic "Uploads";' "$work/$site.site" || fail "${site%-auth}.conf: no auth_basic off; line to switch"
  fi
  cat >"$work/$site.nginx" <<EOF
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events {}
http {
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  include $work/$site.site;
}
EOF
  nginx -e "$work/nginx-error.log" -q -t -c "$work/$site.nginx" >"$work/nginx-t.log" 2>&1 ||
    fail "nginx rejects $site.conf: $(cat "$work/nginx-t.log")"
done

# --- The Debian package: the same files below /usr, and a unit that names them.
: >"$work/calls"
PATH="$fake:$PATH" cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { tail -n 20 "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/package/uploadserver_*.deb) || fail "cpack made no .deb"
dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for f in ./usr/bin/uploadserver ./usr/share/uploadserver/upload.gtpl \
  ./usr/libexec/uploadserver/prepare-data-dir ./usr/lib/systemd/system/uploadserver.service \
  ./usr/lib/sysusers.d/uploadserver.conf; do
  grep -qxF "$f" "$work/contents" || fail "the package lacks $f"
done
dpkg-deb -x "$deb" "$work/unpacked"
packaged="$work/unpacked/usr/lib/systemd/system/uploadserver.service"
for line in "ExecStart=/usr/bin/uploadserver" \
  "ExecStartPre=/usr/libexec/uploadserver/prepare-data-dir /usr/share/uploadserver/upload.gtpl"; do
  grep -qxF "$line" "$packaged" || fail "the package's unit lacks the line $line: $(grep Exec "$packaged")"
done
dpkg-deb -e "$deb" "$work/control"
grep -q '^Depends:.*libc6' "$work/control/control" || fail "the package names no library dependencies"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "the package lacks its $s script"
done
grep -q '^\./etc/' "$work/contents" && fail "the package carries files below /etc: $(grep '^\./etc/' "$work/contents")"
[ ! -s "$work/calls" ] || fail "building the package called: $(cat "$work/calls")"

# --- The maintainer scripts, with the stand-ins, where systemd seems to run (a
# private mount namespace with its own /run): a fresh install makes the user and
# reloads the units but starts nothing; an upgrade restarts a running service; a
# removal stops and disables it, an upgrade's prerm leaves it running.
if [ $root = 1 ] && unshare -m true 2>/dev/null; then
  script() { # name args...
    : >"$work/calls"
    unshare -m sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system && PATH="$1:$PATH" && shift && exec "$@"' \
      sh "$fake" "$work/control/$@" || fail "$1 $2 failed"
    cat "$work/calls"
  }
  nl=$'\n'
  got=$(script postinst configure "")
  [ "$got" = "systemd-sysusers uploadserver.conf${nl}systemctl daemon-reload" ] || fail "postinst on a fresh install: $got"
  got=$(script postinst configure 1.0.0)
  [ "$got" = "systemd-sysusers uploadserver.conf${nl}systemctl daemon-reload${nl}systemctl try-restart uploadserver.service" ] ||
    fail "postinst on an upgrade: $got"
  got=$(script prerm upgrade 1.0.1)
  [ -z "$got" ] || fail "prerm on an upgrade: $got"
  got=$(script prerm remove)
  [ "$got" = "systemctl disable --now uploadserver.service" ] || fail "prerm on removal: $got"
else
  echo "maintainer scripts not run: they need root and a mount namespace"
fi
echo "PASS: $(du -k "$deb" | cut -f1) KiB package, $(wc -l <"$work/contents") entries"
