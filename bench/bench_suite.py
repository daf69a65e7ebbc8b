#!/usr/bin/python3
"""The benchmark suite behind bench/run_benchmarks.sh.

Runs the example host (libDEREDERUD.so, a callback that only counts) and, in the
same run, mosquitto on a loopback port with a generated configuration, both
driven by the same device simulator with the same bytes; then the micro-
benchmarks of bench/. Prints a table and writes the same figures as JSON.
Figures are measured, never asserted.
"""
import argparse
import glob
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KEY = "2b7e151628aed2a6abf7158809cf4f3c"
IV = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
TICK = os.sysconf("SC_CLK_TCK")
# Sessions one listener's table holds (the library's default capacity).
TABLE_SIZE = 20480


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_file(path, proc, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path):
            return True
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def last_json(text):
    for line in reversed(text.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                pass
    return {}


class Broker:
    """Ours (the example host) or mosquitto, on a free loopback port."""

    def __init__(self, kind, args, work, devices, cipher="aes"):
        self.kind, self.args, self.work = kind, args, work
        self.port = free_port()
        self.ready = os.path.join(work, "%s-%d.ready" % (kind, self.port))
        self.out = open(os.path.join(work, "%s-%d.out" % (kind, self.port)), "w+")
        if kind == "ours":
            keys = os.path.join(work, "keys-%s-%d.txt" % (cipher, devices))
            with open(keys, "w") as f:
                f.write("bench-*%d %s %s %s\n" % (devices, cipher, KEY, IV))
            cmd = [args.host, "--port", str(self.port), "--keys", keys, "--count-only", "--timeout", "900",
                   "--ready-file", self.ready]
        else:
            conf = os.path.join(work, "mosquitto-%d.conf" % self.port)
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "max_connections -1\nmax_keepalive 65535\nset_tcp_nodelay true\nlog_dest none\n"
                        % self.port)
            cmd = [args.mosquitto, "-c", conf]
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT)
        if kind == "ours":
            ok = wait_file(self.ready, self.proc, 30)
        else:
            ok = self._wait_port(10)
        if not ok:
            self.stop()
            raise RuntimeError("%s did not start: %s" % (kind, self.output()))
        time.sleep(0.2)
        self.base_rss = rss_kib(self.proc.pid)

    def _wait_port(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def rss(self):
        return rss_kib(self.proc.pid)

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def stop(self):
        """Stops the broker; for ours, its own figures (totals, stop times)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        res = last_json(self.output()) if self.kind == "ours" else {}
        self.out.close()
        return res


def sim(args, port, extra, ready=None, background=False, cipher="aes"):
    cmd = [args.sim, "load", "--port", str(port), "--id", "bench-", "--cipher", cipher, "--key", KEY, "--iv", IV,
           "--threads", str(args.sim_threads), "--source-ips", "8"] + extra
    if ready:
        cmd += ["--ready-file", ready]
    if background:
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
    return last_json(r.stdout)


def ingest_one(args, work, kind, n, path, cipher, maxinflight, rate=0.0):
    """One broker, n devices publishing one payload; the simulator's and the broker's figures."""
    b = Broker(kind, args, work, n, cipher)
    ready = os.path.join(work, "sim-%s-%d.ready" % (kind, b.port))
    extra = ["--connections", str(n), "--payload", path, "--duration", str(args.duration)]
    if maxinflight:
        extra += ["--max-inflight", str(maxinflight)]
    if rate:
        extra += ["--rate", "%.0f" % rate]
    p = sim(args, b.port, extra, ready=ready, background=True, cipher=cipher)
    wait_file(ready, p, 240)
    c0 = b.cpu()
    out, err = p.communicate(timeout=900)
    c1 = b.cpu()
    s = last_json(out)
    res = b.stop()
    delivered = res.get("alarms") if kind == "ours" else s.get("acked", 0)
    cpu = c1 - c0
    fig = {
        "connected": s.get("connected"), "acked": s.get("acked"), "delivered": delivered,
        "rate": s.get("ack_rate"), "p50_us": s.get("p50_us"), "p99_us": s.get("p99_us"),
        "cpu_s": round(cpu, 3),
        "cpu_s_per_10k": round(cpu / delivered * 10000, 3) if delivered else None,
    }
    if rate:
        fig["offered_rate"] = round(rate)
    if kind == "ours" and s.get("acked") and delivered is not None and delivered < s["acked"]:
        fig["refused"] = s["acked"] - delivered
    return fig


def median(values):
    v = sorted(x for x in values if x is not None)
    if not v:
        return None
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2.0


def ingest(args, work, loads):
    """Each load point on ours, then on mosquitto, with the same simulator and bytes;
    with --repeat N the pair is run N times, interleaved, and each figure is the median
    (the load average at each run's start is kept with it)."""
    rows = []
    for name, n in args.loads:
        path, cipher, maxinflight = loads[name]
        row = {"payload": name, "devices": n, "runs": []}
        for i in range(args.repeat):
            pair = {}
            for kind in ("ours", "mosquitto"):
                load = round(os.getloadavg()[0], 1)
                f = ingest_one(args, work, kind, n, path, cipher, maxinflight)
                f["load"] = load
                pair[kind] = f
                print("  ingest %-6s %6d devices %-9s %9.0f alarms/s p50 %7s us p99 %8s us cpu/10k %s s (load %.1f)" % (
                    name, n, kind, f["rate"] or 0, f["p50_us"], f["p99_us"], f["cpu_s_per_10k"], load), flush=True)
            o, m = pair["ours"].get("cpu_s_per_10k"), pair["mosquitto"].get("cpu_s_per_10k")
            pair["cpu_ratio"] = round(o / m, 3) if o and m else None
            row["runs"].append(pair)
        for kind in ("ours", "mosquitto"):
            runs = [r[kind] for r in row["runs"]]
            row[kind] = {k: median(r.get(k) for r in runs)
                         for k in ("connected", "acked", "delivered", "rate", "p50_us", "p99_us", "cpu_s",
                                   "cpu_s_per_10k")}
            row[kind]["load"] = [r["load"] for r in runs]
            refused = [r.get("refused") for r in runs if r.get("refused")]
            if refused:
                row[kind]["refused"] = max(refused)
        o, m = row["ours"].get("rate") or 0, row["mosquitto"].get("rate") or 0
        row["ratio"] = round(o / m, 3) if m else None
        o, m = row["ours"].get("cpu_s_per_10k"), row["mosquitto"].get("cpu_s_per_10k")
        row["cpu_ratio"] = round(o / m, 3) if o and m else None
        rows.append(row)
    return rows


def latency(args, work, loads, ingest_rows):
    """PUBLISH-to-PUBACK at half of each broker's own measured peak (the 1 KiB point)."""
    rows = []
    n = args.latency_devices
    peak = next((r for r in ingest_rows if r["payload"] == "1k" and r["devices"] == n), None)
    path, cipher, maxinflight = loads["1k"]
    row = {"payload": "1k", "devices": n}
    for kind in ("ours", "mosquitto"):
        rate = (peak[kind].get("rate") or 0) / 2 if peak else 0
        if not rate:
            # No peak measured in this run: measure it first.
            rate = (ingest_one(args, work, kind, n, path, cipher, maxinflight).get("rate") or 0) / 2
        row[kind] = ingest_one(args, work, kind, n, path, cipher, maxinflight, rate=max(rate, 1.0))
        f = row[kind]
        print("  latency 1k %6d devices %-9s at %7.0f/s: p50 %7s us p99 %8s us" % (
            n, kind, f.get("offered_rate") or 0, f["p50_us"], f["p99_us"]), flush=True)
    rows.append(row)
    return rows


def scale(args, work, counts):
    rows = []
    for n in counts:
        row = {"devices": n}
        for kind in ("ours", "mosquitto"):
            b = Broker(kind, args, work, n)
            ready = os.path.join(work, "idle-%s-%d.ready" % (kind, b.port))
            # 96 connects in flight: within mosquitto's listen backlog of 100, so
            # no SYN is dropped and retried a second later on either broker.
            p = sim(args, b.port, ["--connections", str(n), "--idle", "0", "--ping", "10",
                                   "--connect-window", str(max(1, 96 // args.sim_threads))],
                    ready=ready, background=True)
            wait_file(ready, p, 300)
            time.sleep(1.0)
            rss = b.rss()
            res = b.stop()     # the host stops its listener and finalises with every device connected
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=120)
            s = last_json(out)
            conns = s.get("connected") or 0
            row[kind] = {
                "connected": conns, "connect_s": s.get("connect_s"), "connect_rate": s.get("connect_rate"),
                "connect_rate_70": s.get("connect_rate_70"),
                "rss_base_kib": b.base_rss, "rss_kib": rss,
                "rss_per_conn_kib": round((rss - b.base_rss) / conns, 2) if conns else None,
            }
            if kind == "ours":
                row[kind]["stop_listen_ms"] = res.get("stop_listen_ms")
                row[kind]["fini_ms"] = res.get("fini_ms")
            print("  scale %6d devices %-9s connect %8.0f/s  %6s KiB/conn%s" % (
                n, kind, s.get("connect_rate") or 0, row[kind]["rss_per_conn_kib"],
                "  StopListen %s ms Fini %s ms" % (res.get("stop_listen_ms"), res.get("fini_ms"))
                if kind == "ours" else ""), flush=True)
        o, m = row["ours"].get("connect_rate") or 0, row["mosquitto"].get("connect_rate") or 0
        row["connect_ratio"] = round(o / m, 3) if m else None
        o, m = row["ours"].get("connect_rate_70") or 0, row["mosquitto"].get("connect_rate_70") or 0
        row["connect_ratio_70"] = round(o / m, 3) if m else None
        rows.append(row)
    return rows


def storm(args, work, counts, payload):
    """Every device connecting at once, then one alarm each: the time until all are
    connected and each one's first alarm is acknowledged, ours and mosquitto's."""
    rows = []
    path, cipher, _ = payload
    for n in counts:
        row = {"devices": n}
        for kind in ("ours", "mosquitto"):
            b = Broker(kind, args, work, n, cipher)
            window = (n + args.sim_threads - 1) // args.sim_threads
            s = sim(args, b.port, ["--connections", str(n), "--count", "1", "--payload", path,
                                   "--connect-window", str(window)], cipher=cipher)
            b.stop()
            row[kind] = {"connected": s.get("connected"), "acked": s.get("acked"),
                         "connect_s": s.get("connect_s"), "served_s": s.get("last_ack_s")}
            print("  storm %6d devices %-9s connected %s, acked %s, all served in %s s" % (
                n, kind, s.get("connected"), s.get("acked"), fmt(s.get("last_ack_s"), "%.3f")), flush=True)
        o, m = row["ours"], row["mosquitto"]
        whole = all(x.get("acked") == n for x in (o, m))
        row["ratio"] = round(o["served_s"] / m["served_s"], 3) if whole and o["served_s"] and m["served_s"] else None
        rows.append(row)
    return rows


# Fields every benchmark entry has; the rest are the program's own counters.
STANDARD_KEYS = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
                 "iterations", "real_time", "cpu_time", "items_per_second", "bytes_per_second"}


def micro(args):
    results = []
    for exe in sorted(glob.glob(os.path.join(args.build, "bench", "bench_*"))):
        if not os.access(exe, os.X_OK) or os.path.isdir(exe):
            continue
        name = os.path.basename(exe)
        out = os.path.join(tempfile.gettempdir(), "%s-%d.json" % (name, os.getpid()))
        cmd = [exe, "--benchmark_format=console", "--benchmark_out_format=json", "--benchmark_out=" + out,
               "--benchmark_min_time=%s" % args.micro_min_time]
        try:
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
            with open(out) as f:
                data = json.load(f)
            os.unlink(out)
        except (subprocess.TimeoutExpired, OSError, ValueError) as e:
            results.append({"program": name, "error": str(e)})
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            results.append({"program": name, "name": b["name"], "real_time": round(b["real_time"], 3),
                            "cpu_time": round(b["cpu_time"], 3), "unit": b.get("time_unit", "ns"),
                            "items_per_second": b.get("items_per_second"),
                            "bytes_per_second": b.get("bytes_per_second"),
                            "skipped": b.get("error_message"),
                            "counters": {k: v for k, v in b.items()
                                         if isinstance(v, (int, float)) and k not in STANDARD_KEYS}})
        print("  micro %s: %d benchmarks" % (name, sum(1 for r in results if r["program"] == name)), flush=True)
    return results


def fmt(v, pattern="%.0f"):
    return "-" if v is None else (pattern % v if isinstance(v, (int, float)) else str(v))


def table(res):
    lines = []
    lines.append("INGEST (QoS 1, encrypted; ours = example host with a counting callback)")
    lines.append("(cpu/10k: the broker's CPU seconds per 10000 alarms; cpu x: ours / mosquitto; with --repeat:"
                 " medians of the interleaved runs, load: the load average at the runs' starts)")
    lines.append("%-6s %7s | %10s %8s %8s %8s | %10s %8s %8s %8s | %6s %6s | %s" % (
        "load", "devices", "ours/s", "p50 us", "p99 us", "cpu/10k", "mosq/s", "p50 us", "p99 us", "cpu/10k",
        "ratio", "cpu x", "load avg"))
    for r in res["ingest"]:
        o, m = r["ours"], r["mosquitto"]
        loads = [x for k in ("ours", "mosquitto") for x in (r[k].get("load") or [])]
        lines.append("%-6s %7d | %10s %8s %8s %8s | %10s %8s %8s %8s | %6s %6s | %s" % (
            r["payload"], r["devices"], fmt(o["rate"]), fmt(o["p50_us"]), fmt(o["p99_us"]),
            fmt(o["cpu_s_per_10k"], "%.3f"), fmt(m["rate"]), fmt(m["p50_us"]), fmt(m["p99_us"]),
            fmt(m["cpu_s_per_10k"], "%.3f"), fmt(r["ratio"], "%.2f"), fmt(r.get("cpu_ratio"), "%.2f"),
            "%.0f-%.0f" % (min(loads), max(loads)) if loads else "-"))
    lines.append("")
    if res["latency"]:
        lines.append("LATENCY (PUBLISH to PUBACK at half of each broker's own peak rate)")
        lines.append("%-6s %7s | %10s %8s %8s | %10s %8s %8s" % (
            "load", "devices", "ours at/s", "p50 us", "p99 us", "mosq at/s", "p50 us", "p99 us"))
        for r in res["latency"]:
            o, m = r["ours"], r["mosquitto"]
            lines.append("%-6s %7d | %10s %8s %8s | %10s %8s %8s" % (
                r["payload"], r["devices"], fmt(o.get("offered_rate")), fmt(o["p50_us"]), fmt(o["p99_us"]),
                fmt(m.get("offered_rate")), fmt(m["p50_us"]), fmt(m["p99_us"])))
        lines.append("")
    lines.append("SCALE AND STOP (idle devices)")
    lines.append("(c/s: CONNECT-to-CONNACK per second over all devices; 70%: over the first 70 %)")
    lines.append("%7s | %9s %9s %9s %12s %10s | %9s %9s %9s | %6s %6s" % (
        "devices", "ours c/s", "70% c/s", "KiB/conn", "StopListen", "Fini", "mosq c/s", "70% c/s", "KiB/conn",
        "ratio", "70%"))
    for r in res["scale"]:
        o, m = r["ours"], r["mosquitto"]
        lines.append("%7d | %9s %9s %9s %9s ms %7s ms | %9s %9s %9s | %6s %6s" % (
            r["devices"], fmt(o["connect_rate"]), fmt(o.get("connect_rate_70")), fmt(o["rss_per_conn_kib"], "%.1f"),
            fmt(o.get("stop_listen_ms"), "%.1f"), fmt(o.get("fini_ms"), "%.1f"), fmt(m["connect_rate"]),
            fmt(m.get("connect_rate_70")), fmt(m["rss_per_conn_kib"], "%.1f"), fmt(r["connect_ratio"], "%.2f"),
            fmt(r.get("connect_ratio_70"), "%.2f")))
    lines.append("")
    if res.get("storm"):
        lines.append("RECONNECT STORM (all devices connect at once, one alarm each; s until all acknowledged)")
        lines.append("%7s | %9s %10s %9s | %9s %10s %9s | %6s" % (
            "devices", "ours acked", "connect s", "served s", "mosq acked", "connect s", "served s", "x"))
        for r in res["storm"]:
            o, m = r["ours"], r["mosquitto"]
            lines.append("%7d | %10s %10s %9s | %10s %10s %9s | %6s" % (
                r["devices"], fmt(o["acked"]), fmt(o["connect_s"], "%.3f"), fmt(o["served_s"], "%.3f"),
                fmt(m["acked"]), fmt(m["connect_s"], "%.3f"), fmt(m["served_s"], "%.3f"), fmt(r["ratio"], "%.2f")))
        lines.append("")
    lines.append("TARGETS (measured, not asserted)")
    for t in res["targets"]:
        lines.append("  %-58s %-14s %s" % (t["what"], t["value"], "met" if t["met"] else "MISSED"))
    if res["micro"]:
        lines.append("")
        lines.append("MICRO-BENCHMARKS (bench/bench_*)")
        for m in res["micro"]:
            if "error" in m:
                lines.append("  %-22s error: %s" % (m["program"], m["error"]))
                continue
            extra = ""
            if m.get("items_per_second"):
                extra = "%12.0f items/s" % m["items_per_second"]
            elif m.get("bytes_per_second"):
                extra = "%10.1f MiB/s" % (m["bytes_per_second"] / 1048576)
            if m.get("skipped"):
                extra = m["skipped"]
            elif m.get("counters"):
                extra = " ".join("%s=%.4g" % kv for kv in sorted(m["counters"].items()))
            lines.append("  %-22s %-52s %12.1f %s %s" % (m["program"], m["name"][:52], m["real_time"], m["unit"],
                                                         extra))
    for n in res["notes"]:
        lines.append("note: " + n)
    return "\n".join(lines)


def targets(res, scale_max, table_size):
    out = []
    rate_floor = {("1k", 100): 5.0, ("1k", 1000): 6.0, ("1k", 10000): 6.0, ("sm4-1k", 100): 5.0,
                  ("sm4-1k", 1000): 5.0, ("sm4-1k", 10000): 5.0, ("64k", 100): 3.0}
    cpu_ceiling = {"1k": 1.0, "sm4-1k": 1.0, "64k": 1.5, "200k": 1.5}
    for r in res["ingest"]:
        floor = rate_floor.get((r["payload"], r["devices"]))
        if floor is not None and r["ratio"] is not None:
            out.append({"what": "%s ingest at %d devices >= %gx mosquitto" % (r["payload"], r["devices"], floor),
                        "value": "%.2fx" % r["ratio"], "met": r["ratio"] >= floor})
        ceiling = cpu_ceiling.get(r["payload"])
        if ceiling is not None and r.get("cpu_ratio") is not None:
            out.append({"what": "%s CPU per alarm at %d devices <= %gx mosquitto's" % (r["payload"], r["devices"],
                                                                                      ceiling),
                        "value": "%.2fx" % r["cpu_ratio"], "met": r["cpu_ratio"] <= ceiling})
    for r in res["latency"]:
        p99 = r["ours"].get("p99_us")
        if p99 is not None:
            out.append({"what": "PUBACK p99 at half the peak rate, %d devices < 2 ms" % r["devices"],
                        "value": "%.2f ms" % (p99 / 1000.0), "met": p99 < 2000})
    for r in res["scale"]:
        kib = r["ours"]["rss_per_conn_kib"]
        if r["devices"] == 10000 and kib is not None:
            out.append({"what": "resident memory per idle device <= 2 KiB (10000 devices)",
                        "value": "%.1f KiB" % kib, "met": kib <= 2})
        if r["devices"] == scale_max:
            if r["connect_ratio"] is not None:
                out.append({"what": "CONNECT-to-CONNACK rate >= mosquitto (%d devices)" % r["devices"],
                            "value": "%.2fx" % r["connect_ratio"], "met": r["connect_ratio"] >= 1.0})
            if r.get("connect_ratio_70") is not None:
                out.append({"what": "  the same over the first 70 % of the devices",
                            "value": "%.2fx" % r["connect_ratio_70"], "met": r["connect_ratio_70"] >= 1.0})
            if kib is not None:
                out.append({"what": "resident memory per idle device < 48 KiB (%d devices)" % r["devices"],
                            "value": "%.1f KiB" % kib, "met": kib < 48})
            ms = r["ours"].get("stop_listen_ms")
            if ms is not None:
                out.append({"what": "StopListen with %d connected devices < 2 s" % r["devices"],
                            "value": "%.0f ms" % ms, "met": ms < 2000})
    for r in res.get("storm", []):
        # Only a table at most half full is held to mosquitto's time; a full one is shown.
        if r["devices"] * 2 <= table_size:
            out.append({"what": "reconnect storm of %d devices served <= mosquitto's time" % r["devices"],
                        "value": "-" if r["ratio"] is None else "%.2fx" % r["ratio"],
                        "met": r["ratio"] is not None and r["ratio"] <= 1.0})
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--out", default=None, help="JSON file (default: BUILD/benchmarks.json)")
    ap.add_argument("--duration", type=float, default=10.0, help="seconds of publishing per ingest run")
    ap.add_argument("--loads", type=lambda s: [(x.split(":")[0], int(x.split(":")[1])) for x in s.split(",")],
                    default=[("1k", 100), ("1k", 1000), ("1k", 10000), ("sm4-1k", 100), ("sm4-1k", 1000),
                             ("sm4-1k", 10000), ("64k", 100), ("200k", 100), ("200k", 1000)],
                    help="ingest points PAYLOAD:DEVICES (payloads 1k, sm4-1k, 64k, 200k)")
    ap.add_argument("--latency-devices", type=int, default=1000, help="devices of the half-peak latency run")
    ap.add_argument("--scale", type=lambda s: [int(x) for x in s.split(",")], default=[1000, 10000, 20480])
    ap.add_argument("--storm", type=lambda s: [int(x) for x in s.split(",")], default=[10000, 20000],
                    help="devices of the reconnect-storm runs (the listener's table holds %d)" % TABLE_SIZE)
    ap.add_argument("--sim-threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1,
                    help="ingest runs per point, ours and mosquitto interleaved; figures are their medians")
    ap.add_argument("--micro-min-time", default="0.2")
    ap.add_argument("--skip", default="", help="comma list of ingest,latency,scale,storm,micro to leave out")
    ap.add_argument("--quick", action="store_true", help="short runs (3 s, micro 0.05 s)")
    args = ap.parse_args()
    if args.quick:
        args.duration, args.micro_min_time = 3.0, "0.05"
    args.host = os.path.join(args.build, "tools", "example_host", "example_host")
    args.sim = os.path.join(args.build, "tools", "device_sim", "device_sim")
    args.mosquitto = "/usr/sbin/mosquitto"
    for f in (args.host, args.sim, args.mosquitto):
        if not os.access(f, os.X_OK):
            sys.exit("bench: %s is missing (build first; mosquitto comes from scripts/setup.sh)" % f)
    skip = set(args.skip.split(","))
    notes = []

    # Every process of the run inherits the highest open-file limit allowed.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cap = hard - 256
    counts = []
    for n in args.scale:
        if n > cap:
            notes.append("scale run of %d devices capped at %d: the open-file limit here is %d per process"
                         % (n, cap, hard))
            n = cap
        counts.append(n)
    storms = []
    for n in args.storm:
        if n > cap:
            notes.append("storm run of %d devices capped at %d (open-file limit %d)" % (n, cap, hard))
            n = cap
        storms.append(n)
    loads = []
    for name, n in args.loads:
        if n > cap:
            notes.append("ingest run of %d devices capped at %d (open-file limit %d)" % (n, cap, hard))
            n = cap
        loads.append((name, n))
    args.loads = loads

    work = tempfile.mkdtemp(prefix="dered-bench.")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "fixtures", "make_fixtures.py"), "--bench", work],
                   check=True)
    # name: (payload file, cipher, publishes in flight over all devices; 0: one per device)
    payloads = {"1k": (os.path.join(work, "event_1k.xml"), "aes", 0),
                "sm4-1k": (os.path.join(work, "event_1k.xml"), "sm4", 0),
                "64k": (os.path.join(work, "event_64k.xml"), "aes", 0),
                "200k": (os.path.join(work, "http_200k.http"), "aes", 512)}
    for name, n in args.loads:
        if name not in payloads:
            sys.exit("bench: unknown payload %s (one of %s)" % (name, ", ".join(sorted(payloads))))
    res = {"when": time.strftime("%Y-%m-%dT%H:%M:%S"), "machine": {"cpus": os.cpu_count(),
           "nofile_hard": hard}, "duration_s": args.duration, "ingest": [], "latency": [], "scale": [],
           "storm": [], "micro": [], "notes": notes}
    print("bench: ingest", flush=True)
    if "ingest" not in skip:
        res["ingest"] = ingest(args, work, payloads)
    print("bench: latency at half the peak rate", flush=True)
    if "latency" not in skip:
        res["latency"] = latency(args, work, payloads, res["ingest"])
    print("bench: scale and stop", flush=True)
    if "scale" not in skip:
        res["scale"] = scale(args, work, counts)
    print("bench: reconnect storm", flush=True)
    if "storm" not in skip:
        res["storm"] = storm(args, work, storms, payloads["1k"])
    print("bench: micro-benchmarks", flush=True)
    if "micro" not in skip:
        res["micro"] = micro(args)
    res["targets"] = targets(res, max(counts) if counts else 0, TABLE_SIZE)
    shutil.rmtree(work, ignore_errors=True)
    out = args.out or os.path.join(args.build, "benchmarks.json")
    with open(out, "w") as f:
        json.dump(res, f, indent=2)
    print()
    print(table(res))
    print("\nbench: figures written to %s" % out)


if __name__ == "__main__":
    main()
