"""Faults from outside the call: interpreter exit during a computation, files that change under a
reader, signals, odd argument memory. Each fault that could kill the process runs in a child
interpreter, so a signal or an abort shows as that child's exit status."""

import gzip
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import korvex


def run_child(code, *args, timeout=60):
    """Runs `code` in a fresh interpreter (same module path) and returns the CompletedProcess."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


def assert_clean_exit(proc):
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stderr}"
    assert "terminate called" not in proc.stderr
    assert "Fatal Python error" not in proc.stderr


# ---- arrays whose memory is not aligned for their dtype -----------------------------------------


def misaligned(a):
    """A C-contiguous copy of `a` one byte into a buffer, so its elements are not aligned."""
    out = np.frombuffer(np.zeros(a.nbytes + 1, np.uint8), a.dtype, a.size, offset=1)
    out = out.reshape(a.shape)
    out[...] = a
    assert out.flags.c_contiguous and not out.flags.aligned
    return out


def scan_inputs():
    rng = np.random.default_rng(4)
    n, m = 23, 9
    x = np.column_stack([np.ones(n), rng.normal(size=n)])
    return dict(
        y=rng.normal(size=n),
        x=x,
        ixx=np.linalg.inv(x.T @ x),
        g=rng.integers(0, 3, size=(m, n)).astype(np.float32),
        s=rng.uniform(0.5, 2.0, size=n),
    )


SCANS = {
    "glmf32": lambda a: korvex.glmf32(a["y"], a["x"], a["ixx"], a["g"], threads=1),
    "lmm_reml_chunk_f32": lambda a: korvex.lmm_reml_chunk_f32(
        a["s"], a["x"], a["y"], -1.0, 1.0, a["g"], threads=1
    ),
    "lmm_assoc_chunk_f32": lambda a: korvex.lmm_assoc_chunk_f32(
        a["s"], a["x"], a["y"], 0.2, a["g"], threads=1
    ),
    "block_randomized_svd": lambda a: korvex.block_randomized_svd(a["ixx"], 1, oversample=1),
}


@pytest.mark.parametrize(
    "scan, arg",
    [
        ("glmf32", "y"),
        ("glmf32", "x"),
        ("glmf32", "ixx"),
        ("glmf32", "g"),
        ("lmm_reml_chunk_f32", "s"),
        ("lmm_reml_chunk_f32", "x"),
        ("lmm_reml_chunk_f32", "y"),
        ("lmm_reml_chunk_f32", "g"),
        ("lmm_assoc_chunk_f32", "s"),
        ("lmm_assoc_chunk_f32", "x"),
        ("lmm_assoc_chunk_f32", "y"),
        ("lmm_assoc_chunk_f32", "g"),
        ("block_randomized_svd", "ixx"),
    ],
)
def test_misaligned_arguments_give_the_aligned_result(scan, arg):
    # Read in place, such arrays would make misaligned loads (undefined behaviour, which the
    # sanitizer build reports); they are copied and the result is the same.
    inputs = scan_inputs()
    want = SCANS[scan](inputs)
    got = SCANS[scan](dict(inputs, **{arg: misaligned(inputs[arg])}))
    for w, g in zip(
        want if isinstance(want, tuple) else (want,), got if isinstance(got, tuple) else (got,)
    ):
        np.testing.assert_array_equal(g, w)


# ---- interpreter exit while a call has released the lock -------------------------------------

# Each call runs in its own daemon thread and is still computing when the main thread ends.
# Standard output is replaced by an object whose flush, which the interpreter calls once it is
# finalizing, waits until each of those threads has tried to take the lock back: CPython then ends
# the thread (its task disappears) or korvex parks it for good (it sleeps in pause(), system call
# 34). The child reports each call's state, so a clean exit proves the path ran. "callback" leaves
# its thread inside Python code that argument conversion called (a sequence whose items sleep).
EXIT_DURING_CALLS = r"""
    import sys, threading, time
    import numpy as np
    import korvex

    threads, names, prefix = int(sys.argv[1]), sys.argv[2].split(","), sys.argv[3]
    rng = np.random.default_rng(0)
    n, m = 400, 6000
    g = rng.integers(0, 3, size=(m, n)).astype(np.float32)
    if names[0] in ("block_randomized_svd_bed", "convert_genotypes"):  # n x 4 m random codes
        with open(prefix + ".fam", "w") as f:
            f.writelines(f"f s{j} 0 0 0 -9\n" for j in range(n))
        with open(prefix + ".bim", "w") as f:
            f.writelines(f"1 rs{i} 0 {i + 1} A G\n" for i in range(4 * m))
        with open(prefix + ".bed", "wb") as f:
            f.write(b"\x6c\x1b\x01" + rng.integers(0, 256, size=m * n, dtype=np.uint8).tobytes())
    # Sized so that each scan computes for a few tenths of a second, 100 times longer than it takes
    # the main thread to start the others and exit: 60 covariates, 48,000 markers, a tight REML
    # tolerance, 20 power iterations.
    y = rng.normal(size=n)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 59))])
    ixx = np.linalg.inv(x.T @ x)
    s = rng.uniform(0.5, 2.0, size=n)
    g8, a = np.tile(g, (8, 1)), rng.normal(size=(3000, 1000))

    class SlowItems:
        def __len__(self):
            return 100
        def __getitem__(self, i):
            time.sleep(0.01)
            return i

    calls = {
        "glmf32": lambda: korvex.glmf32(y, x, ixx, g8, threads=threads),
        "lmm_reml_chunk_f32": lambda: korvex.lmm_reml_chunk_f32(s, x[:, :30], y, -5.0, 5.0, g[:300],
                                                                tol=1e-12, threads=threads),
        "lmm_assoc_chunk_f32": lambda: korvex.lmm_assoc_chunk_f32(s, x, y, 0.0, g8,
                                                                  threads=threads),
        "block_randomized_svd": lambda: korvex.block_randomized_svd(a, 20, n_iter=20),
        "block_randomized_svd_bed": lambda: korvex.block_randomized_svd_bed(prefix, 10, n_iter=20,
                                                                            threads=threads),
        "convert_genotypes": lambda: korvex.convert_genotypes(prefix, prefix + ".vcf.gz",
                                                              threads=threads),
        "callback": lambda: korvex.BedChunkReader("missing", snp_indices=SlowItems()),
    }
    state = {}  # name -> thread id while the call runs, "returned" if it came back

    def ended(tid):
        try:
            with open(f"/proc/self/task/{tid}/syscall") as f:
                return f.read().startswith("34 ")
        except FileNotFoundError:
            return True

    class Stdout:
        closed = False
        def __init__(self, f):
            self.f = f
        def write(self, text):
            return self.f.write(text)
        def flush(self, finalizing=sys.is_finalizing, sleep=time.sleep, clock=time.monotonic):
            if finalizing() and state:
                deadline = clock() + 150  # a loaded machine under ASan computes slowly
                while clock() < deadline and not all(
                        t == "returned" or ended(t) for t in state.values()):
                    sleep(0.005)
                for name, t in state.items():
                    self.f.write(f"{name}: {t if t == 'returned' else ended(t)}\n")
                state.clear()
            self.f.flush()

    def run(name, started):
        state[name] = threading.get_native_id()
        started.set()
        calls[name]()
        state[name] = "returned"

    for name in names:
        started = threading.Event()
        threading.Thread(target=run, args=(name, started), daemon=True).start()
        started.wait()
    sys.stdout = Stdout(sys.stdout)
"""


@pytest.mark.parametrize("threads", [0, 2], ids=["default pool", "dedicated pool"])
def test_interpreter_exit_during_lock_releasing_calls(threads, tmp_path):
    names = [
        "glmf32",
        "lmm_reml_chunk_f32",
        "lmm_assoc_chunk_f32",
        "block_randomized_svd",
        "callback",
    ]
    proc = run_child(EXIT_DURING_CALLS, threads, ",".join(names), tmp_path / "unused", timeout=240)
    assert_clean_exit(proc)
    assert proc.stdout.splitlines() == [f"{name}: True" for name in names]


# The calls that read a fileset, each in a child of its own: their CPU-heavy passes would let the
# short calls above finish before the interpreter exits. A conversion releases the lock only on a
# pool.
@pytest.mark.parametrize(
    "name, threads",
    [("block_randomized_svd_bed", 0), ("block_randomized_svd_bed", 2), ("convert_genotypes", 2)],
)
def test_interpreter_exit_during_fileset_passes(name, threads, tmp_path):
    proc = run_child(EXIT_DURING_CALLS, threads, name, tmp_path / "cohort", timeout=240)
    assert_clean_exit(proc)
    assert proc.stdout.splitlines() == [f"{name}: True"]


# ---- odd arguments ------------------------------------------------------------------------------

VCF_ONE_SITE = (
    b"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\n"
    b"1\t5\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\n"
)


@pytest.mark.parametrize(
    "open_and_read",
    [
        lambda p: korvex.count_vcf_snps(p + ".vcf"),
        lambda p: korvex.VcfChunkReader(p + ".vcf").next_chunk(5)[0].tolist(),
        lambda p: korvex.BedChunkReader(p).next_chunk(5)[0].tolist(),
    ],
    ids=["count_vcf_snps", "VcfChunkReader", "BedChunkReader"],
)
def test_file_names_that_are_not_utf8_open(tmp_path, open_and_read):
    # A name made of bytes that are not UTF-8 comes back from os.listdir with surrogate escapes;
    # the readers must open the file it names, as open() does.
    raw = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    for ext, data in (
        (b".vcf", VCF_ONE_SITE),
        (b".fam", b"f a 0 0 0 -9\n"),
        (b".bim", b"1\trs1\t0\t5\tA\tG\n"),
        (b".bed", b"\x6c\x1b\x01\x02"),
    ):
        with open(raw + ext, "wb") as f:
            f.write(data)
    name = next(n for n in os.listdir(tmp_path) if n.endswith(".vcf"))[:-4]
    assert "\udce9" in name
    assert open_and_read(os.path.join(str(tmp_path), name)) in (1, [[1.0]])


class LyingLength:
    """A sequence that claims 2**40 items and holds two."""

    def __len__(self):
        return 2**40

    def __getitem__(self, i):
        if i < 2:
            return [0, 1][i]
        raise IndexError(i)


@pytest.mark.parametrize("arg", ["snp_indices", "sample_indices"])
def test_sequence_length_is_not_trusted_for_reservation(arg):
    # The conversion must meet the sequence's own IndexError, not try to reserve terabytes first.
    with pytest.raises(IndexError):
        korvex.BedChunkReader("never-opened", **{arg: LyingLength()})


# ---- a .bed that shrinks while a reader has it open ---------------------------------------------

# Another program truncates the .bed after a reader opened it. Reading on must return rows that are
# the file's (every row but at most a page's worth before the cut) and then raise, never kill the
# process with SIGBUS. One child runs every reading mode: a signal would end it at the first.
SHRINK_DURING_READ = r"""
    import os, sys
    import numpy as np
    import korvex
    from plink_fixtures import random_genotypes, reference_qc, write_fileset

    n, m, left = 64, 2000, 600  # 16 bytes per row; the cut leaves 600 rows
    g = random_genotypes(np.random.default_rng(3), m, n)
    kept, want, _ = reference_qc(g)
    picks = [5, 0, 63, 17]
    for mode, kwargs in [("whole file", {}), ("windowed", {"mmap_window_mb": 1}),
                         ("snp selection", {"snp_indices": range(m)}),
                         ("sample selection", {"sample_indices": picks}),
                         ("faulthandler enabled after opening", {})]:
        prefix = os.path.join(sys.argv[1], mode.replace(" ", "_"))
        write_fileset(prefix, g)
        reader = korvex.BedChunkReader(prefix, **kwargs)
        if mode.startswith("faulthandler"):  # its SIGBUS handler displaces the reader's
            import faulthandler
            faulthandler.enable()
        os.truncate(prefix + ".bed", 3 + left * 16)
        rows = []
        try:
            while (chunk := reader.next_chunk(256)) is not None:
                rows.extend(chunk[0])
            print(mode, "no error", flush=True)
        except RuntimeError as e:
            print(f"{mode}: {e}", flush=True)
        got = len(rows)
        expected = want[:got, picks] if "sample" in mode else want[:got]
        assert np.array_equal(np.array(rows).reshape(got, -1), expected), mode
        assert np.count_nonzero(kept < left - 4096 // 16 - 1) <= got <= np.count_nonzero(kept < left)
"""


def test_bed_that_shrinks_after_opening(tmp_path):
    proc = run_child(SHRINK_DURING_READ, tmp_path)
    assert_clean_exit(proc)
    assert proc.stdout.splitlines() == [
        f"{mode}: BED file shrank or became unreadable while being read"
        for mode in (
            "whole file",
            "windowed",
            "snp selection",
            "sample selection",
            "faulthandler enabled after opening",
        )
    ]


# A SIGBUS that has nothing to do with korvex's mappings still reaches the handler that was there
# before korvex's, once: faulthandler reports it and the process ends with the signal (faulthandler
# hands the signal back after its report, which must not loop).
FOREIGN_SIGBUS = r"""
    import faulthandler, mmap, os, signal, sys
    import numpy as np
    import korvex
    from plink_fixtures import write_fileset

    folder, how = sys.argv[1], sys.argv[2]
    write_fileset(folder + "/set", np.zeros((10, 8), np.int8))
    reader = korvex.BedChunkReader(folder + "/set")
    faulthandler.enable()
    reader.next_chunk(2)  # korvex's handler goes back in front of faulthandler's
    if how == "kill":
        os.kill(os.getpid(), signal.SIGBUS)
    else:  # a page of another mapping whose file shrank
        with open(folder + "/other", "wb") as f:
            f.write(b"x" * 8192)
        with open(folder + "/other", "r+b") as f:
            m = mmap.mmap(f.fileno(), 8192)
        os.truncate(folder + "/other", 0)
        m[5000]
    print("survived")
"""


@pytest.mark.parametrize("how", ["kill", "fault"])
def test_foreign_sigbus_goes_to_the_previous_handler_once(tmp_path, how):
    proc = run_child(FOREIGN_SIGBUS, tmp_path, how, timeout=30)
    assert proc.returncode == -signal.SIGBUS
    assert proc.stderr.count("Fatal Python error: Bus error") == 1
    assert "survived" not in proc.stdout


# Conversion and merge read .bed rows in place too: a shrink under them ends the call with the
# same error, and every row written before it holds the file's calls. No call in the filesets is
# homozygous REF, so a vanished page (read as zeros, homozygous REF) would show as 0/0.
SHRINK_DURING_CONVERSION = r"""
    import os, sys, warnings
    import numpy as np
    import korvex
    from plink_fixtures import write_fileset

    folder = sys.argv[1]
    n, m, left = 64, 20000, 600  # 16 bytes per row; the cut leaves 600 rows

    def check_rows(out, call):  # the fileset's calls in every row written where it has the site
        rows = [line.rstrip("\n").split("\t") for line in open(out) if line[0] != "#"]
        rows = [r for r in rows if r[9] != "./."]
        assert rows and all(r[9:9 + n] == [call] * n for r in rows), out
        return len(rows)

    for threads in (0, 2):
        prefix = f"{folder}/conv{threads}"
        write_fileset(prefix, np.full((m, n), 2, np.int8))
        def cut(seen, total):
            if seen == 1000:
                os.truncate(prefix + ".bed", 3 + left * 16)
        out = f"{folder}/conv{threads}.vcf"
        try:
            korvex.convert_genotypes(prefix, out, progress_callback=cut, progress_every=1000,
                                     threads=threads)
            print(f"convert threads={threads}: no error", flush=True)
        except RuntimeError as e:
            print(f"convert threads={threads}: {e}", flush=True)
        check_rows(out, "1/1")

    # Merge: the second input's out-of-order record raises a warning once the merge has passed
    # its first site, and the warning's display cuts the first input's .bed. Heterozygous calls
    # here, as homozygous ones would be flipped to the minor allele and read 0/0 like zeros.
    prefix = f"{folder}/merge"
    write_fileset(prefix, np.full((m, n), 1, np.int8))
    with open(f"{folder}/late.vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n")
        f.write("1\t11000\t.\tA\tG\t.\t.\t.\tGT\t1/1\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t1/1\n")
    warnings.showwarning = lambda *args: os.truncate(prefix + ".bed", 3 + left * 16)
    try:
        korvex.merge_genotypes([prefix, f"{folder}/late.vcf"], f"{folder}/merged.vcf")
        print("merge: no error", flush=True)
    except RuntimeError as e:
        print(f"merge: {e}", flush=True)
    assert check_rows(f"{folder}/merged.vcf", "0/1") >= 1000
"""


def test_bed_that_shrinks_during_conversion_or_merge(tmp_path):
    proc = run_child(SHRINK_DURING_CONVERSION, tmp_path)
    assert_clean_exit(proc)
    assert proc.stdout.splitlines() == [
        f"{call}: BED file shrank or became unreadable while being read"
        for call in ("convert threads=0", "convert threads=2", "merge")
    ]


# ---- blocking opens and reads, and signals --------------------------------------------------------

# Each open blocks on a FIFO that no process writes to; Ctrl-C (SIGINT) must end it with
# KeyboardInterrupt. The child reports each result; the parent sends one SIGINT per open.
OPEN_FIFO_WITHOUT_WRITER = r"""
    import os, sys
    import korvex

    folder = sys.argv[1]
    for name in ("in.vcf", "in.vcf.gz", "set.fam"):
        os.mkfifo(os.path.join(folder, name))
    opens = [("VcfChunkReader", lambda: korvex.VcfChunkReader(folder + "/in.vcf")),
             ("count_vcf_snps", lambda: korvex.count_vcf_snps(folder + "/in.vcf.gz")),
             ("BedChunkReader", lambda: korvex.BedChunkReader(folder + "/set"))]
    for name, call in opens:
        print("opening", flush=True)
        try:
            call()
            print(name, "returned", flush=True)
        except KeyboardInterrupt:
            print(name, "KeyboardInterrupt", flush=True)
"""


def interrupt_each_step(code, folder, steps, ready, pause):
    """Runs `code` in a child, and each time it prints `ready` waits `pause` seconds (for it to
    block) and sends it SIGINT; returns the line it prints after each signal."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    results = []
    with subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), str(folder)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    ) as child:
        watchdog = threading.Timer(30, child.kill)  # a hang ends here and fails the test
        watchdog.start()
        try:
            for _ in range(steps):
                assert child.stdout.readline() == ready
                time.sleep(pause)
                child.send_signal(signal.SIGINT)
                results.append(child.stdout.readline())
            assert child.wait() == 0, child.stderr.read()
        finally:
            watchdog.cancel()
            child.kill()
    return results


def test_signal_interrupts_an_open_that_blocks(tmp_path):
    results = interrupt_each_step(OPEN_FIFO_WITHOUT_WRITER, tmp_path, 3, "opening\n", 0.2)
    assert results == [
        "VcfChunkReader KeyboardInterrupt\n",
        "count_vcf_snps KeyboardInterrupt\n",
        "BedChunkReader KeyboardInterrupt\n",
    ]


# Each read blocks on a FIFO whose writer sent part of a file and then stalls (plain text cut
# mid-line, a gzip stream cut mid-block); Ctrl-C must end the read with KeyboardInterrupt.
READ_FROM_A_STALLED_WRITER = r"""
    import gzip, os, sys, time
    import korvex

    folder = sys.argv[1]
    text = (b"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\n"
            + b"".join(b"1\t%d\t.\tA\tG\t.\tPASS\t.\tGT\t0/1\n" % p for p in range(1, 3000)))
    count = korvex.count_vcf_snps
    read = lambda path: korvex.VcfChunkReader(path).next_chunk(10**6)
    for k, (name, call, data, suffix) in enumerate([
            ("count_vcf_snps", count, text[:-20], ".vcf"),
            ("VcfChunkReader", read, text[:-20], ".vcf"),
            ("count_vcf_snps gzip", count, gzip.compress(text)[:-200], ".vcf.gz"),
            ("VcfChunkReader gzip", read, gzip.compress(text)[:-200], ".vcf.gz")]):
        path = os.path.join(folder, f"in{k}{suffix}")
        os.mkfifo(path)
        writer = os.fork()
        if writer == 0:
            with open(path, "wb") as f:
                f.write(data)
                f.flush()
                time.sleep(60)
            os._exit(0)
        print("reading", flush=True)
        try:
            call(path)
            print(name, "returned", flush=True)
        except KeyboardInterrupt:
            print(name, "KeyboardInterrupt", flush=True)
        os.kill(writer, 9)
        os.waitpid(writer, 0)
"""


def test_signal_interrupts_a_read_that_blocks(tmp_path):
    results = interrupt_each_step(READ_FROM_A_STALLED_WRITER, tmp_path, 4, "reading\n", 0.3)
    assert results == [
        f"{name} KeyboardInterrupt\n"
        for name in (
            "count_vcf_snps",
            "VcfChunkReader",
            "count_vcf_snps gzip",
            "VcfChunkReader gzip",
        )
    ]


@pytest.mark.parametrize("name", ["in.vcf", "in.vcf.gz"])
@pytest.mark.parametrize(
    "read",
    [
        korvex.count_vcf_snps,
        lambda path: korvex.VcfChunkReader(path).next_chunk(10000)[0].shape[0],
    ],
    ids=["count_vcf_snps", "VcfChunkReader"],
)
def test_vcf_from_a_fifo_with_a_writer(tmp_path, name, read):
    # Process substitution, `<(zcat x.vcf.gz)`, hands the reader a FIFO that another process fills.
    text = VCF_ONE_SITE + b"".join(
        b"1\t%d\t.\tA\tG\t.\tPASS\t.\tGT\t1/1\n" % (10 + i) for i in range(5000)
    )
    source = tmp_path / "source"
    source.write_bytes(gzip.compress(text) if name.endswith(".gz") else text)
    fifo = tmp_path / name
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f'cat "{source}" > "{fifo}"'])
    try:
        assert read(str(fifo)) == 5001
    finally:
        writer.wait(timeout=10)


# ---- Ctrl-C during long calls ---------------------------------------------------------------------

# Each call runs for a second or more in a child that has imported NumPy but has not yet let korvex
# touch it (the array API table is looked up by the first call that needs it, here when the result
# is built). The parent sends SIGINT from outside once the call is under way, so a call that holds
# the interpreter lock throughout is interrupted as well; the call must end in KeyboardInterrupt
# (not korvex.FatalError, not a result), and a conversion must stop within about a second.
CALL_UNTIL_INTERRUPTED = r"""
    import os, sys
    import numpy as np
    import korvex

    name, threads, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = np.random.default_rng(0)
    n, m = 2000, 32000  # about a second of GRM PCA or BED SVD on 2 threads of an idle machine
    prefix = os.path.join(folder, "cohort")
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"f s{j} 0 0 0 -9\n" for j in range(n))
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"1 rs{i} 0 {i + 1} A G\n" for i in range(m))
    with open(prefix + ".bed", "wb") as f:
        f.write(b"\x6c\x1b\x01" + rng.integers(0, 256, size=m * n // 4, dtype=np.uint8).tobytes())
    codes = rng.integers(0, 3, size=(5000, 400))
    with open(prefix + ".vcf", "wb") as f:
        f.write(b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t"
                + b"\t".join(b"s%d" % j for j in range(400)) + b"\n")
        gt = np.array([b"0/0", b"0/1", b"1/1"])
        f.writelines(b"1\t%d\t.\tA\tG\t.\t.\t.\tGT\t" % (i + 1) + b"\t".join(gt[row]) + b"\n"
                     for i, row in enumerate(codes))
    y = rng.normal(size=n)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 59))])
    ixx = np.linalg.inv(x.T @ x)
    s = rng.uniform(0.5, 2.0, size=n)
    g = rng.integers(0, 3, size=(6000, n)).astype(np.float32)
    # The scans' rows repeated before "calling", so that the signal finds the native call
    # running: each call below takes about a second on 2 threads of an idle machine.
    g = np.tile(g, ({"glmf32": 6, "lmm_assoc_chunk_f32": 9}.get(name, 1), 1))
    a = rng.normal(size=(4000, 2000))
    calls = {
        "glmf32": lambda: korvex.glmf32(y, x, ixx, g, threads=threads),
        "lmm_reml_chunk_f32": lambda: korvex.lmm_reml_chunk_f32(
            s, x[:, :30], y, -5.0, 5.0, g[:160], tol=1e-12, threads=threads),
        "lmm_assoc_chunk_f32": lambda: korvex.lmm_assoc_chunk_f32(
            s, x, y, 0.0, g, threads=threads),
        "block_randomized_svd": lambda: korvex.block_randomized_svd(a, 50, n_iter=12),
        "block_randomized_svd_bed": lambda: korvex.block_randomized_svd_bed(
            prefix, 10, n_iter=8, threads=threads),
        "grm_pca_bed": lambda: korvex.grm_pca_bed(prefix, 10, 10, 3, 0.0, 1.0, 0, threads),
        "grm_pca_vcf": lambda: korvex.grm_pca_vcf(prefix + ".vcf", 10, 10, 40, 0.0, 1.0, 0,
                                                  threads),
        "convert_genotypes": lambda: korvex.convert_genotypes(
            prefix, prefix + "_out.vcf.gz", threads=threads),
        "convert_genotypes vcf": lambda: korvex.convert_genotypes(
            fifo, prefix + "_out.vcf.gz", threads=threads),
    }
    if name == "convert_genotypes vcf":  # a VCF without end: a process writes lines until stopped
        fifo = prefix + "_endless.vcf"
        os.mkfifo(fifo)
        if os.fork() == 0:
            with open(prefix + ".vcf", "rb") as f:
                header, body = f.read().split(b"\n", 1)
            try:
                with open(fifo, "wb") as out:
                    out.write(header + b"\n")
                    while True:
                        out.write(body)
            finally:
                os._exit(0)
    print("calling", flush=True)
    try:
        calls[name]()
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    print(outcome, flush=True)
"""


@pytest.mark.parametrize(
    "name, threads",
    [
        ("glmf32", 2),
        ("lmm_reml_chunk_f32", 2),
        ("lmm_assoc_chunk_f32", 2),
        ("block_randomized_svd", 0),
        ("block_randomized_svd_bed", 0),
        ("block_randomized_svd_bed", 2),
        ("grm_pca_bed", 2),
        ("grm_pca_vcf", 1),
        ("convert_genotypes", 0),
        ("convert_genotypes", 2),
        ("convert_genotypes vcf", 0),
    ],
)
def test_ctrl_c_during_a_long_call_raises_keyboard_interrupt(name, threads, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = textwrap.dedent(CALL_UNTIL_INTERRUPTED)
    args = [sys.executable, "-c", code, name, str(threads), str(tmp_path)]
    with subprocess.Popen(
        args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    ) as child:
        watchdog = threading.Timer(60, child.kill)
        watchdog.start()
        try:
            assert child.stdout.readline() == "calling\n"
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            outcome = child.stdout.readline()
            stopped_after = time.monotonic() - sent
            assert child.wait() == 0, child.stderr.read()
        finally:
            watchdog.cancel()
            child.kill()
    assert outcome == "KeyboardInterrupt\n"
    if name.startswith("convert_genotypes"):
        assert stopped_after < 1.5  # uninterrupted, the conversion runs for several seconds


# ---- outputs that are FIFOs -----------------------------------------------------------------------

# Each output is a FIFO that no process reads yet: every writer waits for its reader, lets the
# program's other threads run meanwhile (a ticker thread counts every 5 ms) and ends with
# KeyboardInterrupt on Ctrl-C. The parent sends one SIGINT per output. A wait that held the lock
# would leave the ticker at most a tick or two; an idle machine gives about 80 in the 0.4 s, a
# heavily loaded one (load 12 on 2 cores) has given fewer than 20.
OPEN_FIFO_WITHOUT_READER = r"""
    import os, sys, threading, time
    import korvex

    folder = sys.argv[1]
    for name in ("a.vcf", "b.vcf"):
        with open(os.path.join(folder, name), "w") as f:
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n"
                    "1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1\n")
    for name in ("w.vcf.gz", "p.fam", "c.vcf", "m.bed"):
        os.mkfifo(os.path.join(folder, name))
    path = lambda name: os.path.join(folder, name)
    opens = [
        ("VcfStreamWriter", lambda: korvex.VcfStreamWriter(path("w.vcf.gz"), ["s"])),
        ("PlinkStreamWriter", lambda: korvex.PlinkStreamWriter(path("p"), ["s"], None)),
        ("convert_genotypes", lambda: korvex.convert_genotypes(path("a.vcf"), path("c.vcf"))),
        ("merge_genotypes", lambda: korvex.merge_genotypes([path("a.vcf"), path("b.vcf")],
                                                           path("m"))),
    ]
    ticks = [0]

    def tick():
        while True:
            ticks[0] += 1
            time.sleep(0.005)

    threading.Thread(target=tick, daemon=True).start()
    for name, call in opens:
        before = ticks[0]
        print("opening", flush=True)
        try:
            call()
            print(name, "returned", flush=True)
        except KeyboardInterrupt:
            print(name, "KeyboardInterrupt", ticks[0] - before > 5, flush=True)
"""


def test_fifo_output_without_reader_waits_interruptibly(tmp_path):
    results = interrupt_each_step(OPEN_FIFO_WITHOUT_READER, tmp_path, 4, "opening\n", 0.4)
    assert results == [
        f"{name} KeyboardInterrupt True\n"
        for name in ("VcfStreamWriter", "PlinkStreamWriter", "convert_genotypes", "merge_genotypes")
    ]


def fifo_reader(fifo, dest, delay):
    """`cat FIFO > dest` started after `delay` seconds, as a pipe into another program would be."""
    return subprocess.Popen(["sh", "-c", f'sleep {delay}; cat "{fifo}" > "{dest}"'])


@pytest.mark.parametrize("out", ["out.vcf", "out.vcf.gz"])
def test_fifo_output_is_written_once_its_reader_comes(tmp_path, out):
    # Larger than a pipe's buffer, so the writes wait for the reader to make room as well.
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 3, size=(300, 200))
    text = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(
        f"s{j}" for j in range(200)
    )
    gt = np.array(["0/0", "0/1", "1/1"])
    text += "".join(
        f"\n1\t{i + 1}\t.\tA\tG\t.\t.\t.\tGT\t" + "\t".join(gt[row]) for i, row in enumerate(codes)
    )
    source = tmp_path / "in.vcf"
    source.write_text(text + "\n")
    korvex.convert_genotypes(str(source), str(tmp_path / ("file_" + out)))
    fifo = tmp_path / out
    os.mkfifo(fifo)
    reader = fifo_reader(fifo, tmp_path / "piped", 0.3)
    try:
        korvex.convert_genotypes(str(source), str(fifo))
    finally:
        assert reader.wait(timeout=30) == 0
    assert (tmp_path / "piped").read_bytes() == (tmp_path / ("file_" + out)).read_bytes()

    # The stream writer, chunk by chunk, into a FIFO whose reader comes late.
    fifo_w = tmp_path / ("w_" + out)
    os.mkfifo(fifo_w)
    reader = fifo_reader(fifo_w, tmp_path / "piped_w", 0.3)
    try:
        w = korvex.VcfStreamWriter(str(fifo_w), [f"s{j}" for j in range(200)])
        sites = [korvex.SiteInfo("1", i + 1, "A", "G") for i in range(300)]
        w.write_chunk(codes.astype(np.int8), sites)
        w.close()
    finally:
        assert reader.wait(timeout=30) == 0
    piped = (tmp_path / "piped_w").read_bytes()
    lines = (gzip.decompress(piped) if out.endswith(".gz") else piped).decode().splitlines()
    assert len(lines) == 3 + 300 and lines[3].endswith("\t".join(gt[codes[0]]))


def test_an_output_that_is_a_socket_is_refused_not_waited_for(tmp_path):
    # open(2) refuses a socket with the error a FIFO without a reader gives (ENXIO); only a FIFO
    # is waited for.
    import socket

    path = tmp_path / "out.vcf"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))
        (tmp_path / "in.vcf").write_bytes(VCF_ONE_SITE)
        with pytest.raises(RuntimeError) as e:
            korvex.convert_genotypes(str(tmp_path / "in.vcf"), str(path))
        assert str(e.value) == "No such device or address"
        assert e.value.__notes__ == [f"output: {path}"]
        with pytest.raises(OSError, match="^No such device or address$"):
            korvex.VcfStreamWriter(str(path), ["a"])
