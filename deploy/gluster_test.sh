#!/usr/bin/env bash
# The scale-out shape on a real distributed file system, on one machine: three
# GlusterFS storage hosts with a replica-3 volume, three upload-server hosts that
# each mount it (FUSE) as their working directory, the shipped TLS balancer in
# front and the clients on a host of their own; every host is a network namespace
# on one bridge. Checks concurrent uploads end whole and alike on every host,
# that a storage host can die and come back (healed) under load, that an upload
# server killed mid-upload leaves no partial file under a target's name, that a
# storage host or an upload host cut off the network (nftables) costs no upload
# reported stored, and that without quorum uploads fail with 500 and keep the old
# file. The servers run as the shipped unit runs them: its service user, umask,
# descriptor limit and the hardening a mount namespace can give.
#
# Usage: gluster_test.sh SERVER PAGE BALANCE_CONF PROXY_SNIPPET GUIDE WORK_PARENT
# Exit status 77 (skipped) when not root or GlusterFS is missing. Everything it
# makes (namespaces, mounts, processes, its folder) goes at the end, also on
# failure; a run killed outright is swept by the next. A failed run keeps its
# evidence (every glusterd, brick, self-heal and mount log, the volume's status
# and heal info at the moment of failure, the servers' lines) in
# WORK_PARENT/failed/ and says where. KEEP_WORK=1 keeps the folder; FIGURES=1 also
# measures throughput, page latency and the volume's own small-file rate.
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
need_tools ip nsenter nginx curl openssl sha256sum nft setpriv unshare python3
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

# After a failure, while every process still runs: the volume's state as each live
# glusterd sees it, and every log that can say why, copied to a folder that
# outlives the run (the last five failures are kept).
keep_evidence() {
  local kept="$parent/failed/gluster.$(date -u +%Y%m%dT%H%M%SZ).$$" i f
  mkdir -p "$kept"
  for i in 0 1 2; do
    [ "${gpid[$i]}" != 0 ] && kill -0 "${gpid[$i]}" 2>/dev/null || continue
    {
      echo "### glusterd of storage host $i (${saddr[$i]}), $(date -u +%T)"
      for what in "pool list" "volume status $vol" "volume status $vol clients" "volume heal $vol info"; do
        echo "## gluster $what"
        # shellcheck disable=SC2086
        timeout 20 nsenter -t "${gpid[$i]}" -m -n gluster --mode=script $what 2>&1
      done
      echo "## locks held and waited for on each brick (statedump)"
      timeout 20 nsenter -t "${gpid[$i]}" -m -n gluster --mode=script volume statedump "$vol" >/dev/null 2>&1 &&
        sleep 1 && nsenter -t "${gpid[$i]}" -m sh -c 'grep -h "(ACTIVE)\|(BLOCKED)" /run/gluster/*.dump.* 2>/dev/null'
      echo "## process table and brick PID files of the host"
      ip netns pids "${stores[$i]}" | xargs -r ps -o pid,args -p
      nsenter -t "${gpid[$i]}" -m sh -c 'for f in $(find /run/gluster -name "*.pid"); do echo "$f: $(cat "$f")"; done'
    } >"$kept/state-s$i.txt" 2>&1
  done
  for i in 0 1 2; do
    cp -a "$work/s$i/log" "$kept/s$i-log" 2>/dev/null
    cp -a "$work/s$i/glusterd.out" "$kept/s$i-glusterd.out" 2>/dev/null
    cp -a "$work/u$i/client.log" "$kept/u$i-client.log" 2>/dev/null
  done
  for f in "$work"/u*.out "$work"/u*.err "$work"/nginx-error.log "$work"/codes "$work"/sent "$work"/plan-*; do
    [ -e "$f" ] && cp -a "$f" "$kept/"
  done
  ls -1d "$parent"/failed/gluster.* 2>/dev/null | sort | head -n -5 | xargs -r rm -rf
  echo "--- the volume when the run failed (all of it in $kept/state-s*.txt)"
  for f in "$kept"/state-s*.txt; do
    [ -s "$f" ] || continue
    sed -n '/^## gluster volume status uploads$/,/^## gluster volume status uploads clients$/p' "$f" | head -n 20
    break
  done
  echo "--- every log of the failed run: $kept"
}

cleanup() {
  local status=$?
  trap "" PIPE
  trap - ERR
  set +e
  [ "$status" -ne 0 ] && keep_evidence
  for ns in "$cl" "$lb" "${hosts[@]}" "${stores[@]}" "$hub"; do drop_ns "$ns"; done
  [ -n "${inst:-}" ] && rm -rf "$inst"
  end_run $status "$work" 8 "$work"/nginx-error.log "$work"/u*.out "$work"/u*.err "$work"/s*/log/glusterd.log \
    "$work"/s*/log/bricks/*.log "$work"/u*/client.log
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# A step that fails unexpectedly says where.
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)"' ERR

# A run killed outright (a CTest time-out) left namespaces named after its PID,
# and its folder; both go now.
sweep_stale_runs upgl "$parent" gluster "$work"
sweep_stale_runs upgl /run upgl-inst "$work"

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
  # Every start is a boot: a machine's /run is empty then. A /run kept across the
  # kill held the dead brick's PID file; with PIDs reused (pid_max is often 32768)
  # glusterd took whatever process had that PID for the brick ("discovered
  # already-running brick"), never started it, and the volume stayed without
  # quorum.
  ip netns exec "${stores[$1]}" bash -c "
    mount --bind '$d/lib' /var/lib/glusterd && mount -t tmpfs -o mode=0755 run /run &&
    mount --bind '$d/log' /var/log/glusterfs && mkdir -p /run/gluster &&
    exec glusterd -N -p /run/glusterd.pid" >>"$d/glusterd.out" 2>&1 &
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
  mkdir -p "$d/lib" "$d/log" "$d/brick"
  # What the package ships (hooks, option groups); no identity, peers or volumes
  # of a glusterd this machine may run itself.
  for sub in groups hooks; do
    if [ -d "/var/lib/glusterd/$sub" ]; then cp -a "/var/lib/glusterd/$sub" "$d/lib/"; fi
  done
  start_glusterd "$i"
done
# The guide's check after a storage machine comes back: `gluster volume status`
# shows every brick online. Succeeds once all three are, as storage host `1` sees it.
bricks_online() { # index
  cli "$1" volume status "$vol" --xml 2>/dev/null | python3 -c '
import sys, xml.etree.ElementTree as ET
nodes = ET.parse(sys.stdin).getroot().iter("node")
up = [n for n in nodes if n.findtext("path", "").endswith("/brick") and n.findtext("status") == "1"]
sys.exit(0 if len(up) == 3 else 1)'
}
wait_bricks_online() { # index
  local try
  for try in $(seq 240); do
    bricks_online "$1" && return 0
    sleep 0.5
  done
  fail "not every brick came back online: $(cli "$1" volume status "$vol" 2>&1)"
}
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
wait_bricks_online 0
note "volume $vol started"

# --- Upload-server hosts: the fstab line's mount, in the host's own mount
# namespace, then the server as the shipped unit runs it, with the mount as its
# working directory: the unit's user (the numeric ID every machine shares, here
# one no account uses unless the package's user exists), its umask and
# descriptor limit, no new privileges and no capabilities, a private /tmp, and
# the system read-only. The unit's own lines give the values.
unit="$here/systemd/uploadserver.service.in"
svc_umask=$(sed -n 's/^UMask=//p' "$unit")
svc_nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[ -n "$svc_umask" ] && [ -n "$svc_nofile" ] || fail "the unit gives no UMask= or LimitNOFILE="
grep -qx 'ProtectSystem=strict' "$unit" && grep -qx 'PrivateTmp=yes' "$unit" &&
  grep -qx 'NoNewPrivileges=yes' "$unit" && grep -qx 'CapabilityBoundingSet=' "$unit" ||
  fail "the unit's hardening changed: update how the test runs the server"
svc_uid=$(id -u uploadserver 2>/dev/null || true) svc_gid=$(id -g uploadserver 2>/dev/null || true)
if [ -z "$svc_uid" ]; then
  for svc_uid in $(seq 61181 61281); do
    getent passwd "$svc_uid" >/dev/null || getent group "$svc_uid" >/dev/null || break
  done
  svc_gid=$svc_uid
fi
# What the package installs, where the service user can read it (the build
# tree may sit below a folder only root can enter).
inst=$(mktemp -d "/run/upgl-inst.$$.XXXXXX")
cp "$server" "$here/prepare-data-dir" "$here/run_as_unit" "$inst/"
cp "$page" "$inst/upload.gtpl"
chmod 0755 "$inst" "$inst/uploadserver" "$inst/prepare-data-dir" "$inst/run_as_unit"
chmod 0644 "$inst/upload.gtpl"
mopts="backup-volfile-servers=${saddr[1]}:${saddr[2]},entry-timeout=0,attribute-timeout=0,negative-timeout=0"
start_host() { # index
  local d="$work/u$1"
  mkdir -p "$d/mnt"
  # The mount lives in the host's namespace (its client keeps its log open
  # there); the server gets a mount namespace of its own below it. The volume's
  # top is the data directory, owned by the service user (the guide's chown).
  # The server starts once the mount has attached to every brick: a file it
  # opened before that was open on too few bricks, and once a storage host was
  # killed the mount's calls failed with "transport endpoint is not connected".
  ip netns exec "${hosts[$1]}" bash -c "
    mount -t glusterfs -o '$mopts,log-file=$d/client.log' ${saddr[0]}:/$vol '$d/mnt' &&
    mountpoint -q '$d/mnt' && chown $svc_uid:$svc_gid '$d/mnt' && cd '$d/mnt' &&
    for try in \$(seq 600); do
      [ \$(grep -o '${vol}-client-[0-9]*: Connected, attached' '$d/client.log' | sort -u | wc -l) -ge 3 ] && break
      sleep 0.1
    done &&
    exec unshare --mount --propagation slave '$inst/run_as_unit' \
      $svc_uid $svc_gid $svc_umask $svc_nofile '$inst'" >"$work/u$1.out" 2>"$work/u$1.err" &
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
  code=$(curl -sS --max-time 120 "${tls[@]}" -o "$work/replies/$1" -w '%{http_code} %{time_total}' \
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

# The guide's steps once a storage machine is back or reachable again: start a
# heal, and wait until every brick is connected and none has an entry left to
# heal. The self-heal daemons heal by themselves when they saw the machine go
# and come back; one cut off while they had nothing to send it never noticed,
# and its entries would wait for their next full crawl (10 minutes).
wait_healed() { # [looks, half a second each]
  healed_within "${1:-240}" || fail "the volume did not heal: $info"
}
healed_within() { # looks
  local try
  for try in $(seq "$1"); do
    if [ $((try % 20)) -eq 1 ]; then cli 0 volume heal "$vol" >/dev/null 2>&1 || true; fi
    info=$(cli 0 volume heal "$vol" info 2>&1 || true)
    if [ "$(grep -c '^Status: Connected' <<<"$info")" -eq 3 ] &&
      [ "$(grep -c '^Number of entries: 0$' <<<"$info")" -eq 3 ]; then
      heal_looks=$try
      return 0
    fi
    sleep 0.5
  done
  return 1
}
# The guide's last step before the volume can lose another machine: every
# upload host's mount is connected to every brick again (the mount retries on a
# timer; until then a second failure takes its quorum), and has read every file
# since, so it holds no view of them from before the brick came back.
wait_mounts_settled() {
  local i try t
  for i in 0 1 2; do
    [ "${upid[$i]}" = 0 ] && continue
    for try in $(seq 600); do
      [ "$(grep -Eo "${vol}-client-[0-9]+: (Connected, attached|disconnected)" "$work/u$i/client.log" |
        awk -F': ' '{ last[$1] = $2 } END { for (c in last) if (last[c] ~ /^Connected/) n++; print n + 0 }')" -eq 3 ] &&
        break
      [ "$try" -eq 600 ] && fail "upload host $i's mount did not reconnect to every brick"
      sleep 0.1
    done
  done
  for t in $(cut -d' ' -f1 "$work/sent" | sort -u); do
    grep -q "^killed/" <<<"$t" || check_whole "$t"
  done
}
# Waits until `count` uploads whose names start with `prefix` are answered.
wait_answered() { # prefix count what
  local try
  for try in $(seq 600); do
    [ "$(grep -c "^$1" "$work/codes")" -ge "$2" ] && return 0
    sleep 0.05
  done
  fail "$3 did not get going"
}
# Cuts a host off the network with nftables: every packet in or out of its link
# (or only those to and from `peer`) is dropped, as an unplugged cable or a
# partition would, with no reset or refusal sent back.
cut_off() { # namespace [peer-address]
  local in="" out=""
  if [ $# -gt 1 ]; then in="ip saddr $2" out="ip daddr $2"; fi
  ip netns exec "$1" nft -f - <<EOF
table inet cut {
  chain in { type filter hook input priority 0; policy accept; iifname "eth0" $in drop; }
  chain out { type filter hook output priority 0; policy accept; oifname "eth0" $out drop; }
}
EOF
}
reconnect() { ip netns exec "$1" nft delete table inet cut; }
# The target as stored on a brick: one whole upload sent to it, alike on each
# brick named.
check_on_bricks() { # target brick-index...
  local t=$1 b sum first=""
  shift
  for b in "$@"; do
    sum=$(sha256sum <"$work/s$b/brick/test/$t" | cut -d' ' -f1) || fail "brick $b holds no $t"
    grep -qx "$t $sum" "$work/sent" || fail "$t on brick $b is no whole upload sent to it"
    [ -z "$first" ] || [ "$sum" = "$first" ] || fail "$t differs between bricks"
    first=$sum
  done
}
slowest() { # plan -> seconds of its slowest upload
  awk 'NR == FNR { want[$1] = 1; next } ($1 in want) && $3 > m { m = $3 } END { printf "%.1f\n", m }' \
    "$1" "$work/codes"
}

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
# The modes the guide promises for the unit's umask: files 0640, directories
# 0750, all the service user's.
want_file=$(printf '%o' $((0666 & ~0$svc_umask))) want_dir=$(printf '%o' $((0777 & ~0$svc_umask)))
wrong=$(on_host 0 find test \( -type f -not -perm "$want_file" \) -o \( -type d -not -perm "$want_dir" \) \
  -o -not -uid "$svc_uid" -o -not -gid "$svc_gid")
[ -z "$wrong" ] || fail "uploads with other modes or owners than the unit gives: $(on_host 0 stat -c '%a %u:%g %n' $wrong)"
note "stored as the unit's user $svc_uid with files $want_file and directories $want_dir"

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
# The same from one client process on kept-open connections (load_client.py).
load_kept() { # port size count parallel -> "seconds"
  [ -f "$work/load-$2" ] || head -c "$2" /dev/urandom >"$work/load-$2"
  ip netns exec "$cl" python3 "$here/load_client.py" "https://localhost:$1/upload" "$lbaddr" \
    "$work/cert.pem" "$work/load-$2" "$3" "$4" "k$1-$2" || fail "kept-connection load run failed"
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
# The volume's own rate for what a store of a new 16 KiB upload does on it, with
# no server: create a hidden name, write, close, rename into place, `parallel`
# at once from each host named, straight on the mounts. Prints the seconds the
# slowest host took for its `count` files.
cat >"$work/fs_cycle.py" <<'EOF'
import os, sys, threading, time
count, parallel, tag = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data, lock, taken = os.urandom(16384), threading.Lock(), [0]
os.makedirs("test/load-fs", exist_ok=True)
def cycles():
    while True:
        with lock:
            i, taken[0] = taken[0], taken[0] + 1
        if i >= count:
            return
        hidden = f"test/load-fs/.{tag}-{i}.upload"
        fd = os.open(hidden, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        os.write(fd, data)
        os.close(fd)
        os.rename(hidden, f"test/load-fs/{tag}-{i}")
start = time.monotonic()
workers = [threading.Thread(target=cycles) for _ in range(parallel)]
for w in workers: w.start()
for w in workers: w.join()
print(time.monotonic() - start)
EOF
fs_load() { # count parallel-per-host host... -> seconds
  local count=$1 parallel=$2 i pids=()
  shift 2
  for i in "$@"; do
    # On stdin: the server's private /tmp and hidden home folders may hide $work.
    on_host "$i" python3 - "$count" "$parallel" "h$i" <"$work/fs_cycle.py" >"$work/fs-$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || { echo "FAIL: the file system's own cycle failed" >&2; return 1; }
  for i in "$@"; do cat "$work/fs-$i"; done | sort -g | tail -n 1
}
figures() {
  local port size count parallel runs m label waits waiter
  # Small uploads beside the volume's own cycle for the same files, alternated
  # run by run so both meet the same load on a shared machine: one instance
  # against one host's mount, three against all three mounts. The uploads come
  # from one client process on kept-open connections, as the volume's cycle
  # runs in one process: curl's start and handshake per upload would be measured
  # instead of the server.
  local fs_runs srv_runs pair fs srv
  for pair in "one:8444:0" "three:8443:0 1 2"; do
    port=${pair#*:} port=${port%%:*}
    # shellcheck disable=SC2086
    set -- ${pair##*:}
    fs_runs="" srv_runs=""
    for _ in 1 2 3 4 5; do
      fs=$(fs_load $((120 / $#)) $((12 / $#)) "$@") || fail "the volume's own cycle failed"
      fs_runs="$fs_runs $fs"
      srv_runs="$srv_runs $(load_kept "$port" 16384 120 12)"
    done
    fs=$(tr ' ' '\n' <<<"$fs_runs" | grep . | median)
    srv=$(tr ' ' '\n' <<<"$srv_runs" | grep . | median)
    awk -v l="${pair%%:*}" -v n=$# -v f="$fs" -v s="$srv" -v fr="$fs_runs" -v sr="$srv_runs" 'BEGIN {
      printf "figure: 120 x 16384 B, 12 at once on kept connections, %s instance(s) through the balancer: %.1f uploads/s; the volume alone from %d mount(s): %.1f files/s; ratio %.2f (medians of 5 alternated runs; server:%s s; volume:%s s)\n",
        l, 120 / s, n, 120 / f, f / s, sr, fr }'
  done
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
wait_answered b 4 "the second burst"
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
wait_bricks_online 0
wait_healed
# The returned brick itself now holds what was written while it was away.
for t in $(grep '^during/' "$work/sent" | cut -d' ' -f1 | sort -u); do check_on_bricks "$t" 2; done
wait_mounts_settled
note "storage host 2 back; healed after $heal_looks looks, nothing pending, every mount reconnected"

# --- 2b. A storage host cut off the network in the middle of a run of uploads:
# the calls in flight wait out the ping time-out the guide sets (5 s: about 17 s
# in all, where the default 42 s gives about 68), then go on with two bricks;
# every upload answered is whole on both; once the cut heals, so does the volume.
for n in $(seq 0 23); do
  if [ $((n % 2)) -eq 0 ]; then t="shared/p$((n % 3)).bin"; else t="partition/p$n.bin"; fi
  body "p$n" $((1024 + (n * 2654435761) % (1 << 20))) "$t"
  echo "p$n ${t%/*} ${t##*/}"
done >"$work/plan-p"
burst "$work/plan-p" 6 &
burster=$!
wait_answered p 4 "the partition's burst"
cut_off "${stores[1]}"
note "storage host 1 cut off (nftables) after $(grep -c '^p' "$work/codes") of 24 uploads"
wait "$burster"
check_answered "$work/plan-p"
for t in $(grep -E '^(shared/p|partition/)' "$work/sent" | cut -d' ' -f1 | sort -u); do
  check_on_bricks "$t" 0 2
  check_whole "$t"
done
stall=$(slowest "$work/plan-p")
# Well past 17 s, well short of the default time-out's 68 s.
awk -v s="$stall" 'BEGIN { exit !(s < 50) }' || fail "an upload waited ${stall}s for the cut storage host"
note "24 uploads with a storage host cut off: all answered, whole on the two live bricks (slowest ${stall}s)"
reconnect "${stores[1]}"
wait_bricks_online 0
# The guide's steps for a mended cut whose entries stay listed: the cut
# machine's own self-heal daemon, which could reach only its own brick, may hold
# that brick's entry locks from a heal it began alone (seen: held five minutes
# and more, every other heal waiting); it is restarted there, and if entries
# still stay, every storage machine's is.
restart_self_heal() { # storage-host-index...
  local i pid try out
  for i in "$@"; do
    for pid in $(ip netns pids "${stores[$i]}"); do
      if grep -q glustershd "/proc/$pid/cmdline" 2>/dev/null; then kill "$pid"; fi
    done
  done
  # glusterd refuses while another command holds the volume ("another
  # transaction is in progress"): asked again until it takes it.
  for try in $(seq 60); do
    out=$(cli 0 volume start "$vol" force 2>&1) && return 0
    sleep 1
  done
  fail "volume start force: $out"
}
if ! healed_within 120; then
  restart_self_heal 1
  note "entries still listed a minute after the cut healed: storage host 1's self-heal daemon restarted"
  if ! healed_within 120; then
    restart_self_heal 0 1 2
    note "entries still listed a minute later: every self-heal daemon restarted"
    wait_healed
  fi
fi
for t in $(grep '^partition/' "$work/sent" | cut -d' ' -f1 | sort -u); do check_on_bricks "$t" 1; done
wait_mounts_settled
note "the cut healed: the volume healed after $heal_looks looks, storage host 1's brick holds what it missed"

# --- 2c. An upload host cut off from the balancer while it receives an upload:
# new requests go to the other hosts, and the cut upload leaves no target behind
# (its client gives up; once the cut heals the server hears the balancer's close).
head -c $((64 << 20)) /dev/urandom >"$work/bodies/cut0"
before=("$(posts 0)" "$(posts 1)" "$(posts 2)")
ip netns exec "$cl" curl -sS --max-time 300 --limit-rate 2M "${tls[@]}" -o /dev/null \
  -F relativePath=cut -F filename=c0.bin -F "uploadfile=@$work/bodies/cut0;filename=cut0" \
  https://localhost:8443/upload >/dev/null 2>&1 &
slow=$!
victim=""
for try in $(seq 600); do
  for i in 0 1 2; do [ "$(posts "$i")" -gt "${before[$i]}" ] && victim=$i; done
  [ -n "$victim" ] && break
  sleep 0.05
done
[ -n "$victim" ] || fail "the slow upload reached no upload host"
sleep 1
cut_off "${hosts[$victim]}" "$lbaddr"
served=$(posts "$victim")
note "upload host $victim cut off from the balancer while it receives an upload"
for n in $(seq 0 5); do
  body "f$n" $((1024 + n * 4099)) "failover/f$n.bin"
  echo "f$n failover f$n.bin"
done >"$work/plan-f"
burst "$work/plan-f" 3
check_answered "$work/plan-f"
for n in $(seq 0 5); do check_whole "failover/f$n.bin"; done
[ "$(posts "$victim")" = "$served" ] || fail "a new request reached the cut upload host"
note "6 new uploads failed over to the other hosts (slowest $(slowest "$work/plan-f")s)"
kill "$slow" 2>/dev/null || true
wait "$slow" 2>/dev/null || true
reconnect "${hosts[$victim]}"
# Every request ends its parse with the form's lines; the cut one's come once
# the balancer's close reaches the server (within the retransmission back-off).
for try in $(seq 1200); do
  [ "$(grep -c 'relative path is' "$work/u$victim.err" || true)" -ge "$(posts "$victim")" ] && break
  [ "$try" -eq 1200 ] && fail "upload host $victim still holds the cut upload"
  sleep 0.1
done
[ -z "$(hidden_names "$victim")" ] || fail "the cut upload left $(hidden_names "$victim")"
for i in 0 1 2; do
  on_host "$i" test ! -e test/cut/c0.bin || fail "the cut upload left test/cut/c0.bin"
done
note "the cut upload left no target and no hidden name"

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
wait_bricks_online 0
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
