#!/usr/bin/env bash
# Real-time matches over a real delayed network, against what felsarena's timed link predicts.
# Three network namespaces of this script's own: the server host, the player host, and the
# network between them (a bridge). The player host's link passes through a vde2 hub and
# wirefilter, which delays each direction by a base and a random jitter. For each round trip
# it plays SEEDS one-minute real-time matches (felsserver --fps 60 on the server host, felsbot
# on the player host), then the same seeds on felsarena's timed link with the same delay and
# jitter, and checks that the real late answers and scores lie within the model's range.
# Addresses are 10.77.0.0/24 inside these namespaces only; everything is torn down at the end,
# also on failure or interruption. Needs root and vde2; exits 77 (skipped) without them.
# Usage: tests/matches/delayed_network.sh BUILD [FRAMES] [SEEDS]
set -euo pipefail
build=${1:?usage: $0 BUILD [FRAMES] [SEEDS]}
frames=${2:-3600}
seeds=${3:-6}
build=$(cd "$build" && pwd)
skip() {
    echo "delayed network: skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in ip vde_switch wirefilter ping; do
    command -v "$tool" >/dev/null || skip "no $tool (Debian: iproute2, vde2, iputils-ping)"
done

tag=fj$$  # names of our own: namespaces, devices, the work folder
ns_net=${tag}n ns_srv=${tag}s ns_bot=${tag}b
work=$(mktemp -d /tmp/felsnet.XXXXXX)
server_ip=10.77.0.1 bot_ip=10.77.0.2

cleanup() {
    set +e
    # Only the processes inside our own namespaces, by their ids.
    for ns in "$ns_bot" "$ns_srv" "$ns_net"; do
        pids=$(ip netns pids "$ns" 2>/dev/null)
        [ -n "$pids" ] && kill $pids 2>/dev/null
    done
    sleep 0.3
    for ns in "$ns_bot" "$ns_srv" "$ns_net"; do
        pids=$(ip netns pids "$ns" 2>/dev/null)
        [ -n "$pids" ] && kill -9 $pids 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
    [ -n "${FELS_NET_KEEP:-}" ] && echo "kept $work" >&2 && return
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inns() { ip netns exec "$@"; }

# The network, and the server host straight on its bridge.
for ns in "$ns_net" "$ns_srv" "$ns_bot"; do ip netns add "$ns"; inns "$ns" ip link set lo up; done
inns "$ns_net" ip link add br0 type bridge
inns "$ns_net" ip link set br0 up
ip link add eth0 netns "$ns_srv" type veth peer name vs netns "$ns_net"
inns "$ns_net" ip link set vs master br0 up
inns "$ns_srv" ip addr add $server_ip/24 dev eth0
inns "$ns_srv" ip link set eth0 up
# The player host's link goes to a bridge of its own with tap A; tap B is on the network's
# bridge; the hub on A and the wirefilter between the hub and B carry every packet across.
ip link add eth0 netns "$ns_bot" type veth peer name vb netns "$ns_net"
inns "$ns_bot" ip addr add $bot_ip/24 dev eth0
inns "$ns_bot" ip link set eth0 up
inns "$ns_net" ip link add brb type bridge
inns "$ns_net" ip tuntap add dev ta mode tap
inns "$ns_net" ip tuntap add dev tb mode tap
inns "$ns_net" ip link set vb master brb up
inns "$ns_net" ip link set ta master brb up
inns "$ns_net" ip link set tb master br0 up
inns "$ns_net" ip link set brb up
# Static neighbours, so that no ARP exchange waits behind the delay.
mac() { inns "$1" cat /sys/class/net/eth0/address; }
inns "$ns_srv" ip neigh replace $bot_ip lladdr "$(mac "$ns_bot")" dev eth0 nud permanent
inns "$ns_bot" ip neigh replace $server_ip lladdr "$(mac "$ns_srv")" dev eth0 nud permanent
inns "$ns_net" vde_switch --daemon --hub --tap ta --sock "$work/hub" \
    </dev/null >"$work/hub.log" 2>&1

# Delays both directions of the player's link by $1 ms, with a jitter of $2 ms: the wirefilter
# of the previous delay (and the sleep that feeds it) goes first, by its id.
set_delay() {
    local p
    for p in $(ip netns pids "$ns_net"); do
        case $(cat "/proc/$p/comm" 2>/dev/null) in wirefilter | sleep) kill "$p" 2>/dev/null || true ;; esac
    done
    sleep 0.3
    inns "$ns_net" setsid -f sh -c "sleep infinity | wirefilter -v '$work/hub:tap://tb' -d $1+$2" \
        </dev/null >"$work/wf.log" 2>&1
    sleep 0.5
}

# Median of nine pings, in ms; their spread goes to the log.
round_trip() {
    inns "$ns_bot" ping -n -c 9 -i 0.2 -W 2 $server_ip >"$work/ping.txt"
    [ -n "${FELS_NET_VERBOSE:-}" ] && grep -E "time=|rtt" "$work/ping.txt" | tr '\n' ' ' >&2
    sed -n 's/.*time=\([0-9.]*\) ms/\1/p' "$work/ping.txt" | sort -n | sed -n 5p
}

# One real-time match per seed, all at once, each server on an address of its own.
play_real() {
    local pids=() s
    for s in $(seq 1 "$seeds"); do
        inns "$ns_srv" ip addr add 10.77.0.$((10 + s))/24 dev eth0 2>/dev/null || true
    done
    for s in $(seq 1 "$seeds"); do
        inns "$ns_srv" "$build/server/felsserver" --fps 60 --frames "$frames" --seed "$s" \
            --bind 10.77.0.$((10 + s)) --json "$work/real$s.json" \
            --run-player ip --player-arg netns --player-arg exec --player-arg "$ns_bot" \
            --player-arg "$player" >/dev/null 2>"$work/real$s.err" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || { echo "a real match failed" >&2; return 1; }; done
}

# field FILE NAME: a whole-number field of a JSON report or line.
field() { sed -n "s/.*\"$2\": *\([0-9]*\).*/\1/p" "$1" | head -1; }

status=0
control_late=0  # the late answers of the undelayed link: what the machine's load alone costs
printf '%-26s %8s %-22s %-22s %s\n' "link (one way)" "ping" "real late / score" \
    "model late / score" verdict
# An undelayed link first, then two round trips near a frame edge and one far from it.
links=${FELS_NET_LINKS:-0 0,8 2,8.5 2,4 2}
player=${FELS_NET_PLAYER:-$build/link/felsbot}
IFS=, read -ra link_list <<<"$links"
for link in "${link_list[@]}"; do
    set -- $link
    base=$1 jitter=$2
    # The hub and tap add a little of their own; the model gets the measured round trip.
    set_delay "$base" "$jitter"
    rtt=$(round_trip)
    play_real
    oneway=$(awk -v r="$rtt" 'BEGIN { printf "%.2f", r / 2 }')
    "$build/arena/felsarena" --seeds 1-"$seeds" --frames "$frames" --delay "$oneway" \
        --jitter "$jitter" --quiet -o "$work/model.jsonl"
    real_late=() real_score=() model_late=() model_score=()
    for s in $(seq 1 "$seeds"); do
        real_late+=("$(field "$work/real$s.json" late_answers)")
        real_score+=("$(field "$work/real$s.json" score)")
    done
    while read -r line; do
        model_late+=("$(echo "$line" | sed -n 's/.*"late_answers":\([0-9]*\).*/\1/p')")
        model_score+=("$(echo "$line" | sed -n 's/.*"score":\([0-9]*\).*/\1/p')")
    done <"$work/model.jsonl"
    if [ "$base" = 0 ]; then
        control_late=$(printf '%s\n' "${real_late[@]}" | sort -n | tail -1)
    fi
    verdict=$(python3 - "${real_late[*]}" "${real_score[*]}" "${model_late[*]}" \
        "${model_score[*]}" "$frames" "$control_late" <<'PY'
import statistics, sys
rl, rs, ml, ms = ([int(x) for x in a.split()] for a in sys.argv[1:5])
frames, control = int(sys.argv[5]), int(sys.argv[6])
# Late answers: within the model's worst, plus what the undelayed link showed (the machine's
# load: the hosts share its cores), plus 1 % of the frames; the median score at least 90 % of
# the model's median.
late_ok = max(rl) <= max(ml) + control + frames // 100
share = statistics.median(rs) / max(1, statistics.median(ms))
print(f"{min(rl)}-{max(rl)} / {statistics.median(rs):.0f}|{min(ml)}-{max(ml)} / "
      f"{statistics.median(ms):.0f}|{100 * share:.0f} % of the model"
      f"{'' if late_ok and share >= 0.9 else ' FAIL'}")
PY
)
    IFS='|' read -r real model say <<<"$verdict"
    printf '%-26s %6s ms %-22s %-22s %s\n' "$base ms ± $jitter ms" "$rtt" "$real" "$model" "$say"
    [ -n "${FELS_NET_VERBOSE:-}" ] && echo "  real late ${real_late[*]}; scores ${real_score[*]}"
    case $say in *FAIL) status=1 ;; esac
done
exit $status
