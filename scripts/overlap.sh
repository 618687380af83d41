# Sourced by scripts/test (and by its check, scripts/tests/overlap_test.sh): runs one tree's tests
# and the next tree's build side by side.
#
#   overlap <build log> <test command...> -- <build command...>
#
# Each side runs in a process group of its own. The tests keep the terminal and their priority;
# the build runs in the idle scheduling class (SCHED_IDLE, and nice 19), so it takes only the
# cores the tests leave idle and a test's thread that wakes takes its core at once: under nice 19
# alone the scheduler still gave the build slices that held the runtime library's
# timing-sensitive tests back (median 10.7 and 12.7 s against 8.9 and 4.5 s alone, beside 7
# busy loops on 7 cores; 7.8 s beside them in the idle class). It writes its output to
# <build log> (not interleaved with the tests' lines): on success its lines other than ninja's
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

# Ends the process groups of the sides still running and waits for them.
overlap_stop() {
  local g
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

  local started=$SECONDS tests_pid build_pid
  # Job control on for the two starts only: each background job gets a process group of its own,
  # which overlap_stop ends whole (ctest's tests, ninja's compilers).
  set -m
  ("${tests[@]}") </dev/null &
  tests_pid=$!
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    chrt --idle -p 0 "$BASHPID" 2>/dev/null || echo "overlap: SCHED_IDLE not available, the build runs at nice 19 only"
    "${build[@]}"
  ) </dev/null >"$build_log" 2>&1 &
  build_pid=$!
  set +m
  overlap_pgids=("$tests_pid" "$build_pid")
  echo "overlap: the build (pid ${build_pid}, idle class, log ${build_log}) runs beside the tests (pid ${tests_pid})"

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
  overlap_pgids=()
  echo "overlap: both sides done after $((SECONDS - started)) s; the build's output:"
  overlap_build_lines "$build_log"
}
