#!/usr/bin/python3
"""The desktop batch in the real window against the command line: the batch table's job (48
twelve-megapixel JPEGs to WebP, quality 80, maximum width 1920) converted by `tarnwickcli
batch` and by the window program `tarnwick` under a virtual display, its page worked as a user
works it (images added through the picker, the queue's Convert button; see
desktop_window_batch.js). Both run on their default thread counts.

The desktop time is the page's own: from its call of the batch command to the answer reaching
the page, and from the click on Convert to the progress dialog saying the run is over (this
one holds the page's other calls: unique output names, system monitoring). The window's
start-up is not in it. The two programs take turns round after round; the figures are medians.

The window's batch pool leaves one processor to the window (and has at most eight threads), so
on a machine where the command line's pool is larger, a third contestant runs: `tarnwickcli
batch --threads <the window's pool size>`. The window against it is the window's own cost; it against
the plain command line is what the processor left to the window costs the batch.

Processor time: tarnwickcli's (wait4), the window program's and WebKit's processes' (from
/proc) from the moment the page is about to add the images to its report. On a loaded machine
the wall times say as much about the load as about the programs; the processor seconds say
what work each did.

Memory: the command line's peak from the kernel (wait4); the window program's own peak
(VmHWM) and the peaks of WebKit's web and network processes, which it starts, apart; and the
largest sum of their resident sizes, sampled every 50 ms from the window's start to the report.

usage: desktop_window_compare.py <build dir> [--files N] [--rounds N] [--settle] [--frames]
                                 [--perf FILE] [--keep DIR]
Runs itself under xvfb-run. By default Convert is clicked as soon as the images are in the
queue, while the previews of its tiles are still being made; --settle waits for them. --perf
records the window program with `perf record -g`. --keep DIR keeps the last round's outputs of
both programs (DIR/cli, DIR/desktop) for a byte-for-byte comparison of two builds.
"""

import argparse
import json
import os
import queue
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from batch_compare import MAX_WIDTH, QUALITY, WIDTH, HEIGHT, make_input_folder, usable_processors  # noqa: E402
from benchlib import alternating, fresh, load_text, run_cpu  # noqa: E402

WAIT = 120  # seconds for the window to start and its page to report: WebKit starts slowly when busy
XVFB_MARK = "TARNWICK_BENCH_UNDER_XVFB"


def project_version(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    sys.exit("no project version in the build's CMakeCache.txt")


def desktop_pool_threads(processors):
    """The window's batch pool: one processor left to the window when there are more than two,
    and at most eight threads."""
    return min(processors - 1 if processors > 2 else processors, 8)


def descendants(pid):
    """The processes below `pid` (WebKit's web and network processes), by /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name is in parentheses and may hold spaces; the parent's pid follows it.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def cpu_seconds(pid):
    """User + system seconds of one process (all its threads), from /proc/pid/stat."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_of(pid):
    """Name, VmHWM and VmRSS (MiB) and thread count of a process, from /proc/pid/status."""
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        return None
    kib = lambda k: int(fields.get(k, "0 kB").split()[0]) / 1024.0  # noqa: E731
    return {"name": fields.get("Name", "?"), "hwm": kib("VmHWM"), "rss": kib("VmRSS"),
            "threads": int(fields.get("Threads", "0"))}


class Window:
    """One start of the window program with the benchmark's page script; reads its stdout."""

    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def report(self, timeout=WAIT + 600):
        """The page's next "BENCH {json}" line."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                break
            m = re.search(r"BENCH (\{.*\})$", line)
            if m:
                value = json.loads(m.group(1))
                if "failure" in value:
                    self.kill()
                    sys.exit(f"the page failed: {value['failure']}\nstderr: {''.join(self.stderr[-20:])}")
                return value
        self.kill()
        sys.exit("the window ended or timed out without its report; stderr:\n" + "".join(self.stderr[-20:]))

    def close(self, closer, title):
        for _ in range(100):
            if subprocess.run([closer, title], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.kill()
            sys.exit("the window program did not end after its window was closed")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Sampler:
    """Samples, every 50 ms, the summed resident size of a process and its descendants and the
    largest thread count of the process itself."""

    def __init__(self, pid):
        self.pid, self.peak_sum, self.peak_threads = pid, 0.0, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            own = status_of(self.pid)
            if own:
                self.peak_threads = max(self.peak_threads, own["threads"])
                total = own["rss"] + sum((status_of(c) or {"rss": 0})["rss"] for c in descendants(self.pid))
                self.peak_sum = max(self.peak_sum, total)
            self.stop.wait(0.05)

    def finish(self):
        self.stop.set()
        self.thread.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--files", type=int, default=48)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--settle", action="store_true",
                    help="click Convert only once the queue's previews are drawn (by default at once, as a hurried user)")
    ap.add_argument("--frames", action="store_true",
                    help="measure the longest gap between the page's animation frames during the call (the probe "
                         "makes the page draw every frame, which costs the web process processor time)")
    ap.add_argument("--perf", help="record the window program with `perf record -g` from the adding of the images "
                                   "to the report, into this file (the last round's)")
    ap.add_argument("--keep", help="folder that receives the last round's outputs of both programs")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    cli = os.path.join(build, "bin", "tarnwickcli")
    window = os.path.join(build, "bin", "tarnwick")
    closer = os.path.join(build, "bin", "tarnwick_x11_close")
    missing = [p for p in (cli, window, closer) if not os.path.exists(p)]
    if missing or not shutil.which("xvfb-run"):
        print(f"skipped: needs {', '.join(missing) or 'xvfb-run'} (a build with the window program, and xvfb-run)")
        return
    if os.environ.get(XVFB_MARK) != "1":
        env = dict(os.environ, **{XVFB_MARK: "1"})
        sys.exit(subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", sys.executable,
                                 os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode)
    title = "Tarnwick " + project_version(build)

    work = tempfile.mkdtemp(prefix="tarnwick-window-bench-")
    try:
        _, folder = make_input_folder(work, args.files)
        inputs = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        home = os.path.join(work, "home")
        env = {k: v for k, v in os.environ.items()
               if k not in ("TARNWICK_SESSION_LOG", "TARNWICK_TEST_SCRIPT", "TARNWICK_TEST_DIALOG_ANSWERS",
                            "TARNWICK_AUTOMATION", "TARNWICK_TEST_FOREIGN_PAGE")}
        env.update({
            "LOCALAPPDATA": os.path.join(home, "appdata"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "HOME": home,
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
            "TARNWICK_SOFTWARE_RENDERING": "1",
            "LANG": "C.UTF-8",
            "LANGUAGE": "en",
        })
        for d in ("appdata", "cache", "config", "data"):
            os.makedirs(os.path.join(home, d), exist_ok=True)
        with open(os.path.join(HERE, "desktop_window_batch.js")) as f:
            page_script = f.read()

        def start(mode):
            script = os.path.join(work, f"page-{mode}.js")
            with open(script, "w") as f:
                f.write("const BENCH = " + json.dumps({"mode": mode, "files": args.files, "maxWidth": MAX_WIDTH,
                                                       "quality": QUALITY, "settle": args.settle, "frames": args.frames}) + ";\n" + page_script)
            answers = os.path.join(work, "answers.json")
            with open(answers, "w") as f:
                json.dump([inputs], f)
            return Window(window, dict(env, TARNWICK_TEST_SCRIPT=script, TARNWICK_TEST_DIALOG_ANSWERS=answers))

        # Once, not timed: the tutorial marked seen and the maximum width chosen, as a user
        # who has used the program before has them.
        w = start("prepare")
        w.report()
        w.close(closer, title)

        print(f"{args.files} JPEGs of {WIDTH}x{HEIGHT} -> WebP Q{QUALITY}, max width {MAX_WIDTH}; "
              f"{usable_processors()} usable processors; {args.rounds} rounds, medians")
        print(f"before: {load_text()}")

        cli_out = os.path.join(work, "cli")
        desk_out = os.path.join(work, "desktop")

        def cli_round(threads=None):
            fresh(cli_out)
            seconds, peak, cpu = run_cpu([cli, "-q", "batch", "-i", folder, "-o", cli_out, "-f", "webp", "-Q",
                                          str(QUALITY), "--max-width", str(MAX_WIDTH),
                                          *(["--threads", str(threads)] if threads else [])], env=env)
            return {"seconds": seconds, "peak": peak, "cpu": cpu, "load": os.getloadavg()[0]}

        def desk_round():
            w = start("run")
            sampler = Sampler(w.proc.pid)
            w.report()  # the mark: the page is about to add the images
            pid = w.proc.pid
            web = descendants(pid)
            cpu0 = cpu_seconds(pid), sum(cpu_seconds(c) for c in web)
            perf = None
            if args.perf:
                perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", args.perf, "-p", str(pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            figures = w.report()
            cpu1 = cpu_seconds(pid), sum(cpu_seconds(c) for c in web)
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait()
            sampler.finish()
            own = status_of(w.proc.pid)
            helpers = [s for s in (status_of(c) for c in descendants(w.proc.pid)) if s]
            w.close(closer, title)
            # The page writes beside the inputs; the outputs move out before the next round.
            fresh(desk_out)
            written = [n for n in os.listdir(folder) if n.endswith(".webp")]
            for n in written:
                os.rename(os.path.join(folder, n), os.path.join(desk_out, n))
            if len(written) != args.files:
                sys.exit(f"the window wrote {len(written)} of {args.files} files ({figures.get('status')})")
            figures.update({"seconds": figures["call_ms"] / 1000.0, "click_seconds": figures["click_ms"] / 1000.0,
                            "peak": own["hwm"], "helpers": helpers, "peak_sum": sampler.peak_sum,
                            "threads": sampler.peak_threads, "load": os.getloadavg()[0],
                            "cpu": cpu1[0] - cpu0[0], "web_cpu": cpu1[1] - cpu0[1]})
            return figures

        cases = {"cli": cli_round, "desktop": desk_round}
        # The window's batch runs on a pool that leaves one processor to the window (and never
        # more than eight threads); the command line uses them all. The command line at the
        # window's pool size tells the window's own cost apart from that choice.
        pool = desktop_pool_threads(usable_processors())
        if pool != usable_processors():
            cases["cli_pool"] = lambda: cli_round(pool)
        runs = alternating(args.rounds, cases)
        cli_runs, desk_runs = runs["cli"], runs["desktop"]
        pool_runs = runs.get("cli_pool")
        print(f"after:  {load_text()}")

        print(f"\n  {'round':5s} {'cli s':>6s} {'win s':>6s} {'click s':>7s} {'ratio':>6s} {'cli cpu':>7s} {'win cpu':>7s} "
              f"{'web cpu':>7s} {'load':>5s} {'events':>6s} {'frame gap':>9s} {'previews':>8s}")
        ratios, cpu_ratios = [], []
        for i, (c, d) in enumerate(zip(cli_runs, desk_runs)):
            ratios.append(d["seconds"] / c["seconds"])
            cpu_ratios.append(d["cpu"] / c["cpu"])
            print(f"  {i + 1:5d} {c['seconds']:6.2f} {d['seconds']:6.2f} {d['click_seconds']:7.2f} {ratios[-1]:6.1%} "
                  f"{c['cpu']:7.1f} {d['cpu']:7.1f} {d['web_cpu']:7.1f} {(c['load'] + d['load']) / 2:5.1f} "
                  f"{d['events']:6d} {d['longest_frame_ms']:7.0f}ms {d['previews_loading_at_click']:8d}")
        print("  (win s: the batch command's call as the page sees it; click s: Convert to the dialog's end; cpu: "
              "processor seconds of tarnwickcli, of the window program from the adding of the images to the "
              "report, and of WebKit's processes over the same time; load: the 1-minute load average)")
        med = lambda key, runs: statistics.median(r[key] for r in runs)  # noqa: E731
        cli_s, desk_s, click_s = med("seconds", cli_runs), med("seconds", desk_runs), med("click_seconds", desk_runs)
        print(f"\n  tarnwickcli batch:             {cli_s:6.2f} s  {args.files / cli_s:6.2f} files/s  "
              f"cpu {med('cpu', cli_runs):5.1f} s  peak {max(c['peak'] for c in cli_runs):5.0f} MiB")
        print(f"  window, batch command:         {desk_s:6.2f} s  {args.files / desk_s:6.2f} files/s  "
              f"cpu {med('cpu', desk_runs):5.1f} s  peak {max(d['peak'] for d in desk_runs):5.0f} MiB "
              f"(window program; up to {max(d['threads'] for d in desk_runs)} threads)")
        print(f"  window, Convert to dialog end: {click_s:6.2f} s")
        helpers = {}
        for d in desk_runs:
            for h in d["helpers"]:
                helpers[h["name"]] = max(helpers.get(h["name"], 0.0), h["hwm"])
        for name, hwm in sorted(helpers.items()):
            print(f"    WebKit process {name}: peak {hwm:.0f} MiB")
        print(f"    window program + WebKit resident together: at most {max(d['peak_sum'] for d in desk_runs):.0f} MiB "
              f"(sampled every 50 ms from start to report)")
        print(f"  window / command line time:    {statistics.median(ratios):6.1%} "
              f"(median of the rounds' ratios; within 110% wanted)")
        print(f"  window / command line cpu:     {statistics.median(cpu_ratios):6.1%} (median of the rounds' ratios)")
        if pool_runs:
            same = [d["seconds"] / c["seconds"] for c, d in zip(pool_runs, desk_runs)]
            print(f"  tarnwickcli batch --threads {pool} (the window's pool size): {med('seconds', pool_runs):6.2f} s, "
                  f"cpu {med('cpu', pool_runs):5.1f} s; window / it: {statistics.median(same):6.1%}; "
                  f"it / tarnwickcli batch: "
                  f"{statistics.median(p['seconds'] / c['seconds'] for p, c in zip(pool_runs, cli_runs)):6.1%}")
        if args.keep:
            for name, src in (("cli", cli_out), ("desktop", desk_out)):
                dst = os.path.join(args.keep, name)
                shutil.rmtree(dst, ignore_errors=True)
                shutil.copytree(src, dst)
            print(f"  last round's outputs kept in {args.keep}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
