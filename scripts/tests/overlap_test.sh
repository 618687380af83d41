#!/usr/bin/env bash
# scripts/overlap.sh, as scripts/test uses it: one tree's tests beside the next tree's build.
# Each case runs a small caller script (sourcing overlap.sh, with scripts/test's traps) whose two
# sides are short shell commands that record what they saw: the order of their lines, their nice
# values, the processes they left behind.
set -euo pipefail
scripts_dir="$(cd "$(dirname "$0")/.." && pwd)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
source "$(dirname "$0")/expect.sh"
# The build side runs in the idle class: on a machine whose cores the other tests keep busy it
# gets a core only now and then, and may take many seconds to start a command or to die of a
# signal. So the checks wait long for what must come and measure against sides that sleep far
# longer (240 s) than any wait here.
#
# wait_until <seconds> <command...>: runs the command every 0.1 s until it succeeds, for at most
# that long; what it waited for is checked after it.
wait_until() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" && return
    sleep 0.1
  done
}
# note_pid <pid> <file>: what a side writes of a process it leaves running: its pid and its start
# time (the 22nd field of /proc/<pid>/stat), so that a pid the system has given to another process
# since (pid_max may be 32768, and a busy machine runs through that in a minute) is not taken for
# it. Exported: the pipeline's build command is a bash of its own.
note_pid() { local f; read -r -a f <"/proc/$1/stat"; echo "$1 ${f[21]}" >"$2"; }
export -f note_pid
# gone <pid> <start time>: whether that process has ended or is bound to: no longer there, a zombie
# (an orphan is one until init reaps it), or with a fatal signal pending. A signal whose default
# action ends the process is marked at once as a pending SIGKILL (bit 9 of SigPnd) on its threads;
# an idle-class process on a machine whose cores the other tests keep busy may wait long for the
# core it needs to die on, and that wait is the scheduler's, not a fault of what sent the signal.
gone() {
  local f state line
  [ -n "$1" ] || return 0
  read -r -a f 2>/dev/null <"/proc/$1/stat" || return 0
  [ "${f[21]}" = "$2" ] || return 0
  state=${f[2]}
  [ "$state" != Z ] || return 0
  while read -r line; do
    case $line in SigPnd:*) (((0x${line#SigPnd:[[:space:]]} >> 8) & 1)) && return 0 ;; esac
  done 2>/dev/null <"/proc/$1/status"
  return 1
}
# Whether the process of the given pid file is still there 60 s on, not bound to end.
alive() {
  local pid start
  read -r pid start 2>/dev/null <"$1" || true
  wait_until 60 gone "$pid" "$start"
  gone "$pid" "$start" && echo gone || echo alive
}
# The check itself: a running process is not gone, nor is it under its pid with another start time
# taken for it; once killed it is.
sleep 240 &
note_pid $! "$dir/own.pid"
read -r own_pid own_start <"$dir/own.pid"
expect "gone: a running process" running "$(gone "$own_pid" "$own_start" && echo gone || echo running)"
expect "gone: its pid with another start time" gone "$(gone "$own_pid" "$((own_start + 1))" && echo gone || echo running)"
kill -TERM "$own_pid"
wait "$own_pid" 2>/dev/null || true
expect "gone: once killed" gone "$(gone "$own_pid" "$own_start" && echo gone || echo running)"

# The caller: scripts/test's traps and overlap's call, its two sides given as shell code.
caller() {  # <tests code> <build code> [code run after overlap.sh is sourced]
  cat >"$dir/caller.sh" <<EOF
set -euo pipefail
source "$scripts_dir/overlap.sh"
trap overlap_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
d="$dir"
${3:-}
tests_side() { $1
}
build_side() { $2
}
overlap "\$d/build.log" tests_side -- build_side
echo "caller: after overlap"
EOF
}
run_caller() {  # [env...]: runs the caller, its output in $dir/out; prints its status
  local status=0 started=$SECONDS
  env "$@" bash "$dir/caller.sh" >"$dir/out" 2>&1 || status=$?
  echo $((SECONDS - started)) >"$dir/elapsed"
  echo "$status"
}
# The sides that are ended sleep 240 s: a caller that waited for them instead took that long.
prompt() { [ "$(cat "$dir/elapsed")" -lt 120 ] && echo prompt || echo "after $(cat "$dir/elapsed") s"; }
reset() { rm -f "$dir"/*.pid "$dir"/started "$dir/out" "$dir/build.log"; }

# Both sides pass: they run at once (the tests wait for the build to have started), the build in
# the idle class at nice 19 and the tests at the caller's, the build's lines after the tests' and
# without ninja's progress lines.
reset
caller 'for i in $(seq 1200); do [ -e "$d/started" ] && break; sleep 0.1; done
  [ -e "$d/started" ] || { echo "tests: the build never started"; exit 9; }
  echo "tests: nice $(nice) $(chrt -p $BASHPID | sed -n "s/.*policy: //p")"; echo "tests: done"' \
  'touch "$d/started"; echo "build: nice $(nice) $(chrt -p $BASHPID | sed -n "s/.*policy: //p")"
  echo "[1/2] Building x.o"; sleep 0.5; echo "build: done"'
expect "both pass: status" 0 "$(run_caller)"
expect "both pass: the lines in order" \
  "tests: nice $(nice) SCHED_OTHER|tests: done|build: nice 19 SCHED_IDLE|build: done|caller: after overlap" \
  "$(grep -E '^(tests|build|caller):' "$dir/out" | paste -sd '|')"
expect "both pass: no progress line printed" 0 "$(grep -c '^\[1/2\]' "$dir/out" || true)"
expect "both pass: the build's log kept them" 1 "$(grep -c '^\[1/2\]' "$dir/build.log" || true)"

# The build fails while the tests run: its status and its output; the tests' processes (a
# grandchild among them) are ended and the caller stops there.
reset
caller 'sleep 240 & note_pid $! "$d/tests.pid"; wait' \
  'sleep 0.5; echo "[1/9] Building a.o"; echo "FAILED: b.o"; echo "b.cpp:1: error: expected"; exit 5'
expect "the build fails: its status" 5 "$(run_caller)"
expect "the build fails: its error printed" "FAILED: b.o|b.cpp:1: error: expected" \
  "$(grep -E '^(FAILED|b\.cpp)' "$dir/out" | paste -sd '|')"
expect "the build fails: the caller stops" 0 "$(grep -c 'caller: after' "$dir/out" || true)"
expect "the build fails: the tests' processes are ended" gone "$(alive "$dir/tests.pid")"
expect "the build fails: the caller returns at once" prompt "$(prompt)"

# The tests fail while the build runs: their status; the build's compilers are ended.
reset
caller 'sleep 0.5; echo "tests: 1 failed"; exit 8' 'sleep 240 & note_pid $! "$d/build.pid"; wait'
expect "the tests fail: their status" 8 "$(run_caller)"
expect "the tests fail: their output" 1 "$(grep -c 'tests: 1 failed' "$dir/out" || true)"
expect "the tests fail: the build's processes are ended" gone "$(alive "$dir/build.pid")"
expect "the tests fail: the caller returns at once" prompt "$(prompt)"

# The caller is ended while both run: its EXIT trap ends both sides.
reset
caller 'sleep 240 & note_pid $! "$d/tests.pid"; wait' 'sleep 240 & note_pid $! "$d/build.pid"; wait'
bash "$dir/caller.sh" >"$dir/out" 2>&1 &
caller_pid=$!
wait_until 120 test -s "$dir/tests.pid" -a -s "$dir/build.pid"
kill -TERM "$caller_pid"
status=0
started=$SECONDS
wait "$caller_pid" || status=$?
echo $((SECONDS - started)) >"$dir/elapsed"
expect "the caller ended: it returns at once" prompt "$(prompt)"
expect "the caller ended: its status" 143 "$status"
expect "the caller ended: the tests' processes are ended" gone "$(alive "$dir/tests.pid")"
expect "the caller ended: the build's processes are ended" gone "$(alive "$dir/build.pid")"

# The build's class follows whether tests run beside it (here: while the tests side holds the file
# "busy"): the idle class at nice 19 while they do, the caller's class and nice while they do not.
# Moving it back needs the right to raise a priority: without it the build stays in the idle class
# and says so. The tests side reads the classes of the build's shell and of a child it started
# from /proc (an idle-class process on a busy machine may not run for a long time to say).
# class_of <pid>: "<nice> <policy>" of a process.
class_of() {
  local f
  read -r -a f 2>/dev/null <"/proc/$1/stat" || { echo gone; return; }
  case ${f[40]} in 0) echo "${f[18]} SCHED_OTHER" ;; 5) echo "${f[18]} SCHED_IDLE" ;; *) echo "${f[18]} ${f[40]}" ;; esac
}
export -f class_of
# may_raise: "yes" when this process may raise a priority back (root is not enough: a container
# may hold root without CAP_SYS_NICE), tried on a process of its own; "no" otherwise.
may_raise() {
  local p answer=no
  sleep 60 &
  p=$!
  renice --priority 19 -p "$p" >/dev/null 2>&1 && chrt --idle -p 0 "$p" 2>/dev/null &&
    chrt --other -p 0 "$p" 2>/dev/null && renice --priority "$(nice)" -p "$p" >/dev/null 2>&1 &&
    answer=yes
  kill "$p"
  wait "$p" 2>/dev/null || true
  echo "$answer"
}
raise=$(may_raise)
export raise
reset
caller 'for i in $(seq 1200); do [ -s "$d/child.pid" ] && break; sleep 0.1; done
  read -r shell child <"$d/child.pid"
  # both <class>: waits until the build shell and its child are in it; prints what they are in.
  both() { for i in $(seq 1200); do [ "$(class_of $shell)|$(class_of $child)" = "$1|$1" ] && break; sleep 0.1; done
    echo "$(class_of $shell)|$(class_of $child)"; }
  echo "tests: idle $(both "$(nice) SCHED_OTHER")"
  touch "$d/busy"
  echo "tests: busy $(both "19 SCHED_IDLE")"
  rm "$d/busy"
  if [ "$raise" = yes ]; then want="$(nice) SCHED_OTHER"; else want="19 SCHED_IDLE"
    for i in $(seq 1200); do grep -q "stays in the idle class" "$d/out" && break; sleep 0.1; done; fi
  echo "tests: idle again $(both "$want")"
  touch "$d/stop"' \
  'sleep 240 & child=$!; echo "$BASHPID $child" >"$d/child.pid.new"; mv "$d/child.pid.new" "$d/child.pid"
  while [ ! -e "$d/stop" ]; do sleep 0.2; done; kill $child' \
  'overlap_tests_running() { [ -e "$d/busy" ]; }'
expect "class: status" 0 "$(run_caller)"
if [ "$raise" = yes ]; then back="$(nice) SCHED_OTHER"; else back="19 SCHED_IDLE"; fi
expect "class: normal while no test runs, idle while one does, then back" \
  "tests: idle $(nice) SCHED_OTHER|$(nice) SCHED_OTHER|tests: busy 19 SCHED_IDLE|19 SCHED_IDLE|tests: idle again ${back}|${back}" \
  "$(grep -E '^tests:' "$dir/out" | paste -sd '|')"
if [ "$raise" != yes ]; then
  expect "class: without the right, the build says it stays idle" 1 "$(grep -c 'stays in the idle class' "$dir/out" || true)"
fi

# VANTREL_OVERLAP=0: the tests, then the build, its lines on the terminal as they come (its
# progress lines too); a failing test stops the caller before the build.
reset
caller 'echo "tests: nice $(nice)"; [ -e "$d/started" ] && echo "tests: the build had started"; echo "tests: done"' \
  'touch "$d/started"; echo "[1/2] Building x.o"; echo "build: nice $(nice)"'
expect "sequential: status" 0 "$(run_caller VANTREL_OVERLAP=0)"
expect "sequential: the order" \
  "tests: nice $(nice)|tests: done|[1/2] Building x.o|build: nice $(nice)|caller: after overlap" \
  "$(grep -E '^(tests|build|caller):|^\[' "$dir/out" | paste -sd '|')"
reset
caller 'echo "tests: 1 failed"; false; echo "tests: went on"' 'touch "$d/started"'
expect "sequential, the tests fail: their status" 1 "$(run_caller VANTREL_OVERLAP=0)"
expect "sequential, the tests fail: they stop at the failure" 0 "$(grep -c 'went on' "$dir/out" || true)"
expect "sequential, the tests fail: the build never ran" absent "$([ -e "$dir/started" ] && echo present || echo absent)"

# A call without the separator or a build command is refused.
source "$scripts_dir/overlap.sh"
status=0
overlap "$dir/build.log" true 2>/dev/null || status=$?
expect "no separator: refused" 2 "$status"
status=0
overlap "$dir/build.log" true -- 2>/dev/null || status=$?
expect "no build command: refused" 2 "$status"

# The pipeline: a test set starts once its claim is ready and fits in the budget beside the sets
# running; a build is counted with every claim standing kept back and goes on with the higher
# count once a claim is dropped.
p="$dir/pipeline"
pipeline_init "$p" 1000
meminfo() {  # <MemAvailable in MiB>
  printf 'MemTotal: 67108864 kB\nMemAvailable: %s kB\n' $(($1 * 1024)) >"$dir/meminfo"
}
meminfo 3000
export MEMINFO="$dir/meminfo"
# Two sets of 600 MiB: "first" (3 s) running when "second" asks; each writes its start and end to
# $dir/order.
two_sets() {
  rm -f "$dir/order"
  pipeline_ready first 600
  pipeline_set first bash -c "echo first-start >>'$dir/order'; sleep 3; echo first-end >>'$dir/order'" &
  first=$!
  wait_until 60 test -e "$p/running.first"
  pipeline_ready second 600
  pipeline_set second bash -c "echo second-start >>'$dir/order'" >"$dir/second.out" &
  second=$!
  wait "$first" "$second"
}
two_sets
expect "pipeline: a set that does not fit beside a running one waits for it" \
  "first-start|first-end|second-start" "$(paste -sd '|' "$dir/order")"
expect "pipeline: the waiting set says so" 1 "$(grep -c 'second waits for memory' "$dir/second.out" || true)"
expect "pipeline: the sets' claims are dropped" "" "$(ls "$p" | grep -E '^(claim|running)\.' || true)"
# Free memory now that holds the set, 2 GiB and what the running set may still take: it starts.
meminfo 4000
two_sets
expect "pipeline: a set that fits in the memory free now starts beside a running one" \
  "first-start|second-start|first-end" "$(paste -sd '|' "$dir/order")"
# At most two sets at once (VANTREL_PIPELINE_SETS), whatever the memory: the third starts once
# the first of the two (2 s) is done, before the second (6 s).
meminfo 100000
rm -f "$dir/order"
for n in 1 2; do
  pipeline_ready "long$n" 10
  pipeline_set "long$n" bash -c "sleep $((n * 4 - 2)); echo long$n-end >>'$dir/order'" >/dev/null &
done
two_running() { [ "$(ls "$p" | grep -c '^running\.')" -eq 2 ]; }
wait_until 60 two_running
pipeline_ready third 10
pipeline_set third bash -c "echo third-start >>'$dir/order'" >/dev/null
wait
expect "pipeline: a third set waits for one of two running" "long1-end|third-start|long2-end" \
  "$(paste -sd '|' "$dir/order")"
meminfo 3000
pipeline_ready alone 5000
expect "pipeline: a set larger than the budget runs when none runs" ran \
  "$(pipeline_set alone echo ran | tail -n 1)"
pipeline_ready failing 100
status=0
pipeline_set failing bash -c 'exit 7' >/dev/null || status=$?
expect "pipeline: a failing set's status" 7 "$status"
expect "pipeline: a failing set's claim is dropped" absent \
  "$([ -e "$p/claim.failing" ] && echo present || echo absent)"

# The build: 20,000 MiB free, a job per 1,000 MiB after the reserve (2,048 and the claims): with
# a claim of 6,000 MiB standing it gets 11 jobs, once the claim is dropped it is interrupted and
# started again with 17 (its first start sleeps until it is ended).
cat >"$dir/count" <<'EOF2'
#!/usr/bin/env bash
echo $(( (20000 - VANTREL_JOB_RESERVE_MIB) / 1000 ))
EOF2
chmod +x "$dir/count"
pipeline_claim beside 6000
rm -f "$dir/jobs.log"
( pipeline_build fake "$dir/count" -- bash -c \
  "echo \$VANTREL_JOBS >>'$dir/jobs.log'; [ \$VANTREL_JOBS -gt 11 ] || { sleep 240 & note_pid \$! '$dir/build.pid'; wait; }" \
  >"$dir/build.out" 2>&1 ) &
builder=$!
wait_until 60 test -s "$dir/build.pid"
rm -f "$p/claim.beside"
status=0
started=$SECONDS
wait "$builder" || status=$?
echo $((SECONDS - started)) >"$dir/elapsed"
expect "pipeline build: its status" 0 "$status"
expect "pipeline build: the counts it ran with" "11|17" "$(paste -sd '|' "$dir/jobs.log")"
expect "pipeline build: it says why" 1 "$(grep -c 'from 11 to 17 jobs' "$dir/build.out" || true)"
expect "pipeline build: the first start's processes are ended" gone "$(alive "$dir/build.pid")"
expect "pipeline build: prompt" prompt "$(prompt)"
rm -f "$dir/jobs.log"
status=0
(pipeline_build fake "$dir/count" -- bash -c "echo \$VANTREL_JOBS >>'$dir/jobs.log'; exit 4") >/dev/null 2>&1 ||
  status=$?
expect "pipeline build: a failing build's status" 4 "$status"
expect "pipeline build: counted with no claim standing" 17 "$(cat "$dir/jobs.log")"
unset MEMINFO

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all overlap checks passed"
