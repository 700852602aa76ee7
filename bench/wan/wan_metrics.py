"""Figures of one run of the wide-area benchmark, computed from its receiver samples
(wanlib.Result.samples: seconds since the sender's start, payload bytes received so far) and the
emulator's counters. Pure functions: no I/O."""

from __future__ import annotations

from dataclasses import dataclass

STEADY_FROM = 0.25  # steady window: t0 + 0.25 x seconds ...
STEADY_TO = 0.75  # ... to t0 + 0.75 x seconds (5 s to 15 s for the default 20 s)
MIN_WINDOW_S = 1.0  # a shorter steady window (source exhausted early) is not a figure
RAMP_FRACTION = 0.9  # "time to 90 % of the link rate"
RAMP_WINDOW_S = 1.0  # ... measured as the goodput over the last second
BITS = 8
GB = 1e9


@dataclass
class Figures:
    goodput_bps: float | None  # steady goodput (payload bits per second at the receiver)
    link_fraction: float | None  # goodput / link rate
    ramp_s: float | None  # time to 90 % of the link rate from the sender's start (None: never)
    wire_overhead: float | None  # (forward bytes into the emulator - payload) / payload
    cpu_s_per_gb: float | None  # CPU seconds of both ends per GB of payload
    payload_bytes: int  # payload received in the whole run
    remark: str = ""  # why a figure is missing or computed on a shorter window


def bytes_at(samples: list[tuple[float, int]], t: float) -> float:
    """Bytes received by time t, linear between samples (clamped to the first and last)."""
    if t <= samples[0][0]:
        return samples[0][1]
    for (t1, b1), (t2, b2) in zip(samples, samples[1:]):
        if t <= t2:
            return b1 + (b2 - b1) * (t - t1) / (t2 - t1) if t2 > t1 else b2
    return samples[-1][1]


def steady_goodput(samples: list[tuple[float, int]], seconds: float) -> tuple[float | None, str]:
    """Goodput in bit/s between t0 + 0.25 x seconds and t0 + 0.75 x seconds, t0 being the time
    of the first sample with bytes > 0. When the samples end earlier, so does the window (and
    the remark says so)."""
    started = [t for t, b in samples if b > 0]
    if not started:
        return None, "no payload received"
    t0 = started[0]
    begin, end = t0 + STEADY_FROM * seconds, t0 + STEADY_TO * seconds
    remark = ""
    if samples[-1][0] < end:
        end = samples[-1][0]
        remark = f"steady window cut to {end - begin:.1f} s (samples end at {end:.1f} s)"
    if end - begin < MIN_WINDOW_S:
        return None, f"samples end at {samples[-1][0]:.1f} s, before the steady window"
    return (bytes_at(samples, end) - bytes_at(samples, begin)) * BITS / (end - begin), remark


def ramp_time(samples: list[tuple[float, int]], rate_bps: float) -> float | None:
    """First sample time at which the goodput over the preceding second reaches 90 % of
    rate_bps; None when it never does."""
    for t, b in samples:
        if t < RAMP_WINDOW_S:
            continue
        recent = (b - bytes_at(samples, t - RAMP_WINDOW_S)) * BITS / RAMP_WINDOW_S
        if recent >= RAMP_FRACTION * rate_bps:
            return t
    return None


def figures(
    samples: list[tuple[float, int]],
    seconds: float,
    rate_bps: float,
    cpu_seconds: float,
    forward_bytes_in: int | None,
) -> Figures:
    """All figures of one run. forward_bytes_in: bytes the emulator took in on the forward
    (sender to receiver) direction during the run, None when its counters were not read."""
    if not samples:
        return Figures(None, None, None, None, None, 0, "no samples")
    payload = samples[-1][1]
    goodput, remark = steady_goodput(samples, seconds)
    overhead = None
    if forward_bytes_in is not None and payload > 0:
        overhead = (forward_bytes_in - payload) / payload
    return Figures(
        goodput_bps=goodput,
        link_fraction=None if goodput is None else goodput / rate_bps,
        ramp_s=ramp_time(samples, rate_bps),
        wire_overhead=overhead,
        cpu_s_per_gb=cpu_seconds / (payload / GB) if payload > 0 else None,
        payload_bytes=payload,
        remark=remark,
    )
