"""Output of the wide-area benchmark: the record of one run and the files written from all runs
(results.csv, results.json, results.md, samples/*.csv, goodput plots through gnuplot)."""

from __future__ import annotations

import csv
import json
import pathlib
import shutil
import subprocess
from dataclasses import dataclass

from wan_metrics import Figures

PLOT_RATE_MBIT = 100.0  # plots show the cases at this rate, one plot per RTT
PLOT_SIZE = "900,560"
CSV_FIELDS = [
    "rate_mbit", "rtt_ms", "loss_pct", "transport", "goodput_mbit", "link_fraction",
    "time_to_90pct_s", "wire_overhead", "cpu_s_per_gb", "payload_bytes", "error", "note",
]  # fmt: skip


def case_label(rate_mbit: float, rtt_ms: float, loss: float) -> str:
    """A file-name-safe name of a link case, e.g. "100M-50ms-0.1pct"."""
    return f"{rate_mbit:g}M-{rtt_ms:g}ms-{loss * 100:g}pct"


@dataclass
class RunRecord:
    rate_mbit: float
    rtt_ms: float
    loss: float  # fraction
    transport: str
    figures: Figures | None  # None when the run failed before producing samples
    error: str | None
    note: str

    def key(self) -> tuple:
        return (self.rate_mbit, self.rtt_ms, self.loss, self.transport)

    def case_label(self) -> str:
        return case_label(self.rate_mbit, self.rtt_ms, self.loss)

    def row(self) -> dict:
        f = self.figures
        return {
            "rate_mbit": self.rate_mbit,
            "rtt_ms": self.rtt_ms,
            "loss_pct": self.loss * 100,
            "transport": self.transport,
            "goodput_mbit": _num(f and f.goodput_bps, 1e-6),
            "link_fraction": _num(f and f.link_fraction),
            "time_to_90pct_s": "never" if f and f.ramp_s is None else _num(f and f.ramp_s),
            "wire_overhead": _num(f and f.wire_overhead),
            "cpu_s_per_gb": _num(f and f.cpu_s_per_gb),
            "payload_bytes": f.payload_bytes if f else "",
            "error": self.error or "",
            "note": "; ".join(x for x in (self.note, f.remark if f else "") if x),
        }


def _num(value, scale: float = 1.0):
    return "" if value is None else round(value * scale, 4)


def write_tables(out: pathlib.Path, records: list[RunRecord], goal_lines: list[str]) -> None:
    rows = [r.row() for r in records]
    with open(out / "results.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=CSV_FIELDS)
        writer.writeheader()
        writer.writerows(rows)
    (out / "results.json").write_text(json.dumps({"runs": rows, "goals": goal_lines}, indent=1))
    (out / "results.md").write_text(markdown(records, goal_lines))


def write_samples(out: pathlib.Path, record: RunRecord, samples: list[tuple[float, int]]) -> None:
    folder = out / "samples"
    folder.mkdir(exist_ok=True)
    with open(folder / f"{record.case_label()}-{record.transport}.csv", "w") as f:
        f.write("seconds_since_sender_start,payload_bytes_received\n")
        f.writelines(f"{t:.3f},{b}\n" for t, b in samples)


def cell(record: RunRecord | None) -> str:
    if record is None:
        return "n/a"
    if record.error:
        return "FAILED: " + record.error.replace("|", "/")[:120]
    f = record.figures
    if f is None:
        return record.note or "not run"
    if f.goodput_bps is None:
        return f"no goodput ({f.remark})"
    ramp = "never" if f.ramp_s is None else f"{f.ramp_s:.1f} s"
    overhead = "?" if f.wire_overhead is None else f"{f.wire_overhead * 100:.1f} %"
    cpu = "?" if f.cpu_s_per_gb is None else f"{f.cpu_s_per_gb:.1f}"
    return (
        f"{f.goodput_bps / 1e6:.2f} ({f.link_fraction:.2f}); 90 %: {ramp}; "
        f"ovh {overhead}; CPU {cpu} s/GB"
    )


def markdown(records: list[RunRecord], goal_lines: list[str]) -> str:
    transports = list(dict.fromkeys(r.transport for r in records))
    cases = list(dict.fromkeys(r.key()[:3] for r in records))
    by_key = {r.key(): r for r in records}
    lines = [
        "# Wide-area benchmark",
        "",
        "Each cell: steady goodput Mbit/s (fraction of the link rate); time from the sender's",
        "start to 90 % of the link rate; wire overhead: headers + resends (forward bytes into",
        "the emulator beyond the payload, whole run); CPU seconds of both ends per GB of payload.",
        "",
        "| rate Mbit/s | RTT ms | loss % | " + " | ".join(transports) + " |",
        "|---|---|---|" + "---|" * len(transports),
    ]
    for rate, rtt, loss in cases:
        cells = [cell(by_key.get((rate, rtt, loss, t))) for t in transports]
        lines.append(f"| {rate:g} | {rtt:g} | {loss * 100:g} | " + " | ".join(cells) + " |")
    lines += ["", "## Goals", "", "```", *goal_lines, "```", ""]
    notes = [f"- {r.case_label()} {r.transport}: {r.note}" for r in records if r.note]
    return "\n".join(lines + (["## Notes", "", *notes, ""] if notes else []))


def plot(out: pathlib.Path, records: list[RunRecord]) -> list[str]:
    """One PNG per RTT at PLOT_RATE_MBIT: goodput fraction against loss, a line per transport.
    Returns the names of the files written, or raises RuntimeError with gnuplot's complaint."""
    if shutil.which("gnuplot") is None:
        raise RuntimeError("gnuplot is not installed (scripts/install-deps bench): no plots")
    data = out / "plot-data"
    data.mkdir(exist_ok=True)
    written = []
    for rtt in sorted({r.rtt_ms for r in records if r.rate_mbit == PLOT_RATE_MBIT}):
        script = _plot_script(out, data, rtt, records)
        if script is None:
            continue
        (data / f"goodput-rtt{rtt:g}ms.gp").write_text(script)
        run = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if run.returncode != 0:
            raise RuntimeError(f"gnuplot failed for RTT {rtt:g} ms: {run.stderr.strip()}")
        written.append(f"goodput-rtt{rtt:g}ms.png")
    return written


def _plot_script(out, data, rtt, records) -> str | None:
    series = []
    for transport in dict.fromkeys(r.transport for r in records):
        points = sorted(
            (r.loss * 100, r.figures.link_fraction)
            for r in records
            if r.rate_mbit == PLOT_RATE_MBIT and r.rtt_ms == rtt and r.transport == transport
            and not r.error and r.figures and r.figures.link_fraction is not None
        )  # fmt: skip
        if points:
            path = data / f"rtt{rtt:g}-{transport}.dat"
            path.write_text("".join(f"{loss:g} {share:.5f}\n" for loss, share in points))
            style = f"with linespoints lw 2 pt 7 title '{transport}'"
            series.append(f"{_quoted(path)} using 1:2 {style}")
    if not series:
        return None
    return "\n".join([
        f"set terminal {'pngcairo' if _has_cairo() else 'png'} size {PLOT_SIZE}",
        f"set output {_quoted(out / f'goodput-rtt{rtt:g}ms.png')}",
        f"set title 'Goodput at {PLOT_RATE_MBIT:g} Mbit/s, RTT {rtt:g} ms'",
        "set xlabel 'loss (%)'",
        "set ylabel 'goodput / link rate'",
        "set yrange [0:1.05]",
        "set grid",
        "set key outside right",
        "plot " + ", ".join(series),
        "",
    ])  # fmt: skip


def _quoted(path: pathlib.Path) -> str:
    """A gnuplot single-quoted string (a quote inside is doubled)."""
    return "'" + str(path).replace("'", "''") + "'"


def _has_cairo() -> bool:
    run = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True)
    return "pngcairo" in run.stdout + run.stderr
