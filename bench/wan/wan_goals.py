"""The goals of the wide-area benchmark, judged on one run's records: each goal yields lines
"MET" / "MISSED" with the figures, or "NOT MEASURED" when a case or transport it needs did not
run (or failed). A missed goal is a finding, not an error."""

from __future__ import annotations

import math
from dataclasses import dataclass

from wan_report import RunRecord

LINK_SHARE = 0.90  # mxwan's goodput as a share of the link rate
BBR_FACTOR = 1.5  # mxwan / tcp-bbr at RTT 200 ms, 1 % loss
UDT_FACTOR = 10.0  # mxwan / udt at 1 % loss, RTT >= 100 ms
CUBIC_FACTOR = 50.0  # mxwan / tcp-cubic at 1 % loss, RTT >= 100 ms
MAX_LOSS_FOR_SHARE = 0.02
FAST_RATE_MBIT = 500.0


@dataclass(frozen=True)
class Verdict:
    goal: str
    case: str
    state: str  # "MET", "MISSED" or "NOT MEASURED"
    detail: str

    def line(self) -> str:
        return f"{self.state:12} {self.goal} [{self.case}]: {self.detail}"


def _goodput(records: dict, key: tuple, transport: str) -> float | None:
    record = records.get((*key, transport))
    if record is None or record.error or record.figures is None:
        return None
    return record.figures.goodput_bps


def _share(records: dict, key: tuple, goal: str) -> Verdict:
    rate, rtt, loss = key
    case = f"{rate:g} Mbit/s, {rtt:g} ms, {loss * 100:g} %"
    got = _goodput(records, key, "mxwan")
    if got is None:
        return Verdict(goal, case, "NOT MEASURED", "mxwan has no goodput here")
    share = got / (rate * 1e6)
    state = "MET" if share >= LINK_SHARE else "MISSED"
    return Verdict(goal, case, state, f"mxwan {got / 1e6:.1f} Mbit/s = {share:.3f} of the link")


def _ratio(records: dict, key: tuple, other: str, factor: float) -> Verdict:
    rate, rtt, loss = key
    case = f"{rate:g} Mbit/s, {rtt:g} ms, {loss * 100:g} %"
    goal = f"mxwan >= {factor:g} x {other}"
    mine, theirs = _goodput(records, key, "mxwan"), _goodput(records, key, other)
    if mine is None or theirs is None:
        return Verdict(goal, case, "NOT MEASURED", f"mxwan or {other} has no goodput here")
    ratio = mine / theirs if theirs > 0 else float("inf")
    state = "MET" if ratio >= factor else "MISSED"
    detail = f"mxwan {mine / 1e6:.2f} / {other} {theirs / 1e6:.3f} Mbit/s = {ratio:.1f} x"
    return Verdict(goal, case, state, detail)


def judge(records: dict[tuple, RunRecord], cases: list[tuple]) -> list[Verdict]:
    """records: keyed (rate_mbit, rtt_ms, loss, transport). cases: (rate_mbit, rtt_ms, loss) run.
    Only goals whose cases were run are judged."""
    verdicts = []
    for key in cases:
        rate, rtt, loss = key
        one_pct = math.isclose(loss, 0.01)
        if rate == FAST_RATE_MBIT and rtt == 100 and math.isclose(loss, 0.001):
            verdicts.append(_share(records, key, "500 Mbit/s: mxwan >= 0.90 of the link"))
        elif loss <= MAX_LOSS_FOR_SHARE + 1e-12:
            verdicts.append(_share(records, key, "mxwan >= 0.90 of the link"))
        if rtt == 200 and one_pct:
            verdicts.append(_ratio(records, key, "tcp-bbr", BBR_FACTOR))
        if rtt >= 100 and one_pct:
            verdicts.append(_ratio(records, key, "udt", UDT_FACTOR))
            verdicts.append(_ratio(records, key, "tcp-cubic", CUBIC_FACTOR))
    return verdicts
