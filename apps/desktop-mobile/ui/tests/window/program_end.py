#!/usr/bin/env python3
"""Stands in for the program where a flow needs to see how it ends: WebKit's WebDriver service
launches this in its place, and it runs VANTREL_RECORDED_PROGRAM with the same arguments and
environment as its child. In the folder VANTREL_PROGRAM_ENDS, run N (counted from 0) leaves
N.pid (the program's PID, written once it started), N.log (its standard output and error) and,
when it has ended, N.status (its return code: negative for the signal that ended it). The program
is killed when this ends first."""

import ctypes
import os
import signal
import subprocess
import sys

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def die_with_recorder():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def main():
    folder = os.environ["VANTREL_PROGRAM_ENDS"]
    program = os.environ["VANTREL_RECORDED_PROGRAM"]
    run = sum(1 for name in os.listdir(folder) if name.endswith(".pid"))
    with open(os.path.join(folder, "%d.log" % run), "w") as log:
        proc = subprocess.Popen([program] + sys.argv[1:], stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=die_with_recorder)
    with open(os.path.join(folder, "%d.pid.part" % run), "w") as out:
        out.write(str(proc.pid))
    os.rename(os.path.join(folder, "%d.pid.part" % run), os.path.join(folder, "%d.pid" % run))
    code = proc.wait()
    with open(os.path.join(folder, "%d.status.part" % run), "w") as out:
        out.write(str(code))
    os.rename(os.path.join(folder, "%d.status.part" % run), os.path.join(folder, "%d.status" % run))
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
