#!/usr/bin/env bash
# The install rules and what they install: `cmake --install` into a scratch
# prefix puts every file in place, the service unit is well-formed and names the
# installed paths, the default page is seeded once and an edited page kept, both
# nginx sites are accepted by nginx, and the Debian package holds the same files
# with /usr paths in its unit.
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

# --- Files in place below the prefix.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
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

# --- nginx accepts both shipped sites with a real certificate and the snippet.
mkdir -p "$work/temp"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
for site in tls balance; do
  sed -e "s#/etc/ssl/uploadserver/fullchain.pem#$work/cert.pem#" \
    -e "s#/etc/ssl/uploadserver/privkey.pem#$work/key.pem#" \
    -e "s#/etc/nginx/snippets/uploadserver-proxy.conf#$src/nginx/upload-proxy.conf#" \
    "$src/nginx/$site.conf" >"$work/$site.site"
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
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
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
echo "PASS: $(du -k "$deb" | cut -f1) KiB package, $(wc -l <"$work/contents") entries"
