# Sourced by scripts/test (and by its check, scripts/tests/overlap_test.sh): runs one tree's tests
# and the next tree's build side by side.
#
#   overlap <build log> <test command...> -- <build command...>
#
# Each side runs in a process group of its own. The tests keep the terminal and their priority;
# while tests run (overlap_tests_running), the build runs in the idle scheduling class
# (SCHED_IDLE, and nice 19), so it takes only the cores the tests leave idle and a test's thread
# that wakes takes its core at once: under nice 19 alone the scheduler still gave the build slices
# that held the runtime library's timing-sensitive tests back (median 10.7 and 12.7 s against 8.9
# and 4.5 s alone, beside 7 busy loops on 7 cores; 7.8 s beside them in the idle class). While no
# test runs (the tests side waits for the tree being built), the build runs at the caller's
# priority: in the idle class it would get no core at all on a machine whose cores other work
# keeps busy, and the tests side would wait for it for ever. A keeper beside the build moves its
# processes between the two within a second of each change; moving them back needs the right to
# raise a priority (CAP_SYS_NICE: root in a container may lack it), and without it the build
# stays in the idle class (it says so once). It writes its output to <build log> (not
# interleaved with the tests' lines): on success its lines other than ninja's
# progress lines are printed once both sides are done, on failure all but the progress lines.
# The first side to fail ends the other side's process group, and overlap returns the failing
# side's status. A shell function is a valid command (each side runs in a subshell of the
# caller).
#
# VANTREL_OVERLAP=0 runs the tests, then the build, in the caller's shell (the sequential order;
# the build's output then goes to the terminal as it comes).
#
# The caller's EXIT trap should call overlap_stop, so that an interrupted or failed caller leaves
# neither side running.

overlap_pgids=()
overlap_keeper=""

# Whether tests run now beside the build. The tests side of a plain overlap always runs tests;
# scripts/test's pipeline says so from the sets running (pipeline_running).
overlap_tests_running() { return 0; }

# The pids of a process and of all its descendants (a build's processes: ninja may start its
# compilers in a process group of their own).
overlap_tree() {  # <pid>
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p; hops = 0
        while (q > 1 && hops < 64) {
          if (q == root) { print p; break }
          q = parent[q]; hops++
        }
      }
    }'
}

# Puts a process and its descendants in the idle class at nice 19 (idle) or back in the ordinary
# class at the given nice value (normal); fails when a process could not be moved back.
overlap_set_class() {  # <pid> idle|normal [nice]
  local p status=0
  for p in $(overlap_tree "$1"); do
    if [ "$2" = idle ]; then
      renice --priority 19 -p "$p" >/dev/null 2>&1 || true
      chrt --idle -a -p 0 "$p" 2>/dev/null || true
    else
      if ! chrt --other -a -p 0 "$p" 2>/dev/null || ! renice --priority "${3:-0}" -p "$p" >/dev/null 2>&1; then
        # A process that ended meanwhile is no failure.
        [ ! -e "/proc/$p" ] || status=1
      fi
    fi
  done
  return "$status"
}

# The keeper: every second, the build's processes in the class that fits whether tests run. A
# change is applied twice, a second apart, for the processes started from a parent not yet moved.
overlap_keep_class() {  # <build pid> <the caller's nice>
  local state="" want again=0 stuck=0
  while kill -0 "$1" 2>/dev/null; do
    if overlap_tests_running; then want=idle; else want=normal; fi
    [ "$stuck" = 0 ] || want=idle
    if [ "$want" != "$state" ] || [ "$again" = 1 ]; then
      [ "$want" = "$state" ] && again=0 || again=1
      if ! overlap_set_class "$1" "$want" "$2"; then
        echo "overlap: the build stays in the idle class: moving it back needs the right to raise a priority"
        stuck=1
        want=idle
        overlap_set_class "$1" idle
      fi
      state=$want
    fi
    sleep 1
  done
}

# Ends the process groups of the sides still running and waits for them.
overlap_stop() {
  local g
  if [ -n "$overlap_keeper" ]; then
    kill -TERM -- "-$overlap_keeper" 2>/dev/null || true
    wait "$overlap_keeper" 2>/dev/null || true
    overlap_keeper=""
  fi
  for g in "${overlap_pgids[@]}"; do
    kill -TERM -- "-$g" 2>/dev/null || true
  done
  for g in "${overlap_pgids[@]}"; do
    wait "$g" 2>/dev/null || true
  done
  overlap_pgids=()
}

# The build log without ninja's "[n/m] ..." progress lines.
overlap_build_lines() {
  grep -v -E '^\[[0-9]+/[0-9]+\] ' "$1" || true
}

overlap() {
  local build_log=$1
  shift
  local tests=() build=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    tests+=("$1")
    shift
  done
  if [ $# -eq 0 ] || [ ${#tests[@]} -eq 0 ]; then
    echo "overlap: usage: overlap <build log> <test command...> -- <build command...>" >&2
    return 2
  fi
  shift
  build=("$@")
  if [ ${#build[@]} -eq 0 ]; then
    echo "overlap: no build command given" >&2
    return 2
  fi
  if [ "${VANTREL_OVERLAP:-1}" = 0 ]; then
    "${tests[@]}"
    "${build[@]}"
    return
  fi

  local started=$SECONDS tests_pid build_pid caller_nice
  caller_nice=$(nice)
  # Job control on for the starts only: each background job gets a process group of its own,
  # which overlap_stop ends whole (ctest's tests, ninja's compilers).
  set -m
  ("${tests[@]}") </dev/null &
  tests_pid=$!
  (
    if overlap_tests_running; then
      renice --priority 19 -p "$BASHPID" >/dev/null
      chrt --idle -p 0 "$BASHPID" 2>/dev/null || echo "overlap: SCHED_IDLE not available, the build runs at nice 19 only"
    fi
    "${build[@]}"
  ) </dev/null >"$build_log" 2>&1 &
  build_pid=$!
  overlap_keep_class "$build_pid" "$caller_nice" </dev/null &
  overlap_keeper=$!
  set +m
  overlap_pgids=("$tests_pid" "$build_pid")
  echo "overlap: the build (pid ${build_pid}, idle class while tests run, log ${build_log}) runs beside the tests (pid ${tests_pid})"

  local done_pid status
  local running=("$tests_pid" "$build_pid")
  while [ ${#running[@]} -gt 0 ]; do
    status=0
    wait -n -p done_pid "${running[@]}" || status=$?
    if [ "$status" -ne 0 ]; then
      local other=""
      [ ${#running[@]} -eq 1 ] || other="; the other side was stopped"
      overlap_stop
      if [ "$done_pid" = "$build_pid" ]; then
        echo "overlap: the build failed (status ${status}) after $((SECONDS - started)) s${other}. Its output:"
        overlap_build_lines "$build_log"
      else
        echo "overlap: the tests failed (status ${status}) after $((SECONDS - started)) s${other}"
      fi
      return "$status"
    fi
    if [ "$done_pid" = "$build_pid" ] && [ ${#running[@]} -eq 2 ]; then
      echo "overlap: the build finished after $((SECONDS - started)) s beside the tests"
    fi
    local left=() pid
    for pid in "${running[@]}"; do
      [ "$pid" = "$done_pid" ] || left+=("$pid")
    done
    running=("${left[@]}")
    overlap_pgids=("${running[@]}")
  done
  overlap_stop
  echo "overlap: both sides done after $((SECONDS - started)) s; the build's output:"
  overlap_build_lines "$build_log"
}

# --- The pipeline: every tree's tests as soon as that tree is built, beside what else runs ---
#
# scripts/test runs the sanitizer trees' builds one after the other on one side of overlap (the
# build side, idle class) and the test sets of all three trees on the other, each set starting as
# soon as its tree is built and its memory fits. Memory is shared through claims in a folder
# (pipeline_init <folder> <budget MiB>): a claim names a test set and the MiB it takes at its
# peak (measured; git log of docs/performance.md), from when its tree is built until its tests are done.
#
# - pipeline_set <set> <command...> (test side): waits for the set's claim to be made ready
#   (pipeline_ready, by the build side), then until it may start: when no set runs, when the
#   claims of the sets running and its own fit in the budget together, or when MemAvailable now
#   holds its claim, 2 GiB and what the running sets may still take (each one's claim less the
#   RSS of its processes now: a set's peak comes early, build's in its first 100 s, build-asan's
#   in its first 40 s); and never beside more than VANTREL_PIPELINE_SETS - 1 others (default 2
#   at once: build's tests keep about half of the cores busy, a sanitizer tree's all of them, so
#   a third set would only share the cores). Then it runs the command and drops the claim.
# - pipeline_build <name> <count command> -- <build command...> (build side): runs the build
#   command with VANTREL_JOBS set to what the count command prints (scripts/jobs or
#   `scripts/asan-tree --jobs`) with every claim standing kept back (VANTREL_JOB_RESERVE_MIB:
#   2,048 MiB and the claims): a build counted with a claim fits beside its set at its peak,
#   whenever the set starts. When claims are dropped while it runs and the count taken again with
#   the same free memory (its /proc/meminfo as the build started) comes out higher, the build is
#   ended (ninja ends its compilers; what was compiled stays) and started again with the
#   higher count, so that a long build beside a short test set gets its full count once the set
#   is done.
# - pipeline_ready <set> <MiB>: makes the set's claim (before the next build is counted) and lets
#   it start.
#
# The budget is MemAvailable as the pipeline starts (the first tree built, nothing else running)
# less 2,048 MiB. A set that fails makes its side fail; overlap then ends the other side.

pipeline_dir=""
pipeline_budget=0
# The MiB kept back for the links, which no claim or peak covers.
pipeline_link_reserve_mib=2048

pipeline_init() {  # <folder> <budget MiB>
  pipeline_dir=$1
  pipeline_budget=$2
  mkdir -p "$pipeline_dir"
}

# The MiB of the claims standing (all of them, or with `running` those of the sets running).
pipeline_claimed() {
  local f sum=0 set
  for f in "$pipeline_dir"/claim.*; do
    [ -e "$f" ] || continue
    set=${f##*/claim.}
    if [ "${1:-}" = running ] && [ ! -e "$pipeline_dir/running.$set" ]; then
      continue
    fi
    sum=$((sum + $(cat "$f")))
  done
  echo "$sum"
}

# MemAvailable in MiB (MEMINFO names another meminfo file, for tests).
pipeline_free() {
  echo $(( $(awk '/^MemAvailable:/ {print $2}' "${MEMINFO:-/proc/meminfo}") / 1024 ))
}

# Whether a test set runs now (scripts/test's overlap_tests_running).
pipeline_running() { compgen -G "$pipeline_dir/running.*" >/dev/null; }

# What the sets running may still take: for each, its claim less the RSS of its processes now
# (none when it already holds more).
pipeline_unused() {
  local f set pids=()
  for f in "$pipeline_dir"/running.*; do
    [ -e "$f" ] || continue
    set=${f##*/running.}
    pids+=("$(cat "$f")" "$(cat "$pipeline_dir/claim.$set" 2>/dev/null || echo 0)")
  done
  [ ${#pids[@]} -gt 0 ] || { echo 0; return; }
  ps -e -o pid=,ppid=,rss= | awk -v sets="${pids[*]}" '
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      n = split(sets, a, " ")
      for (i = 1; i <= n; i += 2) { root[a[i]] = 1; claim[a[i]] = a[i + 1] }
      for (p in parent) {
        q = p; hops = 0
        while (q > 1 && hops < 64) {
          if (q in root) { held[q] += rss[p]; break }
          q = parent[q]; hops++
        }
      }
      for (r in root) { left = claim[r] - int(held[r] / 1024); if (left > 0) sum += left }
      print sum + 0
    }'
}

pipeline_claim() {  # <set> <MiB>
  echo "$2" >"$pipeline_dir/claim.$1.new"
  mv "$pipeline_dir/claim.$1.new" "$pipeline_dir/claim.$1"
}

pipeline_ready() {  # <set> <MiB>
  pipeline_claim "$1" "$2"
  touch "$pipeline_dir/ready.$1"
}

pipeline_set() {  # <set> <command...>
  local set=$1
  shift
  while [ ! -e "$pipeline_dir/ready.$set" ]; do
    sleep 1
  done
  local waited=0 fd
  exec {fd}>"$pipeline_dir/lock"
  while :; do
    flock "$fd"
    local running own
    running=$(pipeline_claimed running)
    own=$(cat "$pipeline_dir/claim.$set")
    local sets
    sets=$(find "$pipeline_dir" -maxdepth 1 -name 'running.*' | wc -l)
    if [ "$sets" -ge "${VANTREL_PIPELINE_SETS:-2}" ]; then
      :
    elif [ "$running" -eq 0 ] || [ $((running + own)) -le "$pipeline_budget" ] ||
      [ "$(pipeline_free)" -ge $((own + pipeline_link_reserve_mib + $(pipeline_unused))) ]; then
      echo "$BASHPID" >"$pipeline_dir/running.$set"
      flock -u "$fd"
      break
    fi
    flock -u "$fd"
    if [ "$waited" -eq 0 ]; then
      echo "pipeline: $set waits for memory (${own} MiB beside ${running} MiB running, budget ${pipeline_budget} MiB)"
    fi
    waited=1
    sleep 1
  done
  exec {fd}>&-
  echo "pipeline: $set starts"
  local status=0
  "$@" || status=$?
  rm -f "$pipeline_dir/running.$set" "$pipeline_dir/claim.$set"
  return "$status"
}

pipeline_build() {  # <name> <count command...> -- <build command...>
  local name=$1
  shift
  local count=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    count+=("$1")
    shift
  done
  shift
  local meminfo="$pipeline_dir/meminfo.$name"
  cp /proc/meminfo "$meminfo"
  local jobs more pid status
  pipeline_count() {
    MEMINFO="$meminfo" VANTREL_JOB_RESERVE_MIB=$((pipeline_link_reserve_mib + $(pipeline_claimed))) "${count[@]}"
  }
  jobs=$(pipeline_count)
  trap '[ -z "${pid:-}" ] || kill -TERM -- "-$pid" 2>/dev/null; wait; exit 143' TERM INT
  while :; do
    echo "pipeline: $name with $jobs jobs, $(pipeline_claimed) MiB of tests claimed beside it"
    set -m
    VANTREL_JOBS=$jobs "$@" &
    pid=$!
    set +m
    status=""
    while kill -0 "$pid" 2>/dev/null; do
      sleep 2 &
      wait $! || true
      more=$(pipeline_count)
      if [ "$more" -gt "$jobs" ] && kill -0 "$pid" 2>/dev/null; then
        echo "pipeline: $name: the tests beside it are done, from $jobs to $more jobs"
        kill -TERM -- "-$pid" 2>/dev/null || true
        wait "$pid" || true
        status=restart
        jobs=$more
        break
      fi
    done
    if [ "$status" = restart ]; then
      continue
    fi
    status=0
    wait "$pid" || status=$?
    pid=""
    trap - TERM INT
    return "$status"
  done
}
