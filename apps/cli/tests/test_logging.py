"""Console logger set-up as the whole program does it."""
import pytest


def test_unparsable_filter_directive_is_reported_and_the_run_goes_on(cli):
    r = cli("formats", "-f", "png", env={"TARNWICK_LOG": "info,tarnwick=loud"})
    assert r.returncode == 0
    assert r.stderr == "warning: invalid log filter directive 'loud', ignoring it\n"
    assert "PNG" in r.stdout


@pytest.mark.parametrize("args", [["-q", "formats"], ["formats", "--quiet", "-v"]])
def test_quiet_installs_no_logger(cli, args):
    r = cli(*args, env={"TARNWICK_LOG": "trace,x=loud"})
    assert r.returncode == 0
    assert r.stderr == ""


def test_error_report_is_written_under_quiet(cli):
    r = cli("-q", "formats", "-f", "avif")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "Error: Unknown format: avif\n"


def test_a_run_creates_its_session_log(cli):
    r = cli("formats", "-f", "png")
    assert r.returncode == 0
    logs = cli.session_logs()
    assert len(logs) == 1
    text = logs[0].read_text()
    assert text.startswith("=" * 40 + "\nTarnwick Session Log\nStarted: ")


def test_quiet_creates_no_session_log(cli):
    assert cli("--quiet", "formats").returncode == 0
    assert cli("formats", "-q", "-f", "avif").returncode == 1
    assert cli.session_logs() == []


def test_an_inherited_session_log_is_used_as_it_is(cli, tmp_path):
    inherited = tmp_path / "inherited.log"
    r = cli("formats", env={"TARNWICK_SESSION_LOG": str(inherited)})
    assert r.returncode == 0
    assert cli.session_logs() == []
