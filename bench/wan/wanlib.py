"""Shared pieces of the wide-area benchmark: the link and result records every transport runner
uses, and helpers to run programs inside the link's namespaces, read their output as it comes,
collect their CPU use (os.wait4) and make sure none outlives a run.

A transport runner is a module exposing
    run(transport: str, link: Link, seconds: float, work: pathlib.Path) -> Result
that moves data from link.client_ns (sender) to link.server_ns (receiver) for about `seconds`
seconds, samples the bytes received at the receiver every ~100 ms and stops both ends.
"""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field

TERM_GRACE_S = 2.0  # how long a process gets between SIGTERM and SIGKILL
WAIT_POLL_S = 0.02  # poll period while waiting for a child to exit


@dataclass
class Link:
    name: str  # wan-link NAME
    client_ns: str  # NAME-a
    server_ns: str  # NAME-b
    client_addr: str  # "10.77.0.1"
    server_addr: str  # "10.77.0.2"
    rate_mbit: float
    rtt_ms: float
    loss: float  # fraction, e.g. 0.01
    build: pathlib.Path  # build folder (build/default), absolute


@dataclass
class Result:
    samples: list[tuple[float, int]]  # (seconds since the sender was started, payload bytes
    #  received so far at the receiver), every ~100 ms
    cpu_seconds: float  # user+system CPU of the sending and receiving processes
    error: str | None = None  # why the run failed (None: it ran)
    note: str = ""  # anything worth showing (e.g. "completed at 13.2 s")


def in_namespace(ns: str, argv: list[str]) -> list[str]:
    """The command line that runs argv inside network namespace ns (ip netns exec execs it, so
    the child's pid is the program's own pid)."""
    return ["ip", "netns", "exec", ns, *argv]


class LineReader:
    """Reads a pipe line by line in a thread, keeping each line with its arrival time
    (time.monotonic()). lines() returns a snapshot; wait_for() blocks until a line matches."""

    def __init__(self, pipe) -> None:
        self._pipe = pipe
        self._lines: list[tuple[float, str]] = []
        self._cond = threading.Condition()
        self._done = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        for raw in iter(self._pipe.readline, b""):
            now = time.monotonic()
            with self._cond:
                self._lines.append((now, raw.decode(errors="replace").rstrip("\n")))
                self._cond.notify_all()
        with self._cond:
            self._done = True
            self._cond.notify_all()

    def lines(self) -> list[tuple[float, str]]:
        with self._cond:
            return list(self._lines)

    def text(self) -> str:
        return "\n".join(line for _, line in self.lines())

    def wait_for(self, predicate, timeout: float) -> bool:
        """True once a line satisfies predicate(line); False on time-out or end of output."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if any(predicate(line) for _, line in self._lines):
                    return True
                left = deadline - time.monotonic()
                if self._done or left <= 0:
                    return False
                self._cond.wait(left)

    def join(self, timeout: float = 2.0) -> None:
        self._thread.join(timeout)


class Proc:
    """A child process whose stdout and stderr are read as they come. Reap it with wait() (or
    stop()), which records its exit status and CPU seconds from os.wait4's rusage."""

    def __init__(self, argv: list[str], name: str) -> None:
        self.name = name
        self.argv = argv
        self.started = time.monotonic()
        self._popen = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self.out = LineReader(self._popen.stdout)
        self.err = LineReader(self._popen.stderr)
        self.returncode: int | None = None
        self.cpu_seconds = 0.0

    @property
    def pid(self) -> int:
        return self._popen.pid

    def wait(self, timeout: float) -> bool:
        """Reaps the child if it exits within timeout; True when it has exited."""
        deadline = time.monotonic() + timeout
        while self.returncode is None:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self._reaped(status, usage)
                break
            if time.monotonic() >= deadline:
                return False
            time.sleep(WAIT_POLL_S)
        return True

    def _reaped(self, status: int, usage) -> None:
        self.returncode = os.waitstatus_to_exitcode(status)
        self._popen.returncode = self.returncode  # already reaped: Popen must not wait again
        self.cpu_seconds = usage.ru_utime + usage.ru_stime
        self.out.join()
        self.err.join()

    def stop(self) -> None:
        """SIGTERM, then SIGKILL after TERM_GRACE_S; always reaps the child."""
        if self.returncode is not None:
            return
        self._signal(signal.SIGTERM)
        if not self.wait(TERM_GRACE_S):
            self._signal(signal.SIGKILL)
            self.wait(TERM_GRACE_S * 5)

    def _signal(self, sig: int) -> None:
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass

    def failure(self) -> str | None:
        """None when the child exited 0, else why it failed (with the end of its stderr)."""
        if self.returncode == 0:
            return None
        tail = " | ".join(line for _, line in self.err.lines()[-3:])
        how = "still running" if self.returncode is None else f"exit status {self.returncode}"
        return f"{self.name}: {how}" + (f": {tail}" if tail else "")


@dataclass
class Processes:
    """The processes of one run; as a context manager it stops and reaps every one still
    running when the block ends, also on an exception or Ctrl-C."""

    procs: list[Proc] = field(default_factory=list)

    def start(self, argv: list[str], name: str) -> Proc:
        proc = Proc(argv, name)
        self.procs.append(proc)
        return proc

    def cpu_seconds(self) -> float:
        return sum(p.cpu_seconds for p in self.procs)

    def __enter__(self) -> "Processes":
        return self

    def __exit__(self, *exc) -> None:
        for proc in self.procs:
            proc.stop()

