#!/usr/bin/python3
"""Drives the real window through WebKitWebDriver: the page as a person uses it.

Run by CTest inside `xvfb-run -a`. Starts WebKitWebDriver, which starts `tarnwick` with the
automation switch; native dialogs answer from a file given to the program (never by default).
Checks: images are added and converted to WebP and PNG with progress, the system-metrics
chips show the machine's figures, a second run is cancelled, the language switches, F1
opens the help, the output files exist on disk. With real key presses: every dialog takes
the focus, keeps Tab inside, closes on Escape (the top one only) and gives the focus back;
the dimmed column of icon mode cannot be reached with Tab; the format and language lists
work from the keyboard and close on Escape and when Tab leaves them; the help's text takes
the focus and scrolls with the keys; the tutorial's dots are targets of at least 24 pixels;
with the desktop's animations turned off (a second start) nothing on the page loops or
lingers and the help jumps to its section at once. The program runs with the stand-in
models, so the AI column shows the smart filter, which the layout check opens in every
language at the smallest window. An accessibility checker
(axe-core, from the front end's npm packages) finds no contrast, name or role faults on
the page and in its dialogs, in both themes.
Screenshots of the main page in both themes, at the normal and the smallest window size,
and in every language, of the open smart filter in every language, and of every dialog
(the run dialog also after a cancel) and the two open lists in both themes, both sizes and
two languages, are written to --shots for review.

usage: window_e2e.py --tarnwick BIN --driver BIN --models DIR --work DIR --shots DIR
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

LOCALES = ["en-US", "de-DE", "es-ES", "fr-FR", "ja-JP", "pt-BR", "zh-CN"]
WAIT = 120  # seconds: WebKit starts slowly on a busy machine


def fail(message):
    print(f"FAIL: {message}", flush=True)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """The few WebDriver calls the test needs, over plain HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=WAIT):
        url = self.base + (f"/session/{self.session}" if self.session else "") + path
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise RuntimeError(f"{method} {path}: {e.code} {detail}") from None

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.call("POST", "/session", caps)
        self.session = value["sessionId"]

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def script_async(self, source, *args):
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)})

    def find(self, css):
        els = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [e[next(iter(e))] for e in els]

    def click(self, css):
        els = self.wait_for(lambda: self.find(css), f"element {css}")
        self.call("POST", f"/element/{els[0]}/click", {})

    def wait_for(self, probe, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = probe()
                if last:
                    return last
            except RuntimeError as e:
                last = e
            time.sleep(0.25)
        fail(f"timed out waiting for {what} (last: {last})")

    def text(self, css):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null;", css)

    def screenshot(self, path):
        # The display's own picture of the window (WebKit's snapshot call stalls under a
        # virtual display with software rendering): the whole screen, cut to the window.
        time.sleep(0.4)
        try:
            r = self.call("GET", "/window/rect", timeout=20)
            crop = ["-crop", f"{int(r['width'])}x{int(r['height'])}+{max(0, int(r['x']))}+{max(0, int(r['y']))}"]
        except Exception:
            crop = []
        subprocess.run(["import", "-window", "root", *crop, path], check=True, timeout=60)

    def press(self, *keys):
        """Real key presses through the driver's input source: "Tab", "Shift+Tab", "Escape"..."""
        actions = []
        for key in keys:
            mods, _, name = key.rpartition("+")
            held = [KEYS[m] for m in mods.split("+") if m]
            code = KEYS.get(name, name)
            actions += [{"type": "keyDown", "value": m} for m in held]
            actions += [{"type": "keyDown", "value": code}, {"type": "keyUp", "value": code}]
            actions += [{"type": "keyUp", "value": m} for m in reversed(held)]
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.call("DELETE", "/actions")

    def set_size(self, width, height):
        try:
            self.call("POST", "/window/rect", {"width": width, "height": height})
        except RuntimeError as e:
            print(f"note: window resize refused: {e}", flush=True)
        time.sleep(0.8)

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", "", timeout=30)
            except Exception:
                pass


def make_preview_cases(folder):
    """Files whose previews need care: a portrait photo stored sideways with an EXIF
    orientation, a PNG with transparent parts, a truncated JPEG and a text file named .png."""
    os.makedirs(folder, exist_ok=True)
    plain = os.path.join(folder, "plain.jpg")
    # A wide picture, darker at the top; orientation 6 turns it into a portrait.
    subprocess.run(["vips", "xyz", os.path.join(folder, "ramp.v"), "300", "200"], check=True)
    subprocess.run(["vips", "extract_band", os.path.join(folder, "ramp.v"), os.path.join(folder, "y.v"), "1"], check=True)
    subprocess.run(["vips", "linear", os.path.join(folder, "y.v"), plain + "[Q=90]", "1", "20", "--uchar"], check=True)
    with open(plain, "rb") as f:
        data = f.read()
    # An EXIF block with Orientation = 6, right after the SOI marker.
    tiff = b"MM\x00\x2a\x00\x00\x00\x08" + b"\x00\x01" + b"\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00" + b"\x00\x00\x00\x00"
    app1 = b"Exif\x00\x00" + tiff
    rotated = os.path.join(folder, "portrait-exif6.jpg")
    with open(rotated, "wb") as f:
        f.write(data[:2] + b"\xff\xe1" + (len(app1) + 2).to_bytes(2, "big") + app1 + data[2:])
    alpha = os.path.join(folder, "transparent.png")
    subprocess.run(["vips", "black", os.path.join(folder, "black.v"), "120", "120", "--bands", "4"], check=True)
    subprocess.run(["vips", "draw_rect", os.path.join(folder, "black.v"), "200 40 0 255", "30", "30", "60", "60", "--fill"], check=True)
    subprocess.run(["vips", "copy", os.path.join(folder, "black.v"), alpha], check=True)
    truncated = os.path.join(folder, "truncated.jpg")
    with open(truncated, "wb") as f:
        f.write(data[: len(data) // 3])
    fake = os.path.join(folder, "notes.png")
    with open(fake, "w") as f:
        f.write("not a picture\n")
    return [rotated, alpha, truncated, fake]


KEYS = {"Tab": "\ue004", "Enter": "\ue007", "Shift": "\ue008", "Escape": "\ue00c", "Space": "\ue00d",
        "PageDown": "\ue00f", "End": "\ue010", "Home": "\ue011", "ArrowUp": "\ue013", "ArrowDown": "\ue015",
        "F1": "\ue031"}


def make_images(folder, count, width, height, prefix):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"{prefix}{i + 1:02d}.jpg")
        subprocess.run(["vips", "gaussnoise", path + "[Q=85]", str(width), str(height)], check=True)
        paths.append(path)
    return paths


OVERFLOW_PROBE = """
// Texts that do not fit their box: an element whose own text is clipped or runs out of the
// window. Only visible leaf-ish elements with text are checked.
const out = [];
const vw = window.innerWidth;
for (const el of document.querySelectorAll('body *')) {
  if (!el.offsetParent && getComputedStyle(el).position !== 'fixed') continue;
  const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  if (!own) continue;
  const s = getComputedStyle(el);
  if (s.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth + 1 && !el.title) out.push('cut: ' + el.textContent.trim().slice(0, 60));
  const r = el.getBoundingClientRect();
  if (r.width > 0 && r.right > vw + 1) out.push('outside: ' + el.textContent.trim().slice(0, 60));
  if (s.overflow === 'hidden' && s.textOverflow !== 'ellipsis' && el.scrollWidth > el.clientWidth + 1) out.push('clipped: ' + el.textContent.trim().slice(0, 60));
}
// A word split across two lines (the box is too narrow for it). Chinese and Japanese text
// may break between any two characters, so only other scripts are checked.
const letter = /[\\p{L}\\p{N}]/u;
const cjk = /[\\p{Script=Han}\\p{Script=Hiragana}\\p{Script=Katakana}]/u;
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const range = document.createRange();
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const el = n.parentElement;
  if (!el || !el.offsetParent) continue;
  const t = n.textContent;
  // A character starts a new line when it lies wholly below the one before it (characters
  // of one line overlap vertically even when their fonts differ, as with emoji).
  let prev = null;
  for (let i = 0; i < t.length; i++) {
    range.setStart(n, i);
    range.setEnd(n, i + 1);
    // A range can also report an empty box at the end of the line before its character.
    const box = [...range.getClientRects()].find((r) => r.width > 0);
    if (!box) continue;
    if (prev && box.top >= prev.box.bottom - 1 && prev.index === i - 1 && letter.test(t[i]) &&
        letter.test(t[i - 1]) && !cjk.test(t[i]) && !cjk.test(t[i - 1])) {
      out.push(`word broken at ${t[i - 1]}|${t[i]}: ` + t.trim().slice(0, 60));
      break;
    }
    prev = { box, index: i };
  }
}
return out;
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tarnwick", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--models", required=True, help="the stand-in models")
    ap.add_argument("--work", required=True)
    ap.add_argument("--shots", required=True)
    a = ap.parse_args()

    work = os.path.abspath(a.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(a.shots, exist_ok=True)
    stale = os.path.join(a.shots, "layout-findings.txt")
    if os.path.exists(stale):
        os.remove(stale)
    home = os.path.join(work, "home")
    for d in ("appdata", "cache", "config", "data"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    a.tarnwick = program_with_models(a.tarnwick, a.models, os.path.join(work, "program"))

    first = make_images(os.path.join(work, "first"), 4, 640, 480, "img")
    second = make_images(os.path.join(work, "second"), 40, 2400, 1800, "big")
    photo = make_images(os.path.join(work, "upscale"), 1, 4000, 3000, "photo")
    tiny = make_images(os.path.join(work, "tiny"), 1, 64, 48, "tiny")
    folder = os.path.dirname(first[0])
    previews = make_preview_cases(os.path.join(work, "previews"))
    # The native pickers in the order the walk-through opens them: two sets of files, the
    # picture to upscale, the files whose previews need care, the folder twice, then for each
    # language and theme of the dialog screenshots a folder, one small file to run and the
    # large set to cancel.
    answers = os.path.join(work, "dialog-answers.json")
    with open(answers, "w") as f:
        json.dump([first, second, photo, previews, folder, folder] + [folder, tiny, second] * 4, f)

    env = window_env(home, answers)
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
    chosen = {}

    def first_start(d):
        run(d, work, a.shots, first, second, previews)
        chosen["formats"] = choose_lasting(d)

    status = session(a, env, os.path.join(work, "webdriver.log"), first_start)
    if not status:
        # A second start with the desktop's animations turned off, which the page sees as a
        # wish for reduced motion (the tutorial shows again: it was skipped, not ticked).
        gtk = os.path.join(home, "config", "gtk-3.0")
        os.makedirs(gtk, exist_ok=True)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=0\n")
        # The choices of the first start come back with it.
        def second_start(d):
            reduced_motion(d)
            check_lasting(d, a.shots, chosen["formats"])

        status = session(a, env, os.path.join(work, "webdriver-reduced-motion.log"), second_start)
    if status:
        sys.exit(status)
    print("PASS", flush=True)


def window_env(home, answers):
    """The environment of a window program under automation: its per-user folders in `home`,
    the native pickers answered from the `answers` file, English."""
    env = dict(os.environ)
    env.update({
        "TARNWICK_AUTOMATION": "1",
        "TARNWICK_SOFTWARE_RENDERING": "1",
        "TARNWICK_TEST_DIALOG_ANSWERS": answers,
        "LOCALAPPDATA": os.path.join(home, "appdata"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "LANG": "C.UTF-8",
        "LANGUAGE": "en",
    })
    return env


def program_with_models(binary, models, folder):
    """The program in `folder` with its ONNX Runtime beside it and `models` linked in as its
    models folder, where the program looks for them first."""
    os.makedirs(folder)
    copy = os.path.join(folder, os.path.basename(binary))
    try:
        os.link(binary, copy)
    except OSError:
        shutil.copy2(binary, copy)
    source = os.path.dirname(os.path.realpath(binary))
    for name in os.listdir(source):
        if name.startswith("libonnxruntime"):
            os.symlink(os.path.join(source, name), os.path.join(folder, name))
    os.symlink(os.path.abspath(models), os.path.join(folder, "models"))
    return copy


def session(a, env, log_path, walk):
    """Runs one walk-through in a fresh window; its exit status (0 when it passed)."""
    port = free_port()
    driver_log = open(log_path, "w")
    driver_proc = subprocess.Popen([a.driver, f"--port={port}"], env=env, stdout=driver_log, stderr=subprocess.STDOUT)
    d = Driver(port)
    status = 0
    try:
        d.wait_for(lambda: _status(d), "WebKitWebDriver", timeout=30)
        d.start(os.path.abspath(a.tarnwick))
        walk(d)
    except SystemExit as e:
        status = e.code
    finally:
        end_session(d, driver_proc)
    return status


def end_session(d, driver_proc):
    """Closes the window's session and stops its WebDriver server."""
    d.quit()
    driver_proc.terminate()
    try:
        driver_proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        driver_proc.kill()


def reduced_motion(d):
    """With reduced motion asked for, nothing on the page animates for longer than an instant
    or more than once, and the tutorial still closes (its fade-out ends at once)."""
    d.wait_for(lambda: d.find("dialog[data-testid=onboarding]"), "the tutorial at the second start")
    if not d.script("return matchMedia('(prefers-reduced-motion: reduce)').matches"):
        fail("the desktop's reduced motion does not reach the page")
    moving = d.script("""
      return [...document.querySelectorAll('*')].flatMap((el) => {
        const s = getComputedStyle(el);
        if (s.animationName === 'none') return [];
        const long = s.animationDuration.split(',').some((t) => parseFloat(t) > 0.01);
        const loops = s.animationIterationCount.split(',').some((n) => n.trim() !== '1');
        return long || loops ? [`${el.tagName}.${el.className}: ${s.animationName} ${s.animationDuration} x${s.animationIterationCount}`] : [];
      });
    """)
    if moving:
        fail("animations despite reduced motion:\n  " + "\n  ".join(moving))
    d.click("[data-testid=onboarding-skip]")
    d.wait_for(lambda: not d.find("[data-testid=onboarding]"), "the tutorial to close with reduced motion", timeout=10)
    # F1 in the AI tools: the help goes to its section in one step, with no scrolling between.
    d.wait_for(lambda: d.find("[data-help-section=ai-enhancement] label"), "the AI tools")
    positions = d.script_async("""
      const done = arguments[arguments.length - 1];
      const seen = [];
      let settled = null;
      const label = document.querySelector('[data-help-section=ai-enhancement] label');
      label.dispatchEvent(new KeyboardEvent('keydown', {key: 'F1', bubbles: true, cancelable: true}));
      const began = performance.now();
      (function sample() {
        const text = document.querySelector('.help-content');
        const top = text && text.querySelector('#ai-enhancement') ? Math.round(text.scrollTop) : null;
        if (top !== null && seen[seen.length - 1] !== top) seen.push(top);
        if (top !== null && settled === null) settled = performance.now();
        // Two seconds after the page is shown: long past the jump and any smooth scroll.
        if ((settled !== null && performance.now() - settled > 2000) || performance.now() - began > 30000) done(seen);
        else requestAnimationFrame(sample);
      })();
    """)
    print(f"help scroll positions with reduced motion: {positions}", flush=True)
    # The first sample may already see the jump (the help can open and jump between two
    # frames), so [X] is one step as well as [0, X]; anything in between is a smooth scroll.
    if positions and positions[0] == 0:
        positions = positions[1:]
    if len(positions) != 1 or positions[0] <= 0:
        fail(f"with reduced motion the help does not jump to its section in one step: scroll positions {positions}")
    escape_closes(d, "help-dialog")


def _status(d):
    try:
        return d.call("GET", "/status", timeout=2) is not None
    except Exception:
        return False


# Commands the walk-through needs from the program; asked with no arguments, an existing
# command answers with an argument error or a result, a missing one with "not found".
NEEDED = ["get_settings", "update_settings", "generate_unique_output_path", "convert_files_with_progress",
          "get_thumbnail_data_url", "reset_cancel"]
SKIP = 77


def missing_commands(d):
    return d.script_async("""
      const done = arguments[arguments.length - 1];
      Promise.all(arguments[0].map((name) => window.__TARNWICK__.invoke(name, {}).then(
        () => null, (e) => (String(e).startsWith('Command ' + name + ' not found') ? name : null))))
        .then((r) => done(r.filter(Boolean)));
    """, NEEDED)


def run(d, work, shots, first, second, previews):
    problems = []  # texts that do not fit their place
    a11y = []  # the accessibility checker's findings
    d.wait_for(lambda: d.find("[data-testid=queue-title]"), "the main page")
    absent = missing_commands(d)
    if absent:
        print(f"SKIP: the program lacks the commands {', '.join(absent)}", flush=True)
        raise SystemExit(SKIP)
    # First start: the tutorial shows, named and holding the focus. The help opened over it
    # with F1 is closed by one Escape, which leaves the tutorial open; it is then skipped
    # without ticking the box.
    d.wait_for(lambda: d.find("[data-testid=onboarding]"), "the onboarding dialog")
    check_dialog_keyboard(d, "onboarding")
    check_dot_targets(d)
    a11y += axe_check(d, "onboarding dark")
    dialog_shots(d, shots, "onboarding", "en-US", "dark")
    # The theme switch is behind the tutorial; the theme is the body's class.
    d.script("""
      document.body.classList.replace('dark-theme', 'light-theme');
      document.querySelector('dialog[data-testid=onboarding] img').src = '/tarnwick-logo-color.svg';
    """)
    a11y += axe_check(d, "onboarding light")
    dialog_shots(d, shots, "onboarding", "en-US", "light")
    d.script("""
      document.body.classList.replace('light-theme', 'dark-theme');
      document.querySelector('dialog[data-testid=onboarding] img').src = '/tarnwick-logo-dark.svg';
    """)
    d.press("F1")
    d.wait_for(lambda: d.find("dialog[data-testid=help-dialog]"), "the help over the tutorial")
    check_dialog_keyboard(d, "help-dialog", tabs=4)
    escape_closes(d, "help-dialog")
    if not d.find("dialog[data-testid=onboarding]:not(.closing)"):
        fail("one Escape in the help also closed the tutorial")
    d.wait_for(lambda: focus(d)["dialog"] == "onboarding", "the focus back in the tutorial", timeout=10)
    d.click("[data-testid=onboarding-skip]")
    d.wait_for(lambda: not d.find("[data-testid=onboarding]"), "the onboarding dialog to close")
    error = d.text("[data-testid=error-message]")
    if error:
        fail(f"the page reports an error at start: {error}")

    # Formats: WebP (the default) and PNG.
    d.click("[data-testid=format-selector]")
    d.script("""
      for (const o of document.querySelectorAll('.format-selector [role=option]'))
        if (o.querySelector('.name').textContent.trim() === 'PNG') o.click();
    """)
    d.wait_for(lambda: d.text("[data-testid=format-selector] .label") == "WEBP, PNG", "WEBP, PNG selected")
    d.script("document.body.click();")
    check_list_keys(d, ".format-selector", "[data-testid=format-selector]")
    check_list_keys(d, ".language-selector", ".language-button")

    # Add the first images through the native dialog (answered from the test's file).
    d.click("[data-testid=add-files]")
    d.wait_for(lambda: len(d.find("[data-testid=queue-tile]")) == len(first), "the queue tiles")
    d.click("[data-testid=process]")
    d.wait_for(lambda: d.find("[data-testid=progress-dialog]"), "the progress dialog")
    d.wait_for(lambda: d.text("[data-testid=processed-count]") == f"{len(first)} / {len(first)}" and d.find("[data-testid=close-progress]"),
               "the first run to finish")
    status = d.text("[data-testid=progress-status]")
    if status != "Complete!":
        fail(f"first run status {status!r}")
    d.screenshot(os.path.join(shots, "progress-complete.png"))
    # A click in the dialog's body leaves the focus with the dialog: Escape still closes it,
    # and the focus goes back to the button that started the run.
    check_dialog_keyboard(d, "progress-dialog", tabs=5)
    d.click("[data-testid=progress-status]")
    escape_closes(d, "progress-dialog", "[data-testid=process]")
    for path in first:
        stem = os.path.splitext(path)[0] + "_optimized"
        for ext in ("webp", "png"):
            out = f"{stem}.{ext}"
            if not os.path.isfile(out) or os.path.getsize(out) == 0:
                fail(f"missing output {out}")
    tiles = d.script("return [...document.querySelectorAll('[data-testid=queue-tile] .status-badge')].map(e => e.textContent.trim())")
    if tiles != ["Complete"] * len(first):
        fail(f"tiles after the first run: {tiles}")

    # A second, longer run, cancelled as soon as it shows progress.
    d.click("[data-testid=clear-all]")
    d.click("[data-testid=add-files]")
    d.wait_for(lambda: "40" in (d.text("[data-testid=queue-title]") or ""), "the second set in the queue")
    d.click("[data-testid=process]")
    d.wait_for(lambda: (d.text("[data-testid=processed-count]") or "").split(" / ")[0] not in ("", "0"), "progress in the second run")
    # Cancel at once: on a fast machine the whole set can finish while screenshots are taken.
    d.click("[data-testid=cancel-run]")
    # The run started the system monitor and its first sample is sent at once: the chips
    # show this machine's figures, not the zero record the dialog starts with, and keep the
    # last sample after the run.
    chips = d.wait_for(lambda: metrics_chips_read(d), "the system-metrics chips to show real figures")
    print(f"metrics chips: {chips}", flush=True)
    d.screenshot(os.path.join(shots, "progress-cancelling.png"))
    # The dialog at the window's minimum size.
    d.set_size(600, 500)
    d.screenshot(os.path.join(shots, "progress-cancelling-600x500.png"))
    problems += [f"progress dialog 600x500: {p}" for p in d.script(OVERFLOW_PROBE)]
    d.set_size(1400, 820)
    d.wait_for(lambda: d.find("[data-testid=close-progress]"), "the cancelled run to end")
    status = d.text("[data-testid=progress-status]")
    outcome = d.script("return document.querySelector('[data-testid=progress-status]').dataset.outcome")
    done = int(d.text("[data-testid=processed-count]").split(" / ")[0])
    if not status.startswith("Cancelled") or outcome != "cancelled" or done >= len(second):
        fail(f"cancelled run: status {status!r} ({outcome}), processed {done}")
    d.click("[data-testid=close-progress]")
    summary = d.text("[data-testid=queue-summary]") or ""
    if "Cancelled: " not in summary:
        fail(f"the summary after a cancel does not count the cancelled files: {summary!r}")
    # The queue shows its tiles a page at a time and the items converted before the cancel
    # come first: reveal further pages until the cancelled ones are on screen.
    count_cancelled = "return [...document.querySelectorAll('[data-testid=queue-tile] .status-badge')].filter(e => e.textContent.trim() === 'Cancelled').length"
    cancelled = d.script(count_cancelled)
    for _ in range(len(second)):
        if cancelled or not d.find("[data-testid=show-next]"):
            break
        d.click("[data-testid=show-next]")
        cancelled = d.script(count_cancelled)
    if not cancelled:
        fail("no tile reports Cancelled after the cancelled run")
    # The queue with converted and cancelled tiles, their badges and the summary's link.
    for theme in ("dark", "light"):
        set_theme(d, theme)
        a11y += axe_check(d, f"queue after a cancel {theme}")
    set_theme(d, "dark")
    outputs = [p for p in second if os.path.exists(os.path.splitext(p)[0] + "_optimized.webp")]
    if len(outputs) >= len(second):
        fail("every file of the cancelled run was converted")
    d.click("[data-testid=clear-all]")

    # An AI upscale cancelled while its tiles run: its one file fails, and the run reads as
    # cancelled, never as complete with a full green bar.
    d.click("[data-testid=add-files]")
    d.wait_for(lambda: len(d.find("[data-testid=queue-tile]")) == 1, "the picture to upscale in the queue")
    d.click("[data-testid=ai-upscale]")
    d.click("[data-testid=process]")
    d.wait_for(lambda: d.find("[data-testid=progress-dialog] .stage"), "the upscale under way")
    d.click("[data-testid=cancel-run]")
    d.wait_for(lambda: d.find("[data-testid=close-progress]"), "the cancelled upscale to end")
    status = d.text("[data-testid=progress-status]")
    outcome = d.script("return document.querySelector('[data-testid=progress-status]').dataset.outcome")
    if outcome != "cancelled" or not status.startswith("Cancelled"):
        fail(f"a cancelled upscale reads {status!r} ({outcome})")
    d.screenshot(os.path.join(shots, "progress-upscale-cancelled.png"))
    d.click("[data-testid=close-progress]")
    d.click("[data-testid=ai-upscale]")
    d.click("[data-testid=clear-all]")

    # Previews: upright, transparency on a checkerboard, and the reason of a failed one.
    d.click("[data-testid=add-files]")
    d.wait_for(lambda: len(d.find("[data-testid=queue-tile]")) == len(previews), "the preview tiles")
    reasons = d.wait_for(lambda: (lambda r: r if len(r) == 2 else None)(
        d.script("return [...document.querySelectorAll('[data-testid=preview-error]')].map(e => e.textContent.trim())")),
        "the two failed previews", timeout=30)
    if not any("PNG" in r and "signature" in r for r in reasons) or not any("JPEG" in r for r in reasons):
        fail(f"failed previews do not say why: {reasons}")
    sizes = d.wait_for(lambda: d.script("""
      const imgs = [...document.querySelectorAll('[data-testid=queue-tile] img')];
      return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0) ? imgs.map((i) => [i.naturalWidth, i.naturalHeight]) : null;
    """), "the two previews drawn", timeout=30)
    if not sizes[0][1] > sizes[0][0]:
        fail(f"the EXIF-rotated photo's preview is not upright: {sizes[0]}")
    d.screenshot(os.path.join(shots, "queue-previews.png"))
    d.click("[data-testid=clear-all]")

    # The folder's file types: Escape from a check box cancels; Enter confirms.
    d.click("[data-testid=add-folder]")
    d.wait_for(lambda: d.find("dialog[data-testid=folder-types-dialog]"), "the folder types dialog")
    check_dialog_keyboard(d, "folder-types-dialog")
    d.click("dialog[data-testid=folder-types-dialog] input[type=checkbox]")
    escape_closes(d, "folder-types-dialog", "[data-testid=add-folder]")
    if d.find("[data-testid=folder-card]"):
        fail("Escape in the folder types dialog added the folder")
    d.click("[data-testid=add-folder]")
    d.wait_for(lambda: d.find("dialog[data-testid=folder-types-dialog]"), "the folder types dialog again")
    d.click("dialog[data-testid=folder-types-dialog] input[type=checkbox]")
    d.click("dialog[data-testid=folder-types-dialog] input[type=checkbox]")
    d.press("Enter")
    d.wait_for(lambda: d.find("[data-testid=folder-card]") and not d.find("dialog[data-testid=folder-types-dialog]"),
               "Enter to add the folder")
    d.click("[data-testid=clear-all]")

    # About: the same behaviour.
    d.click("[data-testid=about-button]")
    d.wait_for(lambda: d.find("dialog[data-testid=about-dialog]"), "the About dialog")
    check_dialog_keyboard(d, "about-dialog", tabs=6)
    escape_closes(d, "about-dialog", "[data-testid=about-button]")

    # The help's text is reached with Tab and scrolled with the keys.
    d.click("[data-testid=help-button]")
    d.wait_for(lambda: d.find("dialog[data-testid=help-dialog] .help-content h1"), "the help page")
    check_help_text_keys(d)
    escape_closes(d, "help-dialog", "[data-testid=help-button]")

    # Icon mode dims the other settings: Tab reaches none of them (they would be saved and sent).
    d.click("[data-testid=generate-icons]")
    d.wait_for(lambda: d.find("[inert] [data-testid=ai-upscale]"), "the AI column to become inert")
    reached = set()
    for _ in range(60):
        d.press("Tab")
        where = focus(d)
        if where["inert"]:
            fail(f"Tab reached a control of the dimmed settings: {where['what']}")
        reached.add(where["what"])
    if not any(w and "generate-icons" in w for w in reached):
        fail(f"Tab never came back round to the icon switch: {sorted(map(str, reached))}")
    d.click("[data-testid=generate-icons]")

    # F1 opens the help at the section of the element it is pressed in.
    d.script("""
      const el = document.querySelector('[data-help-section=ai-enhancement] label');
      el.dispatchEvent(new KeyboardEvent('keydown', {key: 'F1', bubbles: true, cancelable: true}));
    """)
    d.wait_for(lambda: d.script("return !!document.querySelector('.help-modal');"), "the help dialog")
    offset = d.wait_for(lambda: d.script("""
      const modal = document.querySelector('.help-modal');
      const target = modal && modal.querySelector('#ai-enhancement');
      if (!target) return null;
      let box = target.parentElement;
      while (box && box !== modal && getComputedStyle(box).overflowY !== 'auto' && getComputedStyle(box).overflowY !== 'scroll') box = box.parentElement;
      const top = target.getBoundingClientRect().top - box.getBoundingClientRect().top;
      return Math.abs(top) < 80 ? String(Math.round(top)) : null;
    """), "the help scrolled to the AI section", timeout=20)
    print(f"help opened at the AI section ({offset} px from the top)", flush=True)
    d.screenshot(os.path.join(shots, "help-ai-enhancement.png"))
    escape_closes(d, "help-dialog")

    # Every dialog in both themes, at both sizes, in two languages; the accessibility
    # checker on the page and on each dialog in both themes.
    for code in ("en-US", "de-DE"):
        switch_locale(d, code)
        for theme in ("dark", "light"):
            set_theme(d, theme)
            check = code == "en-US"
            if check:
                a11y += axe_check(d, f"main page {theme}")
            every_dialog(d, shots, code, theme, check, problems, a11y)
    d.set_size(1400, 820)
    switch_locale(d, "en-US")

    # Screenshots: both themes at the normal size and at the window's minimum.
    for theme in ("dark", "light"):
        set_theme(d, theme)
        for (w, h) in ((1400, 820), (600, 500)):
            d.set_size(w, h)
            d.screenshot(os.path.join(shots, f"main-{theme}-{w}x{h}.png"))
            problems += [f"{theme} {w}x{h}: {p}" for p in d.script(OVERFLOW_PROBE)]

    # Every language, at the minimum size, through the page's own selector, with the smart
    # filter's section open in full (the stand-in detector is loaded).
    set_theme(d, "dark")
    open_smart_filter(d)
    for code in LOCALES[1:] + LOCALES[:1]:
        switch_locale(d, code)
        d.screenshot(os.path.join(shots, f"main-{code}-600x500.png"))
        smart_filter_shots(d, shots, code, "dark")
        problems += [f"{code}: {p}" for p in d.script(OVERFLOW_PROBE)]
        if code in ("de-DE", "en-US"):
            set_theme(d, "light")
            smart_filter_shots(d, shots, code, "light")
            problems += [f"{code} light: {p}" for p in d.script(OVERFLOW_PROBE)]
            set_theme(d, "dark")
    d.script("document.querySelector('[data-help-section=ai-enhancement]').closest('.column').scrollTop = 0;")
    d.set_size(1400, 820)
    for code in LOCALES:
        switch_locale(d, code)
        d.screenshot(os.path.join(shots, f"main-{code}-1400x820.png"))
    if a11y:
        with open(os.path.join(shots, "accessibility-findings.txt"), "w") as f:
            f.write("\n".join(a11y) + "\n")
    if problems:
        with open(os.path.join(shots, "layout-findings.txt"), "w") as f:
            f.write("\n".join(problems) + "\n")
        fail("texts that do not fit their place:\n  " + "\n  ".join(problems))
    if a11y:
        fail("accessibility faults:\n  " + "\n  ".join(a11y))


def check_dot_targets(d):
    """Each slide dot of the tutorial is a target of at least 24 x 24 pixels."""
    sizes = d.script("""
      return [...document.querySelectorAll('dialog[data-testid=onboarding] .dot')]
        .map((b) => { const r = b.getBoundingClientRect(); return [r.width, r.height]; });
    """)
    if len(sizes) != 6 or any(w < 24 or h < 24 for (w, h) in sizes):
        fail(f"tutorial dots smaller than 24 x 24 pixels: {sizes}")


LIST_PROBE = """
const root = document.querySelector(arguments[0]);
const a = document.activeElement;
return { open: !!root.querySelector('[role=listbox]'), inside: root.contains(a),
         option: a && a.getAttribute('role') === 'option' ? a.textContent.trim() : null,
         selected: a ? a.getAttribute('aria-selected') : null,
         onButton: a === root.querySelector(arguments[1]) };
"""


def check_list_keys(d, root, trigger):
    """A drop-down list with real keys: Enter opens it on an option, the arrows move, Space
    toggles a format (twice, so nothing changes), Escape closes it with the focus back on its
    button, and Tab out of the open list closes it."""
    state = lambda: d.script(LIST_PROBE, root, trigger)
    d.script("document.querySelector(arguments[0]).focus();", trigger)
    d.press("Enter")
    d.wait_for(lambda: state()["option"], f"Enter to open {root} on an option", timeout=10)
    d.press("End")
    last = state()["option"]
    d.press("Home")
    first = state()["option"]
    d.press("ArrowDown")
    second = state()["option"]
    if not (first and last and second) or len({first, second, last}) != 3:
        fail(f"{root}: Home, End and the arrows do not move among the options ({first}, {second}, {last})")
    if root == ".format-selector":
        before = state()["selected"]
        d.press("Space")
        d.wait_for(lambda: state()["selected"] != before, f"Space to toggle {second}", timeout=10)
        d.press("Space")
        d.wait_for(lambda: state()["selected"] == before, f"Space to toggle {second} back", timeout=10)
    d.press("Escape")
    d.wait_for(lambda: (lambda s: not s["open"] and s["onButton"])(state()), f"Escape to close {root} onto its button", timeout=10)
    d.press("ArrowDown")
    d.wait_for(lambda: state()["option"] == first, f"Arrow Down to open {root} on its first option", timeout=10)
    d.press("Tab")
    d.wait_for(lambda: (lambda s: not s["open"] and not s["inside"])(state()), f"Tab out of {root} to close it", timeout=10)


def check_help_text_keys(d):
    """The help's text takes the focus with Tab and scrolls with Arrow Down and Page Down."""
    on_text = "return document.activeElement === document.querySelector('dialog[data-testid=help-dialog] .help-content')"
    for _ in range(15):
        if d.script(on_text):
            break
        d.press("Tab")
    if not d.script(on_text):
        fail(f"Tab never reaches the help's text (focus on {focus(d)})")
    top = "return document.querySelector('dialog[data-testid=help-dialog] .help-content').scrollTop"
    d.press("ArrowDown", "ArrowDown", "PageDown")
    moved = d.wait_for(lambda: d.script(top) > 0 and d.script(top), "the help's text to scroll with the keys", timeout=10)
    print(f"help text scrolled by the keys to {moved} px", flush=True)


def open_smart_filter(d):
    """The smart filter's whole section: the filter on, every category open, three classes
    chosen and smart thumbnails on, so that every text of the section is laid out."""
    d.wait_for(lambda: d.find("[data-testid=smart-filter]"), "the smart filter (the stand-in detector loaded)")
    d.click("[data-testid=smart-filter]")
    d.wait_for(lambda: d.find(".picker .category"), "the object class picker")
    d.script("""
      for (const b of document.querySelectorAll('.picker .toggle[aria-expanded=false]')) b.click();
    """)
    d.wait_for(lambda: len(d.find(".picker .class-grid")) == 7, "every category open")
    d.script("""
      for (const l of document.querySelectorAll('.picker .class-grid label'))
        if (['person', 'motorcycle', 'traffic light'].includes(l.textContent.trim())) l.querySelector('input').click();
    """)
    d.wait_for(lambda: len(d.find(".picker .tag")) == 3, "three classes chosen")
    d.click("[data-testid=smart-thumbnails]")
    d.wait_for(lambda: d.find("#thumb-w"), "the smart thumbnail sizes")


def smart_filter_shots(d, shots, code, theme):
    """The open smart filter at the smallest window: its top, then its detection settings."""
    for part, anchor in (("top", "[data-testid=smart-filter]"), ("settings", "#det-conf")):
        d.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", anchor)
        d.screenshot(os.path.join(shots, f"smart-filter-{part}-{code}-{theme}-600x500.png"))


FOCUS_PROBE = """
const a = document.activeElement;
const dialog = a && a.closest('dialog[open]');
return { dialog: dialog ? dialog.dataset.testid || '?' : null, inert: !!(a && a.closest('[inert]')),
         what: a ? a.tagName + ' ' + (a.dataset.testid || a.getAttribute('aria-label') || a.textContent || '').trim().slice(0, 30) : null };
"""


def focus(d):
    return d.script(FOCUS_PROBE)


def check_dialog_keyboard(d, testid, tabs=12):
    """The open dialog has a name and the focus, and Tab and Shift+Tab never leave it."""
    named = d.script("""
      const dl = document.querySelector(`dialog[data-testid=${arguments[0]}]`);
      if (!dl || !dl.open) return null;
      const by = dl.getAttribute('aria-labelledby');
      return (by ? (document.getElementById(by)?.textContent || '') : dl.getAttribute('aria-label') || '').trim();
    """, testid)
    if not named:
        fail(f"dialog {testid} is not open or has no name ({named!r})")
    d.wait_for(lambda: focus(d)["dialog"] == testid, f"the focus in the {testid} dialog", timeout=20)
    for i in range(tabs):
        d.press("Shift+Tab" if i % 4 == 3 else "Tab")
        where = focus(d)
        if where["dialog"] != testid:
            fail(f"Tab left the {testid} dialog: focus on {where}")


def escape_closes(d, testid, opener_css=None):
    d.press("Escape")
    d.wait_for(lambda: not d.find(f"dialog[data-testid={testid}]"), f"Escape to close the {testid} dialog", timeout=20)
    if opener_css:
        back = d.wait_for(lambda: d.script("return document.activeElement === document.querySelector(arguments[0])", opener_css) or None,
                          f"the focus back on {opener_css}", timeout=10)
        return back


AXE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "node_modules", "axe-core", "axe.min.js")
# Contrast, and the names and roles a screen reader relies on.
AXE_RULES = ["color-contrast", "button-name", "link-name", "label", "select-name", "input-button-name",
             "aria-dialog-name", "aria-allowed-attr", "aria-required-attr", "aria-valid-attr", "aria-valid-attr-value",
             "aria-roles", "aria-hidden-focus", "aria-prohibited-attr", "image-alt", "nested-interactive",
             "aria-toggle-field-name", "aria-command-name", "aria-progressbar-name"]


def axe_check(d, where):
    """The checker's findings on what the window shows now, as lines; none is a pass."""
    if not d.script("return !!window.axe"):
        with open(AXE_SOURCE, encoding="utf-8") as f:
            d.script(f.read() + "\n;return typeof window.axe;")
    result = d.script_async("""
      const done = arguments[arguments.length - 1];
      window.axe.run(document, { runOnly: { type: 'rule', values: arguments[0] }, resultTypes: ['violations'] })
        .then((r) => {
                const found = r.violations.map((v) => v.nodes.map((n) => v.id + ': ' + n.target.join(' ') + ' - ' +
                                                                   (n.failureSummary || '').replace(/\\s+/g, ' ').slice(0, 200))).flat();
                // A run that saw no text at all has checked nothing.
                if (!r.passes.some((p) => p.id === 'color-contrast')) found.push('no text was checked for contrast');
                done(found);
              },
              (e) => done(['axe failed: ' + e]));
    """, AXE_RULES)
    return [f"{where}: {line}" for line in result]


DIALOG_SIZES = ((1400, 820), (600, 500))


def dialog_shots(d, shots, name, code, theme):
    for (w, h) in DIALOG_SIZES:
        d.set_size(w, h)
        d.screenshot(os.path.join(shots, f"dialog-{name}-{code}-{theme}-{w}x{h}.png"))
    d.set_size(*DIALOG_SIZES[0])


def every_dialog(d, shots, code, theme, check, problems, a11y):
    """Opens each dialog from the page, photographs it, checks it and closes it with Escape."""
    def shoot(name, testid):
        dialog_shots(d, shots, name, code, theme)
        d.set_size(*DIALOG_SIZES[1])
        problems.extend(f"{name} dialog {code} {theme} 600x500: {p}" for p in d.script(OVERFLOW_PROBE))
        d.set_size(*DIALOG_SIZES[0])
        if check:
            a11y.extend(axe_check(d, f"{name} dialog {theme}"))
        escape_closes(d, testid)

    for name, root, trigger in (("formats", ".format-selector", "[data-testid=format-selector]"),
                                ("languages", ".language-selector", ".language-button")):
        for (w, h) in DIALOG_SIZES:
            d.set_size(w, h)
            d.click(trigger)
            d.wait_for(lambda: d.find(f"{root} [role=listbox]"), f"the open {name} list")
            d.screenshot(os.path.join(shots, f"list-{name}-{code}-{theme}-{w}x{h}.png"))
            if (w, h) == DIALOG_SIZES[1]:
                problems.extend(f"{name} list {code} {theme} 600x500: {p}" for p in d.script(OVERFLOW_PROBE))
            if check and (w, h) == DIALOG_SIZES[0]:
                a11y.extend(axe_check(d, f"open {name} list {theme}"))
            d.press("Escape")
            d.wait_for(lambda: not d.find(f"{root} [role=listbox]"), f"Escape to close the {name} list", timeout=20)
    d.set_size(*DIALOG_SIZES[0])

    d.click("[data-testid=about-button]")
    d.wait_for(lambda: d.find("dialog[data-testid=about-dialog]"), "the About dialog")
    shoot("about", "about-dialog")
    d.click("[data-testid=help-button]")
    d.wait_for(lambda: d.find("dialog[data-testid=help-dialog] .help-content h1"), "the help page")
    shoot("help", "help-dialog")
    d.click("[data-testid=add-folder]")
    d.wait_for(lambda: d.find("dialog[data-testid=folder-types-dialog]"), "the folder types dialog")
    shoot("folder-types", "folder-types-dialog")
    d.click("[data-testid=add-files]")
    d.wait_for(lambda: len(d.find("[data-testid=queue-tile]")) == 1, "the small file in the queue")
    d.click("[data-testid=process]")
    d.wait_for(lambda: d.find("[data-testid=close-progress]"), "the small run to finish")
    shoot("progress", "progress-dialog")
    d.click("[data-testid=clear-all]")
    # A run cancelled as soon as it shows progress: it must not read as complete.
    d.click("[data-testid=add-files]")
    d.wait_for(lambda: len(d.find("[data-testid=queue-tile]")) > 1, "the large set in the queue")
    d.click("[data-testid=process]")
    d.wait_for(lambda: (d.text("[data-testid=processed-count]") or "").split(" / ")[0] not in ("", "0"), "progress to cancel")
    d.click("[data-testid=cancel-run]")
    d.wait_for(lambda: d.find("[data-testid=close-progress]"), "the cancelled run to end")
    outcome = d.script("return document.querySelector('[data-testid=progress-status]').dataset.outcome")
    if outcome != "cancelled":
        fail(f"a cancelled run in {code} reads {d.text('[data-testid=progress-status]')!r} ({outcome})")
    shoot("progress-cancelled", "progress-dialog")
    d.click("[data-testid=clear-all]")


def choose_lasting(d):
    """Formats, sizing and language as a user leaves them before closing the program."""
    d.set_size(1400, 820)
    d.click("[data-testid=format-selector]")
    d.script("""
      for (const o of document.querySelectorAll('.format-selector [role=option]'))
        if (o.querySelector('.name').textContent.trim() === 'JPG' && o.getAttribute('aria-selected') !== 'true') o.click();
    """)
    options = d.script("return [...document.querySelectorAll('.format-selector [role=option] .name')].map(l => l.textContent.trim())")
    chosen = d.wait_for(lambda: (lambda t: t if t and t.count(",") >= 2 and "JPG" in t else None)(
        d.text("[data-testid=format-selector] .label")), f"three formats selected (options {options})")
    d.script("document.body.click();")
    d.click("input[name=sizing][value=max-width]")
    switch_locale(d, "de-DE")
    # The settings are saved a moment after the last change.
    time.sleep(1.5)
    return chosen


def check_lasting(d, shots, chosen):
    """After a restart the page comes back with the choices made before it."""
    d.wait_for(lambda: d.find("[data-testid=queue-title]"), "the main page after the restart")
    if d.find("[data-testid=onboarding]"):
        d.click("[data-testid=onboarding-skip]")
        d.wait_for(lambda: not d.find("[data-testid=onboarding]"), "the onboarding dialog to close")
    d.wait_for(lambda: d.script("return document.documentElement.lang") == "de-DE", "the page in German after the restart", timeout=30)
    d.wait_for(lambda: d.text("[data-testid=format-selector] .label") == chosen, f"{chosen} after the restart", timeout=30)
    sizing = d.script("const r = document.querySelector('input[name=sizing]:checked'); return r && r.value;")
    if sizing != "max-width":
        fail(f"after the restart: sizing {sizing!r}")
    d.screenshot(os.path.join(shots, "main-after-restart.png"))
    print(f"choices kept across a restart: {chosen}; max-width; de-DE", flush=True)


def metrics_chips_read(d):
    """The chip texts once CPU, RAM and GPU carry a sample of the machine; None before."""
    values = d.script("return [...document.querySelectorAll('[data-testid=metrics-chips] .chip')]"
                      ".map(c => [c.querySelector('.chip-label').textContent.trim(), c.querySelector('.chip-value').textContent.trim()])")
    chips = dict(values or [])
    cpu, ram, gpu = chips.get("CPU", ""), chips.get("RAM", ""), chips.get("GPU", "")
    cores = re.search(r"(\d+)/(\d+)$", cpu)
    if not cores or int(cores.group(2)) == 0:
        return None
    if not ram or ram.split(" / ")[-1].startswith("0 MB"):
        return None
    if gpu in ("", "N/A"):  # the AI device's name comes with every sample
        return None
    return chips


def set_theme(d, theme):
    for _ in range(3):
        if d.script("return document.body.classList.contains(arguments[0] + '-theme')", theme):
            return
        d.click("[data-testid=theme-toggle]")
        time.sleep(0.5)
    fail(f"could not switch to the {theme} theme")


def switch_locale(d, code):
    if d.script("return document.documentElement.lang") == code:
        return
    d.click(".language-selector .language-button")
    d.click(f".language-option .native[lang='{code}']")
    d.wait_for(lambda: d.script("return document.documentElement.lang") == code, f"the page in {code}")
    time.sleep(0.5)


if __name__ == "__main__":
    main()
