"""korvex-gwas and the files around it: inputs are never outputs, a failed or killed run leaves an
earlier run's results whole, a file that no run wrote is never replaced, and a property test over
random layouts of inputs, earlier runs and failures at every stage."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from korvex_gwas import GwasError, run_gwas
from korvex_gwas.cli import main
from korvex_gwas.simulate import simulate_cohort

FIRST_RUN = [
    "r.eigenval",
    "r.eigenvec",
    "r.gwas.tsv",
    "r.manhattan.png",
    "r.pca.png",
    "r.qq.png",
    "r.report.html",
    "r.summary.json",
]


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tiny")
    return simulate_cohort(
        str(folder / "t"), 40, 60, n_chrom=2, n_causal=1, seed=2, vcf=str(folder / "t.vcf.gz")
    )


def snapshot(folder):
    """Every file under `folder` (relative path -> bytes; a symbolic link -> its target)."""
    files = {}
    for root, dirs, names in os.walk(folder):
        for name in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                files[rel] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    files[rel] = f.read()
    return files


def run_cli(argv, capsys):
    try:
        status = main(argv + ["--quiet"])
    except SystemExit as exc:
        status = exc.code
    captured = capsys.readouterr()
    return status, captured.err


def copy(src, dst):
    with open(src, "rb") as f, open(dst, "wb") as g:
        g.write(f.read())
    return str(dst)


# ---- inputs are never outputs ---------------------------------------------------------------------


def covar_as(name, how):
    """A covariate file placed under `name` in the folder: a copy, a symbolic or a hard link."""

    def make(c, folder):
        plain = copy(c.covar_path, folder / "covar.txt")
        target = folder / name
        if how == "copy":
            os.replace(plain, target)
            return str(target)
        (os.symlink if how == "symlink" else os.link)(plain, target)
        return plain

    return make


# Each case: how the covariate file is made, extra options, and the output name in the message.
@pytest.mark.parametrize(
    "make, options, clash",
    [
        (covar_as("r.eigenvec", "copy"), [], "r.eigenvec"),  # without --pcs: still an output name
        (covar_as("r.eigenvec", "copy"), ["--pcs", "2"], "r.eigenvec"),
        (covar_as("r.gwas.tsv.gz", "copy"), ["--gz"], "r.gwas.tsv.gz"),
        (covar_as("r.eigenvec", "symlink"), ["--pcs", "2"], "r.eigenvec"),
        (covar_as("r.eigenval", "hardlink"), ["--pcs", "2"], "r.eigenval"),
        (covar_as("r.summary.json", "symlink"), [], "r.summary.json"),
    ],
    ids=["name", "name pcs", "gz table", "symlink", "hard link", "summary"],
)
def test_an_input_under_an_output_name_is_refused(tiny, tmp_path, capsys, make, options, clash):
    covar = make(tiny, tmp_path)
    before = snapshot(tmp_path)
    status, err = run_cli(
        ["--bfile", tiny.prefix, "--pheno", tiny.pheno_path, "--covar", covar]
        + options
        + ["--out", str(tmp_path / "r")],
        capsys,
    )
    assert status == 1 and err.count("\n") == 1, err
    assert f"would write {tmp_path / clash}" in err and "--covar" in err
    assert snapshot(tmp_path) == before


def test_the_outputs_of_an_earlier_run_are_not_inputs(tiny, tmp_path, capsys):
    """The issue's case: the components of run1 as covariates of a run into run1 (the covariate
    file was deleted, exit status 0)."""
    out = str(tmp_path / "run1")
    assert (
        run_cli(
            ["--bfile", tiny.prefix, "--pheno", tiny.pheno_path, "--pcs", "2", "--out", out], capsys
        )[0]
        == 0
    )
    before = snapshot(tmp_path)
    for extra in ([], ["--pcs", "2"]):
        status, err = run_cli(
            ["--bfile", tiny.prefix, "--pheno", tiny.pheno_path, "--covar", out + ".eigenvec"]
            + extra
            + ["--out", out],
            capsys,
        )
        assert status == 1 and "run1.eigenvec, which is the input" in err
        assert snapshot(tmp_path) == before


@pytest.mark.parametrize(
    "name, content",
    [
        ("r.eigenvec", b"#FID IID PC1\nF0 S0 0.1\n"),  # the user's own components
        ("r.gwas.tsv", b"my table\n"),  # no summary lists it
        ("r.summary.json", b"{not json"),
        ("r.summary.json", json.dumps({"files": {"table": "r.gwas.tsv"}}).encode()),
    ],
    ids=["eigenvec", "table", "summary not JSON", "summary of something else"],
)
def test_a_file_no_run_wrote_is_never_replaced(tiny, tmp_path, capsys, name, content):
    (tmp_path / name).write_bytes(content)
    before = snapshot(tmp_path)
    status, err = run_cli(
        [
            "--bfile",
            tiny.prefix,
            "--pheno",
            tiny.pheno_path,
            "--pcs",
            "2",
            "--out",
            str(tmp_path / "r"),
        ],
        capsys,
    )
    assert status == 1 and err.count("\n") == 1
    assert f"{tmp_path / name} exists and no earlier korvex-gwas run" in err
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize(
    "out, message",
    [
        ("", "--out must name an output prefix"),
        ("res/", "--out res/ names a folder"),
        (".", "--out . names a folder"),
        ("res/..", "--out res/.. names a folder"),
    ],
)
def test_out_must_name_files(tiny, tmp_path, capsys, monkeypatch, out, message):
    monkeypatch.chdir(tmp_path)
    status, err = run_cli(
        ["--bfile", tiny.prefix, "--pheno", tiny.pheno_path, "--out", out], capsys
    )
    assert status == 1 and err.count("\n") == 1 and message in err
    assert os.listdir(tmp_path) == []


# ---- failed and killed runs -----------------------------------------------------------------------


def test_a_failed_run_leaves_the_earlier_results_whole(tiny, tmp_path, capsys):
    """The issue's case: VCF input, --pcs 2 and a chromosome without variants removed the
    earlier run's files, wrote the components, then failed."""
    out = str(tmp_path / "r")
    common = ["--vcf", tiny.vcf_path, "--pheno", tiny.pheno_path, "--out", out]
    assert run_cli(common + ["--pcs", "2"], capsys)[0] == 0
    assert sorted(os.listdir(tmp_path)) == FIRST_RUN
    before = snapshot(tmp_path)
    status, err = run_cli(common + ["--pcs", "2", "--chr", "22"], capsys)
    assert status == 1 and "no variant" in err
    assert snapshot(tmp_path) == before


KILLED_RUN = """
import os, signal, sys
import korvex_gwas.{module} as target
from korvex_gwas import run_gwas

real = target.{function}
calls = []

def dies(*args, **kwargs):
    calls.append(1)
    if len(calls) > {after}:
        os.kill(os.getpid(), signal.SIGKILL)
    return real(*args, **kwargs)

target.{function} = dies
run_gwas(bfile=sys.argv[1], pheno=sys.argv[2], out=sys.argv[3], pcs={pcs})
"""


# Each case: where the run is killed (module, function, calls that pass first), its --pcs.
@pytest.mark.parametrize(
    "module, function, after, pcs",
    [
        ("output", "write_tables", 0, 2),  # while the run works: nothing of it is in place
        ("staging", "_move", 1, 0),  # while moving its files: the folder mixes two runs
    ],
    ids=["working", "moving"],
)
def test_a_killed_run_is_cleaned_up_by_the_next(
    tiny, tmp_path, capsys, module, function, after, pcs
):
    out = str(tmp_path / "r")
    assert (
        run_cli(
            ["--bfile", tiny.prefix, "--pheno", tiny.pheno_path, "--pcs", "2", "--out", out], capsys
        )[0]
        == 0
    )
    before = snapshot(tmp_path)
    (tmp_path / "notes.txt").write_text("mine")
    script = KILLED_RUN.format(module=module, function=function, after=after, pcs=pcs)
    done = subprocess.run(
        [sys.executable, "-c", script, tiny.prefix, tiny.pheno_path, out], capture_output=True
    )
    assert done.returncode == -signal.SIGKILL, done.stderr
    left = [name for name in os.listdir(tmp_path) if name.startswith(".korvex-gwas-")]
    assert len(left) == 1
    if module == "output":  # killed before its first move: the earlier results are whole
        assert {k: v for k, v in snapshot(tmp_path).items() if not k.startswith(".")} == {
            **before,
            "notes.txt": b"mine",
        }
    else:  # the earlier summary is gone, so the mixed folder does not look complete
        assert "r.summary.json" not in os.listdir(tmp_path)
    # The next run replaces both runs' files and removes the killed run's staging folder.
    result = run_gwas(bfile=tiny.prefix, pheno=tiny.pheno_path, out=out, plots=False, report=False)
    assert sorted(os.listdir(tmp_path)) == ["notes.txt", "r.gwas.tsv", "r.summary.json"]
    assert sorted(result.files) == ["summary", "table"]


def test_a_run_killed_before_moving_claims_no_file(tiny, tmp_path, capsys):
    """Its summary lists files it never moved in: a file of that name is someone else's."""
    leave_killed_run(str(tmp_path / "r"), "working")
    (tmp_path / "r.gwas.tsv").write_text("mine")
    status, err = run_cli(
        ["--bfile", tiny.prefix, "--pheno", tiny.pheno_path, "--out", str(tmp_path / "r")], capsys
    )
    assert status == 1 and "r.gwas.tsv exists and no earlier korvex-gwas run" in err
    assert (tmp_path / "r.gwas.tsv").read_text() == "mine"


@pytest.mark.parametrize("failing", range(1, 7))
def test_a_failed_move_is_undone(tiny, tmp_path, monkeypatch, failing):
    """The k-th move of the commit fails (the earlier summary, the earlier run's three other
    files, the new table, the new summary): the moves before it are undone, and the folder is as
    it was."""
    from korvex_gwas import staging

    out = str(tmp_path / "r")
    common = dict(bfile=tiny.prefix, pheno=tiny.pheno_path, out=out, plots=False, report=False)
    run_gwas(pcs=2, **common)
    before = snapshot(tmp_path)
    monkeypatch.setattr(staging, "_move", fails_once(os.replace, OSError(5, "I/O error"), failing))
    with pytest.raises(
        GwasError, match="could not move the results into place .*nothing was changed"
    ):
        run_gwas(compress=True, **common)
    assert snapshot(tmp_path) == before


def test_a_staging_folder_of_a_running_process_is_left_alone(tiny, tmp_path):
    out = str(tmp_path / "r")
    run_gwas(bfile=tiny.prefix, pheno=tiny.pheno_path, out=out, plots=False, report=False)
    from korvex_gwas import staging

    # A staging folder as a run of this process (which is alive) makes it.
    files = staging.RunFiles(out, [], [".gwas.tsv", ".summary.json"])
    with open(files.path(".gwas.tsv"), "w") as f:
        f.write("x")
    run_gwas(bfile=tiny.prefix, pheno=tiny.pheno_path, out=out, plots=False, report=False)
    assert os.path.exists(files.path(".gwas.tsv"))
    files.discard()
    assert sorted(os.listdir(tmp_path)) == ["r.gwas.tsv", "r.summary.json"]


# ---- the property -----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def micro(tmp_path_factory):
    folder = tmp_path_factory.mktemp("micro")
    return simulate_cohort(str(folder / "m"), 24, 16, n_chrom=2, n_causal=1, seed=4)


STAGES = {  # a failure at each stage of a run: the module, the function, the exception
    "inputs": ("korvex_gwas.pipeline", "_align_samples", GwasError("bad input")),
    "pca": ("korvex_gwas.pca", "principal_components", OSError(5, "Input/output error")),
    "scan": ("korvex_gwas.scan.ScanPart", "add", MemoryError()),
    "table": ("korvex_gwas.output", "write_tables", OSError(28, "No space left on device")),
    "plots": ("korvex_gwas.plots", "qq", OSError(28, "No space left on device")),
    "summary": ("korvex_gwas.output", "write_json", KeyboardInterrupt()),
    "report": ("korvex_gwas.report", "write_report", OSError(28, "No space left on device")),
    # The k-th move of the commit fails (once): the moves before it are undone.
    "moving": ("korvex_gwas.staging", "_move", OSError(13, "Permission denied")),
}
NAMES = ["p.txt", "r.eigenvec", "r.gwas.tsv", "r.summary.json", "r.qq.png", "s.eigenval"]

run_options = st.fixed_dictionaries(
    {
        "pcs": st.sampled_from([0, 2]),
        "plots": st.booleans(),
        "compress": st.booleans(),
        "report": st.booleans(),
    }
)


def fake_plot(path, *args, **kwargs):
    with open(path, "wb") as f:
        f.write(b"\x89PNG plot")


@settings(
    max_examples=150,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(
    # Repeated entries make the likelier draws: most runs go to "r" and run to the end.
    out=st.sampled_from(["r", "r", "r", "s", "sub/r", "sub/deeper/r"]),
    pheno_name=st.sampled_from(NAMES),
    covar_name=st.sampled_from(NAMES + [None, None]),
    covar_in_sub=st.booleans(),
    earlier=st.one_of(st.none(), run_options),
    earlier_killed=st.sampled_from([None, None, "working", "moving"]),
    foreign=st.sampled_from(
        [None, "r.eigenvec", "r.qq.png", "r.gwas.tsv", "r.gwas.tsv.gz", "sub/r.eigenval"]
    ),
    options=run_options,
    stage=st.sampled_from([None] * 6 + list(STAGES)),
    failing_move=st.integers(1, 5),
)
def test_no_input_or_complete_result_is_ever_lost(
    micro,
    failing_move,
    out,
    pheno_name,
    covar_name,
    covar_in_sub,
    earlier,
    earlier_killed,
    foreign,
    options,
    stage,
):
    with tempfile.TemporaryDirectory() as tmp, pytest.MonkeyPatch.context() as mp:
        mp.setattr("korvex_gwas.plots.manhattan", fake_plot)
        mp.setattr("korvex_gwas.plots.qq", fake_plot)
        mp.setattr("korvex_gwas.plots.pca", fake_plot)
        os.makedirs(os.path.join(tmp, "sub"))
        pheno = copy(micro.pheno_path, os.path.join(tmp, pheno_name))
        covar = None
        if covar_name is not None and covar_name != pheno_name:
            covar = copy(
                micro.covar_path, os.path.join(tmp, "sub" if covar_in_sub else "", covar_name)
            )
        inputs = {p: snapshot_file(p) for p in (pheno, covar) if p is not None}
        prefix = os.path.join(tmp, out)
        common = dict(bfile=micro.prefix, pheno=pheno, covar=covar, out=prefix)
        if earlier is not None:
            try:
                run_gwas(**common, **earlier)
            except GwasError:
                pass  # refused: an input under an output name
        if earlier_killed is not None:
            leave_killed_run(prefix, earlier_killed)
        if foreign is not None and not os.path.lexists(os.path.join(tmp, foreign)):
            with open(os.path.join(tmp, foreign), "wb") as f:
                f.write(b"the user's")
        before = snapshot(tmp)
        complete = complete_results(tmp, prefix, before)
        claimed = killed_files(prefix, tmp)

        if stage is not None:
            where, name, exc = STAGES[stage]
            if stage == "moving":
                mp.setattr(f"{where}.{name}", fails_once(os.replace, exc, failing_move))
            else:
                mp.setattr(f"{where}.{name}", raiser(exc))
        try:
            result = run_gwas(**common, **options)
            event("completed")
        except (GwasError, OSError, MemoryError, KeyboardInterrupt) as exc:
            event(f"failed: {type(exc).__name__}")
            result = None
        after = snapshot(tmp)

        for path, data in inputs.items():
            assert snapshot_file(path) == data, path
        if result is None:  # nothing changed at all
            assert after == before
            return
        # Done: the summary lists exactly the run's files, all there, and nothing is staged.
        assert not [
            k
            for k in after
            if os.path.basename(os.path.dirname(os.path.join(tmp, k))).startswith(".korvex")
        ]
        listed = complete_results(tmp, prefix, after)
        assert listed is not None and sorted(listed) == sorted(
            os.path.relpath(p, tmp) for p in result.files.values()
        )
        # An earlier run's files were replaced by this run's or removed (the folder does not mix
        # two runs); files of no run, the inputs among them, are as they were.
        earlier_runs = set(complete or ()) | claimed
        for name, data in before.items():
            if name.startswith(".") or "/." in name:
                continue  # a staging folder
            if name in earlier_runs:
                assert name in listed or name not in after, name
            else:
                assert after.get(name) == data, name


def snapshot_file(path):
    with open(path, "rb") as f:
        return f.read()


def raiser(exc):
    def fail(*args, **kwargs):
        raise exc

    return fail


def fails_once(real, exc, call):
    """`real`, except that its `call`-th call raises `exc`."""
    calls = []

    def function(*args, **kwargs):
        calls.append(1)
        if len(calls) == call:
            raise exc
        return real(*args, **kwargs)

    return function


def complete_results(tmp, prefix, files):
    """The files that the summary under `prefix` lists (relative to tmp), or None without one."""
    summary = os.path.relpath(prefix + ".summary.json", tmp)
    try:
        listed = json.loads(files[summary])["files"].values()
    except (KeyError, ValueError, TypeError):
        return None  # none, or an input of that name
    names = [os.path.relpath(p, tmp) for p in listed]
    assert all(name in files for name in names)  # a summary never lists a missing file
    return names


def leave_killed_run(prefix, how):
    """What a run of a process that has ended leaves when it was killed while working
    ("working": its staging folder, with a staged table and summary) or while moving its files
    into place ("moving": its table moved in, the earlier summary set aside)."""
    from korvex_gwas import staging

    folder, name = os.path.split(prefix)
    os.makedirs(folder, exist_ok=True)
    pid = dead_pid()
    work = tempfile.mkdtemp(
        prefix=f"{staging.STAGING_PREFIX}{staging._digest(name)}-{pid}-", dir=folder
    )
    marker = {"prefix": name, "host": socket.gethostname(), "pid": pid}
    summary = {
        "options": {},
        "files": {"table": prefix + ".gwas.tsv", "summary": prefix + ".summary.json"},
    }
    for entry, content in (
        (staging.MARKER, marker),
        (name + ".gwas.tsv", summary),
        (name + ".summary.json", summary),
    ):
        with open(os.path.join(work, entry), "w") as f:
            json.dump(content, f)
    if how == "moving":
        open(os.path.join(work, staging.MOVING), "w").close()
        owned = staging_owned(prefix)
        target = prefix + ".gwas.tsv"
        if not os.path.lexists(target) or target in owned:
            os.replace(os.path.join(work, name + ".gwas.tsv"), target)
        if prefix + ".summary.json" in owned:
            os.replace(prefix + ".summary.json", os.path.join(work, staging.EARLIER_SUMMARY))


def staging_owned(prefix):
    from korvex_gwas import staging

    listed = (
        staging._read_summary_files(prefix + ".summary.json", os.path.basename(prefix)) or set()
    )
    return {os.path.join(os.path.dirname(prefix), name) for name in listed}


def killed_files(prefix, tmp):
    """Files under the prefix that a killed run's staging folder claims (relative to tmp)."""
    from korvex_gwas import staging

    folder = os.path.dirname(prefix)
    name = os.path.basename(prefix)
    claimed = set()
    for entry in os.listdir(folder) if os.path.isdir(folder) else []:
        path = os.path.join(folder, entry)
        if entry.startswith(staging.STAGING_PREFIX) and os.path.exists(
            os.path.join(path, staging.MOVING)
        ):
            for inner in (name + ".summary.json", staging.EARLIER_SUMMARY):
                listed = staging._read_summary_files(os.path.join(path, inner), name) or set()
                claimed |= {os.path.relpath(os.path.join(folder, b), tmp) for b in listed}
    return claimed


_DEAD = []


def dead_pid():
    """The id of a process that has ended."""
    if not _DEAD:
        child = subprocess.Popen([sys.executable, "-c", "pass"])
        child.wait()
        _DEAD.append(child.pid)
    return _DEAD[0]
