"""Start-up, help, version and usage errors of the whole program."""
import os

import pytest

VERSION_LINE = f"tarnwick Tarnwick {os.environ['TARNWICK_VERSION']} (CLI 0.1.0, UTC 2026-09-17T07:35:16Z)\n"


@pytest.mark.parametrize("args, status, stdout_start, stderr_part", [
    ([], 2, "", "Usage: tarnwickcli [OPTIONS] <COMMAND>"),
    (["--help"], 0, "Offline image optimization", ""),
    (["-h"], 0, "Offline image optimization", ""),
    (["help"], 0, "Offline image optimization", ""),
    (["--version"], 0, VERSION_LINE, ""),
    (["-V"], 0, VERSION_LINE, ""),
    (["--verbose"], 2, "", "requires a subcommand but one was not provided"),
    (["-q", "--no-color"], 2, "", "requires a subcommand"),
    (["Convert"], 2, "", "error: unrecognized subcommand 'Convert'"),
    (["help", "nosuch"], 2, "", "unrecognized subcommand 'nosuch'"),
    (["--bogus"], 2, "", "error: unexpected argument '--bogus' found"),
])
def test_exit_status_and_streams(cli, args, status, stdout_start, stderr_part):
    r = cli(*args)
    assert r.returncode == status, r.stderr
    if status == 0:
        assert r.stdout.startswith(stdout_start)
        assert r.stderr == ""
    else:
        assert r.stdout == ""
        assert stderr_part in r.stderr
    # Nothing of a run is prepared before the parse succeeds: no session log.
    assert cli.session_logs() == []


def test_no_arguments_prints_the_root_help_on_stderr(cli):
    r = cli()
    assert r.stderr == cli("--help").stdout
    assert "Commands:" in r.stderr


def test_root_help_lists_every_subcommand_in_order(cli):
    help_text = cli("--help").stdout
    commands = help_text.split("Commands:\n")[1].split("\n\n")[0].splitlines()
    listed = [line.split(None, 1) for line in commands]
    assert listed == [
        ["convert", "Convert a single image"],
        ["batch", "Process multiple images in batch"],
        ["job-ui", "Execute or list UI batch jobs by ID or name from a jobs directory"],
        ["job-file", "Execute a saved batch job from a UI job JSON file (same format as the desktop app)"],
        ["job", "Execute a saved batch job"],
        ["formats", "List supported image formats and their capabilities"],
        ["validate", "Validate a configuration file"],
        ["ai-upscale", "AI upscale image (2x or 4x)"],
        ["ai-blur", "AI blur background (portrait mode effect)"],
        ["ai-remove-background", "AI remove background (make transparent)"],
        ["ai-detect", "YOLOX-S object detection"],
        ["thumbnail", "Generate thumbnail from image"],
        ["help", "Print this message or the help of the given subcommand(s)"],
    ]


def test_usage_error_layout(cli):
    r = cli("--bogus")
    assert r.stderr == ("error: unexpected argument '--bogus' found\n\n"
                        "Usage: tarnwickcli [OPTIONS] <COMMAND>\n\n"
                        "For more information, try '--help'.\n")


def test_program_name_in_usage_comes_from_argv0(cli, tmp_path):
    import os
    import shutil
    import subprocess
    from conftest import binary
    renamed = tmp_path / "imgtool"
    os.symlink(binary(), renamed)
    r = subprocess.run([str(renamed), "--help"], capture_output=True, text=True)
    assert "Usage: imgtool [OPTIONS] <COMMAND>" in r.stdout


@pytest.mark.parametrize("args", [["formats"], ["--help"], ["formats", "--help"], ["--version"]])
def test_failed_write_to_stdout_is_an_error(cli, args):
    import subprocess
    from conftest import binary
    with open("/dev/full", "w") as full:
        r = subprocess.run([binary(), *args], stdout=full, stderr=subprocess.PIPE, text=True,
                           env=cli.env, cwd=cli.workdir)
    assert r.returncode == 1
    assert r.stderr == ("Error: Failed to write to standard output\n\nCaused by:\n"
                        "    No space left on device (os error 28)\n")


def test_closed_pipe_on_stdout_stays_quiet(cli):
    import os
    import signal
    import subprocess
    from conftest import binary
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        # With SIGPIPE ignored the write fails with EPIPE instead of ending the process.
        r = subprocess.run([binary(), "formats"], stdout=write_end, stderr=subprocess.PIPE,
                           text=True, env=cli.env, cwd=cli.workdir,
                           preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    finally:
        os.close(write_end)
    assert r.returncode == 1
    assert r.stderr == ""


def test_short_option_with_equals_takes_the_value(cli, examples):
    import json
    import shutil
    r = cli("formats", "-o=json")
    assert r.returncode == 0, r.stderr
    assert [f["format"] for f in json.loads(r.stdout)][:2] == ["jpg", "png"]
    shutil.copy(examples / "logo.png", cli.workdir / "logo.png")
    r = cli("convert", "logo.png", "out.png", "-f=webp", "-Q=70")
    assert r.returncode == 0, r.stderr
    assert "  Output: out.webp\n  Format: webp\n  Quality: 70\n" in r.stdout
    assert (cli.workdir / "out.webp").exists()
