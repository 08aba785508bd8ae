# shellcheck shell=bash
# Sourced by the deploy tests that build a network of hosts on one machine: every
# host is a network namespace named after the test's PID, linked to one bridge
# in a hub namespace. Made, swept after a run killed outright, and removed here.

fail() {
  echo "FAIL: $*"
  exit 1
}

# Exits 77 (skipped) unless run as root, which making namespaces needs.
need_root() { # what-the-test-does
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: $1 and needs root"
    exit 77
  fi
}

# Exits 2 with the usage line unless the script got `count` arguments.
need_arguments() { # count got usage
  if [ "$2" -ne "$1" ]; then
    echo "usage: $3" >&2
    exit 2
  fi
}

# Stops every process of a namespace by PID (TERM, then KILL), then removes the
# namespace; its links and bridge go with it, and mounts living in the private
# mount namespaces of those processes go with them.
drop_ns() { # namespace
  local ns=$1 pid signal
  ip netns list | grep -qw "^$ns" || return 0
  for signal in TERM KILL; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -"$signal" "$pid" 2>/dev/null; done
    for _ in $(seq 20); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
  done
  ip netns del "$ns" 2>/dev/null
  return 0
}

# What a run killed outright (a CTest time-out) left behind: namespaces named
# "<prefix><pid>-..." and folders "<parent>/<name>.<pid>.*" whose PID is gone.
sweep_stale_runs() { # namespace-prefix parent folder-name this-run's-folder
  local prefix=$1 parent=$2 name=$3 work=$4 ns dir owner
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^${prefix}[0-9]+-" || true); do
    owner=${ns#"$prefix"}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null || drop_ns "$ns" || true
  done
  for dir in "$parent/$name".*.*; do
    owner=${dir##*/"$name".}
    owner=${owner%%.*}
    if [ -d "$dir" ] && [ "$dir" != "$work" ] && ! kill -0 "$owner" 2>/dev/null; then
      rm -rf "$dir"
    fi
  done
  return 0
}

# The hub: a namespace holding the bridge br0 every host links to, with
# `address` (as a.b.c.d/prefix) on the bridge when given.
add_hub() { # namespace [address]
  test_network_hub=$1 test_network_ports=0
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip -n "$1" link add br0 type bridge
  if [ $# -gt 1 ]; then ip -n "$1" addr add "$2" dev br0; fi
  ip -n "$1" link set br0 up
}

# A host: a namespace with loopback and eth0 at `address`/24, linked to the
# hub's bridge. Every link is made inside a namespace of ours, so no name can
# meet the machine's own.
add_host() { # namespace address
  local port="p$test_network_ports"
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip -n "$test_network_hub" link add "$port" type veth peer name eth0 netns "$1"
  ip -n "$test_network_hub" link set "$port" master br0 up
  ip -n "$1" addr add "$2/24" dev eth0
  ip -n "$1" link set eth0 up
  test_network_ports=$((test_network_ports + 1))
}

# Fails unless every tool named is installed.
need_tools() { # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
  done
}

# The end of a run's cleanup: after a failure the last lines of each log named
# that is not empty, then the run's folder goes (KEEP_WORK=1 keeps it), and the
# script exits with `status`.
end_run() { # status folder lines log...
  local status=$1 work=$2 lines=$3 f
  shift 3
  if [ "$status" -ne 0 ]; then
    for f in "$@"; do
      if [ -s "$f" ]; then
        echo "--- tail of $f"
        tail -n "$lines" "$f"
      fi
    done
  fi
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
