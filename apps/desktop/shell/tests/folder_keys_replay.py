#!/usr/bin/python3
"""Replays adding a folder through the keyboard while a second client presses Tab in the window.

One round: Add Folder (the native picker answers from a file), the file-types dialog, Space on
its first check box, Enter; then a short pause, the file-types dialog cancelled if the keys left
it open, and Clear All. Meanwhile a second client sends real key presses (Tab, now and then
Shift+Tab) to the window through the X server, at seeded random intervals, so that its keys
land between the driver's: Space and Enter act wherever the focus is at that moment, and the
round counts how it ended (a folder card, the dialog closed, the dialog left open). After every
round the program must still be running; at the end no session log may hold a "PANIC:" line
and no sanitizer report may have been written.

`make sanitize-window` builds the window program with AddressSanitizer and runs this against
it; by hand, under a virtual display:
  xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/python3 folder_keys_replay.py \\
      --tarnwick build-asan-window/bin/tarnwick --work /tmp/replay --rounds 40 --seed 7
Exit status 0 when every round passed, 1 on a finding (the findings are printed).
Needs xdotool (scripts/setup installs it) and WebKitWebDriver.
"""
import argparse
import glob
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "e2e"))
from window_e2e import Driver, _status, end_session, free_port, make_images, window_env  # noqa: E402

SPACE = "\ue00d"
ENTER = "\ue007"


def key(d, code):
    d.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": code}, {"type": "keyUp", "value": code}]}]})
    d.call("DELETE", "/actions")


class TabPresser(threading.Thread):
    """The second client: real key presses, through the X server to the focused window (or sent
    to the window itself)."""

    def __init__(self, seed, title, send_event=False):
        super().__init__(daemon=True)
        self.rng = random.Random(seed)
        self.title = title
        # Keys sent to the window as events of the client (XSendEvent) instead of through the
        # server's input (XTEST): toolkits see them as synthetic.
        self.send_event = send_event
        self.window = None
        self.stop = threading.Event()
        self.presses = 0

    def run(self):
        while not self.stop.is_set():
            # The window takes the input focus now and then: without a window manager the keys
            # go to the focused window only.
            if self.presses % 10 == 0 or not self.window:
                found = subprocess.run(["xdotool", "search", "--name", self.title], capture_output=True,
                                       text=True, timeout=10).stdout.split()
                self.window = found[0] if found else None
                if self.window and not self.send_event:
                    subprocess.run(["xdotool", "windowfocus", self.window], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=10)
            keys = ["shift+Tab" if self.rng.random() < 0.2 else "Tab" for _ in range(self.rng.randint(1, 4))]
            delay = str(self.rng.randint(5, 40))
            target = ["--window", self.window] if self.send_event and self.window else []
            subprocess.run(["xdotool", "key", *target, "--delay", delay, *keys], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)
            self.presses += len(keys)
            time.sleep(self.rng.uniform(0.0, 0.03))


def poll(probe, timeout):
    """The probe's first true answer within the time, else None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.1)
    return None


def tarnwick_pids(binary):
    out = subprocess.run(["pgrep", "-f", "-x", f"{os.path.realpath(binary)}.*"], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


def session_logs(home):
    return sorted(glob.glob(os.path.join(home, "appdata", "Tarnwick", "logs", "Tarnwick_*.log")))


def one_session(a, env, work, session_no, rounds, rng, findings):
    port = free_port()
    log = open(os.path.join(work, f"webdriver-{session_no}.log"), "w")
    driver = subprocess.Popen([a.driver, f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT)
    d = Driver(port)
    presser = TabPresser(rng.randrange(1 << 30), "Tarnwick", a.send_event)
    done = 0
    outcomes = {}
    try:
        d.wait_for(lambda: _status(d), "WebKitWebDriver", timeout=30)
        d.start(os.path.abspath(a.tarnwick))
        d.wait_for(lambda: d.find("[data-testid=add-folder]"), "the page")
        presser.start()
        for r in range(rounds):
            d.wait_for(lambda: d.script(
                "const b = document.querySelector('[data-testid=add-folder]'); return b && !b.disabled"),
                "Add Folder enabled", timeout=60)
            d.script("document.querySelector('[data-testid=add-folder]').click()")
            d.wait_for(lambda: d.find("dialog[data-testid=folder-types-dialog]"), "the file-types dialog", timeout=60)
            d.script("document.querySelector('dialog[data-testid=folder-types-dialog] input[type=checkbox]')?.focus()")
            # The Tab presses move the focus meanwhile: Space and Enter land where it is, as
            # they would for a person whose keys race another client's.
            key(d, SPACE)
            key(d, ENTER)
            outcome = poll(lambda: ("card" if d.find("[data-testid=folder-card]") else
                                    None if d.find("dialog[data-testid=folder-types-dialog]") else "closed"),
                           timeout=5) or "dialog still open"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            time.sleep(rng.uniform(0.05, 0.4))
            if not tarnwick_pids(a.tarnwick):
                findings.append(f"session {session_no} round {r + 1}: the window program is gone")
                return done
            # Whatever the keys did, the next round starts from an empty queue and no dialog.
            d.script("document.querySelector('dialog[data-testid=folder-types-dialog] .dialog-footer button')?.click();"
                     "document.querySelector('[data-testid=clear-all]')?.click()")
            d.wait_for(lambda: not d.find("[data-testid=folder-card]") and not d.find("dialog[data-testid=folder-types-dialog]"),
                       "the cleared queue", timeout=60)
            done += 1
    except SystemExit:
        findings.append(f"session {session_no} round {done + 1}: the walk stopped (see above)")
    except Exception as e:  # a dead window answers the driver with errors
        findings.append(f"session {session_no} round {done + 1}: {e}")
    finally:
        presser.stop.set()
        presser.join(timeout=15)
        print(f"session {session_no}: {done} rounds ({outcomes}), {presser.presses} Tab presses", flush=True)
        end_session(d, driver)
    return done


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarnwick", required=True)
    ap.add_argument("--driver", default=shutil.which("WebKitWebDriver") or "WebKitWebDriver")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=20, help="rounds per window session")
    ap.add_argument("--sessions", type=int, default=1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--session-bus", action="store_true",
                    help="keep the caller's D-Bus session (run under dbus-run-session: the accessibility bus starts)")
    ap.add_argument("--send-event", action="store_true",
                    help="the second client sends its keys to the window (XSendEvent), not through the server")
    a = ap.parse_args()

    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    home = os.path.join(work, "home")
    for sub in ("appdata", "cache", "config", "data"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    # A user who has seen the tutorial: it does not cover the queue.
    os.makedirs(os.path.join(home, "appdata", "Tarnwick"), exist_ok=True)
    with open(os.path.join(home, "appdata", "Tarnwick", "settings.json"), "w") as f:
        json.dump({"has_seen_onboarding": True}, f)
    folder = os.path.dirname(make_images(os.path.join(work, "folder"), 3, 64, 48, "img")[0])
    # One file of each type the dialog offers first, so that any choice of types finds one.
    for ext in ("png", "webp"):
        subprocess.run(["vips", "copy", os.path.join(folder, "img01.jpg"), os.path.join(folder, f"img.{ext}")], check=True)
    answers = os.path.join(work, "dialog-answers.json")
    with open(answers, "w") as f:
        json.dump([folder] * (a.rounds + 5), f)
    asan_logs = os.path.join(work, "asan")
    os.makedirs(asan_logs, exist_ok=True)

    env = window_env(home, answers)
    env.update({
        # A sanitizer build writes its reports here; GTK's and WebKit's own allocations that
        # live until the end are not ours to judge.
        "ASAN_OPTIONS": f"log_path={asan_logs}/asan:detect_leaks=0:abort_on_error=0",
        "UBSAN_OPTIONS": f"log_path={asan_logs}/ubsan:print_stacktrace=1",
    })

    if not a.session_bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
    rng = random.Random(a.seed)
    findings = []
    total = 0
    for s in range(a.sessions):
        total += one_session(a, env, work, s + 1, a.rounds, rng, findings)
        time.sleep(1)
    for path in session_logs(home):
        with open(path, errors="replace") as f:
            text = f.read()
        if "PANIC:" in text:
            start = text.index("PANIC:")
            findings.append(f"{os.path.basename(path)}:\n{text[max(0, start - 200):start + 6000]}")
    for path in sorted(glob.glob(os.path.join(work, "webdriver-*.log"))):
        with open(path, errors="replace") as f:
            text = f.read()
        for marker in ("runtime error:", "ERROR: AddressSanitizer", "PANIC:"):
            if marker in text:
                start = text.index(marker)
                findings.append(f"{os.path.basename(path)}:\n{text[max(0, start - 300):start + 8000]}")
                break
    for path in sorted(glob.glob(os.path.join(asan_logs, "*"))):
        with open(path, errors="replace") as f:
            findings.append(f"{os.path.basename(path)}:\n{f.read()[:20000]}")
    print(f"seed {a.seed}: {total} rounds passed in {a.sessions} session(s)", flush=True)
    if findings:
        print("FINDINGS:\n" + "\n\n".join(findings), flush=True)
        sys.exit(1)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
