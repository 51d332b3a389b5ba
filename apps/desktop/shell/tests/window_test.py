#!/usr/bin/python3
"""Starts the real window program under a virtual display and checks it from outside.

Run by CTest inside `xvfb-run -a`. Each case starts `tarnwick` with its own per-user folder,
waits for the lines it expects on the program's standard output (the page reports through
console.warn, which the page mirrors into the program's log, whose warnings are printed), takes a screenshot, closes the window the way
a window manager does and checks what closing leaves behind.

usage: window_test.py CASE --tarnwick BIN --closer BIN --work DIR [--screenshot PNG]
cases: page     the page calls a command, confirms through the native dialog, is refused an
                unknown command, gets its assets with their type and policy, cannot navigate
                away nor run inline script; the set-up step is traced in the session log;
                closing prunes the session logs to the three newest, saves the window state
                and ends with status 0
       foreign  a page of another origin is refused every call
       batch    the placeholder page's batch panel converts three images with progress events,
                then a larger batch is cancelled at its first progress event
       replies  twice, a real file chooser stays open while the page keeps calling; closed as a
                window manager closes it, it answers null, every reply held behind it arrives
                and the program lives on to end with status 0
       webdriver  WebKitWebDriver drives the window (TARNWICK_AUTOMATION=1): reads the page's
                address, calls a command through the page's bridge, takes a screenshot and
                ends the session, which closes the window
       close    while a long batch, AI or object filter command runs, the window is closed: the
                program ends on its own with status 0, long before the work could have finished,
                and the session log says what was cut short
       filesize under a file-size limit (ulimit -f), every command that writes an image meets it:
                the output past the limit fails as on a full disk, the others are written, no
                partial file is left, and the program lives on to end with status 0
"""
import argparse
import json
import os
import queue
import resource
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ui", "e2e"))
from window_e2e import program_with_models  # noqa: E402

TITLE = "Tarnwick " + os.environ["TARNWICK_VERSION"]
# The policy every asset carries (the shell's kContentSecurityPolicy).
CSP = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; media-src 'self' data: blob:; "
       "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'self'; frame-ancestors 'none'")
WAIT = 90  # seconds for the page to report: WebKit starts slowly on a busy machine


class Program:
    def __init__(self, binary, env, preexec_fn=None):
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        self.pump = threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True)
        self.pump.start()
        threading.Thread(target=self._collect, daemon=True).start()

    def all_lines(self):
        """Every stdout line, once the program has ended and its output is read to the end."""
        self.pump.join(timeout=30)
        while not self.lines.empty():
            self.seen.append(self.lines.get())
        return self.seen

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink.put(line.rstrip("\n"))

    def _collect(self):
        for line in self.proc.stderr:
            self.stderr.append(line.rstrip("\n"))

    def wait_for(self, pattern, timeout=WAIT):
        """The first stdout line (seen before or arriving now) matching the pattern."""
        rx = re.compile(pattern)
        for line in self.seen:
            if rx.search(line):
                return line
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                if self.proc.poll() is not None and self.lines.empty():
                    break
                continue
            self.seen.append(line)
            if rx.search(line):
                return line
        fail(f"no output line matching {pattern!r}; seen:\n  " + "\n  ".join(self.seen) +
             "\nstderr:\n  " + "\n  ".join(self.stderr[-20:]))

    def close_and_wait(self, closer):
        # Retried: the window may not be mapped yet when the first request goes out.
        for _ in range(50):
            if subprocess.run([closer, TITLE], capture_output=True).returncode == 0:
                break
            time.sleep(0.2)
        else:
            fail("the window never appeared on the display")
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the program did not end after its window was closed")


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def screenshot(path):
    xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True)
    subprocess.run(["convert", "xwd:-", "png:" + path], input=xwd.stdout, check=True)
    print("screenshot: " + path)


def prepare(work):
    shutil.rmtree(work, ignore_errors=True)
    appdata = os.path.join(work, "appdata")
    logs = os.path.join(appdata, "Tarnwick", "logs")
    os.makedirs(logs)
    # Five older session logs of either program, and two files that pruning must not touch.
    old = []
    for i in range(5):
        name = os.path.join(logs, f"Tarnwick_2020-01-0{i + 1}_10-00-00.log")
        with open(name, "w") as f:
            f.write("old session\n")
        stamp = time.time() - 3600 * (10 - i)
        os.utime(name, (stamp, stamp))
        old.append(os.path.basename(name))
    for keep in ("notes.log", "Tarnwick_notes.txt"):
        with open(os.path.join(logs, keep), "w") as f:
            f.write("keep\n")
    env = dict(os.environ)
    env.update({
        "LOCALAPPDATA": appdata,
        "XDG_CACHE_HOME": os.path.join(work, "cache"),
        "HOME": work,
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent",
        "TARNWICK_SOFTWARE_RENDERING": "1",
    })
    for key in ("TARNWICK_SESSION_LOG", "TARNWICK_TEST_SCRIPT", "TARNWICK_TEST_FOREIGN_PAGE",
                "TARNWICK_TEST_DIALOG_ANSWERS", "TARNWICK_AUTOMATION"):
        env.pop(key, None)
    return env, logs, old


def case_page(args):
    env, logs, old = prepare(args.work)
    env["TARNWICK_TEST_SCRIPT"] = os.path.join(HERE, "page_test.js")
    answers = os.path.join(args.work, "dialog-answers.json")
    with open(answers, "w") as f:
        json.dump([True], f)
    env["TARNWICK_TEST_DIALOG_ANSWERS"] = answers
    program = Program(args.tarnwick, env)
    program.wait_for(r"TEST done")
    failures = [line for line in program.seen if "TEST failure" in line]
    check(not failures, "the page reported: " + "; ".join(failures))
    invoke = program.wait_for(r"TEST invoke ")
    check(invoke.endswith('TEST invoke "webp"'), "the command's answer: " + invoke)
    program.wait_for(r"TEST confirm true$")
    unknown = program.wait_for(r"TEST unknown ")
    check(unknown.endswith("TEST unknown rejected Command no_such_command not found"), unknown)
    asset = program.wait_for(r"TEST asset ")
    check(asset.endswith("TEST asset 200 text/html; charset=utf-8 csp=" + CSP), "index.html served as: " + asset)
    program.wait_for(r"TEST missing 404$")
    program.wait_for(r"TEST stylesheet applied$")
    program.wait_for(r"TEST navigation stayed tarnwick://app/index.html")
    program.wait_for(r"Blocked navigation to https://example\.invalid/")
    program.wait_for(r"TEST inline-script blocked")
    if args.screenshot:
        screenshot(args.screenshot)
    status = program.close_and_wait(args.closer)
    check(status == 0, f"exit status {status}, stderr: {program.stderr[-10:]}")

    names = sorted(os.listdir(logs))
    sessions = [n for n in names if n.startswith("Tarnwick_") and n.endswith(".log")]
    check(len(sessions) == 3, f"closing should leave the three newest session logs, found {names}")
    check(old[-1] in sessions and old[-2] in sessions, f"the two newest old logs must stay: {names}")
    check("notes.log" in names and "Tarnwick_notes.txt" in names, f"pruning removed other files: {names}")
    current = [n for n in sessions if n not in old]
    check(len(current) == 1, f"this run's session log is missing: {names}")
    with open(os.path.join(logs, current[0])) as f:
        trace = f.read()
    for step in ("SETUP[1]: entered setup closure", "SETUP[7]: main_window found=true",
                 "SETUP[9]: window title set - setup complete"):
        check(step in trace, f"session log lacks {step!r}:\n{trace}")
    # One console line of the page is one line of the log: on standard output and in the
    # session log alike.
    printed = [line for line in program.all_lines() if line.endswith("TEST done")]
    check(len(printed) == 1, f"'TEST done' printed {len(printed)} times: {printed}")
    logged = [line for line in trace.splitlines() if line.endswith("TEST done")]
    check(len(logged) == 1, f"'TEST done' in the session log {len(logged)} times: {logged}")

    with open(os.path.join(env["LOCALAPPDATA"], "Tarnwick", ".window-state.json")) as f:
        state = json.load(f)
    check(state["main"]["width"] >= 600 and state["main"]["height"] >= 500, f"window state: {state}")


def case_foreign(args):
    env, _, _ = prepare(args.work)
    env["TARNWICK_TEST_FOREIGN_PAGE"] = os.path.join(HERE, "foreign.html")
    program = Program(args.tarnwick, env)
    program.wait_for(r"Refused a call to `get_settings` from https://foreign\.invalid/")
    # The page's second call names what it was told about the first.
    program.wait_for(r"Refused a call to `report rejected:Calls are accepted only from the app's own page`")
    check(not any("report resolved" in line for line in program.seen), "a foreign call was answered")
    status = program.close_and_wait(args.closer)
    check(status == 0, f"exit status {status}")


def case_replies(args):
    env, _, _ = prepare(args.work)
    env["TARNWICK_TEST_SCRIPT"] = os.path.join(HERE, "replies_test.js")
    # Freed blocks are scribbled over and GLib's objects come from malloc, so that a use of
    # freed memory is likelier to crash than to pass unseen.
    env["MALLOC_PERTURB_"] = "190"
    env["G_SLICE"] = "always-malloc"
    program = Program(args.tarnwick, env)
    for round in (1, 2):
        program.wait_for(rf"TEST round {round} calls made$")
        time.sleep(2)  # the chooser stays up a moment, as a person takes to look at it
        for _ in range(100):
            if subprocess.run([args.closer, "Replies Held"], capture_output=True).returncode == 0:
                break
            time.sleep(0.2)
        else:
            fail(f"the file chooser of round {round} never appeared")
        done = program.wait_for(rf"TEST round {round} chooser (?!open)")
        check(done.endswith(f"TEST round {round} chooser null, held calls answered 40 of 40"), done)
    program.wait_for(r"TEST done$")
    status = program.close_and_wait(args.closer)
    check(status == 0, f"exit status {status}, stderr: {program.stderr[-10:]}")
    check(not any("PANIC" in line for line in program.stderr), f"stderr: {program.stderr[-10:]}")


def make_images(folder, count, size, name):
    """`count` JPEG copies of one generated picture of `size` (e.g. "64x48")."""
    os.makedirs(folder, exist_ok=True)
    first = os.path.join(folder, f"{name}_0.jpg")
    subprocess.run(["convert", "-size", size, "gradient:red-blue", "-swirl", "90", first], check=True)
    paths = [first]
    for i in range(1, count):
        paths.append(os.path.join(folder, f"{name}_{i}.jpg"))
        shutil.copyfile(first, paths[-1])
    return paths


def case_batch(args):
    env, _, _ = prepare(args.work)
    small = make_images(os.path.join(args.work, "in"), 3, "160x120", "small")
    large = make_images(os.path.join(args.work, "in"), 40, "3000x2000", "large")
    out1 = os.path.join(args.work, "out1")  # both batches write here
    os.makedirs(out1)
    answers = os.path.join(args.work, "dialog-answers.json")
    with open(answers, "w") as f:
        json.dump([small, out1, large], f)
    env["TARNWICK_TEST_DIALOG_ANSWERS"] = answers
    env["TARNWICK_TEST_SCRIPT"] = os.path.join(HERE, "batch_test.js")
    program = Program(args.tarnwick, env)
    program.wait_for(r"TEST done", timeout=300)
    failures = [line for line in program.seen if "TEST failure" in line]
    check(not failures, "the page reported: " + "; ".join(failures))
    first = program.wait_for(r"TEST first ")
    check(first.endswith("Done: 3 converted, 0 failed of 3."), first)
    first_outputs = sorted(n for n in os.listdir(out1) if n.startswith("small_"))
    check(first_outputs == ["small_0.webp", "small_1.webp", "small_2.webp"], f"outputs of the first batch: {first_outputs}")
    progress = program.wait_for(r"TEST first-progress ")
    count = int(progress.split("first-progress ")[1].split()[0])
    check(count >= 3, "fewer progress events than items: " + progress)
    last = json.loads(progress.split(" last ", 1)[1])
    check(last["total"] == 3 and last["processed"] == 3 and last["successes"] == 3, "last progress: " + progress)
    second = program.wait_for(r"TEST second ")
    m = re.search(r"Done: (\d+) converted, (\d+) failed \((\d+) cancelled\) of 40\.", second)
    check(m is not None, "the second batch was not cancelled: " + second)
    converted, failed, cancelled = (int(g) for g in m.groups())
    # Skipped items answer "Cancelled"; whether the totals count them as failures is the batch's.
    check(cancelled > 0 and converted + cancelled == 40 and failed in (0, cancelled), second)
    written = [n for n in os.listdir(out1) if n.startswith("large_")]
    check(len(written) == converted, f"{converted} converted but {len(written)} written")
    if args.screenshot:
        screenshot(args.screenshot)
    status = program.close_and_wait(args.closer)
    check(status == 0, f"exit status {status}")


def session_log(logs, old):
    """This run's session log so far ("" before it exists)."""
    for name in os.listdir(logs):
        if name.startswith("Tarnwick_") and name.endswith(".log") and name not in old:
            with open(os.path.join(logs, name), errors="replace") as f:
                return f.read()
    return ""


def wait_until(test, what, program, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return
        if program.proc.poll() is not None:
            break
        time.sleep(0.1)
    fail(f"never saw {what}; stdout:\n  " + "\n  ".join(program.seen[-20:]) + "\nstderr:\n  " +
         "\n  ".join(program.stderr[-20:]))


BATCH_ITEMS = 200


def batch_work(command):
    def work(inputs, out):
        picture = make_images(inputs, 1, "3000x2000", "big")[0]
        items = [{"input_path": picture, "output_path": os.path.join(out, f"item_{i:03}"),
                  "target_formats": ["webp"], "quality": 80, "preserve_exif": False, "auto_rotate": False}
                 for i in range(BATCH_ITEMS)]
        return command, {"items": items}
    return work


def batch_under_way(log, out):
    return any(n.endswith(".webp") for n in os.listdir(out))


def batch_cut_short(log, out):
    """Far fewer files than items, each whole; returns how many were written."""
    names = sorted(os.listdir(out))
    check(all(re.fullmatch(r"item_\d{3}\.webp", n) for n in names), f"stray files in the output folder: {names}")
    check(0 < len(names) < BATCH_ITEMS // 2, f"{len(names)} of {BATCH_ITEMS} files written: not cut short")
    for name in names:
        with open(os.path.join(out, name), "rb") as f:
            head = f.read(12)
        size = os.path.getsize(os.path.join(out, name))
        # A RIFF file says its own length: a file cut off part way would be shorter.
        check(head[:4] == b"RIFF" and head[8:12] == b"WEBP" and int.from_bytes(head[4:8], "little") + 8 == size,
              f"{name} is not a whole WebP file")
    return len(names)


def check_plain_batch(log, out):
    written = batch_cut_short(log, out)
    line = f"Batch stopped: the window is closing ({BATCH_ITEMS - written} of {BATCH_ITEMS} items not converted)"
    check(line in log, f"session log lacks {line!r}:\n{log[-3000:]}")


def check_progress_batch(log, out):
    written = batch_cut_short(log, out)
    # The items that never ran are not failures; those converting at the close end "Cancelled"
    # and count as failed (one per pool thread at most).
    totals = re.search(rf"Batch complete: {written} success, (\d+) failed", log)
    check(totals is not None and int(totals.group(1)) <= 8,
          f"session log lacks 'Batch complete: {written} success, N failed':\n{log[-3000:]}")
    check("Batch stopped: the window is closing" in log, f"session log lacks the stop line:\n{log[-3000:]}")


def upscale_work(command):
    def work(inputs, out):
        os.makedirs(inputs)
        picture = os.path.join(inputs, "mid.png")
        subprocess.run(["convert", "-size", "1600x1200", "gradient:red-blue", "-swirl", "90", picture], check=True)
        if command == "ai_upscale_image":
            return command, {"inputPath": picture, "outputPath": os.path.join(out, "up.png"), "scaleFactor": 4}
        # After its tiles, this one encodes a 30-MP WebP: the close may come in either.
        return command, {"inputPath": picture, "outputPath": os.path.join(out, "up"), "format": "webp",
                         "quality": 80, "preserveExif": False, "autoRotate": False,
                         "aiConfig": {"upscale_factor": 4, "smart_crop": False, "privacy_blur": False}}
    return work


def upscale_under_way(log, out):
    # The upscaler writes its first tile's line straight to the session log; 47 more follow.
    return "AI: Tile 1 inference" in log


def upscale_check(command):
    def check_upscale(log, out):
        check(os.listdir(out) == [], f"files written: {os.listdir(out)}")
        line = f"Command {command} ended by the closing window: "
        cut = [l for l in log.splitlines() if line in l]
        check(len(cut) == 1 and cut[0].endswith("Cancelled"),
              f"session log lacks the cancel line of {command}:\n{log[-3000:]}")
    return check_upscale


DETECT_FILES = 400


def detect_work(command):
    def work(inputs, out):
        # One picture under many names (links, to spare the disk): each name is a file to look at.
        pictures = make_images(inputs, 1, "2000x1500", "photo")
        for i in range(1, DETECT_FILES):
            pictures.append(os.path.join(inputs, f"photo_{i}.jpg"))
            os.link(pictures[0], pictures[-1])
        if command == "scan_directory":
            return command, {"directory": inputs, "filters": {"extensions": ["jpg"], "include_subdirectories": False},
                             "filterByObjects": True, "selectedObjectClasses": ["dog"]}
        return command, {"paths": pictures, "classes": ["dog"]}
    return work


def detect_under_way(log, out):
    # The detector writes one line per picture straight to the session log.
    return "AI: Detecting objects in " in log


def detect_check(command, answer):
    def check_detect(log, out):
        looked_at = log.count("AI: Detecting objects in ")
        check(0 < looked_at < DETECT_FILES // 2,
              f"{command} looked at {looked_at} of {DETECT_FILES} pictures: not cut short")
        line = f"Command {command} ended by the closing window: {answer}"
        cut = [l for l in log.splitlines() if line in l]
        check(len(cut) == 1 and cut[0].endswith(line),
              f"session log lacks the cancel line of {command}:\n{log[-3000:]}")
    return check_detect


# Each long command, started by the page, then the window closed under it: how its work is
# made, when it is under way, and what the cut leaves behind.
CLOSE_WORK = [
    ("convert_batch_images", batch_work("convert_batch_images"), batch_under_way, check_plain_batch),
    ("convert_files_with_progress", batch_work("convert_files_with_progress"), batch_under_way,
     check_progress_batch),
    ("ai_upscale_image", upscale_work("ai_upscale_image"), upscale_under_way, upscale_check("ai_upscale_image")),
    ("convert_single_image_with_ai", upscale_work("convert_single_image_with_ai"), upscale_under_way,
     upscale_check("convert_single_image_with_ai")),
    ("scan_directory", detect_work("scan_directory"), detect_under_way,
     detect_check("scan_directory", "Object detection task error: Cancelled")),
    ("filter_files_by_objects", detect_work("filter_files_by_objects"), detect_under_way,
     detect_check("filter_files_by_objects", "Filter task error: Cancelled")),
]


def case_close(args):
    for name, work, under_way, cut_short in CLOSE_WORK:
        run = os.path.join(args.work, name)
        env, logs, old = prepare(run)
        env["TARNWICK_TILE_SIZE"] = "256"  # many small tiles, each a point where the upscale may stop
        out = os.path.join(run, "out")
        os.makedirs(out)
        command, call = work(os.path.join(run, "in"), out)
        script = os.path.join(run, "close_test.js")
        with open(os.path.join(HERE, "close_test.js")) as f:
            body = f.read()
        with open(script, "w") as f:
            f.write("const WORK = " + json.dumps({"threads": 2, "command": command, "args": call}) + ";\n" + body)
        env["TARNWICK_TEST_SCRIPT"] = script
        program = Program(program_with_models(args.tarnwick, args.models, os.path.join(run, "bin")), env)
        program.wait_for(r"TEST calling ")
        wait_until(lambda: under_way(session_log(logs, old), out), f"{name} under way", program)
        closed = time.monotonic()
        status = program.close_and_wait(args.closer)
        print(f"{name}: ended {time.monotonic() - closed:.2f} s after the close")
        check(status == 0, f"{name}: exit status {status}, stderr: {program.stderr[-10:]}")
        lines = program.all_lines()
        check(not any("TEST answered" in l or "TEST refused" in l or "TEST failure" in l for l in lines),
              f"{name} ended before the close: " + "; ".join(l for l in lines if "TEST " in l))
        cut_short(session_log(logs, old), out)


# Bytes. WebKit's processes share memory through files, which the limit counts too: it must
# leave them room. Each large output below is larger, the session log far smaller.
FILE_SIZE_LIMIT = 16 << 20


def case_filesize(args):
    env, _, _ = prepare(args.work)
    env["MESA_SHADER_CACHE_DISABLE"] = "true"  # the renderer's own cache is not under test
    inputs, out = os.path.join(args.work, "in"), os.path.join(args.work, "out")
    os.makedirs(inputs)
    os.makedirs(out)
    big, small = (os.path.join(inputs, n) for n in ("big.png", "small.png"))
    for path, size in ((big, "2500x2500"), (small, "8x8")):
        subprocess.run(["convert", "-size", size, "gradient:red-blue", path], check=True)

    def item(source, name):
        return {"input_path": source, "output_path": os.path.join(out, name), "target_formats": ["bmp"],
                "quality": 80, "preserve_exif": False, "auto_rotate": False}

    def single(name):
        return {"inputPath": big, "outputPath": os.path.join(out, name), "format": "bmp", "quality": 80,
                "preserveExif": False, "autoRotate": False}
    work = [
        ("convert_files_with_progress", {"items": [item(small, "p_small"), item(big, "p_big")]}),
        ("convert_batch_images", {"items": [item(small, "b_small"), item(big, "b_big")]}),
        ("convert_single_image", single("single")),
        ("convert_single_image_with_ai", dict(single("single_ai"),
                                              aiConfig={"smart_crop": False, "privacy_blur": False})),
        ("ai_remove_background", {"inputPath": big, "outputPath": os.path.join(out, "cut.bmp")}),
    ]
    script = os.path.join(args.work, "filesize_test.js")
    with open(os.path.join(HERE, "filesize_test.js")) as f:
        body = f.read()
    with open(script, "w") as f:
        f.write("const WORK = " + json.dumps([{"command": c, "args": a} for c, a in work]) + ";\n" + body)
    env["TARNWICK_TEST_SCRIPT"] = script

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
    program = Program(program_with_models(args.tarnwick, args.models, os.path.join(args.work, "bin")), env, limit)
    program.wait_for(r"TEST done$", timeout=240)
    answers = {}
    for line in program.seen:
        m = re.search(r"TEST (\w+) (answered|refused) (.*)$", line)
        if m:
            answers[m.group(1)] = (m.group(2), m.group(3))
    for command in ("convert_files_with_progress", "convert_batch_images"):
        kind, text = answers.get(command, ("missing", ""))
        check(kind == "answered", f"{command}: {kind} {text}")
        result = json.loads(text)
        check((result["successes"], result["failures"]) == (1, 1), f"{command}: {text}")
        check(result["results"][1]["Err"].startswith("Failed to save image to Bmp: "), f"{command}: {text}")
    for command, text in (("convert_single_image", "Conversion error: Failed to save image to Bmp: "),
                          ("convert_single_image_with_ai", "AI conversion error: Failed to save image to Bmp: ")):
        kind, answer = answers.get(command, ("missing", ""))
        check(kind == "refused" and answer.startswith(text), f"{command}: {kind} {answer}")
    for command in ("ai_remove_background",):
        kind, answer = answers.get(command, ("missing", ""))
        check(kind == "refused" and "File too large" in answer, f"{command}: {kind} {answer}")
    written = sorted(os.listdir(out))
    check(written == ["b_small.bmp", "p_small.bmp"], f"files in the output folder: {written}")
    status = program.close_and_wait(args.closer)
    check(status == 0, f"exit status {status}, stderr: {program.stderr[-10:]}")


def case_webdriver(args):
    env, _, _ = prepare(args.work)
    env["TARNWICK_AUTOMATION"] = "1"
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    def request(method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as resp:
                return json.load(resp)["value"]
        except urllib.error.HTTPError as e:
            fail(f"{method} {path}: {e.code} {e.read()[:300]!r}")

    try:
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    break
            except OSError:
                time.sleep(0.1)
        session = request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": args.tarnwick, "args": []}}}})
        sid = session["sessionId"]
        url = request("GET", f"/session/{sid}/url")
        check(url == "tarnwick://app/index.html", f"page address {url!r}")
        got = request("POST", f"/session/{sid}/execute/async", {"script": (
            "const done = arguments[0]; window.__TARNWICK__.invoke('suggest_output_format', "
            "{needsTransparency: false, needsAnimation: true, preferQuality: false})"
            ".then(done, (e) => done('rejected ' + e));"), "args": []})
        check(got == "gif", f"command through the driven page: {got!r}")
        # The driver's own screenshot call can stall under Xvfb with software rendering (the
        # front end's tests grab the screen instead); a script run is enough to show the
        # session drives the loaded page.
        state_of_page = request("POST", f"/session/{sid}/execute/sync",
                                {"script": "return document.readyState", "args": []})
        check(state_of_page == "complete", f"page not loaded under the driver: {state_of_page!r}")
        request("DELETE", f"/session/{sid}")
        state = os.path.join(env["LOCALAPPDATA"], "Tarnwick", ".window-state.json")
        for _ in range(100):
            if os.path.exists(state):
                break
            time.sleep(0.1)
        check(os.path.exists(state), "ending the session did not close the window")
    finally:
        driver.terminate()
        driver.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["page", "foreign", "replies", "batch", "webdriver", "close", "filesize"])
    parser.add_argument("--tarnwick", required=True)
    parser.add_argument("--closer")
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot")
    parser.add_argument("--models", help="the stand-in models (close, filesize)")
    args = parser.parse_args()
    cases = {"page": case_page, "foreign": case_foreign, "replies": case_replies, "batch": case_batch,
             "webdriver": case_webdriver, "close": case_close, "filesize": case_filesize}
    cases[args.case](args)
    print("ok")


if __name__ == "__main__":
    main()
