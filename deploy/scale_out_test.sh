#!/usr/bin/env bash
# The scale-out shape on one machine: three upload servers, each in a network
# namespace of its own with its own address, all in one shared working directory,
# behind nginx (the shipped balance.conf) terminating TLS on loopback in a further
# namespace. A bounded burst of concurrent uploads, many to the same targets, must
# all be answered, and every stored file must equal one whole upload.
#
# Usage: scale_out_test.sh SERVER PAGE BALANCE_CONF PROXY_SNIPPET WORK_PARENT
# Exit status 77 (skipped) when not run as root. Everything the test makes (its
# namespaces, and the bridge and links inside them, its processes, its folder) is
# removed at the end, also on failure. KEEP_WORK=1 keeps the folder for a look.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=deploy/test_network.sh
. "$here/test_network.sh"
# shellcheck source=deploy/balancer_site.sh
. "$here/balancer_site.sh"

need_root "the scale-out test makes network namespaces"
need_arguments 5 $# "$0 SERVER PAGE BALANCE_CONF PROXY_SNIPPET WORK_PARENT"
need_tools ip nginx curl openssl sha256sum
server=$(realpath "$1") page=$(realpath "$2") balance=$(realpath "$3") snippet=$(realpath "$4")
parent=$5

uploads=48       # in the burst
parallel=16      # at once
targets=6        # distinct target paths, so eight uploads meet on each
big=2            # of them larger than the 32 MiB the form parse keeps in memory

tag="upsc$$"
hub="$tag-lb"
instances=("$tag-1" "$tag-2" "$tag-3")
addrs=(10.81.0.11 10.81.0.12 10.81.0.13)
pids=()
mkdir -p "$parent"
work=$(mktemp -d "$parent/scale-out.$$.XXXXXX")

cleanup() {
  local status=$?
  trap "" PIPE
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # Anything still inside our namespaces (nginx workers) is ours, by PID.
  for ns in "$hub" "${instances[@]}"; do drop_ns "$ns"; done
  end_run $status "$work" 10 "$work"/nginx-error.log "$work"/instance-*.err
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A run that was killed outright (a CTest time-out) could not clean up: its
# namespaces and folder carry the PID of a script that is gone, and go now.
sweep_stale_runs upsc "$parent" scale-out "$work"

# --- Network: a bridge in the balancer's namespace, one link to each instance.
add_hub "$hub" 10.81.0.1/24
for i in 0 1 2; do add_host "${instances[$i]}" "${addrs[$i]}"; done

# --- Three instances in one shared working directory.
shared="$work/shared"
mkdir -p "$shared" "$work/tmp"
cp "$page" "$shared/upload.gtpl"
for i in 0 1 2; do
  # `ip netns exec` execs the server, so $! is the server's own PID.
  (cd "$shared" && exec env TMPDIR="$work/tmp" ip netns exec "${instances[$i]}" "$server") \
    >"$work/instance-$i.out" 2>"$work/instance-$i.err" &
  pids+=($!)
done

# --- nginx from the shipped balancer site: the instances' addresses, a test
# certificate and loopback ports in place of the operator's.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
balancer_site "$balance" "$snippet" "$work" 127.0.0.1:8443 127.0.0.1:8080 "${addrs[@]}" >"$work/site.conf"
balancer_nginx_conf "$work" "$work/site.conf" >"$work/nginx.conf"
ip netns exec "$hub" nginx -e "$work/nginx-error.log" -t -q -c "$work/nginx.conf" ||
  fail "nginx rejects the balancer configuration"
ip netns exec "$hub" nginx -e "$work/nginx-error.log" -c "$work/nginx.conf" &
pids+=($!)

hubrun() { ip netns exec "$hub" "$@"; }
tls=(--cacert "$work/cert.pem" --resolve localhost:8443:127.0.0.1)

# --- Wait (bounded) until every instance and nginx answer.
for try in $(seq 100); do
  up=0
  for a in "${addrs[@]}"; do
    hubrun curl -s -o /dev/null --max-time 1 "http://$a:8181/nothing" && up=$((up + 1))
  done
  hubrun curl -s -o /dev/null --max-time 1 "${tls[@]}" https://localhost:8443/nothing && up=$((up + 1))
  [ $up -eq 4 ] && break
  [ "$try" -eq 100 ] && fail "the instances and nginx did not all come up"
  sleep 0.1
done

# --- The page through the proxy: the upload page, with a fresh token in it.
hubrun curl -sS --max-time 10 "${tls[@]}" -o "$work/page.html" -w '%{http_code}' \
  https://localhost:8443/upload >"$work/page.code"
[ "$(cat "$work/page.code")" = 200 ] || fail "GET /upload through nginx: status $(cat "$work/page.code")"
grep -q 'name="token" value="[0-9a-f]\{32\}"' "$work/page.html" ||
  fail "the page through nginx carries no form token"
grep -q '<title>Upload files</title>' "$work/page.html" || fail "the page through nginx is not the upload page"
# Byte for byte what an instance serves directly, but for the token of its second.
hubrun curl -sS --max-time 10 -o "$work/direct.html" "http://${addrs[0]}:8181/upload"
cmp -s <(sed 's/value="[0-9a-f]\{32\}"/value=""/' "$work/page.html") \
  <(sed 's/value="[0-9a-f]\{32\}"/value=""/' "$work/direct.html") ||
  fail "the page through nginx differs from the page an instance serves"
code=$(hubrun curl -s -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1:8080/upload)
[ "$code" = "308 https://127.0.0.1:8443/upload" ] || fail "plain HTTP is not sent to TLS with 308: $code"
code=$(hubrun curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "${tls[@]}" https://localhost:8443/)
[ "$code" = "302 https://localhost:8443/upload" ] || fail "/ is not sent to /upload: $code"

# --- The burst. Upload i goes to target i % targets; every body has a size and
# content of its own, so a stored mix or a cut-off upload matches none of them.
mkdir -p "$work/bodies" "$work/replies"
for i in $(seq 0 $((uploads - 1))); do
  if [ "$i" -lt "$big" ]; then
    size=$(((40 << 20) + i * 4099))
  else
    size=$((1024 + (i * 2654435761) % (3 << 20)))
  fi
  head -c "$size" /dev/urandom >"$work/bodies/$i"
  printf '%s dir%d/sub target%d.bin\n' "$i" $((i % targets % 3)) $((i % targets))
done >"$work/plan"

send() { # index relativePath filename
  local code
  code=$(curl -sS --max-time 60 "${tls[@]}" -o "$work/replies/$1" -w '%{http_code}' \
    -F "relativePath=$2" -F "filename=$3" -F "uploadfile=@$work/bodies/$1;filename=body$1" \
    https://localhost:8443/upload) || code="curl-failed"
  echo "$1 $code" >>"$work/codes"
}
export -f send
export work
export tls_args="${tls[*]}"
start=$(date +%s.%N)
# shellcheck disable=SC2016
hubrun xargs -P "$parallel" -L 1 bash -c 'tls=($tls_args); send "$@"' _ <"$work/plan"
end=$(date +%s.%N)

# --- Every request answered with its own header echo.
[ "$(wc -l <"$work/codes")" -eq "$uploads" ] || fail "$(wc -l <"$work/codes") of $uploads uploads answered"
while read -r i code; do
  [ "$code" = 200 ] || fail "upload $i: status $code"
  reply=$(cat "$work/replies/$i")
  disposition="Content-Disposition:[form-data; name=\"uploadfile\"; filename=\"body$i\"]"
  type="Content-Type:[application/octet-stream]"
  [ "$reply" = "map[$disposition $type]" ] || [ "$reply" = "map[$type $disposition]" ] ||
    fail "upload $i: reply is not its header echo: $reply"
done <"$work/codes"

# --- The bodies streamed through: nginx kept no copy of any on its own disk.
! grep -q 'buffered to a temporary file' "$work/nginx-error.log" ||
  fail "nginx buffered request bodies: $(grep -m1 'buffered to a temporary file' "$work/nginx-error.log")"

# --- Every stored file is one whole upload of those sent to its target.
while read -r i dir name; do
  echo "$dir/$name $(sha256sum <"$work/bodies/$i" | cut -d' ' -f1)"
done <"$work/plan" >"$work/sent"
cut -d' ' -f1 "$work/sent" | sort -u >"$work/targets"
while read -r t; do
  [ -f "$shared/test/$t" ] || fail "nothing stored at $t"
  got=$(sha256sum <"$shared/test/$t" | cut -d' ' -f1)
  grep -qx "$t $got" "$work/sent" || fail "$t holds no whole upload ($(stat -c %s "$shared/test/$t") bytes)"
done <"$work/targets"
stored=$(find "$shared/test" -type f | wc -l)
[ "$stored" -eq "$targets" ] || fail "$stored files below the storage root, want $targets: $(find "$shared/test" -type f)"

# --- Load really spread, and no request lost between balancer and instances.
total=0
counts=""
for i in 0 1 2; do
  n=$(grep -c '^method: POST$' "$work/instance-$i.out" || true)
  [ "$n" -gt 0 ] || fail "instance $i received no upload"
  total=$((total + n))
  counts="$counts $n"
done
[ "$total" -eq "$uploads" ] || fail "the instances saw $total uploads, want $uploads"
for i in 0 1 2; do
  kill -0 "${pids[$i]}" 2>/dev/null || fail "instance $i is no longer running"
done

# --- Spooled parts are gone once their replies are out (bounded wait: removal
# follows the reply).
for try in $(seq 50); do
  [ -z "$(ls -A "$work/tmp")" ] && break
  [ "$try" -eq 50 ] && fail "temporary files left: $(ls -A "$work/tmp")"
  sleep 0.1
done

# --- An upload sent to plain HTTP and following the redirect stays a POST and
# is stored (a 301 would have made it a GET that stores nothing).
plain=(--resolve localhost:8080:127.0.0.1)
code=$(hubrun curl -sS --max-time 20 -L "${tls[@]}" "${plain[@]}" -o "$work/redirected.reply" \
  -w '%{http_code} %{num_redirects}' -F relativePath=redirect -F filename=kept.bin \
  -F "uploadfile=@$work/bodies/$big;filename=kept" http://localhost:8080/upload)
[ "$code" = "200 1" ] || fail "upload through the redirect: status and redirects $code"
cmp -s "$shared/test/redirect/kept.bin" "$work/bodies/$big" || fail "the redirected upload was not stored whole"

# --- Sign-in switched on by its one line: without the right credentials nothing
# gets through, with them the upload is stored.
printf 'uploader:%s\n' "$(openssl passwd -6 'correct horse')" >"$work/htpasswd"
sed -i 's/^ *auth_basic off;$/    auth_basic "Uploads";/' "$work/site.conf"
grep -q 'auth_basic "Uploads";' "$work/site.conf" || fail "balance.conf has no auth_basic off; line to switch"
hubrun nginx -e "$work/nginx-error.log" -c "$work/nginx.conf" -s reload
for try in $(seq 50); do
  code=$(hubrun curl -s -o /dev/null -w '%{http_code}' "${tls[@]}" https://localhost:8443/upload)
  [ "$code" = 401 ] && break
  [ "$try" -eq 50 ] && fail "sign-in not asked for after the reload: status $code"
  sleep 0.1
done
signed() { # label want-status curl-args...
  local label=$1 want=$2 code
  shift 2
  code=$(hubrun curl -sS --max-time 20 "${tls[@]}" -o /dev/null -w '%{http_code}' "$@" \
    -F relativePath=auth -F "filename=$label.bin" -F "uploadfile=@$work/bodies/3" https://localhost:8443/upload)
  [ "$code" = "$want" ] || fail "upload $label: status $code, want $want"
}
signed anonymous 401
signed wrong-password 401 -u 'uploader:wrong horse'
signed unknown-user 401 -u 'someone:correct horse'
[ ! -e "$shared/test/auth" ] || fail "refused uploads reached the server: $(ls "$shared/test/auth")"
signed signed-in 200 -u 'uploader:correct horse'
cmp -s "$shared/test/auth/signed-in.bin" "$work/bodies/3" || fail "the signed-in upload was not stored whole"
[ "$(ls "$shared/test/auth")" = signed-in.bin ] || fail "refused uploads were stored: $(ls "$shared/test/auth")"

bytes=$(cat "$work"/bodies/* | wc -c)
awk -v n="$uploads" -v p="$parallel" -v b="$bytes" -v s="$(awk "BEGIN { print $end - $start }")" \
  -v c="$counts" 'BEGIN {
  printf "scale-out: %d uploads (%d at once, %.1f MiB) through TLS nginx to 3 instances in %.2f s (%.1f MiB/s); per instance:%s\n",
    n, p, b / 1048576, s, b / 1048576 / s, c }'
echo "PASS"
