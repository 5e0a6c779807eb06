#!/usr/bin/python3
"""Runs the whole-program and in-process benchmarks and prints one table.

    bench/bench_table.py [BUILD_DIR]      (./dev bench calls it with build/release)

Every figure is a median of repeated runs; where a figure has a yardstick (/bin/true for
start-up, bare libcurl for a refresh) both are measured in the same run, interleaved, and the
ratio is taken there. The in-process figures come from the Google Benchmark programs beside the
binary (their JSON output); start-up is timed with hyperfine; the open dashboard runs in tmux
against the fake cloud. Environment knobs: BENCH_ROUNDS (start-up rounds, default 5),
BENCH_REPETITIONS (Google Benchmark repetitions, default 9), BENCH_IDLE_SECONDS (default 60),
BENCH_PARTS (a comma-separated subset of startup,refresh,frames,dashboard,memory,soak,store),
BENCH_MEMORY_ROUNDS (paired rounds of the memory part, default 5).

htop is the yardstick of a terminal tool a user already runs: its `--version` beside the one-shot
commands, and its anonymous memory beside the open dashboard's, both at 160x40.
"""

import datetime
import itertools
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
PROGRAM = BUILD / "korvanta-ml-tui"
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
REPETITIONS = int(os.environ.get("BENCH_REPETITIONS", "9"))
IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", "60"))
EXPORT_DAYS = 3650
MODELS = 50
MEMORY_ROUNDS = int(os.environ.get("BENCH_MEMORY_ROUNDS", "5"))
PARTS = set(os.environ.get("BENCH_PARTS",
                           "startup,refresh,frames,dashboard,memory,soak,store").split(","))
HTOP = shutil.which("htop") or "htop"

rows = []  # (section, what, median, yardstick, ratio)


def log(text):
    print(f"==> {text}", file=sys.stderr, flush=True)


def add(section, what, median, yardstick="", ratio=""):
    rows.append((section, what, median, yardstick, ratio))


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def us(seconds):
    return f"{seconds * 1e6:.1f} µs"


def kib(value):
    return f"{value / 1024:.1f} MiB" if abs(value) >= 1024 else f"{value:.0f} KiB"


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


class FakeCloud:
    """The fake-cloud program on a free loopback port, for the whole run."""

    def __init__(self, models):
        self.process = subprocess.Popen(
            [str(BUILD / "fake-cloud"), "--port", "0", "--models", str(models)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        fields = dict(part.split("=", 1) for part in line.split())
        self.base_url = fields["base_url"]
        self.identity_url = fields["identity_url"]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)


def program_env(home, cloud):
    """A throwaway user: own HOME and XDG directories, the fake's demo account."""
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("KORVNTA_")}
    env.update({
        "HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_DATA_HOME": str(home / "data"), "LANG": "C.UTF-8", "TERM": "xterm-256color",
        "KORVNTA_API_URL": cloud.base_url, "KORVNTA_IDENTITY_URL": cloud.identity_url,
        "KORVNTA_TOKEN": "demo-token", "KORVNTA_SERVICE_USER": "demo",
        "KORVNTA_PASSWORD": "demo-password", "KORVNTA_DOMAIN_ID": "demo-domain",
        "KORVNTA_PROJECT_ID": "demo-project",
    })
    return env


def gbench(name, pattern, extra=()):
    """Runs one Google Benchmark program; returns its JSON benchmarks by run name."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run(
            [str(BUILD / name), f"--benchmark_filter={pattern}",
             f"--benchmark_out={out.name}", "--benchmark_out_format=json", *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{name} failed: {done.stderr.strip()[-500:]}")
        data = json.load(open(out.name))
    by_name = Runs()
    for b in data["benchmarks"]:
        by_name.setdefault(b["run_name"], []).append(b)
    return by_name


class Runs(dict):
    """Runs by name; a name also finds the cases it begins (".../repeats:9/real_time")."""

    def __missing__(self, key):
        for name, runs in self.items():
            if name.startswith(key + "/") or name.split("/")[0] == key:
                return runs
        raise KeyError(key)


def seconds_of(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return b["real_time"] * scale


def median_of(runs):
    """Median real time of a case: its "median" aggregate, else the median of its runs."""
    for b in runs:
        if b.get("aggregate_name") == "median":
            return seconds_of(b)
    return statistics.median(seconds_of(b) for b in runs if b["run_type"] == "iteration")


def iterations(runs):
    return [seconds_of(b) for b in runs if b["run_type"] == "iteration"]


def bench_startup(home, env):
    log("start-up (hyperfine)")
    data = home / "data" / "korvanta-ml-tui"
    # One real refresh makes the store with its own schema and a snapshot; then the daily
    # history of ten years, as the export reads it.
    subprocess.run([str(PROGRAM), "status", "--refresh"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first_env = first_refresh_store(home, env)
    today = datetime.datetime.now(datetime.timezone.utc).replace(
        hour=0, minute=0, second=0, microsecond=0)
    db = sqlite3.connect(data / "cache.db")
    db.executemany(
        "INSERT OR REPLACE INTO history (timestamp, amount_rub, input_tokens, output_tokens,"
        " cache_read_tokens, cache_write_tokens) VALUES (?, ?, 1200000, 340000, 56000, 7800)",
        [((today - datetime.timedelta(days=back)).isoformat(), f"{1000 + back % 5000}.{back % 100:02d}")
         for back in range(EXPORT_DAYS)])
    db.commit()
    db.close()
    big_env = long_kept_store(home, env)
    out = home / "export.json"
    commands = {
        "/bin/true": ["/bin/true"],
        "htop --version": [HTOP, "--version"],
        "--version": [str(PROGRAM), "--version"],
        "config --show": [str(PROGRAM), "config", "--show"],
        "status (stored figures)": [str(PROGRAM), "status"],
        # A monitoring check is run as often as the status line: no libcurl, one store read.
        "check (stored figures)": [str(PROGRAM), "check", "--max-age", "100000"],
        f"export of {EXPORT_DAYS} points (JSON)": [str(PROGRAM), "export", "-o", str(out)],
    }
    for name, argv in commands.items():
        done = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL)
        # A check's verdict is its exit status: a warning or a critical is a run that worked.
        allowed = (0, 1, 2) if name.startswith("check") else (0,)
        if done.returncode not in allowed:
            raise RuntimeError(f"{name} exited with {done.returncode}")
    # Rounds of all commands one after another, so that each round's floor sees the same load.
    medians = {name: [] for name in commands}
    cpu = {name: [] for name in commands}
    # The same status over a store that kept days of refreshes, beside htop in a run of its
    # own (another data directory).
    kept = {"htop --version": [HTOP, "--version"], KEPT_STATUS: [str(PROGRAM), "status"]}
    kept_medians = {name: [] for name in kept}
    kept_cpu = {name: [] for name in kept}
    # What a user exports on the day of the first refresh: the fill-in's days only, beside
    # htop in a run of its own (the store as that refresh left it).
    first = {"htop --version": [HTOP, "--version"],
             FIRST_EXPORT: [str(PROGRAM), "export", "-o", str(home / "first-export.json")],
             # The same export's own work: written to standard output, so no file to sync
             # and rename over the last one.
             FIRST_EXPORT_OUT: [str(PROGRAM), "export", "-o", "-"]}
    first_medians = {name: [] for name in first}
    first_cpu = {name: [] for name in first}
    done = subprocess.run(first[FIRST_EXPORT], env=first_env, stdout=subprocess.DEVNULL)
    if done.returncode != 0:
        raise RuntimeError(f"{FIRST_EXPORT} exited with {done.returncode}")

    def hyperfine(named, run_env, into_medians, into_cpu):
        with tempfile.NamedTemporaryFile(suffix=".json") as result:
            subprocess.run(
                ["hyperfine", "-N", "-i", "--style", "none", "--warmup", "3", "--runs", "40",
                 "--export-json", result.name, *[" ".join(argv) for argv in named.values()]],
                env=run_env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for name, r in zip(named, json.load(open(result.name))["results"]):
                into_medians[name].append(r["median"])
                into_cpu[name].append(r["user"] + r["system"])

    for _ in range(ROUNDS):
        hyperfine(commands, env, medians, cpu)
        hyperfine(kept, big_env, kept_medians, kept_cpu)
        hyperfine(first, first_env, first_medians, first_cpu)
    floor = medians["/bin/true"]
    # Wall time is what a user waits; on a loaded machine it holds the waits for a core, so
    # the CPU time (user + system, hyperfine's mean) is shown beside it.
    def figure(name):
        return (f"{ms(statistics.median(medians[name]))} "
                f"(CPU {ms(statistics.median(cpu[name]))})")

    add("start-up", "/bin/true (the floor)", figure("/bin/true"))
    add("start-up", "htop --version (the yardstick)", figure("htop --version"), "/bin/true",
        f"{statistics.median(m / f for m, f in zip(medians['htop --version'], floor)):.1f}×")
    # Against htop, both ways: the wall time's ratio and the CPU time's, each taken per round.
    htop_wall, htop_cpu = medians["htop --version"], cpu["htop --version"]
    for name in list(commands)[2:]:
        ratios = [m / f for m, f in zip(medians[name], floor)]
        wall = statistics.median(m / h for m, h in zip(medians[name], htop_wall))
        used = statistics.median(c / h for c, h in zip(cpu[name], htop_cpu))
        add("start-up", name, figure(name), "/bin/true; htop --version",
            f"{statistics.median(ratios):.1f}×; {wall:.2f}× (CPU {used:.2f}×)")
    for name, run_medians, run_cpu in ((KEPT_STATUS, kept_medians, kept_cpu),
                                       (FIRST_EXPORT, first_medians, first_cpu),
                                       (FIRST_EXPORT_OUT, first_medians, first_cpu)):
        wall = statistics.median(
            m / h for m, h in zip(run_medians[name], run_medians["htop --version"]))
        used = statistics.median(c / h for c, h in zip(run_cpu[name], run_cpu["htop --version"]))
        add("start-up", name,
            f"{ms(statistics.median(run_medians[name]))} "
            f"(CPU {ms(statistics.median(run_cpu[name]))})",
            "htop --version", f"{wall:.2f}× (CPU {used:.2f}×)")


KEPT_DAYS = 3
FIRST_EXPORT = "export after the first refresh (JSON, the fill-in's days)"
FIRST_EXPORT_OUT = "the same export to standard output (no file synced or renamed)"


def first_refresh_store(home, env):
    """A copy of the store as the first `status --refresh` leaves it: one snapshot and the
    days the fill-in brought, before the ten years are added. Returns the environment that
    finds it."""
    source = home / "data" / "korvanta-ml-tui"
    target = home / "first" / "data" / "korvanta-ml-tui"
    target.mkdir(parents=True, exist_ok=True)
    # The program's own store is closed whole (no -wal beside it) once the command ends.
    shutil.copy(source / "cache.db", target / "cache.db")
    return {**env, "XDG_DATA_HOME": str(home / "first" / "data")}


KEPT_STATUS = f"status (stored figures, {KEPT_DAYS} days of 60 s refreshes kept)"


def long_kept_store(home, env):
    """A copy of the store holding KEPT_DAYS days of a refresh a minute: the latest
    snapshot's consumption and model rows repeated back in time, as the dashboard left open
    writes them. Returns the environment that finds it."""
    source = home / "data" / "korvanta-ml-tui"
    kept_home = home / "kept"
    target = kept_home / "data" / "korvanta-ml-tui"
    target.mkdir(parents=True, exist_ok=True)
    shutil.copy(source / "cache.db", target / "cache.db")
    db = sqlite3.connect(target / "cache.db")
    models = db.execute(
        "SELECT created_at, model_id, model_name, availability_pct, avg_ttft_ms, input_tokens,"
        " output_tokens, cache_read_tokens, cache_write_tokens FROM model_metrics").fetchall()
    latest = db.execute(
        "SELECT created_at, period, amount_rub, input_tokens, output_tokens, cache_read_tokens,"
        " cache_write_tokens FROM consumption_snapshots ORDER BY id DESC LIMIT 1").fetchone()
    last = datetime.datetime.fromisoformat(latest[0])
    db.execute("DELETE FROM model_metrics")
    db.execute("DELETE FROM consumption_snapshots")
    for back in range(KEPT_DAYS * 1440, -1, -1):
        at = (last - datetime.timedelta(minutes=back)).isoformat()
        db.executemany(
            "INSERT INTO model_metrics (created_at, model_id, model_name, availability_pct,"
            " avg_ttft_ms, input_tokens, output_tokens, cache_read_tokens, cache_write_tokens)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", [(at, *row[1:]) for row in models])
        db.execute(
            "INSERT INTO consumption_snapshots (created_at, period, amount_rub, input_tokens,"
            " output_tokens, cache_read_tokens, cache_write_tokens) VALUES (?, ?, ?, ?, ?, ?, ?)",
            (at, *latest[1:]))
    db.commit()
    db.close()
    return {**env, "XDG_DATA_HOME": str(kept_home / "data")}


def bench_refresh():
    log("one refresh (refresh_bench)")
    runs = gbench("refresh_bench",
                  "BM_refresh/|BM_refresh_in_child|BM_refresh_ahead|BM_seven_bare_exchanges",
                  [f"--benchmark_repetitions={REPETITIONS}",
                   "--benchmark_enable_random_interleaving=true"])
    refresh = iterations(runs["BM_refresh/snapshot:1/real_time"])
    unstored = iterations(runs["BM_refresh/snapshot:0/real_time"])
    bare = iterations(runs["BM_seven_bare_exchanges/real_time"])
    child = iterations(runs["BM_refresh_in_child/real_time"])
    ahead = iterations(runs["BM_refresh_ahead/real_time"])
    add("refresh", f"one refresh, {MODELS} models, snapshot written (loopback fake cloud)",
        ms(statistics.median(refresh)), "the 7 exchanges with bare libcurl",
        f"{statistics.median(refresh) / statistics.median(bare):.2f}×")
    add("refresh", "the same refresh without a store (no snapshot, no disk syncs)",
        ms(statistics.median(unstored)), "the 7 exchanges with bare libcurl",
        f"{statistics.median(unstored) / statistics.median(bare):.2f}×")
    add("refresh", "the same refresh in a child process, as the dashboard makes it (exec, "
        "libcurl loaded, the answer over a pipe)",
        ms(statistics.median(child)), "the 7 exchanges with bare libcurl",
        f"{statistics.median(child) / statistics.median(bare):.2f}×")
    add("refresh", "the same refresh in a child started ahead of it, waiting with libcurl "
        "loaded, as the dashboard's timed refresh has it (the wait not counted)",
        ms(statistics.median(ahead)), "the 7 exchanges with bare libcurl",
        f"{statistics.median(ahead) / statistics.median(bare):.2f}×")
    add("refresh", "the same 7 exchanges, bare libcurl, one reused handle",
        ms(statistics.median(bare)))


def bench_frames():
    log("frames (ui_bench)")
    runs = gbench("ui_bench", "BM_DashboardFrame/200|BM_DashboardRefillAndFrame/200|BM_HistoryFrame/90",
                  [f"--benchmark_repetitions={REPETITIONS}",
                   "--benchmark_enable_random_interleaving=true"])
    add("frames", "dashboard frame, 200x60, 200 models",
        us(statistics.median(iterations(runs["BM_DashboardFrame/200"]))))
    add("frames", "dashboard: new result into the table + frame, 200x60, 200 models",
        us(statistics.median(iterations(runs["BM_DashboardRefillAndFrame/200"]))))
    add("frames", "history frame, 90 days, 200x60",
        us(statistics.median(iterations(runs["BM_HistoryFrame/90"]))))


def bench_soak():
    log("10,000 refreshes in-process (ui_bench, a few minutes)")
    runs = gbench("ui_bench", "BM_RefreshSoak/10000")
    b = next(iter(runs.values()))[0]
    if b.get("error_occurred"):
        add("memory", "10,000 refreshes", "failed: " + b.get("error_message", ""))
        return
    add("memory", "10,000 refreshes in-process: RSS after the 1st / 1,000th / 10,000th",
        f"{kib(b['rss_first_KiB'])} / {kib(b['rss_1000_KiB'])} / {kib(b['rss_last_KiB'])}")
    add("memory", "growth from the 1,000th to the 10,000th refresh",
        f"{b['growth_after_1000_KiB']:+.0f} KiB")
    add("memory", "growth from the 1st to the 10,000th refresh",
        f"{b['rss_last_KiB'] - b['rss_first_KiB']:+.0f} KiB")
    add("memory", "10,000 refreshes took (each drawn, snapshot in a tmpfs store)",
        f"{seconds_of(b):.0f} s, {seconds_of(b) / 10:.1f} ms per refresh")


def cpu_ticks(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def thread_cpu_ns(pid):
    """CPU time of the threads alive now, to the nanosecond (schedstat's first field)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def bench_dashboard(home, env):
    log(f"the open dashboard in tmux ({IDLE_SECONDS} s)")
    socket = f"korvanta-bench-{os.getpid()}"
    tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
    env = dict(env, KORVNTA_REFRESH_INTERVAL="60")
    command = f"exec '{PROGRAM}' run"
    subprocess.run([*tmux, "new-session", "-d", "-x", "200", "-y", "60",
                    *[a for k, v in env.items() if k.startswith(("KORVNTA_", "XDG_", "HOME", "LANG", "TERM"))
                      for a in ("-e", f"{k}={v}")],
                    command], check=True, env=env)
    try:
        pid = int(subprocess.run([*tmux, "display-message", "-p", "#{pane_pid}"],
                                 capture_output=True, text=True, check=True).stdout)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            screen = subprocess.run([*tmux, "capture-pane", "-p"], capture_output=True,
                                    text=True).stdout
            if "online ·" in screen and "₽" in screen:
                break
            time.sleep(0.1)
        else:
            add("dashboard", "open dashboard", "failed: the first refresh never showed")
            return
        # The window starts a few seconds after the first refresh and lasts a minute, so it
        # holds exactly one timer refresh (at 60 s) and the clock's redraw every second.
        time.sleep(5)
        t0, c0, n0 = time.monotonic(), cpu_ticks(pid), thread_cpu_ns(pid)
        time.sleep(IDLE_SECONDS)
        t1, c1, n1 = time.monotonic(), cpu_ticks(pid), thread_cpu_ns(pid)
        hz = os.sysconf("SC_CLK_TCK")
        # Every thread, counted in clock ticks (the refresh's thread has ended by now), and the
        # threads still alive (the interface's loop) to the nanosecond.
        cpu = (c1 - c0) / hz
        add("dashboard", f"open dashboard, {MODELS} models, 200x60: CPU over {IDLE_SECONDS} s "
            "(1 timer refresh, a clock redraw each second)",
            f"{cpu * 1e3:.0f} ms ({100 * cpu / (t1 - t0):.2f}% of a core)")
        add("dashboard", "of which the interface's loop (the threads alive at the end)",
            f"{(n1 - n0) / 1e6:.1f} ms")
        add("dashboard", "open dashboard: peak RSS (VmHWM) / RSS now",
            f"{kib(status_kib(pid, 'VmHWM'))} / {kib(status_kib(pid, 'VmRSS'))}")
    finally:
        subprocess.run([*tmux, "kill-server"], stderr=subprocess.DEVNULL)


# A tmux server started on the name of one just killed fails now and then ("server exited
# unexpectedly", 2 in 30 here): each server of the memory part gets a name of its own.
tmux_servers = itertools.count()


def rss_anon_kib(pid):
    return status_kib(pid, "RssAnon")


def tmux_pane(tmux, env, columns, lines, command):
    """Starts `command` alone in a new tmux server; returns the pane's process id."""
    subprocess.run([*tmux, "new-session", "-d", "-x", str(columns), "-y", str(lines),
                    *[a for k, v in env.items()
                      if k.startswith(("KORVNTA_", "XDG_", "HOME", "LANG", "TERM"))
                      for a in ("-e", f"{k}={v}")],
                    command], check=True, env=env)
    return int(subprocess.run([*tmux, "display-message", "-p", "#{pane_pid}"],
                              capture_output=True, text=True, check=True).stdout)


def history_rows(home):
    db = home / "data" / "korvanta-ml-tui" / "cache.db"
    if not db.exists():
        return 0
    try:
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1) as con:
            return con.execute("SELECT count(*) FROM history").fetchone()[0]
    except sqlite3.Error:
        return 0


def waiting_child(parent):
    """The dashboard's child that waits on its input for the next request, if one does."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid != parent or b"__dashboard-request" not in (entry / "cmdline").read_bytes():
                continue
            call = (entry / "syscall").read_text().split()
        except (OSError, ValueError):
            continue
        if call[:2] == ["0", "0x0"]:
            return int(entry.name)
    return None


def dashboard_anon_kib(cloud, interval=3600):
    """The open dashboard's anonymous memory at 160x40 after the day's first refresh and its
    fill-in of past days, in a store of its own. With a short interval, read while the next
    refresh's child waits (started a little before the refresh): (dashboard's, child's)."""
    home = Path(tempfile.mkdtemp(prefix="korvanta-bench-memory-"))
    tmux = ["tmux", "-L", f"korvanta-bench-mem-{os.getpid()}-{next(tmux_servers)}", "-f", "/dev/null"]
    try:
        env = dict(program_env(home, cloud), KORVNTA_REFRESH_INTERVAL=str(interval))
        pid = tmux_pane(tmux, env, 160, 40, f"exec '{PROGRAM}' run")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            screen = subprocess.run([*tmux, "capture-pane", "-p"], capture_output=True,
                                    text=True).stdout
            if "online ·" in screen and "₽" in screen and history_rows(home) >= 89:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("the first refresh or its fill-in never showed")
        if interval < 3600:
            deadline = time.monotonic() + interval + 5
            while time.monotonic() < deadline:
                child = waiting_child(pid)
                if child is not None:
                    return rss_anon_kib(pid), rss_anon_kib(child)
                time.sleep(0.05)
            raise RuntimeError("no child waited for the next refresh")
        # The refresh's thread ends after the fill-in's write; then the figure is the one a
        # user sees for the rest of the hour.
        time.sleep(3)
        return rss_anon_kib(pid)
    finally:
        subprocess.run([*tmux, "kill-server"], stderr=subprocess.DEVNULL)
        shutil.rmtree(home, ignore_errors=True)


def htop_anon_kib():
    home = Path(tempfile.mkdtemp(prefix="korvanta-bench-htop-"))
    tmux = ["tmux", "-L", f"korvanta-bench-htop-{os.getpid()}-{next(tmux_servers)}", "-f", "/dev/null"]
    try:
        env = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"), "LANG": "C.UTF-8",
               "TERM": "xterm-256color", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        pid = tmux_pane(tmux, env, 160, 40, f"exec '{HTOP}'")
        # Two of its 1.5 s updates: it has read every process and drawn its screen.
        time.sleep(3)
        return rss_anon_kib(pid)
    finally:
        subprocess.run([*tmux, "kill-server"], stderr=subprocess.DEVNULL)
        shutil.rmtree(home, ignore_errors=True)


def bench_memory(cloud):
    log(f"anonymous memory of the open dashboard and of htop at 160x40 ({MEMORY_ROUNDS} rounds)")
    ours, theirs = [], []
    for _ in range(MEMORY_ROUNDS):
        ours.append(dashboard_anon_kib(cloud))
        theirs.append(htop_anon_kib())
    ratios = [o / t for o, t in zip(ours, theirs)]
    add("memory", f"open dashboard, {MODELS} models, 160x40, after the day's first refresh and "
        "its 89-day fill-in: anonymous memory (RssAnon)",
        f"{kib(statistics.median(ours))} ({kib(min(ours))} to {kib(max(ours))})",
        "htop at 160x40", f"{statistics.median(ratios):.2f}×")
    add("memory", "htop at 160x40: anonymous memory (RssAnon)",
        f"{kib(statistics.median(theirs))} ({kib(min(theirs))} to {kib(max(theirs))})")
    waiting = [dashboard_anon_kib(cloud, interval=10) for _ in range(MEMORY_ROUNDS)]
    add("memory", "the same at a 10 s interval, in the seconds when the next refresh's child "
        "waits: the dashboard's RssAnon / the waiting child's",
        f"{kib(statistics.median(w[0] for w in waiting))} / "
        f"{kib(statistics.median(w[1] for w in waiting))}",
        "htop at 160x40",
        f"{statistics.median(w[0] for w in waiting) / statistics.median(theirs):.2f}×")


def bench_store():
    log("the store (storage_bench: a year of 10-second snapshots, then a year of refreshes "
        "every minute; a few minutes)")
    runs = gbench("storage_bench", "get_latest_consumption_year|get_history_90_year|year_of_minute")
    add("store", "get_latest_consumption(), a year of 10-second snapshots (3.15 M rows)",
        us(median_of(runs["BM_get_latest_consumption_year"])))
    add("store", "get_history(90), same store",
        us(median_of(runs["BM_get_history_90_year"])))
    b = runs["BM_cache_db_year_of_minute_refreshes"][0]
    if b.get("error_occurred"):
        add("store", "cache.db after a year", "failed: " + b.get("error_message", ""))
        return
    add("store", f"cache.db after a year of refreshes every 60 s, {MODELS} models "
        f"({b['refreshes']:.0f} snapshots, {b['model_rows'] / 1e6:.2f} M model rows)",
        f"{b['file_MiB'] / 1024:.2f} GiB", "", f"{b['bytes_per_refresh'] / 1024:.2f} KiB per refresh")


def main():
    for tool in ("hyperfine", "tmux", "htop"):
        if shutil.which(tool) is None:
            sys.exit(f"bench_table: {tool} is missing (./dev bench installs it)")
    started = datetime.datetime.now(datetime.timezone.utc)
    loads = [load_average()]
    # The program as a user runs it: installed, that is copied whole, as dpkg and
    # `cmake --install` write it. The linker's own output is slower to start from the page
    # cache (about 10 % more page faults and 0.1-0.2 ms of `status` on this kernel), and
    # htop, the yardstick, is an installed file too.
    global PROGRAM
    installed = Path(tempfile.mkdtemp(prefix="korvanta-bench-bin-"))
    shutil.copyfile(PROGRAM, installed / PROGRAM.name)
    (installed / PROGRAM.name).chmod(0o755)
    PROGRAM = installed / PROGRAM.name
    cloud = FakeCloud(MODELS)
    home = Path(tempfile.mkdtemp(prefix="korvanta-bench-"))
    try:
        env = program_env(home, cloud)
        for part, run in (("startup", lambda: bench_startup(home, env)),
                          ("refresh", bench_refresh), ("frames", bench_frames),
                          ("dashboard", lambda: bench_dashboard(home, env)),
                          ("memory", lambda: bench_memory(cloud)),
                          ("soak", bench_soak), ("store", bench_store)):
            if part in PARTS:
                # A part that fails says so in its row; the others still run.
                try:
                    run()
                except Exception as error:  # noqa: BLE001
                    add(part, "failed", f"{type(error).__name__}: {error}")
                loads.append(load_average())
    finally:
        cloud.stop()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(installed, ignore_errors=True)
    finished = datetime.datetime.now(datetime.timezone.utc)
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), "?")
    print(f"korvanta-ml-tui benchmarks, {started:%Y-%m-%d %H:%M}–{finished:%H:%M} UTC, "
          f"{os.cpu_count()} × {cpu}")
    print(f"load average (1/5/15 min) at the start and after each part: {' | '.join(loads)}")
    print(f"medians of {ROUNDS} hyperfine rounds × 40 runs (start-up) and of "
          f"{REPETITIONS} interleaved repetitions (in-process); ratios taken in the same run")
    print()
    print("| part | figure | median | against | ratio |")
    print("|---|---|---|---|---|")
    for section, what, median, yardstick, ratio in rows:
        print(f"| {section} | {what} | {median} | {yardstick} | {ratio} |")


if __name__ == "__main__":
    main()
