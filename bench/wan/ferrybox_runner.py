#!/usr/bin/env python3
"""The ferrybox program across the emulated wide-area link: one transport runner of bench/wan.

The client (`ferrybox`, batch mode) runs in the link's client namespace and uploads one large file
of random bytes to `ferrybox-testpeer transfer` in the server namespace, over the UDP transport
("mxwan": protocol udp), over TCP ("mxtcp": protocol tcp) or through the HTTP tunnel ("http":
protocol http, to the peer's tunnel endpoint on HTTP_PORT, the program's default tunnel port).
The cloud service the client asks to validate its API key (`ferrybox-testpeer cloud`) runs on the
loopback of the client namespace.

What is measured, at the receiver: the peer writes an upload into a work file beside its final
name ("#work_file#<name>" in the bucket folder), in order from offset 0 and without preallocating
it, and renames it when the file is complete. The size of the work file (or of the final file once
renamed) is therefore the count of payload bytes the peer has received and written; it is sampled
every 100 ms, timed from the client's start. Over the UDP transport the peer writes only data that
has arrived in order, so bytes held behind a lost packet count once the gap is filled (the count
can stand still for a moment and then jump): that is the goodput a user of the link gets.

Files kept between runs, in "ferrybox-wan-cache" beside `work` (work's parent folder): the payload
(one file per size, rate_mbit x 1e6/8 x (seconds + 5) bytes rounded up to a MiB, so that the upload
outlasts the window at the link rate) and a benchmark CA with a server certificate naming the
server address (the client matches DNS names only, so the address is listed as a DNS name as well
as an IP address). The user's password and the API key are random for every run.

Usage, as a module (the wide-area benchmark):
    import ferrybox_runner
    result = ferrybox_runner.run("mxwan", link, 20.0, work)
Usage, by hand on a link that is up (prints the Result as JSON, exits 1 when it holds an error):
    bench/wan/ferrybox_runner.py mxwan|mxtcp|http NAME --rate-mbit R [--rtt-ms T] [--loss P]
        [--seconds S] [--work DIR] [--build DIR]
"""

from __future__ import annotations

import argparse
import dataclasses
import fcntl
import json
import os
import pathlib
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from wanlib import Link, Proc, Processes, Result, in_namespace

PEER_PORT = 49221  # the engine's fixed port: TCP channels and UDP sessions
HTTP_PORT = 8080  # the program's default HTTP tunnel port
PROTOCOLS = {"mxwan": "udp", "mxtcp": "tcp", "http": "http"}
SAMPLE_S = 0.1
MARGIN_S = 1.0  # sampled beyond `seconds` of data flow
FIRST_BYTE_LIMIT_S = 30.0  # a client that moves nothing for this long has failed
LISTEN_LIMIT_S = 5.0  # for a peer's "listening on" line
CANCEL_GRACE_S = 5.0  # between the client's SIGINT and Proc.stop (SIGTERM, then SIGKILL)
EXTRA_SECONDS = 5.0  # payload beyond the window, so the source outlasts it at the link rate
MIB = 1 << 20
CHUNK = 4 * MIB
TAIL_LINES = 12
USER = "wanbench"
TARGET = "wan"  # bucket folder the upload goes to
WORK_PREFIX = "#work_file#"  # the peer's name for a file still being received
CERT_DAYS = 3650
LISTENING = "listening on "


class _RunError(Exception):
    """A run that cannot go on; the text says why."""


def _tail(proc: Proc) -> str:
    """The last lines of a program's standard output and error, for a failure's text."""
    lines = [f"out: {line}" for _, line in proc.out.lines()[-TAIL_LINES:]]
    lines += [f"err: {line}" for _, line in proc.err.lines()[-TAIL_LINES:]]
    return "\n".join(lines) or "(no output)"


def _await_listening(proc: Proc) -> str:
    """The "ADDR:PORT" of a peer's first line "listening on ADDR:PORT"."""
    if not proc.out.wait_for(lambda line: line.startswith(LISTENING), LISTEN_LIMIT_S):
        proc.wait(0)
        how = "did not start" if proc.returncode is not None else "did not listen in time"
        raise _RunError(f"{proc.name} {how}:\n{_tail(proc)}")
    return next(line for _, line in proc.out.lines() if line.startswith(LISTENING))[len(LISTENING):]


def _cache_dir(work: pathlib.Path) -> pathlib.Path:
    cache = work.resolve().parent / "ferrybox-wan-cache"
    cache.mkdir(mode=0o700, exist_ok=True)
    return cache


def _locked_build(target: pathlib.Path, lock: pathlib.Path, make) -> pathlib.Path:
    """`target`, made by make(tmp_path) into a temporary name and renamed, under a file lock."""
    with open(lock, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        if not target.exists():
            tmp = target.with_name(f".{target.name}.{os.getpid()}")
            try:
                make(tmp)
                tmp.rename(target)
            finally:
                _remove(tmp)
    return target


def _remove(path: pathlib.Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        path.unlink(missing_ok=True)


def _payload(link: Link, seconds: float, work: pathlib.Path) -> pathlib.Path:
    want = link.rate_mbit * 1e6 / 8 * (seconds + EXTRA_SECONDS)
    size = -(-int(want) // MIB) * MIB

    def write(path: pathlib.Path) -> None:
        with open(path, "wb") as f:
            for done in range(0, size, CHUNK):
                f.write(os.urandom(min(CHUNK, size - done)))

    cache = _cache_dir(work)
    return _locked_build(cache / f"payload-{size}.bin", cache / "payload.lock", write)


def _openssl(*args: str, cwd: pathlib.Path) -> None:
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise _RunError(f"openssl {args[0]} failed: {done.stderr.strip()}")


def _make_certs(folder: pathlib.Path, address: str) -> None:
    folder.mkdir(mode=0o700)
    days = str(CERT_DAYS)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", days, "-subj", "/CN=ferrybox wan bench CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
             "-out", "server.csr", "-subj", f"/CN={address}", cwd=folder)
    (folder / "server.ext").write_text(
        f"subjectAltName = DNS:{address}, IP:{address}\n"
        "extendedKeyUsage = serverAuth\nbasicConstraints = CA:FALSE\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", days, "-sha256", "-extfile", "server.ext",
             "-out", "server.pem", cwd=folder)


def _certs(link: Link, work: pathlib.Path) -> pathlib.Path:
    cache = _cache_dir(work)
    return _locked_build(cache / f"certs-{link.server_addr}", cache / "certs.lock",
                         lambda path: _make_certs(path, link.server_addr))


def _write_private(path: pathlib.Path, text: str) -> None:
    path.unlink(missing_ok=True)
    with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(text)


def _start_cloud(link: Link, work: pathlib.Path, key: str, procs: Processes) -> str:
    """Starts the key-validation service on the client namespace's loopback; its URL."""
    keys = work / "keys.json"
    _write_private(keys, json.dumps({"keys": {key: {"validAgentsList": [link.server_addr]}}}))
    peer = str(link.build / "testpeer" / "ferrybox-testpeer")
    argv = [peer, "cloud", "--keys", str(keys), "--listen", "127.0.0.1:0"]
    return "http://" + _await_listening(procs.start(in_namespace(link.client_ns, argv), "cloud"))


def _start_peer(transport: str, link: Link, work: pathlib.Path, certs: pathlib.Path,
                password: str, procs: Processes) -> Proc:
    """Starts the transfer peer (TCP and UDP on PEER_PORT, for "http" also the tunnel endpoint on
    HTTP_PORT) in the server namespace."""
    (work / "peer.log").unlink(missing_ok=True)
    argv = [str(link.build / "testpeer" / "ferrybox-testpeer"), "transfer",
            "--listen", f"{link.server_addr}:{PEER_PORT}",
            "--cert", str(certs / "server.pem"), "--key", str(certs / "server.key"),
            "--user", USER, "--password", password, "--log", str(work / "peer.log"),
            "--bucket", str(work / "bucket"), "--after-logon", "session"]
    if PROTOCOLS[transport] == "http":
        argv += ["--http-listen", f"{link.server_addr}:{HTTP_PORT}"]
    peer = procs.start(in_namespace(link.server_ns, argv), "peer")
    _await_listening(peer)
    return peer


def _write_config(transport: str, link: Link, work: pathlib.Path, certs: pathlib.Path,
                  admin_url: str, key: str, password: str) -> pathlib.Path:
    config = work / "client.cfg"
    lines = [f"apikey = {key}", f"admin-url = {admin_url}", f"server = {link.server_addr}",
             f"protocol = {PROTOCOLS[transport]}", f"cert-file = {certs / 'ca.pem'}",
             f"username = {USER}", f"password = {password}", "retries = 0", "probelb = false"]
    if PROTOCOLS[transport] == "http":
        lines.append(f"http-port = {HTTP_PORT}")
    _write_private(config, "\n".join(lines + [""]))
    return config


def _open_stdin(work: pathlib.Path) -> tuple[pathlib.Path, int]:
    """A FIFO for the client's standard input and a descriptor that holds it open (read and
    write, so neither end waits): batch mode cancels the transfer when its input ends."""
    fifo = work / "client.stdin"
    fifo.unlink(missing_ok=True)
    os.mkfifo(fifo, 0o600)
    return fifo, os.open(fifo, os.O_RDWR | os.O_CLOEXEC)


def _start_client(link: Link, config: pathlib.Path, fifo: pathlib.Path, payload: pathlib.Path,
                  procs: Processes) -> Proc:
    ferrybox = [str(link.build / "apps" / "ferrybox" / "ferrybox"), "--config-file", str(config),
                "-b", "-d", "upload", str(payload), f"hvc://{TARGET}/"]
    # The shell only opens the FIFO and execs the program, so the pid stays the program's.
    argv = ["sh", "-c", 'f=$1; shift; exec "$@" <"$f"', "sh", str(fifo), *ferrybox]
    return procs.start(in_namespace(link.client_ns, argv), "client")


@dataclasses.dataclass
class _Watch:
    samples: list[tuple[float, int]] = dataclasses.field(default_factory=list)
    first: float | None = None  # seconds from the client's start to the first received byte
    done_at: float | None = None  # when the peer held the whole file
    error: str | None = None


def _received(folder: pathlib.Path, name: str) -> tuple[int, bool]:
    """Bytes the peer has written of the upload, and whether it is complete (renamed)."""
    for path, complete in ((folder / (WORK_PREFIX + name), False), (folder / name, True)):
        try:
            return path.stat().st_size, complete
        except FileNotFoundError:
            pass
    return 0, False


def _watch(client: Proc, folder: pathlib.Path, name: str, seconds: float) -> _Watch:
    """Samples the receiver every SAMPLE_S until `seconds` of data flow (+ MARGIN_S) have been
    seen, the upload is complete, the client ends or nothing arrives within FIRST_BYTE_LIMIT_S."""
    w = _Watch()
    tick = client.started
    while True:
        tick = max(tick + SAMPLE_S, time.monotonic())
        time.sleep(max(0.0, tick - time.monotonic()))
        ended = client.wait(0)  # before sampling: a complete upload is renamed before the end
        now = time.monotonic() - client.started
        got, complete = _received(folder, name)
        w.samples.append((round(now, 3), got))
        if got > 0 and w.first is None:
            w.first = now
        if complete:
            w.done_at = now
            return w
        if ended:
            w.error = (f"the client ended (exit {client.returncode}) at {now:.1f} s with {got} "
                       f"bytes received, before the window closed:\n{_tail(client)}")
            return w
        if w.first is None and now >= FIRST_BYTE_LIMIT_S:
            w.error = f"no byte arrived within {FIRST_BYTE_LIMIT_S:.0f} s:\n{_tail(client)}"
            return w
        if w.first is not None and now >= w.first + seconds + MARGIN_S:
            return w


def _cancel(client: Proc) -> None:
    """Ends the client as a user would (SIGINT: cancel), forcibly when that does not end it."""
    if client.returncode is None:
        os.kill(client.pid, signal.SIGINT)
        if not client.wait(CANCEL_GRACE_S):
            client.stop()


def _protocol_error(transport: str, client: Proc) -> str | None:
    """Why the client's "Transfer protocol" line does not name `transport` (None: it does)."""
    found = re.findall(r"^Transfer protocol: (\S+)", client.out.text(), re.MULTILINE)
    if found == [transport]:
        return None
    said = ", ".join(found) if found else "no 'Transfer protocol' line"
    return f"the client was to use {transport} but reported {said}:\n{_tail(client)}"


def _note(w: _Watch) -> str:
    parts = [f"first byte at {w.first:.2f} s" if w.first is not None else "no byte received"]
    if w.done_at is not None:
        parts.append(f"completed at {w.done_at:.1f} s")
    return "; ".join(parts)


def run(transport: str, link: Link, seconds: float, work: pathlib.Path) -> Result:
    """Uploads with ferrybox across `link` for about `seconds` of data flow; see the top."""
    if transport not in PROTOCOLS:
        return Result([], 0.0, error=f"unknown transport {transport!r} (mxwan, mxtcp or http)")
    work = work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    bucket = work / "bucket"
    keep = -1
    try:
        payload, certs = _payload(link, seconds, work), _certs(link, work)
        _remove(bucket)
        bucket.mkdir()
        key, password = secrets.token_hex(16), secrets.token_urlsafe(18)
        fifo, keep = _open_stdin(work)
        with Processes() as procs:
            admin_url = _start_cloud(link, work, key, procs)
            peer = _start_peer(transport, link, work, certs, password, procs)
            config = _write_config(transport, link, work, certs, admin_url, key, password)
            client = _start_client(link, config, fifo, payload, procs)
            w = _watch(client, bucket / TARGET, payload.name, seconds)
            _cancel(client)
            peer.stop()
        error = w.error or _protocol_error(transport, client)
        return Result(w.samples, client.cpu_seconds + peer.cpu_seconds, error=error, note=_note(w))
    except (_RunError, OSError, subprocess.SubprocessError) as e:
        return Result([], 0.0, error=f"{transport}: {e}")
    finally:
        if keep >= 0:
            os.close(keep)
        _remove(bucket)


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    ap = argparse.ArgumentParser(description="ferrybox across a wan-link that is up")
    ap.add_argument("transport", choices=sorted(PROTOCOLS))
    ap.add_argument("name", help="the wan-link NAME (namespaces NAME-a and NAME-b)")
    ap.add_argument("--rate-mbit", type=float, required=True)
    ap.add_argument("--rtt-ms", type=float, default=0.0, help="recorded only")
    ap.add_argument("--loss", type=float, default=0.0, help="recorded only; fraction, e.g. 0.01")
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--work", type=pathlib.Path, help="default: a new folder in $TMPDIR")
    ap.add_argument("--build", type=pathlib.Path, default=here.parent.parent / "build" / "default")
    args = ap.parse_args()
    work = args.work or pathlib.Path(tempfile.mkdtemp(prefix="ferrybox-wan-"))
    link = Link(args.name, f"{args.name}-a", f"{args.name}-b", "10.77.0.1", "10.77.0.2",
                args.rate_mbit, args.rtt_ms, args.loss, args.build.resolve())
    result = run(args.transport, link, args.seconds, work)
    print(json.dumps(dataclasses.asdict(result)))
    return 1 if result.error else 0


if __name__ == "__main__":
    sys.exit(main())
