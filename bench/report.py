#!/usr/bin/env python3
"""Turns the benchmarks' JSON output into bench/results/results.md and the
data of the ratio chart.

Every ratio is a case's median time over its baseline's median time, both
from the same run: the query cycle against raw sqlite3_get_table (SQLite)
or raw PQexec + PQgetvalue by index (PostgreSQL), connect against a fresh
connection, template expansion against sqlite3_mprintf, result memory
against sqlite3_get_table's.  The targets are checked here and listed as met
or missed."""

import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

QUERY_CASES = {
    "sqlite": ["get_table", "step", "dravdb_index", "dravdb_name", "libdbi", "apr_dbd", "soci", "sqlitecpp",
               "sqlitecpp_name"],
    "pgsql": ["libpq_index", "libpq_fnumber", "dravdb_index", "dravdb_name", "libdbi", "apr_dbd", "soci", "libpqxx",
              "libpqxx_name"],
}
CASE_TEXT = {
    "get_table": "raw sqlite3_get_table, by index (baseline)",
    "step": "raw sqlite3_prepare_v2/step/column_text",
    "libpq_index": "raw PQexec + PQgetvalue by index (baseline)",
    "libpq_fnumber": "raw PQexec + PQfnumber by name on every field",
    "dravdb_index": "dravdb, DRAVDBFetchFieldByIndex",
    "dravdb_name": "dravdb, DRAVDBFetchField by name",
    "libdbi": "libdbi",
    "apr_dbd": "APR-util DBD",
    "soci": "SOCI",
    "libpqxx": "libpqxx, row[k]",
    "libpqxx_name": "libpqxx, row[name] by name",
    "sqlitecpp": "SQLiteCpp, getColumn(k)",
    "sqlitecpp_name": "SQLiteCpp, getColumn(name) by name",
}
PEERS = ["libdbi", "apr_dbd", "soci", "libpqxx", "sqlitecpp"]
# The peers with a by-name case of their own, which dravdb's by-name case
# is compared with; the others read by index only.
PEER_BY_NAME = {"libpqxx": "libpqxx_name", "sqlitecpp": "sqlitecpp_name"}
PEER_NAMES = {"libdbi": "libdbi", "apr_dbd": "APR-util DBD", "soci": "SOCI", "libpqxx": "libpqxx",
              "sqlitecpp": "SQLiteCpp"}
ENGINE_TEXT = {"sqlite": "SQLite", "pgsql": "PostgreSQL"}


def load_runs(path):
    """{case name: {"ns": median real time per iteration, "runs": n, ...}}"""
    with open(path) as f:
        data = json.load(f)
    samples, errors, extra = {}, {}, {}
    for b in data.get("benchmarks", []):
        name = re.sub(r"/(real_time|iterations:\d+|repeats:\d+)", "", b.get("run_name", b["name"]))
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        if b.get("run_type", "iteration") != "iteration":
            continue
        samples.setdefault(name, []).append(b["real_time"] * UNIT_NS[b.get("time_unit", "ns")])
        extra.setdefault(name, []).append(b)
    runs = {}
    for name, values in samples.items():
        runs[name] = {"ns": statistics.median(values), "runs": len(values), "raw": extra[name]}
    return data.get("context", {}), runs, errors


def fmt_time(ns):
    if ns >= 1e10:
        return "%.1f s" % (ns / 1e9)
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.1f µs" % (ns / 1e3)
    return "%.0f ns" % ns


def fmt_ratio(r):
    return "%.2f" % r if r < 10 else "%.0f" % r


def sh(cmd):
    try:
        return subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=10).stdout.strip()
    except Exception:  # noqa: BLE001 - the report is written anyway
        return ""


def machine():
    cpu = sh("lscpu | sed -n 's/^Model name: *//p' | head -1") or platform.processor() or "unknown"
    mem_kb = 0
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem_kb = int(line.split()[1])
    except OSError:
        pass
    return {
        "nproc": str(os.cpu_count() or "?"),
        "cpu": cpu,
        "memory": "%.1f GiB" % (mem_kb / 1048576.0) if mem_kb else "unknown",
        "os": sh(". /etc/os-release 2>/dev/null && echo $PRETTY_NAME") or platform.platform(),
        "kernel": platform.release(),
        "compiler": sh("c++ --version | head -1"),
    }


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[:3]
    except OSError:
        return ["?", "?", "?"]


class Targets:
    def __init__(self):
        self.items = []

    def check(self, what, ok, detail):
        self.items.append((what, ok, detail))
        return ok


def query_section(runs, errors, targets, lines, chart):
    shapes = []
    for name in runs:
        m = re.match(r"query/\w+/\w+/(\d+x\d+)$", name)
        if m and m.group(1) not in shapes:
            shapes.append(m.group(1))
    shapes.sort(key=lambda s: tuple(int(x) for x in s.split("x")))
    for engine, cases in QUERY_CASES.items():
        base_case = cases[0]
        present = [c for c in cases if any(("query/%s/%s/%s" % (engine, c, s)) in runs or
                                            ("query/%s/%s/%s" % (engine, c, s)) in errors for s in shapes)]
        if not present:
            continue
        lines.append("### %s: query cycle, ratio to %s" % (ENGINE_TEXT[engine], CASE_TEXT[base_case]))
        lines.append("")
        lines.append("| case | " + " | ".join("%s rows × %s cols" % tuple(s.split("x")) for s in shapes) + " |")
        lines.append("|---|" + "---:|" * len(shapes))
        base = {s: runs.get("query/%s/%s/%s" % (engine, base_case, s)) for s in shapes}
        lines.append("| baseline time per cycle | " +
                     " | ".join(fmt_time(base[s]["ns"]) if base[s] else "—" for s in shapes) + " |")
        ratio = {}
        for c in present:
            cells = []
            for s in shapes:
                key = "query/%s/%s/%s" % (engine, c, s)
                if key in runs and base[s]:
                    ratio[(c, s)] = runs[key]["ns"] / base[s]["ns"]
                    cells.append(fmt_ratio(ratio[(c, s)]))
                elif key in errors:
                    cells.append("error: " + errors[key])
                else:
                    cells.append("—")
            lines.append("| %s | %s |" % (CASE_TEXT.get(c, c), " | ".join(cells)))
        lines.append("")
        chart[engine] = (present, shapes, ratio)

        limit, against = (0.65, "raw sqlite3_get_table") if engine == "sqlite" else (1.02, "raw libpq by index")
        worst = max((ratio[("dravdb_index", s)] for s in shapes if ("dravdb_index", s) in ratio), default=None)
        if worst is not None:
            targets.check("%s query cycle by index ≤ %.2f× %s, every size (independent cases)" %
                          (ENGINE_TEXT[engine], limit, against),
                          worst <= limit, "worst %.3f×" % worst)
        name_over_index = [ratio[("dravdb_name", s)] / ratio[("dravdb_index", s)] for s in shapes
                           if s.endswith("x16") and ("dravdb_name", s) in ratio and ("dravdb_index", s) in ratio]
        if name_over_index:
            targets.check("%s by name ≤ 1.15× by index at 16 columns (independent cases)" % ENGINE_TEXT[engine],
                          max(name_over_index) <= 1.15,
                          "worst %.3f× (%s)" % (max(name_over_index),
                                                ", ".join("%.3f" % r for r in name_over_index)))
        for peer in PEERS:
            if peer not in present:
                continue
            margins = []
            for s in shapes:
                for ours, theirs in (("dravdb_index", peer), ("dravdb_name", PEER_BY_NAME.get(peer, peer))):
                    if (ours, s) in ratio and (theirs, s) in ratio:
                        margins.append(ratio[(ours, s)] / ratio[(theirs, s)])
            if margins:
                targets.check("%s faster than %s (by index and by name, every size)" % (ENGINE_TEXT[engine],
                                                                                      PEER_NAMES[peer]),
                              max(margins) < 1.0, "dravdb takes at most %.2f× the peer's time" % max(margins))


def paired_section(runs, errors, targets, lines):
    """The paired cases: baseline and dravdb cycles alternating within every
    iteration; per repetition the ratio of summed times, then the median."""
    shapes = sorted({re.match(r"paired/\w+/(\d+x\d+)$", n).group(1) for n in list(runs) + list(errors)
                     if re.match(r"paired/\w+/(\d+x\d+)$", n)},
                    key=lambda s: tuple(int(x) for x in s.split("x")))
    if not shapes:
        return {}
    out = {}
    lines.append("### Paired cycles: the baseline and dravdb's cycles alternating within each iteration")
    lines.append("")
    lines.append("The independent cases above run seconds apart, and on this machine one case's repetitions "
                 "spread by up to a fifth; here every iteration runs the baseline, dravdb by index and dravdb by "
                 "name (and on PostgreSQL APR-util DBD) back to back, in rotating order, so the ratio of their "
                 "summed times sees the same conditions. On PostgreSQL the raw cycle runs on dravdb's own "
                 "connection, and once more on APR-util's, against which APR-util is measured: the server "
                 "processes of two connections differ in speed by a few percent for the same calls. Median over "
                 "the repetitions. The targets on dravdb's own overhead use these.")
    lines.append("")
    lines.append("| engine | ratio | " + " | ".join("%s × %s" % tuple(s.split("x")) for s in shapes) + " |")
    lines.append("|---|---|" + "---:|" * len(shapes))
    for engine, base in (("sqlite", "raw sqlite3_get_table"), ("pgsql", "raw libpq by index")):
        rows = {"by index ÷ baseline": {}, "by name ÷ baseline": {}, "by name ÷ by index": {},
                "by index ÷ APR-util DBD": {}}
        for s in shapes:
            key = "paired/%s/%s" % (engine, s)
            if key not in runs:
                continue
            idx = [b["dravdb_index_ratio"] for b in runs[key]["raw"] if "dravdb_index_ratio" in b]
            nam = [b["dravdb_name_ratio"] for b in runs[key]["raw"] if "dravdb_name_ratio" in b]
            if idx and nam:
                rows["by index ÷ baseline"][s] = statistics.median(idx)
                rows["by name ÷ baseline"][s] = statistics.median(nam)
                rows["by name ÷ by index"][s] = statistics.median(n / i for n, i in zip(nam, idx))
            # APR-util against the raw cycle on its own connection.
            apr = [b["dravdb_index_ratio"] / (b["apr_dbd_ratio"] / b["libpq_apr_ratio"]) for b in runs[key]["raw"]
                   if b.get("apr_dbd_ratio") and b.get("libpq_apr_ratio") and "dravdb_index_ratio" in b]
            if apr:
                rows["by index ÷ APR-util DBD"][s] = statistics.median(apr)
        for label, values in rows.items():
            if not values and "APR" in label:
                continue
            lines.append("| %s | %s | %s |" % (ENGINE_TEXT[engine], label.replace("baseline", base),
                                               " | ".join(fmt_ratio(values[s]) if s in values else
                                                          ("error: " + errors.get("paired/%s/%s" % (engine, s), "—"))
                                                          for s in shapes)))
        out[engine] = rows
    lines.append("")
    return out


def paired_targets(paired, targets):
    for engine, limit, against in (("sqlite", 0.65, "raw sqlite3_get_table"), ("pgsql", 1.02, "raw libpq by index")):
        rows = paired.get(engine)
        if not rows or not rows["by index ÷ baseline"]:
            continue
        idx = rows["by index ÷ baseline"]
        worst = max(idx.values())
        targets.check("%s query cycle by index ≤ %.2f× %s, every size (paired)" % (ENGINE_TEXT[engine], limit,
                                                                                  against),
                      worst <= limit, "worst %.3f× (%s)" % (worst, ", ".join("%s %.3f" % (s, v)
                                                                          for s, v in idx.items())))
        apr = rows.get("by index ÷ APR-util DBD")
        if apr:
            worst = max(apr.values())
            targets.check("%s query cycle by index no slower than APR-util DBD, every size (paired)"
                          % ENGINE_TEXT[engine], worst <= 1.0,
                          "worst %.3f× the peer's time (%s)" % (worst, ", ".join("%s %.3f" % (s, v)
                                                                              for s, v in apr.items())))
        n_over_i = {s: v for s, v in rows["by name ÷ by index"].items() if s.endswith("x16")}
        if n_over_i:
            worst = max(n_over_i.values())
            targets.check("%s by name ≤ 1.15× by index at 16 columns (paired)" % ENGINE_TEXT[engine],
                          worst <= 1.15, "worst %.3f× (%s)" % (worst, ", ".join("%s %.3f" % (s, v)
                                                                             for s, v in n_over_i.items())))


def connect_section(runs, errors, targets, lines):
    lines.append("### Connect: fresh DRAVDBConnect + DRAVDBClose against a reused persistent DRAVDBPConnect")
    lines.append("")
    lines.append("| engine | fresh | persistent (reused) | fresh ÷ persistent | target |")
    lines.append("|---|---:|---:|---:|---:|")
    for engine, need in (("sqlite", 100), ("pgsql", 20)):
        fresh = runs.get("connect/%s/fresh" % engine)
        kept = runs.get("connect/%s/persistent" % engine)
        if not fresh or not kept:
            err = errors.get("connect/%s/fresh" % engine) or errors.get("connect/%s/persistent" % engine) or "missing"
            lines.append("| %s | error: %s | | | ≥ %d× |" % (ENGINE_TEXT[engine], err, need))
            continue
        r = fresh["ns"] / kept["ns"]
        lines.append("| %s | %s | %s | %s | ≥ %d× |" % (ENGINE_TEXT[engine], fmt_time(fresh["ns"]),
                                                         fmt_time(kept["ns"]), fmt_ratio(r), need))
        targets.check("%s persistent connect ≥ %d× cheaper than fresh" % (ENGINE_TEXT[engine], need), r >= need,
                      "%.0f×" % r)
    lines.append("")


def escape_section(runs, errors, targets, lines):
    lines.append("### Template expansion (DRAVDBEscapeStringEX3) against the same SQL built with sqlite3_mprintf(\"%q\")")
    lines.append("")
    lines.append("| template | sqlite3_mprintf | EX3, SQLite | ratio | EX3, PostgreSQL | ratio |")
    lines.append("|---|---:|---:|---:|---:|---:|")
    labels = {"template": "5 tags, short values", "1mib": "one 1 MiB value"}
    for group in ("template", "1mib"):
        base = runs.get("escape/%s/mprintf" % group)
        row = ["%s" % labels[group], fmt_time(base["ns"]) if base else "—"]
        for side in ("ex3_sqlite", "ex3_pgsql"):
            key = "escape/%s/%s" % (group, side)
            if key in runs and base:
                r = runs[key]["ns"] / base["ns"]
                row += [fmt_time(runs[key]["ns"]), fmt_ratio(r)]
                if side == "ex3_sqlite":
                    targets.check("template expansion (SQLite, %s) no slower than sqlite3_mprintf" % labels[group],
                                  r <= 1.0, "%.2f×" % r)
            else:
                row += ["error: " + errors.get(key, "missing"), ""]
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append("### Escaping throughput, 1 MiB of input with quotes, backslashes, % and _")
    lines.append("")
    lines.append("| call | MiB/s | time per MiB |")
    lines.append("|---|---:|---:|")
    for name in sorted(k for k in runs if k.startswith("escape/throughput/")):
        ns = runs[name]["ns"]
        bytes_done = None
        for b in runs[name]["raw"]:
            if "bytes_per_second" in b:
                bytes_done = b["bytes_per_second"]
        mib_s = (bytes_done / 1048576.0) if bytes_done else (1e9 / ns)
        lines.append("| %s | %.0f | %s |" % (name.split("/")[-1], mib_s, fmt_time(1048576.0 / (mib_s * 1048576.0) * 1e9)))
    for name in sorted(k for k in errors if k.startswith("escape/")):
        lines.append("| %s | error: %s | |" % (name, errors[name]))
    lines.append("")


def memory_section(path, targets, lines):
    if not path or not os.path.exists(path):
        return
    with open(path) as f:
        data = json.load(f)
    cases = {}
    for b in data.get("benchmarks", []):
        name = re.sub(r"/iterations:\d+", "", b["name"])
        cases[name] = b
    base = next((b for n, b in cases.items() if "/get_table/" in n), None)
    ours = next((b for n, b in cases.items() if "/dravdb/" in n), None)
    if not base or not ours:
        return
    shape = re.search(r"(\d+)x(\d+)", next(iter(cases))).groups()
    lines.append("### Heap of one SQLite result (%s rows × %s columns): dravdb against raw sqlite3_get_table" % shape)
    lines.append("")
    lines.append("Counted by allocator hooks in the measuring program, so SQLite's own and the library's blocks "
                 "are all seen. *Requested* is what the callers asked for; *usable* what the allocator handed out "
                 "(its rounding included). *Peak* is the highest point during execute, read and free (a block that "
                 "realloc moved counts twice for that moment); *retained* is what a held result keeps.")
    lines.append("")
    lines.append("| measure | sqlite3_get_table | dravdb | ratio |")
    lines.append("|---|---:|---:|---:|")
    for key in ("peak_requested", "peak_usable", "retained_requested", "retained_usable", "peak_blocks"):
        a, b = base.get(key), ours.get(key)
        if a is None or b is None:
            continue
        unit = (lambda v: "%.1f MiB" % (v / 1048576.0)) if "blocks" not in key else (lambda v: "%d" % v)
        lines.append("| %s | %s | %s | %.2f |" % (key.replace("_", " "), unit(a), unit(b), b / a if a else 0))
        if "blocks" not in key:
            targets.check("result memory (%s) within 5%% of sqlite3_get_table's" % key.replace("_", " "),
                          b <= 1.05 * a, "%.2f×" % (b / a))
    lines.append("")


# ---- legs timed side by side (run_legs in common.cpp) -----------------------

def legs_of(runs, name):
    """{leg: [seconds per iteration, one per repetition]} of a legs case."""
    out = {}
    for b in runs.get(name, {}).get("raw", []):
        for k, v in b.items():
            if k.startswith("t_"):
                out.setdefault(k[2:], []).append(v)
    return out


def leg_ratio(legs, a, b, scale=1.0):
    """Median over the repetitions of a's time over b's (a scaled)."""
    if a not in legs or b not in legs:
        return None
    pairs = [(x * scale) / y for x, y in zip(legs[a], legs[b]) if y > 0]
    return statistics.median(pairs) if pairs else None


def counter(runs, name, key, default=None):
    for b in runs.get(name, {}).get("raw", []):
        if key in b:
            return b[key]
    return default


PARAM_LEGS = [
    ("template", "dravdb: DRAVDBExpandTemplate + DRAVDBExecute"),
    ("params", "dravdb: DRAVDBExecuteParams (bound, unprepared)"),
    ("params_cached", "dravdb: DRAVDBExecuteParams with the statement cache on"),
    ("prepared", "**dravdb: DRAVDBPrepare + DRAVDBStatementExecute**"),
    ("execute_many", "dravdb: DRAVDBStatementExecuteMany, every row in one call (INSERT)"),
    ("raw_prepared", "raw prepared: sqlite3_bind_text/step/reset; PQprepare + PQexecPrepared"),
    ("raw_text", "raw text: sqlite3_mprintf + sqlite3_get_table; PQescapeStringConn + PQexec"),
    ("raw_params", "raw PQexecParams (PostgreSQL)"),
    ("soci", "SOCI prepared statement, use()/into()"),
    ("apr_dbd", "APR-util apr_dbd_prepare + apr_dbd_pquery/pselect"),
    ("libpqxx", "libpqxx prepare + exec_prepared (PostgreSQL)"),
    ("sqlitecpp", "SQLiteCpp Statement bind/bindNoCopy, exec or executeStep, reset (SQLite)"),
]
PEER_TEXT = {"soci": "SOCI", "apr_dbd": "APR-util DBD", "libpqxx": "libpqxx", "sqlitecpp": "SQLiteCpp"}


def params_section(runs, errors, targets, lines):
    cases = [(e, w) for e in ("sqlite", "pgsql") for w in ("insert", "select")]
    names = {c: "params/%s/%s" % c for c in cases}
    if not any(n in runs or n in errors for n in names.values()):
        return
    ops = next((counter(runs, n, "ops") for n in names.values() if n in runs), None) or 0
    lines.append("### Bound parameters: %d single-row INSERTs, %d point SELECTs by primary key" % (ops, ops))
    lines.append("")
    lines.append("Each leg on a connection of its own, all legs back to back in every repetition (rotating order); "
                 "each leg's statements inside one transaction whose BEGIN and ROLLBACK are not timed. INSERT: an "
                 "integer id and three texts; SELECT: four text columns of one row, every field read. Every value "
                 "as text. Time per statement (median), and in brackets the median per-repetition ratio to dravdb's "
                 "prepared statement (higher is slower).")
    lines.append("")
    lines.append("| leg | SQLite INSERT | SQLite SELECT | PostgreSQL INSERT | PostgreSQL SELECT |")
    lines.append("|---|---:|---:|---:|---:|")
    legs = {c: legs_of(runs, names[c]) for c in cases}
    for leg, text in PARAM_LEGS:
        cells = []
        for c in cases:
            L = legs[c]
            if leg not in L:
                cells.append("error: " + errors[names[c]] if names[c] in errors else "—")
                continue
            per = statistics.median(L[leg]) / ops * 1e9 if ops else 0
            r = leg_ratio(L, leg, "prepared")
            cells.append("%s (%s)" % (fmt_time(per), fmt_ratio(r) if r is not None else "?"))
        if any(x != "—" for x in cells):
            lines.append("| %s | %s |" % (text, " | ".join(cells)))
    lines.append("")
    lines.append("libdbi has no prepared statements or bound values in its API, so it has no leg here.")
    lines.append("")
    for (engine, work), need in ((("sqlite", "insert"), 3.0), (("sqlite", "select"), 1.5),
                                 (("pgsql", "insert"), 1.3), (("pgsql", "select"), 1.3)):
        r = leg_ratio(legs[(engine, work)], "template", "prepared")
        if r is not None:
            targets.check("%s %s: prepared + bound ≥ %.1f× faster than template + DRAVDBExecute" %
                          (ENGINE_TEXT[engine], work.upper(), need), r >= need, "%.2f×" % r)
    for engine, limit in (("sqlite", 1.05), ("pgsql", 1.05)):
        for work in ("insert", "select"):
            r = leg_ratio(legs[(engine, work)], "prepared", "raw_prepared")
            if r is not None:
                targets.check("%s %s: dravdb prepared ≤ %.2f× the raw engine's prepared cycle" %
                              (ENGINE_TEXT[engine], work.upper(), limit), r <= limit, "%.3f×" % r)
    for engine, work in cases:
        r = leg_ratio(legs[(engine, work)], "params_cached", "prepared")
        if r is not None:
            targets.check("%s %s: DRAVDBExecuteParams with the cache ≤ 1.05× explicit prepare + execute" %
                          (ENGINE_TEXT[engine], work.upper()), r <= 1.05, "%.3f×" % r)
    r = leg_ratio(legs[("sqlite", "insert")], "execute_many", "raw_prepared")
    if r is not None:
        targets.check("SQLite INSERT: DRAVDBStatementExecuteMany ≤ 1.05× the raw bind/step/reset loop", r <= 1.05,
                      "%.3f×" % r)
    r = leg_ratio(legs[("pgsql", "insert")], "execute_many", "raw_pipeline")
    if r is not None:
        targets.check("PostgreSQL INSERT: DRAVDBStatementExecuteMany ≤ 1.2× the raw pipeline floor", r <= 1.2,
                      "%.3f×" % r)
    r = leg_ratio(legs[("pgsql", "insert")], "prepared", "execute_many")
    if r is not None:
        targets.check("PostgreSQL INSERT: DRAVDBStatementExecuteMany ≥ 20× faster than one prepared execution per row",
                      r >= 20, "%.1f×" % r)
    r = leg_ratio(legs[("pgsql", "insert")], "execute_many", "libpqxx_pipeline")
    if r is not None:
        targets.check("PostgreSQL INSERT: DRAVDBStatementExecuteMany faster than libpqxx's pipeline of joined texts",
                      r < 1.0, "%.2f× the peer's time" % r)
    for engine in ("sqlite", "pgsql"):
        for peer in PEER_TEXT:
            margins = []
            for work in ("insert", "select"):
                r = leg_ratio(legs[(engine, work)], "prepared", peer)
                if r is not None:
                    margins.append((work, r))
            if margins:
                worst = max(r for _, r in margins)
                targets.check("%s: dravdb prepared faster than %s's prepared statements" % (ENGINE_TEXT[engine],
                                                                                           PEER_TEXT[peer]),
                              worst < 1.0, ", ".join("%s %.2f× the peer's time" % (w.upper(), r) for w, r in margins))
    notes = []
    for work in ("insert", "select"):
        L = legs[("pgsql", work)]
        r = leg_ratio(L, "raw_params", "raw_text")
        if r is not None:
            notes.append("%s: PQexecParams takes %.2f× PQexec's time" % (work.upper(), r))
    if notes:
        lines.append("Unprepared on PostgreSQL: " + "; ".join(notes) + " (PQexecParams sends Parse, Bind, Describe "
                     "and Execute for an unnamed statement where PQexec sends one simple Query).")
        lines.append("")
    batch_section(legs[("pgsql", "insert")], ops, lines)
    mixed_section(runs, errors, targets, lines)


# The PostgreSQL INSERT legs of params/pgsql/insert, one round trip each and
# all in one round trip.
BATCH_LEGS = [
    ("raw_prepared", "raw PQexecPrepared, one round trip each"),
    ("raw_pipeline", "**raw pipeline mode: PQsendQueryPrepared per row, one PQpipelineSync (the floor)**"),
    ("prepared", "dravdb DRAVDBStatementExecute, one round trip each"),
    ("execute_many", "**dravdb DRAVDBStatementExecuteMany, every row in one call**"),
    ("libpqxx", "libpqxx exec_prepared, one round trip each"),
    ("libpqxx_pipeline", "libpqxx pipeline (the texts joined, values quoted)"),
]


def batch_section(L, ops, lines):
    if "raw_pipeline" not in L:
        return
    lines.append("### PostgreSQL: %d INSERTs in one round trip" % ops)
    lines.append("")
    lines.append("The same legs as the INSERT column above, of the same repetitions (each in its transaction, "
                 "BEGIN and ROLLBACK untimed), beside the same INSERTs pipelined: every row sent before any "
                 "result is waited for, results read while rows are still being sent.")
    lines.append("")
    lines.append("| way | time per INSERT | ratio to one round trip each (raw) | ratio to the raw pipeline |")
    lines.append("|---|---:|---:|---:|")
    for leg, text in BATCH_LEGS:
        if leg not in L:
            continue
        per = statistics.median(L[leg]) / ops * 1e9 if ops else 0
        lines.append("| %s | %s | %s | %s |" % (text, fmt_time(per), fmt_ratio(leg_ratio(L, leg, "raw_prepared")),
                                                fmt_ratio(leg_ratio(L, leg, "raw_pipeline"))))
    lines.append("")


def mixed_section(runs, errors, targets, lines):
    name = "params/pgsql/batch"
    if name in errors:
        lines.append("### PostgreSQL: a batch of mixed statements")
        lines.append("")
        lines.append("error: " + errors[name])
        lines.append("")
        return
    L = legs_of(runs, name)
    if "batch" not in L:
        return
    ops = counter(runs, name, "ops") or 0
    lines.append("### PostgreSQL: a batch of %d mixed statements in one round trip" % ops)
    lines.append("")
    lines.append("In turn an INSERT, a point SELECT, an UPDATE of the row inserted two before and a SELECT of the "
                 "row inserted three before, every value bound as text and every field of every result read; each "
                 "leg in a transaction (BEGIN and ROLLBACK untimed). The batch leg times everything a caller does: "
                 "DRAVDBBatchBegin, an Add per statement (values copied), the Run, the reads, DRAVDBBatchFree.")
    lines.append("")
    lines.append("| way | time per statement | ratio to the hand-made pipeline |")
    lines.append("|---|---:|---:|")
    for leg, text in (("raw_pipeline", "raw: PQsendQueryParams per statement in pipeline mode, one sync"),
                      ("batch", "**dravdb: DRAVDBBatchBegin/Add/Run/Result/Free**")):
        if leg in L:
            per = statistics.median(L[leg]) / ops * 1e9 if ops else 0
            lines.append("| %s | %s | %s |" % (text, fmt_time(per), fmt_ratio(leg_ratio(L, leg, "raw_pipeline"))))
    lines.append("")
    r = leg_ratio(L, "batch", "raw_pipeline")
    if r is not None:
        targets.check("PostgreSQL: a batch of %d mixed statements ≤ 1.2× the same statements pipelined by hand" % ops,
                      r <= 1.2, "%.3f×" % r)


def stream_section(runs, errors, targets, lines):
    names = sorted(n for n in list(runs) + list(errors) if n.startswith("stream/"))
    if not names:
        return
    lines.append("### Streams: walking a whole table, every field read")
    lines.append("")
    lines.append("Legs back to back in every repetition, each on its own connection; the ratio is the median of the "
                 "per-repetition ratios to the raw loop.")
    lines.append("")
    lines.append("| engine, table | leg | time | ratio to the raw loop |")
    lines.append("|---|---|---:|---:|")
    for n in names:
        engine, shape = n.split("/")[1], n.split("/")[2]
        if n in errors:
            lines.append("| %s %s | error: %s | | |" % (ENGINE_TEXT[engine], shape, errors[n]))
            continue
        L = legs_of(runs, n)
        raw = "sqlite3_step loop" if engine == "sqlite" else "libpq single-row mode"
        texts = [("raw", "raw %s (baseline)" % raw), ("stream", "**DRAVDBExecuteStream**"),
                 ("raw_null", "raw %s, every field tested with sqlite3_column_type first" % raw),
                 ("stream_null", "**DRAVDBExecuteStream, every field tested with DRAVDBFieldIsNull first**"),
                 ("whole", "the whole result at once: " + ("DRAVDBExecute" if engine == "sqlite" else "PQexec")),
                 ("soci", "SOCI `rowset<row>`"), ("apr_dbd", "APR-util `apr_dbd_select`, sequential"),
                 ("libpqxx", "libpqxx `stream_from` of the table"),
                 ("sqlitecpp", "SQLiteCpp `Statement::executeStep`, getColumn(k)")]
        label = "%s %s" % (ENGINE_TEXT[engine], shape.replace("x", " × "))
        for leg, text in texts:
            if leg in L:
                lines.append("| %s | %s | %s | %s |" % (label, text, fmt_time(statistics.median(L[leg]) * 1e9),
                                                        fmt_ratio(leg_ratio(L, leg, "raw"))))
        rs = leg_ratio(L, "stream", "raw")
        targets.check("%s stream of %s ≤ 1.10× the raw %s" % (ENGINE_TEXT[engine], shape.replace("x", " × "), raw),
                      rs <= 1.10, "%.3f×" % rs)
        rn = leg_ratio(L, "stream_null", "raw_null")
        if rn is not None:
            targets.check("%s stream of %s, every field tested for NULL and read, ≤ 1.05× the raw %s doing the same"
                          % (ENGINE_TEXT[engine], shape.replace("x", " × "), raw), rn <= 1.05, "%.3f×" % rn)
    lines.append("")


def bulk_section(runs, errors, targets, lines):
    names = sorted(n for n in list(runs) + list(errors) if n.startswith("bulk/"))
    if not names:
        return
    lines.append("### Bulk loads into a table of four text columns")
    lines.append("")
    lines.append("Legs back to back in every repetition; the table emptied after each leg, outside the timing.")
    lines.append("")
    lines.append("| engine, rows | leg | time | ratio to DRAVDBBulk* |")
    lines.append("|---|---|---:|---:|")
    for n in names:
        engine, shape = n.split("/")[1], n.split("/")[2]
        if n in errors:
            lines.append("| %s %s | error: %s | | |" % (ENGINE_TEXT[engine], shape, errors[n]))
            continue
        L = legs_of(runs, n)
        rows = int(counter(runs, n, "rows", 0))
        share = counter(runs, n, "slow_share", 1)
        label = "%s, %d rows" % (ENGINE_TEXT[engine], rows)
        lines.append("| %s | DRAVDBBulkBegin/Row/End | %s | 1.00 |" % (label, fmt_time(statistics.median(L["bulk"]) * 1e9)))
        if engine == "pgsql":
            if "insert_rows" in L:
                r = leg_ratio(L, "insert_rows", "bulk", share)
                lines.append("| %s | one prepared INSERT per row in a transaction (%d rows timed, × %d) | %s | %s |" % (
                    label, rows // int(share), int(share), fmt_time(statistics.median(L["insert_rows"]) * share * 1e9),
                    fmt_ratio(r)))
                targets.check("PostgreSQL bulk load of %d × 4 ≥ 10× faster than one INSERT per row in a transaction "
                              "(extrapolated from %d rows)" % (rows, rows // int(share)), r >= 10, "%.1f×" % r)
            if "psql_copy" in L:
                r = leg_ratio(L, "psql_copy", "bulk")
                lines.append("| %s | `psql -c \"\\copy ...\"` (the whole program) | %s | %s |" % (
                    label, fmt_time(statistics.median(L["psql_copy"]) * 1e9), fmt_ratio(r)))
                targets.check("PostgreSQL bulk load within 1.3× of psql \\copy", 1 / r <= 1.3,
                              "%.3f× psql's time" % (1 / r))
        else:
            r = leg_ratio(L, "raw_insert", "bulk")
            lines.append("| %s | raw prepared INSERT loop in one transaction | %s | %s |" % (
                label, fmt_time(statistics.median(L["raw_insert"]) * 1e9), fmt_ratio(r)))
            targets.check("SQLite bulk load within 1.15× of a raw prepared-INSERT loop", 1 / r <= 1.15,
                          "%.3f× the loop's time" % (1 / r))
            if "bulk_int" in L and "raw_insert_int" in L:
                lines.append("| %s | integers into INTEGER columns: DRAVDBBulkBegin/Row/End of their texts | %s | %s |" % (
                    label, fmt_time(statistics.median(L["bulk_int"]) * 1e9), fmt_ratio(1.0)))
                for leg, text in [("raw_insert_int", "integers: raw prepared INSERT loop binding sqlite3_bind_int64"),
                                  ("raw_insert_int_text", "integers: raw prepared INSERT loop binding their texts")]:
                    if leg in L:
                        lines.append("| %s | %s | %s | %s |" % (label, text, fmt_time(statistics.median(L[leg]) * 1e9),
                                                                fmt_ratio(leg_ratio(L, leg, "bulk_int"))))
                ri = leg_ratio(L, "bulk_int", "raw_insert_int")
                targets.check("SQLite bulk load of integers ≤ 0.9× the raw prepared-INSERT loop that binds integers",
                              ri <= 0.9, "%.3f× the loop's time" % ri)
        # The peers; on PostgreSQL those that send a row per round trip
        # load a tenth of the rows, and their time is scaled up.
        for leg, text, slow in BULK_PEER_LEGS[engine]:
            if leg not in L:
                continue
            scale = share if slow else 1
            r = leg_ratio(L, leg, "bulk", scale)
            timed = " (%d rows timed, × %d)" % (rows // int(share), int(share)) if slow else ""
            lines.append("| %s | %s%s | %s | %s |" % (label, text, timed,
                                                    fmt_time(statistics.median(L[leg]) * scale * 1e9), fmt_ratio(r)))
            if leg == "sqlitecpp":
                targets.check("SQLite bulk load faster than SQLiteCpp's prepared-INSERT loop", r > 1.0,
                              "%.3f× the loop's time" % (1 / r))
    lines.append("")


# Per engine: (leg, text, whether it loads a tenth of the rows).
BULK_PEER_LEGS = {
    "pgsql": [("soci", "SOCI vectors bound with use(), 1000 rows per execution, in a transaction", True),
              ("apr_dbd", "APR-util prepared INSERT per row in a transaction (no bulk call)", True),
              ("libpqxx", "libpqxx `stream_to` in a pqxx::work", False)],
    "sqlite": [("soci", "SOCI vectors bound with use(), 1000 rows per execution, in a transaction", False),
               ("apr_dbd", "APR-util prepared INSERT per row in a transaction (no bulk call)", False),
               ("sqlitecpp", "SQLiteCpp prepared INSERT loop in a SQLite::Transaction", False)],
}


def pool_section(runs, errors, targets, lines):
    if not any(n.startswith("pool/") for n in list(runs) + list(errors)):
        return
    lines.append("### Pools")
    lines.append("")
    lines.append("Uncontended acquire + release, one thread, a pool of 4 with one connection resting in it; the raw "
                 "floor is a mutex, a condition variable and a stack of idle connections.")
    lines.append("")
    lines.append("| engine | raw floor | **DRAVDBPoolAcquire + DRAVDBPoolRelease** | ratio to the floor | APR-util "
                 "apr_reslist of apr_dbd connections | ratio to the floor |")
    lines.append("|---|---:|---:|---:|---:|---:|")
    for engine in ("sqlite", "pgsql"):
        cells = []
        floor = runs.get("pool/%s/floor_acquire_release" % engine)
        for case in ("floor_acquire_release", "acquire_release", "apr_reslist"):
            name = "pool/%s/%s" % (engine, case)
            r = runs.get(name)
            if not r:
                cells.append("error: " + errors[name] if name in errors else "—")
                if case != "floor_acquire_release":
                    cells.append("")
                continue
            cells.append(fmt_time(r["ns"]))
            if case != "floor_acquire_release":
                cells.append(fmt_ratio(r["ns"] / floor["ns"]) if floor else "")
        lines.append("| %s | %s |" % (ENGINE_TEXT[engine], " | ".join(cells)))
        ours, apr = runs.get("pool/%s/acquire_release" % engine), runs.get("pool/%s/apr_reslist" % engine)
        if ours and apr:
            targets.check("%s: uncontended acquire + release no slower than APR-util's apr_reslist" %
                          ENGINE_TEXT[engine], ours["ns"] <= apr["ns"],
                          "%s against %s" % (fmt_time(ours["ns"]), fmt_time(apr["ns"])))
        if ours:
            targets.check("%s: uncontended acquire + release ≤ 40 ns" % ENGINE_TEXT[engine], ours["ns"] <= 40,
                          fmt_time(ours["ns"]))
    plain = runs.get("pool/pgsql/acquire_release")
    reported = runs.get("pool/pgsql/acquire_release_read_write")
    asked = runs.get("pool/pgsql/acquire_release_read_write_asked")
    if plain and reported and asked:
        lines.append("")
        lines.append("The role check of a PostgreSQL pool asked for `target_session_attrs=read-write`, the same "
                     "uncontended acquire + release: the role read from what the server reported (every acquire), "
                     "and asked of the server with one round trip (after a rest longer than the idle check; here "
                     "at every acquire: the round trip that every release of such a pool paid before).")
        lines.append("")
        lines.append("| no target | read-write, the role as reported | read-write, the role asked every time |")
        lines.append("|---:|---:|---:|")
        lines.append("| %s | %s (%s) | %s (%s) |" % (fmt_time(plain["ns"]), fmt_time(reported["ns"]),
                                                  fmt_ratio(reported["ns"] / plain["ns"]), fmt_time(asked["ns"]),
                                                  fmt_ratio(asked["ns"] / plain["ns"])))
    lines.append("")
    lines.append("| engine | one thread, one connection | 16 threads, one connection behind a mutex | 16 threads, a "
                 "pool of 4 | throughput, pool ÷ mutex | throughput, pool ÷ one thread | for comparison: 4 threads, a "
                 "connection each |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|")
    for engine in ("sqlite", "pgsql"):
        a = runs.get("pool/%s/acquire_release" % engine)
        t = "pool/%s/threads16" % engine
        L = legs_of(runs, t)
        q = counter(runs, t, "queries", 0)
        cells = []
        if "pool" in L and "mutex" in L:
            r = leg_ratio(L, "mutex", "pool")
            cells.append("%s (%.0f queries/s)" % (fmt_time(statistics.median(L["one"]) * 1e9),
                                                   q / statistics.median(L["one"])) if "one" in L else "—")
            cells += ["%s (%.0f queries/s)" % (fmt_time(statistics.median(L["mutex"]) * 1e9),
                                                q / statistics.median(L["mutex"])),
                      "%s (%.0f queries/s)" % (fmt_time(statistics.median(L["pool"]) * 1e9),
                                                q / statistics.median(L["pool"])),
                      "%.2f×" % r]
            cells.append("%.2f×" % leg_ratio(L, "one", "pool") if "one" in L else "—")
            if "own4" in L:
                cells.append("%s (%.0f queries/s, %.2f× the mutex's)" % (
                    fmt_time(statistics.median(L["own4"]) * 1e9), q / statistics.median(L["own4"]),
                    leg_ratio(L, "mutex", "own4")))
            else:
                cells.append("—")
            if engine == "sqlite":
                targets.check("SQLite: 16 threads on a pool of 4 readers ≥ 2× the throughput of one shared "
                              "connection (WAL reads)", r >= 2, "%.2f×" % r)
            one = leg_ratio(L, "one", "pool")
            if engine == "pgsql" and one is not None:
                # Judged where the threads have the CPUs to run side by side.
                cpus = os.cpu_count() or 0
                targets.check("PostgreSQL: 16 threads on a pool of 4 ≥ 3.5× the throughput of one thread (judged on "
                              "8 CPUs or more)", one >= 3.5 if cpus >= 8 else None,
                              "%.2f× on %d CPUs" % (one, cpus))
        else:
            cells += ["error: " + errors.get(t, "missing"), "", "", "", "", ""]
        if a:
            targets.check("%s: uncontended acquire + release ≤ 1 µs" % ENGINE_TEXT[engine], a["ns"] <= 1000,
                          fmt_time(a["ns"]))
        lines.append("| %s | %s |" % (ENGINE_TEXT[engine], " | ".join(cells)))
    lines.append("")
    lines.append("Point SELECTs through DRAVDBExecuteParams (SQLite %d, PostgreSQL %d in all per leg); the threads "
                 "may use every CPU, and so may the PostgreSQL backends. The SQLite file is in WAL mode." % (
                     int(counter(runs, "pool/sqlite/threads16", "queries", 0) or 0),
                     int(counter(runs, "pool/pgsql/threads16", "queries", 0) or 0)))
    lines.append("")


def stream_memory_section(path, targets, lines):
    if not path or not os.path.exists(path):
        return
    with open(path) as f:
        data = json.load(f)
    cases = {re.sub(r"/iterations:\d+", "", b["name"]): b for b in data.get("benchmarks", [])}
    streams = {n: b for n, b in cases.items() if n.startswith("stream_memory/")}
    if streams:
        shape = re.search(r"(\d+)x(\d+)", next(iter(streams))).groups()
        lines.append("### Heap while streaming %s rows × %s columns" % shape)
        lines.append("")
        lines.append("Allocator hooks as above; one pass to warm up (page cache, libpq's buffers), then the measured "
                     "pass. Peak: the highest live heap above the start of the pass.")
        lines.append("")
        lines.append("| engine | loop | peak requested | peak usable | live blocks at the peak |")
        lines.append("|---|---|---:|---:|---:|")
        for n, b in sorted(streams.items()):
            engine, kind = n.split("/")[1], n.split("/")[2]
            text = {"raw": "raw sqlite3_step" if engine == "sqlite" else "raw libpq single-row mode",
                    "stream": "DRAVDBExecuteStream"}[kind]
            if b.get("error_occurred"):
                lines.append("| %s | %s | error: %s | | |" % (ENGINE_TEXT[engine], text, b.get("error_message")))
                continue
            lines.append("| %s | %s | %.1f KiB | %.1f KiB | %d |" % (ENGINE_TEXT[engine], text,
                                                                  b["peak_requested"] / 1024.0,
                                                                  b["peak_usable"] / 1024.0, b["peak_blocks"]))
            if kind == "stream":
                targets.check("%s: streaming %s × %s grows the heap by less than 1 MiB" % ((ENGINE_TEXT[engine],) +
                                                                                       shape),
                              b["peak_usable"] < 1048576, "%.1f KiB" % (b["peak_usable"] / 1024.0))
        lines.append("")
    commands = {n: b for n, b in cases.items() if n.startswith("command/")}
    if commands:
        big = next((re.search(r"(\d+)x(\d+)", n).groups() for n in commands if re.search(r"\d+x\d+", n)), ("?", "?"))
        lines.append("### The command's peak RSS, printing %s rows × %s columns" % big)
        lines.append("")
        lines.append("Each program's peak resident set from getrusage of the child (through a small launcher, "
                     "as `/usr/bin/time -f %M` measures), its standard output read through a pipe and counted.")
        lines.append("")
        lines.append("| engine | program | peak RSS | time | output |")
        lines.append("|---|---|---:|---:|---:|")
        text = {"dravdb_csv": "`dravdb --csv`", "dravdb_json": "`dravdb --json`", "sqlite3_csv": "`sqlite3 -csv`",
                "psql_csv": "`psql --csv -v FETCH_COUNT=1000`", "true": "`true` (the launcher's floor)"}
        for n, b in commands.items():
            engine, tool = n.split("/")[1], n.split("/")[2]
            eng = ENGINE_TEXT.get(engine, "—")
            if b.get("error_occurred"):
                lines.append("| %s | %s | error: %s | | |" % (eng, text.get(tool, tool), b.get("error_message")))
                continue
            lines.append("| %s | %s | %.1f MiB | %.2f s | %.1f MiB |" % (eng, text.get(tool, tool),
                                                                       b["max_rss_kib"] / 1024.0, b["seconds"],
                                                                       b["out_bytes"] / 1048576.0))
        lines.append("")


def write_chart(chart, out):
    """ratios.dat: one block per engine, a row per table shape, a column per
    case; ratios.vars: the column count of each block, for the chart script."""
    with open(os.path.join(out, "ratios.vars"), "w") as f:
        for i, engine in enumerate(("sqlite", "pgsql")):
            f.write("n%d = %d\n" % (i, 1 + len(chart[engine][0]) if engine in chart else 0))
    with open(os.path.join(out, "ratios.dat"), "w") as f:
        for engine in ("sqlite", "pgsql"):
            if engine not in chart:
                continue
            present, shapes, ratio = chart[engine]
            f.write("shape " + " ".join('"%s"' % CASE_TEXT.get(c, c).replace(" (baseline)", "") for c in present) + "\n")
            for s in shapes:
                f.write('"%s" ' % s.replace("x", "×") + " ".join("%.4f" % ratio[(c, s)] if (c, s) in ratio else "NaN"
                                                                 for c in present) + "\n")
            f.write("\n\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--timings", required=True)
    p.add_argument("--memory")
    p.add_argument("--out", required=True)
    p.add_argument("--command", default="bash bench/run.sh")
    a = p.parse_args()

    context, runs, errors = load_runs(a.timings)
    m = machine()
    targets = Targets()
    lines = ["# dravdb benchmarks", ""]
    lines.append("Every ratio compares medians of the same run (%s). Lower is better, except for connect." %
                 ("%d repetitions per case, in random order" % max((r["runs"] for r in runs.values()), default=1)))
    lines.append("")
    lines.append("- Machine: %s CPUs (nproc), %s, %s memory; %s, kernel %s" % (m["nproc"], m["cpu"], m["memory"],
                                                                             m["os"], m["kernel"]))
    lines.append("- Built with: %s, RelWithDebInfo; SQLite %s, libpq %s; dravdb %s" % (
        m["compiler"], context.get("sqlite", "?"), context.get("libpq", "?"), context.get("dravdb", "?")))
    lines.append("- Peer libraries found: %s" % context.get("peers", "?"))
    lines.append("- Pinned: %s" % context.get("pinned", "no"))
    lines.append("- Load average (1, 5, 15 min) as the report was written, so over the run: %s; the machine's "
                 "other users show there" % " ".join(load_average()))
    lines.append("- Run: %s, %s%s" % (context.get("date", datetime.datetime.now().isoformat(timespec="seconds")),
                                      "smoke run (tiny tables, not for comparison)"
                                      if context.get("smoke") == "yes" else "full run",
                                      ""))
    lines.append("- Reproduce: `%s` (writes bench/results/)" % a.command)
    lines.append("")
    lines.append("Query cycle: `SELECT *` on R rows × C text columns (about one value in ten NULL), every field "
                 "read as text (its first byte added to a checksum), the result freed; each library on its own "
                 "connection, opened outside the timing. dravdb walks rows with DRAVDBFetchRow.")
    lines.append("")
    body = []
    chart = {}
    query_section(runs, errors, targets, body, chart)
    paired = paired_section(runs, errors, targets, body)
    paired_targets(paired, targets)
    connect_section(runs, errors, targets, body)
    escape_section(runs, errors, targets, body)
    memory_section(a.memory, targets, body)
    params_section(runs, errors, targets, body)
    stream_section(runs, errors, targets, body)
    stream_memory_section(a.memory, targets, body)
    bulk_section(runs, errors, targets, body)
    pool_section(runs, errors, targets, body)

    lines.append("## Targets")
    lines.append("")
    lines.append("| target | result | |")
    lines.append("|---|---|---|")
    for what, ok, detail in targets.items:
        verdict = "reported" if ok is None else "met" if ok else "**missed**"
        lines.append("| %s | %s | %s |" % (what, verdict, detail))
    lines.append("")
    lines.append("## Results")
    lines.append("")
    lines += body
    if errors:
        lines.append("### Cases that reported an error")
        lines.append("")
        for k, v in sorted(errors.items()):
            lines.append("- %s: %s" % (k, v))
        lines.append("")
    with open(os.path.join(a.out, "results.md"), "w") as f:
        f.write("\n".join(lines))
    write_chart(chart, a.out)
    missed = [t for t in targets.items if t[1] is False]
    reported = [t for t in targets.items if t[1] is None]
    print("targets: %d met, %d missed, %d reported" % (len(targets.items) - len(missed) - len(reported), len(missed),
                                                       len(reported)))
    for what, _, detail in missed:
        print("  missed: %s (%s)" % (what, detail))


if __name__ == "__main__":
    main()
