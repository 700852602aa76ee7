"""Baseline transport runners of the wide-area benchmark: kernel TCP with BBR or CUBIC (iperf3)
and UDT (udt_stream, built beside this file). See wanlib.py for the runner interface.

    run("tcp-bbr" | "tcp-cubic" | "udt", link, seconds, work) -> wanlib.Result

The receiver's byte count is sampled every 100 ms at the receiver: iperf3's server reports
(-i 0.1, text, flushed per line) and udt_stream recv's progress lines. Times are placed on the
sender's clock from the arrival times of those lines.
"""

from __future__ import annotations

import json
import pathlib
import re
import shutil

from wanlib import Link, Processes, Result, in_namespace

TRANSPORTS = ("tcp-bbr", "tcp-cubic", "udt")
IPERF_PORT = "5201"
UDT_PORT = "9000"
READY_TIMEOUT_S = 5.0  # a server must be listening by then
CONNECT_SLACK_S = 30.0  # beyond `seconds`: connection set-up and the end of the test
RECEIVER_END_S = 3.0  # the receiver must end this long after the sender (else it is stopped)
INTERVAL_S = "0.1"
KIB = 1024
UNIT_FACTOR = {"": 1, "K": KIB, "M": KIB**2, "G": KIB**3}
# "[  5]   0.00-0.10   sec  1220 KBytes  97600 KBytes/sec" (one stream, so no [SUM] lines)
IPERF_INTERVAL = re.compile(r"^\[\s*\d+\]\s+([\d.]+)-([\d.]+)\s+sec\s+([\d.]+)\s+([KMG]?)Bytes")
IPERF_SUMMARY_SEPARATOR = "- - - -"


def run(transport: str, link: Link, seconds: float, work: pathlib.Path) -> Result:
    if transport in ("tcp-bbr", "tcp-cubic"):
        return _run_iperf(transport.removeprefix("tcp-"), link, seconds, work)
    if transport == "udt":
        return _run_udt(link, seconds, work)
    return Result([], 0.0, error=f"stream_runners: unknown transport {transport}")


def _run_iperf(cc: str, link: Link, seconds: float, work: pathlib.Path) -> Result:
    if shutil.which("iperf3") is None:
        return Result([], 0.0, error="iperf3 is not installed (scripts/install-deps bench)")
    server_argv = ["iperf3", "-s", "-1", "-B", link.server_addr, "-p", IPERF_PORT]
    server_argv += ["-i", INTERVAL_S, "-f", "K", "--forceflush"]
    client_argv = ["iperf3", "-c", link.server_addr, "-B", link.client_addr, "-p", IPERF_PORT]
    client_argv += ["-C", cc, "-t", str(max(1, round(seconds))), "--json"]  # whole seconds only
    with Processes() as procs:
        server, client = _run_across(procs, link, (server_argv, "iperf3 server"),
                                     ("out", "Server listening"), (client_argv, "iperf3 client"),
                                     seconds)
        if client is None:
            return Result([], 0.0, error=f"iperf3 server did not start: {server.err.text()}")
    (work / f"iperf3-{cc}-server.txt").write_text(server.out.text())
    (work / f"iperf3-{cc}-client.json").write_text(client.out.text())
    error = client.failure() or server.failure()
    samples = _iperf_samples(server.out.lines(), client.started)
    note, json_error = _iperf_client_note(client.out.text())
    if not samples and error is None:
        error = "iperf3 server reported no intervals"
    return Result(samples, procs.cpu_seconds(), error=error or json_error, note=note)


def _run_across(procs: Processes, link: Link, receiver: tuple[list[str], str],
                ready: tuple[str, str], sender: tuple[list[str], str], seconds: float):
    """Starts the receiver (argv, name) in the server's namespace and waits until its output
    stream ("out" or "err") shows the ready text, then runs the sender (argv, name) in the
    client's namespace for `seconds` plus the set-up slack. The receiver gets RECEIVER_END_S to
    end after the sender (else SIGTERM, which ends it cleanly: the close did not reach it).
    Returns (receiver, sender), sender None when the receiver never got ready."""
    receiving = procs.start(in_namespace(link.server_ns, receiver[0]), receiver[1])
    stream, text = ready
    if not getattr(receiving, stream).wait_for(lambda line: text in line, READY_TIMEOUT_S):
        return receiving, None
    sending = procs.start(in_namespace(link.client_ns, sender[0]), sender[1])
    sending.wait(seconds + CONNECT_SLACK_S)
    if not receiving.wait(RECEIVER_END_S):
        receiving.stop()
    return receiving, sending


def _iperf_samples(lines: list[tuple[float, str]], sender_start: float) -> list[tuple[float, int]]:
    """Cumulative received bytes per server interval. The server's clock starts at its test
    start; that moment is estimated as the earliest (arrival - interval end) over all lines,
    since each line arrives just after its interval ends."""
    intervals = []
    for arrival, line in lines:
        if line.startswith(IPERF_SUMMARY_SEPARATOR):
            break
        m = IPERF_INTERVAL.match(line)
        if m:
            end = float(m.group(2))
            intervals.append((arrival, end, round(float(m.group(3)) * UNIT_FACTOR[m.group(4)])))
    if not intervals:
        return []
    origin = min(arrival - end for arrival, end, _ in intervals)
    samples, total = [], 0
    for _, end, nbytes in intervals:
        total += nbytes
        samples.append((origin + end - sender_start, total))
    return samples


def _iperf_client_note(text: str) -> tuple[str, str | None]:
    """The client's retransmits (note) and its error, from its JSON report."""
    try:
        report = json.loads(text)
    except json.JSONDecodeError:
        return "", "iperf3 client printed no JSON report"
    if report.get("error"):
        return "", f"iperf3 client: {report['error']}"
    sent = report.get("end", {}).get("sum_sent", {})
    return f"retransmits {sent.get('retransmits', '?')} segments", None


def _run_udt(link: Link, seconds: float, work: pathlib.Path) -> Result:
    program = link.build / "bench" / "wan" / "udt_stream"
    if not program.exists():
        why = f"{program} is not built (it needs libudt-dev: scripts/install-deps bench)"
        return Result([], 0.0, error=why)
    recv_argv = [str(program), "recv", "--port", UDT_PORT, "--bind", link.server_addr]
    send_argv = [str(program), "send", "--host", link.server_addr, "--port", UDT_PORT]
    send_argv += ["--seconds", f"{seconds:g}"]
    with Processes() as procs:
        receiver, sender = _run_across(procs, link, (recv_argv, "udt_stream recv"),
                                       ("err", "listening"), (send_argv, "udt_stream send"),
                                       seconds)
        if sender is None:
            return Result([], 0.0, error=f"udt_stream recv did not start: {receiver.err.text()}")
    (work / "udt-recv.txt").write_text(receiver.out.text())
    error = sender.failure() or receiver.failure()
    samples = _udt_samples(receiver.out.lines(), receiver.started, sender.started)
    note = "; ".join(
        f"{who} {line.removeprefix('perfmon ')}"
        for who, proc in (("sender", sender), ("receiver", receiver))
        for _, line in proc.out.lines()
        if line.startswith("perfmon ")
    )
    return Result(samples, procs.cpu_seconds(), error=error, note=note)


def _udt_samples(
    lines: list[tuple[float, str]], receiver_start: float, sender_start: float
) -> list[tuple[float, int]]:
    """udt_stream recv's "<ms> <bytes>" lines on the sender's clock (from the sender's start)."""
    samples = []
    for _, line in lines:
        fields = line.split()
        if len(fields) == 2 and fields[0].isdigit() and fields[1].isdigit():
            t = receiver_start + int(fields[0]) / 1000 - sender_start
            if t >= 0:
                samples.append((t, int(fields[1])))
    return samples
