"""Whole-program tests of `job-ui` and `job-file`: the desktop program's saved jobs found,
listed, chosen and run as batches."""
import json

import pytest

from imagefiles import read_png, write_png


def job(job_id, name, src, out, last_modified="2026-01-01T00:00:00+00:00", **settings):
    s = {"target_format": "png", "quality": 80, "preserve_exif": False, "auto_rotate": True,
         "overwrite_existing": False}
    s.update(settings)
    return {"id": job_id, "name": name, "input_directory": str(src), "output_directory": str(out),
            "settings": s,
            "filters": {"extensions": ["png"], "include_subdirectories": False},
            "created_at": "2026-01-01T00:00:00+00:00", "last_modified": last_modified}


@pytest.fixture
def jobs_dir(cli):
    d = cli.home / "appdata" / "Tarnwick" / "batch_jobs"
    d.mkdir(parents=True)
    return d


def save(folder, file_name, record):
    (folder / file_name).write_text(json.dumps(record, indent=2) if isinstance(record, dict) else record)


def test_list_shows_readable_jobs_newest_first_and_skips_the_rest(cli, jobs_dir, tmp_path):
    save(jobs_dir, "old.json", job("id-old", "Old", tmp_path, tmp_path, "2026-01-01T00:00:00+00:00"))
    save(jobs_dir, "new.json", job("id-new", "New", tmp_path, tmp_path, "2026-03-01T00:00:00+00:00"))
    save(jobs_dir, "mid.json", job("id-mid", "Mid", tmp_path, tmp_path, "2026-02-01T00:00:00+00:00"))
    save(jobs_dir, "caps.JSON", job("id-caps", "Caps", tmp_path, tmp_path))
    save(jobs_dir, "broken.json", "{not json")
    save(jobs_dir, "empty.json", "")
    lacking = job("id-lack", "Lacking", tmp_path, tmp_path)
    del lacking["last_modified"]
    save(jobs_dir, "lacking.json", lacking)
    r = cli("job-ui", "--list", "--id", "ignored", "-q")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Available jobs in {jobs_dir}:\n\n"
                        "id-new  -  New\nid-mid  -  Mid\nid-old  -  Old\n")


def test_missing_folder_lists_nothing_and_finds_nothing(cli, tmp_path):
    r = cli("job-ui", "--list", "--jobs-dir", tmp_path / "none")
    assert r.returncode == 0
    assert r.stdout == f"No jobs found in {tmp_path / 'none'}\n"
    r = cli("job-ui", "--name", "x", "--jobs-dir", tmp_path / "none")
    assert r.returncode == 1
    assert "Error: Job not found (id/name)" in r.stderr


def test_jobs_dir_that_is_a_file_is_an_error(cli, tmp_path):
    (tmp_path / "file").write_text("x")
    r = cli("job-ui", "--list", "--jobs-dir", tmp_path / "file")
    assert r.returncode == 1
    assert "Not a directory" in r.stderr


def test_id_and_name_together_is_a_usage_error(cli):
    assert cli("job-ui", "--id", "a", "--name", "b").returncode == 2


def test_choice_by_exact_id_or_by_unicode_lowercased_name_runs_the_job(cli, jobs_dir, tmp_path):
    src = tmp_path / "in"
    src.mkdir()
    write_png(src / "a.png", 40, 20, lambda x, y: (x, y, 0))
    save(jobs_dir, "1.json", job("job-1", "ΟΔΟΣ", src, tmp_path / "older", "2026-01-01T00:00:00+00:00"))
    save(jobs_dir, "2.json", job("job-2", "οδος", src, tmp_path / "newer", "2026-02-01T00:00:00+00:00",
                                 enable_target_resize=True, target_resize_width=80,
                                 watermark_enabled=True, watermark_path="/nonexistent.png"))
    # Final sigma lower-cases to ς: both names match, the newer job wins.
    r = cli("job-ui", "--name", "ΟΔΟΣ")
    assert r.returncode == 0, r.stderr
    assert read_png(tmp_path / "newer" / "a.png")[:2] == (80, 40)  # target width, no watermark failure
    assert not (tmp_path / "older").exists()

    assert cli("job-ui", "--id", "JOB-1").returncode == 1  # ids match exactly
    r = cli("job-ui", "--id", "job-1", "-q")
    assert r.returncode == 0 and r.stdout == ""
    assert read_png(tmp_path / "older" / "a.png")[:2] == (40, 20)  # no target resize


def test_job_file_errors(cli, tmp_path):
    r = cli("job-file", tmp_path / "missing.json")
    assert r.returncode == 1
    assert f"Error: Failed to read job file: {tmp_path / 'missing.json'}" in r.stderr
    lacking = job("x", "x", tmp_path, tmp_path)
    del lacking["filters"]
    save(tmp_path, "lacking.json", lacking)
    r = cli("job-file", tmp_path / "lacking.json")
    assert r.returncode == 1
    assert "Error: Failed to parse job file JSON" in r.stderr and "missing field `filters`" in r.stderr
    assert cli("job-file").returncode == 2


def test_job_file_runs_the_batch_with_the_jobs_format(cli, tmp_path):
    src = tmp_path / "in"
    (src / "sub").mkdir(parents=True)
    write_png(src / "a.png", 10, 10, lambda x, y: (x, y, 0))
    write_png(src / "sub" / "b.png", 10, 10, lambda x, y: (x, y, 0))
    save(tmp_path, "job.txt", job("x", "x", src, tmp_path / "out", target_format="webp",
                                  transparency_mode="flatten-white"))
    r = cli("job-file", "--progress", tmp_path / "job.txt")
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.webp"]  # not recursive

    bad = job("x", "x", src, tmp_path / "out2", target_format="avif")
    save(tmp_path, "bad.json", bad)
    r = cli("job-file", tmp_path / "bad.json")
    assert r.returncode == 1 and "Error: Unsupported format: avif" in r.stderr


# A saved job whose output folder lies inside its input folder never reads its own outputs.
def test_job_file_rerun_into_an_output_folder_inside_the_input_gives_the_same_files(cli, tmp_path):
    src = tmp_path / "in"
    (src / "sub").mkdir(parents=True)
    write_png(src / "a.png", 10, 10, lambda x, y: (x, y, 0))
    write_png(src / "sub" / "b.png", 10, 10, lambda x, y: (x, y, 0))
    record = job("x", "x", src, src / "out", target_format="png")
    record["filters"]["include_subdirectories"] = True
    save(tmp_path, "job.json", record)
    for _ in range(3):
        r = cli("job-file", tmp_path / "job.json")
        assert r.returncode == 0, r.stderr
        assert "Found 2 files to process" in r.stdout
    assert sorted(str(p.relative_to(src / "out")) for p in (src / "out").rglob("*") if p.is_file()) == [
        "a.png", "sub/b.png"]
