#!/bin/sh
# Times korvan's start and its orderly stop on a spool of N groups, each with
# a line in the active and active times files (bench/lists.sh's spool): the
# start from the exec until a client's connection gets the welcome line, the
# stop from the shut-down command ("q" on the control channel) until the
# process has ended. One or two builds run in alternating rounds (A B, B A,
# ...), each on its own copy of the spool, so that every start finds what the
# last orderly stop left (a stop that leaves the pid file ends the bench); the
# first round of each build is not counted. Prints per build the median,
# lowest and highest start and stop in ms, the ratio B/A of the medians, and
# the machine's load before and after.
# Usage: bench/startup.sh [-g groups] [-k rounds] [A [B]]   (100000 groups, 7 rounds, A build-rel)
# BENCH_STOP=term stops with SIGTERM instead; BENCH_CPUS pins korvan as
# bench/run.sh says.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
groups=100000
rounds=7
while getopts g:k: opt; do
    case $opt in
    g) groups=$OPTARG ;;
    k) rounds=$OPTARG ;;
    *) sed -n 's/^# Usage: //p' "$0" >&2; exit 1 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- "$here/build-rel"
[ $# -le 2 ] || { sed -n 's/^# Usage: //p' "$0" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-startup-XXXXXX")
pid=
. "$here/bench/servers.sh"
trap 'rm -rf "$work"' EXIT INT TERM
spool=$work/spool
times_spool
n=0
for build in "$@"; do
    cp -r "$spool" "$work/spool$n"
    : > "$work/times$n"
    n=$((n + 1))
done
echo "load before: $(uptime)"

# One start and stop of build $1 on spool $2: "start-ms stop-ms".
one_round() {
    port=$(free_port)
    ctrl=$(free_port)
    python3 - "$1/korvan" "$2" "$port" "$ctrl" "${BENCH_STOP:-q}" $pin <<'PYEOF'
import os, signal, socket, subprocess, sys, time
binary, spool, port, ctrl, stop = sys.argv[1:6]
binary = os.path.abspath(binary)
env = dict(os.environ, KORVANWORKDIR=spool, KORVANHOSTNAME="bench.korvan.example",
           KORVANNEWSPORT=port, KORVANCONTROLPORT=ctrl)
log = open(spool + "/server.log", "wb")
t0 = time.perf_counter()
p = subprocess.Popen(sys.argv[6:] + [binary], cwd=spool, env=env, stdin=subprocess.DEVNULL,
                     stdout=log, stderr=log)
while True:          # connects once the listening socket is bound
    try:
        s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
        break
    except (ConnectionRefusedError, socket.timeout):
        if p.poll() is not None:
            sys.exit("korvan ended (%d) before its welcome" % p.returncode)
        time.sleep(0.0002)
welcome = b""
while b"\r\n" not in welcome:
    welcome += s.recv(4096) or sys.exit("no welcome")
t1 = time.perf_counter()
assert welcome[:3] in (b"200", b"201"), welcome
s.sendall(b"QUIT\r\n")
while s.recv(4096):
    pass
s.close()
t2 = time.perf_counter()
if stop == "term":
    p.send_signal(signal.SIGTERM)
else:
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.sendto(b"news\x01q\x01bench", ("127.0.0.1", int(ctrl)))
try:
    p.wait(timeout=60)
except subprocess.TimeoutExpired:
    p.kill()             # the spool goes with the bench: no server is left on it
    p.wait()
    sys.exit("korvan did not stop within 60 s")
t3 = time.perf_counter()
if p.returncode != 0 or os.path.exists(spool + "/korvan.pid"):
    sys.exit("korvan did not stop in order (%d)" % p.returncode)
print("%.2f %.2f" % ((t1 - t0) * 1000, (t3 - t2) * 1000))
PYEOF
}

round=0
while [ $round -le "$rounds" ]; do
    order=0
    [ $# -eq 1 ] || { [ $((round % 2)) -eq 0 ] && order="0 1" || order="1 0"; }
    for i in $order; do
        eval build=\${$((i + 1))}
        times=$(one_round "$build" "$work/spool$i")
        [ $round -eq 0 ] || echo "$times" >> "$work/times$i"
    done
    round=$((round + 1))
done

python3 - "$groups" "$rounds" "$work" "$@" <<'PYEOF'
import statistics, sys
groups, rounds, work, builds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
print("%s groups, %s rounds" % (groups, rounds))
medians = []
for i, build in enumerate(builds):
    rows = [list(map(float, l.split())) for l in open("%s/times%d" % (work, i))]
    med = []
    for col, what in enumerate(("start", "stop")):
        t = [r[col] for r in rows]
        med.append(statistics.median(t))
        print("%s %-5s median %7.1f ms  min %7.1f  max %7.1f" % ("AB"[i], what, med[-1], min(t), max(t)))
    medians.append(med)
    print("  %s: %s" % ("AB"[i], build))
if len(medians) == 2:
    print("B/A    start %.2f  stop %.2f" % (medians[1][0] / medians[0][0], medians[1][1] / medians[0][1]))
PYEOF
echo "load after: $(uptime)"
