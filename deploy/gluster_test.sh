#!/usr/bin/env bash
# The scale-out shape on a real distributed file system, on one machine: three
# GlusterFS storage hosts with a replica-3 volume, three upload-server hosts that
# each mount it (FUSE) as their working directory, the shipped TLS balancer in
# front and the clients on a host of their own; every host is a network namespace
# on one bridge. Checks concurrent uploads end whole and alike on every host,
# that a storage host can die and come back (healed) under load, that an upload
# server killed mid-upload leaves no partial file under a target's name, and that
# without quorum uploads fail with 500 and keep the old file.
#
# Usage: gluster_test.sh SERVER PAGE BALANCE_CONF PROXY_SNIPPET GUIDE WORK_PARENT
# Exit status 77 (skipped) when not root or GlusterFS is missing. Everything it
# makes (namespaces, mounts, processes, its folder) goes at the end, also on
# failure; a run killed outright is swept by the next. KEEP_WORK=1 keeps the
# folder; FIGURES=1 also measures throughput and page latency.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=deploy/test_network.sh
. "$here/test_network.sh"
# shellcheck source=deploy/balancer_site.sh
. "$here/balancer_site.sh"

need_root "the GlusterFS test makes network namespaces and mounts"
need_arguments 6 $# "$0 SERVER PAGE BALANCE_CONF PROXY_SNIPPET GUIDE WORK_PARENT"
for tool in glusterd gluster mount.glusterfs; do
  command -v "$tool" >/dev/null || {
    echo "skipped: $tool is missing (scripts/setup deploy installs GlusterFS)"
    exit 77
  }
done
[ -c /dev/fuse ] || { echo "skipped: no /dev/fuse on this machine"; exit 77; }
need_tools ip nsenter nginx curl openssl sha256sum
server=$(realpath "$1") page=$(realpath "$2") balance=$(realpath "$3") snippet=$(realpath "$4")
guide=$(realpath "$5") parent=$6

vol=uploads
tag="upgl$$"
hub="$tag-br"
stores=("$tag-s1" "$tag-s2" "$tag-s3")
saddr=(10.82.0.21 10.82.0.22 10.82.0.23)
hosts=("$tag-u1" "$tag-u2" "$tag-u3")
uaddr=(10.82.0.11 10.82.0.12 10.82.0.13)
lb="$tag-lb" lbaddr=10.82.0.2
cl="$tag-cl" claddr=10.82.0.3
gpid=(0 0 0)  # glusterd of each storage host
upid=(0 0 0)  # upload server of each upload host (0 once killed)
mkdir -p "$parent"
work=$(mktemp -d "$parent/gluster.$$.XXXXXX")
SECONDS=0

note() { printf '[%3ds] %s\n' "$SECONDS" "$*"; }

cleanup() {
  local status=$?
  trap "" PIPE
  set +e
  for ns in "$cl" "$lb" "${hosts[@]}" "${stores[@]}" "$hub"; do drop_ns "$ns"; done
  end_run $status "$work" 8 "$work"/nginx-error.log "$work"/u*.out "$work"/u*.err "$work"/s*/log/glusterd.log
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# A step that fails unexpectedly says where.
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)"' ERR

# A run killed outright (a CTest time-out) left namespaces named after its PID,
# and its folder; both go now.
sweep_stale_runs upgl "$parent" gluster "$work"

# --- Network: a bridge in a namespace of its own, one link to every host.
add_hub "$hub"
for i in 0 1 2; do add_host "${stores[$i]}" "${saddr[$i]}"; done
for i in 0 1 2; do add_host "${hosts[$i]}" "${uaddr[$i]}"; done
add_host "$lb" "$lbaddr"
add_host "$cl" "$claddr"

# --- Storage hosts: glusterd with its own state, bound over the usual paths in
# the private mount namespace that `ip netns exec` gives.
start_glusterd() { # index
  local d="$work/s$1"
  # `ip netns exec` and bash exec in turn, so $! is glusterd itself (-N: no fork).
  ip netns exec "${stores[$1]}" bash -c "
    mount --bind '$d/lib' /var/lib/glusterd && mount --bind '$d/run' /run &&
    mount --bind '$d/log' /var/log/glusterfs && mkdir -p /run/gluster &&
    exec glusterd -N -p /run/glusterd.pid" >"$d/glusterd.out" 2>&1 &
  gpid[$1]=$!
  disown "$!"
}
cli() { # index gluster-arguments...
  local i=$1
  shift
  timeout 60 nsenter -t "${gpid[$i]}" -m -n gluster --mode=script "$@"
}
wait_glusterd() { # index
  local try
  for try in $(seq 300); do
    cli "$1" pool list >/dev/null 2>&1 && return 0
    kill -0 "${gpid[$1]}" 2>/dev/null || fail "glusterd on storage host $1 exited"
    sleep 0.1
  done
  fail "glusterd on storage host $1 did not answer"
}
for i in 0 1 2; do
  d="$work/s$i"
  mkdir -p "$d/lib" "$d/run" "$d/log" "$d/brick"
  # What the package ships (hooks, option groups); no identity, peers or volumes
  # of a glusterd this machine may run itself.
  for sub in groups hooks; do
    if [ -d "/var/lib/glusterd/$sub" ]; then cp -a "/var/lib/glusterd/$sub" "$d/lib/"; fi
  done
  start_glusterd "$i"
done
for i in 0 1 2; do wait_glusterd "$i"; done
note "three glusterd up"
cli 0 peer probe "${saddr[1]}" >/dev/null
cli 0 peer probe "${saddr[2]}" >/dev/null
for try in $(seq 100); do
  [ "$(cli 0 pool list | grep -c Connected)" -eq 3 ] && break
  [ "$try" -eq 100 ] && fail "the storage pool did not connect: $(cli 0 pool list)"
  sleep 0.2
done
# The volume exactly as the guide makes it (bricks in plain folders need `force`).
cli 0 volume create "$vol" replica 3 "${saddr[0]}:$work/s0/brick" "${saddr[1]}:$work/s1/brick" \
  "${saddr[2]}:$work/s2/brick" force >/dev/null
cli 0 volume set "$vol" performance.stat-prefetch off >/dev/null
cli 0 volume set "$vol" performance.open-behind off >/dev/null
cli 0 volume set "$vol" network.ping-timeout 5 >/dev/null
cli 0 volume start "$vol" >/dev/null
note "volume $vol started"

# --- Upload-server hosts: the fstab line's mount, in the host's own mount
# namespace, then the server with the mount as its working directory.
mopts="backup-volfile-servers=${saddr[1]}:${saddr[2]},entry-timeout=0,attribute-timeout=0,negative-timeout=0"
start_host() { # index
  local d="$work/u$1"
  mkdir -p "$d/mnt" "$d/tmp"
  ip netns exec "${hosts[$1]}" bash -c "
    mount -t glusterfs -o '$mopts,log-file=$d/client.log' ${saddr[0]}:/$vol '$d/mnt' &&
    mountpoint -q '$d/mnt' && cd '$d/mnt' &&
    '$here/prepare-data-dir' '$page' &&
    exec env TMPDIR='$d/tmp' '$server'" >"$work/u$1.out" 2>"$work/u$1.err" &
  upid[$1]=$!
  disown "$!"
}
# In host i's mount namespace, in its server's working directory (the volume).
on_host() { # index command...
  local i=$1
  shift
  nsenter -t "${upid[$i]}" -m -n -w "$@"
}
# A mount answers before its client has reached every brick (bricks of a volume
# just started come up one by one, slower on a loaded machine); an upload then may
# find too few bricks for the replica's quorum. The checks start once each mount
# has attached to all three.
wait_bricks() { # index
  for try in $(seq 300); do
    [ "$(grep -o "${vol}-client-[0-9]*: Connected, attached" "$work/u$1/client.log" 2>/dev/null |
      sort -u | wc -l)" -ge 3 ] && return 0
    sleep 0.1
  done
  fail "upload host $1's mount did not attach to all three bricks"
}
start_host 0
for i in 0 1 2; do
  [ "$i" -gt 0 ] && start_host "$i"
  for try in $(seq 300); do
    ip netns exec "$lb" curl -s -o /dev/null --max-time 1 "http://${uaddr[$i]}:8181/nothing" && break
    kill -0 "${upid[$i]}" 2>/dev/null || fail "upload host $i did not start: $(tail -n 3 "$work/u$i.err")"
    [ "$try" -eq 300 ] && fail "upload host $i did not answer"
    sleep 0.1
  done
  wait_bricks "$i"
done
note "three upload servers up on the volume"

# --- The balancer: the shipped site, with the hosts' addresses, a test
# certificate and test ports. A second site with one instance serves the figures.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
balancer_site "$balance" "$snippet" "$work" "$lbaddr:8443" "$lbaddr:8080" "${uaddr[@]}" >"$work/site.conf"
balancer_site "$balance" "$snippet" "$work" "$lbaddr:8444" "$lbaddr:8081" "${uaddr[0]}" |
  sed 's/upstream uploadserver /upstream uploadserver_one /; s#http://uploadserver;#http://uploadserver_one;#' \
    >"$work/site-one.conf"
balancer_nginx_conf "$work" "$work/site.conf" "$work/site-one.conf" >"$work/nginx.conf"
ip netns exec "$lb" nginx -e "$work/nginx-error.log" -t -q -c "$work/nginx.conf" ||
  fail "nginx rejects the balancer configuration"
ip netns exec "$lb" nginx -e "$work/nginx-error.log" -c "$work/nginx.conf" &
tls=(--cacert "$work/cert.pem" --resolve "localhost:8443:$lbaddr" --resolve "localhost:8444:$lbaddr")
for try in $(seq 100); do
  ip netns exec "$cl" curl -s -o /dev/null --max-time 1 "${tls[@]}" https://localhost:8443/nothing && break
  [ "$try" -eq 100 ] && fail "nginx did not come up"
  sleep 0.1
done

# --- Helpers for the clients' host.
mkdir -p "$work/bodies" "$work/replies"
: >"$work/sent"
: >"$work/codes"
# Makes body NAME of SIZE bytes, unlike every other, and records it as sent to TARGET.
body() { # name size target
  head -c "$2" /dev/urandom >"$work/bodies/$1"
  echo "$3 $(sha256sum <"$work/bodies/$1" | cut -d' ' -f1)" >>"$work/sent"
}
send() { # name target-dir target-name
  local code
  code=$(curl -sS --max-time 120 "${tls[@]}" -o "$work/replies/$1" -w '%{http_code}' \
    -F "relativePath=$2" -F "filename=$3" -F "uploadfile=@$work/bodies/$1;filename=$1" \
    https://localhost:8443/upload 2>/dev/null) || code="curl-failed"
  echo "$1 $code" >>"$work/codes"
}
export -f send
export work tls_args="${tls[*]}"
# Sends every line "name dir target" of a plan file, PARALLEL at once.
burst() { # plan parallel
  # shellcheck disable=SC2016
  ip netns exec "$cl" xargs -P "$2" -L 1 bash -c 'tls=($tls_args); send "$@"' _ <"$1"
}
# Every upload of a plan got status 200 and its own header echo.
check_answered() { # plan
  local name dir t code reply
  while read -r name dir t; do
    code=$(awk -v n="$name" '$1 == n { print $2 }' "$work/codes")
    [ "$code" = 200 ] || fail "upload $name to $dir/$t: status ${code:-none}"
    reply=$(cat "$work/replies/$name")
    [[ $reply == "map["*"filename=\"$name\""*"]" ]] || fail "upload $name: reply is not its header echo: $reply"
  done <"$1"
}
# The target holds one whole upload sent to it, the same seen from every live host.
check_whole() { # target (below test/)
  local t=$1 i sum first=""
  for i in 0 1 2; do
    [ "${upid[$i]}" = 0 ] && continue
    sum=$(on_host "$i" sha256sum "test/$t" | cut -d' ' -f1) || fail "host $i can't read $t"
    grep -qx "$t $sum" "$work/sent" ||
      fail "$t as host $i sees it ($(on_host "$i" stat -c %s "test/$t") bytes) is no whole upload sent to it"
    [ -z "$first" ] || [ "$sum" = "$first" ] || fail "$t differs between hosts"
    first=$sum
  done
}
hidden_names() { # host
  on_host "$1" find test -name '.*.upload-*'
}
page_ok() { # label
  local code
  code=$(ip netns exec "$cl" curl -sS --max-time 20 "${tls[@]}" -o "$work/page.html" -w '%{http_code}' \
    https://localhost:8443/upload) || code="curl-failed"
  [ "$code" = 200 ] || fail "GET /upload $1: status $code"
  grep -q 'name="token" value="[0-9a-f]\{32\}"' "$work/page.html" || fail "GET /upload $1: no form token"
  grep -qF "$(grep -o '<title>[^<]*</title>' "$page")" "$work/page.html" || fail "GET /upload $1: not the upload page"
}
posts() { grep -c '^method: POST$' "$work/u$1.out" || true; }

page_ok "through the balancer"

# --- 1. Concurrent uploads, small and over 32 MiB, to shared and distinct names.
# Every upload is 'a<n>'; shared targets meet six uploads each.
for n in $(seq 0 29); do
  if [ "$n" -lt 18 ]; then t="shared/s$((n % 3)).bin"; else t="distinct/d$n.bin"; fi
  case $n in 0 | 4 | 20) size=$(((33 << 20) + n * 4099)) ;; *) size=$((1024 + (n * 2654435761) % (1 << 20))) ;; esac
  body "a$n" "$size" "$t"
  echo "a$n ${t%/*} ${t##*/}"
done >"$work/plan-a"
burst "$work/plan-a" 12
check_answered "$work/plan-a"
for t in $(cut -d' ' -f1 "$work/sent" | sort -u); do check_whole "$t"; done
for i in 0 1 2; do
  [ "$(posts "$i")" -gt 0 ] || fail "upload host $i served no upload"
  [ -z "$(hidden_names "$i")" ] || fail "hidden names left after the burst: $(hidden_names "$i")"
done
note "burst of 30 uploads: whole and alike on every host; per host: $(posts 0) $(posts 1) $(posts 2)"

# --- Figures (FIGURES=1): uploads/s and MB/s through one instance and through
# three, and the wait of a page GET while uploads run; medians of three runs.
load() { # port size count parallel -> "seconds"
  local port=$1 size=$2 count=$3 parallel=$4 start end
  [ -f "$work/load-$size" ] || head -c "$size" /dev/urandom >"$work/load-$size"
  start=$(date +%s.%N)
  seq "$count" | ip netns exec "$cl" xargs -P "$parallel" -I{} curl -sS --max-time 300 "${tls[@]}" \
    -o /dev/null -w '%{http_code}\n' -F relativePath=load -F "filename=f{}-$size" \
    -F "uploadfile=@$work/load-$size" "https://localhost:$port/upload" >"$work/load-codes" || true
  end=$(date +%s.%N)
  [ "$(grep -cx 200 "$work/load-codes")" -eq "$count" ] || fail "load run: $(sort "$work/load-codes" | uniq -c)"
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Page GETs one after another until told to stop (bounded): the time from the
# request's first byte (TLS done) to the end of the reply.
page_waits() { # out stopfile most
  for _ in $(seq "$3"); do
    [ -e "$2" ] && break
    ip netns exec "$cl" curl -sS --max-time 30 "${tls[@]}" -o /dev/null \
      -w '%{time_appconnect} %{time_total}\n' https://localhost:8443/upload
  done | awk '{ printf "%.4f\n", $2 - $1 }' >"$1"
}
figures() {
  local port size count parallel runs m label waits waiter
  page_waits "$work/idle-waits" "$work/no-stop" 30
  for size in 16384 67108864; do
    if [ "$size" = 16384 ]; then count=120 parallel=12; else count=6 parallel=3; fi
    for port in 8444 8443; do
      [ "$port" = 8444 ] && label="one instance" || label="three instances"
      rm -f "$work/stop"
      if [ "$port" = 8443 ]; then
        page_waits "$work/waits-$size" "$work/stop" 3000 &
        waiter=$!
      fi
      runs=""
      for _ in 1 2 3; do runs="$runs $(load "$port" "$size" "$count" "$parallel")"; done
      if [ "$port" = 8443 ]; then
        touch "$work/stop"
        wait "$waiter"
      fi
      m=$(tr ' ' '\n' <<<"$runs" | grep . | median)
      awk -v l="$label" -v s="$size" -v n="$count" -v p="$parallel" -v m="$m" -v r="$runs" 'BEGIN {
        printf "figure: %s, %d x %d B uploads, %d at once: %.1f uploads/s, %.1f MB/s (median of runs:%s s)\n",
          l, n, s, p, n / m, n * s / m / 1e6, r }'
    done
    waits=$(median <"$work/waits-$size")
    printf 'figure: page GET during %d B uploads through three: %d GETs, median %.1f ms, worst %.1f ms\n' \
      "$size" "$(wc -l <"$work/waits-$size")" "$(awk -v w="$waits" 'BEGIN { print w * 1000 }')" \
      "$(sort -g "$work/waits-$size" | tail -1 | awk '{ print $1 * 1000 }')"
  done
  printf 'figure: page GET idle: median %.1f ms, worst %.1f ms\n' \
    "$(median <"$work/idle-waits" | awk '{ print $1 * 1000 }')" \
    "$(sort -g "$work/idle-waits" | tail -1 | awk '{ print $1 * 1000 }')"
}
if [ "${FIGURES:-0}" = 1 ]; then
  figures
  note "figures measured"
fi

# --- 2. A storage host dies in the middle of a burst: the uploads go on, the page
# is served, and once the host is back the volume heals with nothing pending.
for n in $(seq 0 23); do
  if [ $((n % 2)) -eq 0 ]; then t="shared/b$((n % 3)).bin"; else t="during/b$n.bin"; fi
  case $n in 1 | 6) size=$(((34 << 20) + n)) ;; *) size=$((1024 + (n * 2654435761) % (1 << 20))) ;; esac
  body "b$n" "$size" "$t"
  echo "b$n ${t%/*} ${t##*/}"
done >"$work/plan-b"
burst "$work/plan-b" 6 &
burster=$!
for try in $(seq 600); do
  [ "$(grep -c '^b' "$work/codes")" -ge 4 ] && break
  [ "$try" -eq 600 ] && fail "the second burst did not get going"
  sleep 0.05
done
for pid in $(ip netns pids "${stores[2]}"); do kill -KILL "$pid" 2>/dev/null || true; done
wait "${gpid[2]}" 2>/dev/null || true
note "storage host 2 killed (glusterd and its brick) after $(grep -c '^b' "$work/codes") of 24 uploads"
page_ok "while a storage host is down"
wait "$burster"
check_answered "$work/plan-b"
page_ok "while a storage host is down, after the burst"
for t in $(grep -E '^(shared/b|during/)' "$work/sent" | cut -d' ' -f1 | sort -u); do check_whole "$t"; done
note "24 uploads with a storage host down: all answered and whole"
start_glusterd 2
wait_glusterd 2
healed=""
for try in $(seq 240); do
  info=$(cli 0 volume heal "$vol" info 2>&1 || true)
  if [ "$(grep -c '^Status: Connected' <<<"$info")" -eq 3 ] &&
    [ "$(grep -c '^Number of entries: 0$' <<<"$info")" -eq 3 ]; then
    healed=yes
    break
  fi
  sleep 0.5
done
[ -n "$healed" ] || fail "the volume did not heal: $info"
# The returned brick itself now holds what was written while it was away.
for t in $(grep '^during/' "$work/sent" | cut -d' ' -f1 | sort -u); do
  sum=$(sha256sum <"$work/s2/brick/test/$t" | cut -d' ' -f1)
  grep -qx "$t $sum" "$work/sent" || fail "$t on the returned brick is no whole upload"
done
note "storage host 2 back; healed after $try looks, nothing pending"

# --- 3. An upload server dies (SIGKILL, its mount with it) while storing: no
# target holds part of an upload, and the guide's sweep takes the leftovers.
for n in $(seq 0 5); do
  body "c$n" $(((48 << 20) + n)) "killed/k$n.bin"
  echo "c$n killed k$n.bin"
done >"$work/plan-c"
burst "$work/plan-c" 6 &
burster=$!
# The first name to appear in the directory is a store at work; its writer dies.
victim=""
for try in $(seq 1200); do
  seen=$(on_host 0 find test/killed -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | head -n 1 || true)
  if [ -n "$seen" ]; then
    name=${seen#.}
    name=${name%.upload-??????}
    for i in 0 1 2; do grep -qx ".* Target file path = ./test/killed/$name" "$work/u$i.err" && victim=$i; done
    [ -n "$victim" ] && break
  fi
  sleep 0.025
done
[ -n "$victim" ] || fail "no upload of the third burst reached the volume"
for pid in $(ip netns pids "${hosts[$victim]}"); do kill -KILL "$pid" 2>/dev/null || true; done
wait "${upid[$victim]}" 2>/dev/null || true
upid[$victim]=0
note "upload host $victim killed while '$seen' was in its directory"
wait "$burster"
cut=0
while read -r name dir t; do
  code=$(awk -v n="$name" '$1 == n { print $2 }' "$work/codes")
  if [ "$code" = 200 ]; then
    check_whole "$dir/$t"
  else
    cut=$((cut + 1))
    # Cut off: the target is absent, or whole when the kill came after its rename.
    for i in 0 1 2; do
      [ "${upid[$i]}" = 0 ] && continue
      on_host "$i" test -e "test/$dir/$t" && check_whole "$dir/$t"
    done
  fi
done <"$work/plan-c"
[ "$cut" -gt 0 ] || fail "the kill cut off no upload"
for t in $(cut -d' ' -f1 "$work/sent" | sort -u); do
  grep -q "^killed/" <<<"$t" || check_whole "$t"
done
for i in 0 1 2; do [ "${upid[$i]}" != 0 ] && live=$i; done
leftovers=$(hidden_names "$live")
note "$cut uploads cut off; no partial target; leftovers: ${leftovers:-none}"
# The guide's sweep, word for word but for the path, once the leftovers are old.
sweep=$(grep -m1 -o "find /var/lib/uploadserver/test -name '\.\*\.upload-??????'[^\`]*" "$guide") ||
  fail "the guide gives no sweep command"
files_before=$(on_host "$live" find test -type f -not -name '.*.upload-*' | sort)
if [ -n "$leftovers" ]; then
  # shellcheck disable=SC2086
  on_host "$live" touch -d '2 days ago' $leftovers
fi
on_host "$live" bash -c "${sweep//\/var\/lib\/uploadserver/.}"
[ -z "$(hidden_names "$live")" ] || fail "the guide's sweep left: $(hidden_names "$live")"
[ "$(on_host "$live" find test -type f | sort)" = "$files_before" ] || fail "the guide's sweep took more"
page_ok "after an upload host died"

# --- 4. Two storage hosts gone: no quorum, so the volume answers nothing. An
# upload fails with the status of an I/O failure and a line saying why, the page
# is unavailable, and once the hosts are back the old file is there and uploads
# work again.
old=$(on_host "$live" sha256sum test/shared/s0.bin | cut -d' ' -f1)
for i in 1 2; do
  for pid in $(ip netns pids "${stores[$i]}"); do kill -KILL "$pid" 2>/dev/null || true; done
  wait "${gpid[$i]}" 2>/dev/null || true
done
body q0 4096 shared/s0.bin
echo "q0 shared s0.bin" >"$work/plan-q"
burst "$work/plan-q" 1
code=$(awk '$1 == "q0" { print $2 }' "$work/codes")
[ "$code" = 500 ] || fail "an upload without quorum: status $code, want 500"
[[ $(cat "$work/replies/q0") == "map["*"filename=\"q0\""*"]" ]] || fail "an upload without quorum: no header echo"
why=$(grep -h ': transport endpoint is not connected$' "$work"/u*.out "$work"/u*.err | tail -n 1)
[ -n "$why" ] || fail "no line says why an upload without quorum failed"
code=$(ip netns exec "$cl" curl -s --max-time 20 "${tls[@]}" -o /dev/null -w '%{http_code}' \
  https://localhost:8443/upload) || true
[ "$code" = 500 ] || fail "GET /upload without quorum: status $code, want 500"
note "no quorum: upload 500 ('${why#* * }'), page 500"
start_glusterd 1
start_glusterd 2
wait_glusterd 1
wait_glusterd 2
# Two glusterds restarted together first find each other, then start their bricks,
# and the mount retries its connections on a timer: under a loaded CI machine that
# took over a minute once, so the wait allows three.
for try in $(seq 360); do
  now=$(on_host "$live" sha256sum test/shared/s0.bin 2>/dev/null | cut -d' ' -f1) && [ -n "$now" ] && break
  [ "$try" -eq 360 ] && fail "the volume did not come back with quorum"
  sleep 0.5
done
[ "$now" = "$old" ] || fail "an upload without quorum changed the stored file"
: >"$work/codes"
burst "$work/plan-q" 1
check_answered "$work/plan-q"
check_whole shared/s0.bin
page_ok "with quorum back"
note "quorum back: the old file kept, uploads stored again"
note "PASS in ${SECONDS}s"
echo "PASS"
