"""Dosage input: korvex-gwas --glm on a BGEN file (8-bit, zlib) and on a .pgen against plink2
--glm on the same files, and the read throughput of the BGEN and .pgen readers against the
Python BGEN libraries and plink2's BGEN import; all on 2 threads.

    .venv/bin/python bench/bench_dosage.py [--samples 2000] [--variants 100000] [--repeat 3]
        [--library-variants 20000]

Data (bench/data/, kept between runs): plink2 --dummy makes a .pgen of dosages and exports it as
BGEN 1.2, 8 bits, zlib; a phenotype with one normal value per sample. plink2's dummy data leave
some dosages missing; the tables are compared on the variants without any. Every measurement runs in its own process; the
measurements are interleaved (one round runs each once, in order) and the medians of --repeat
rounds are printed, with CPU time (user + system of the process and its children) and peak RSS.
korvex-gwas runs as the command a researcher types, writing into a fresh folder each time, so
its BGEN variant index is built in every run (the cached index would skip it). plink2 --glm on a
BGEN file imports it first (as plink2 always does). The Python BGEN libraries read in one thread
(their reading loop is Python), over the first --library-variants variants; their rate is
variants per second of that part.

Threads: every tool gets 2 (plink2 --threads 2; korvex-gwas --threads 2 and KORVEX_NUM_THREADS=2
for the BGEN decoding pool); OPENBLAS_NUM_THREADS and OMP_NUM_THREADS are 2 and
OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE unset for every run; PYTHONDONTWRITEBYTECODE unset too (an
installed package runs from its compiled modules).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
THREADS = 2


def env():
    e = dict(os.environ)
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "PYTHONDONTWRITEBYTECODE"):
        e.pop(name, None)
    e.update(
        OPENBLAS_NUM_THREADS=str(THREADS),
        OMP_NUM_THREADS=str(THREADS),
        KORVEX_NUM_THREADS=str(THREADS),
    )
    return e


def measure(cmd):
    """Wall time, CPU time (user + system) and peak RSS (MiB) of one process run to completion."""
    with tempfile.TemporaryFile("w+") as err:
        t = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err, env=env())
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n{err.read()[-2000:]}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss": usage.ru_maxrss / 1024}


def make_data(plink2, n, m):
    os.makedirs(DATA, exist_ok=True)
    prefix = os.path.join(DATA, f"dosage_{n}x{m}")
    if not os.path.exists(prefix + ".bgen"):
        print(f"making {prefix}.pgen and .bgen with plink2 --dummy ...", flush=True)
        subprocess.run(
            [plink2, "--dummy", str(n), str(m), "0", "dosage-freq=0.9", "--threads",
             str(THREADS), "--make-pgen", "--out", prefix],
            check=True, capture_output=True,
        )  # fmt: skip
        subprocess.run(
            [plink2, "--pfile", prefix, "--export", "bgen-1.2", "bits=8", "--threads",
             str(THREADS), "--out", prefix],
            check=True, capture_output=True,
        )  # fmt: skip
    if not os.path.exists(prefix + ".pheno"):
        iids = [line.split()[0] for line in open(prefix + ".psam") if not line.startswith("#")]
        rng = np.random.default_rng(1)
        with open(prefix + ".pheno", "w") as f:
            f.write("IID\ty\n")
            f.writelines(f"{i}\t{v:.6f}\n" for i, v in zip(iids, rng.normal(size=len(iids))))
    return prefix


READ_KORVEX_BGEN = """
import sys, numpy as np
from korvex_gwas import _native
path = sys.argv[1]
offsets = _native.bgen_index(path)[7]
total = 0
for lo in range(0, len(offsets), 2048):
    total += _native.bgen_dosages(path, offsets[lo:lo + 2048], None, 2).shape[0]
print(total)
"""

READ_BGEN_LIBRARY = """
import sys, numpy as np
from bgen import BgenReader
path, sample, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
reader = BgenReader(path, sample, delay_parsing=True)
total = 0
for variant in reader:
    if total == count:
        break
    d = np.asarray(variant.alt_dosage, dtype=np.float32)
    total += 1
print(total)
"""

READ_CBGEN = """
import sys, numpy as np, tempfile, os
import cbgen
path, count = sys.argv[1], int(sys.argv[2])
f = cbgen.bgen_file(path)
meta = os.path.join(tempfile.mkdtemp(), "m.metafile")
f.create_metafile(meta, verbose=False)
m = cbgen.bgen_metafile(meta)
offsets = np.concatenate([m.read_partition(p).variants.offset for p in range(m.npartitions)])
total = 0
for o in offsets[:count].tolist():
    p = f.read_probability(o, precision=32)
    d = p[:, 1] + 2 * p[:, 2]
    total += 1
print(total)
"""

READ_PGENLIB = """
import sys, numpy as np, pgenlib
path, n = sys.argv[1], int(sys.argv[2])
r = pgenlib.PgenReader(path.encode(), raw_sample_ct=n)
m = r.get_variant_ct()
buf = np.empty((2048, n), np.float32)
for lo in range(0, m, 2048):
    hi = min(m, lo + 2048)
    r.read_dosages_range(lo, hi, buf[: hi - lo])
print(m)
"""


def python_cmd(code, *args):
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


def has_module(name):
    return (
        subprocess.run([sys.executable, "-c", f"import {name}"], capture_output=True).returncode
        == 0
    )


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--variants", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--library-variants", type=int, default=20_000)
    args = ap.parse_args()
    plink2 = shutil.which("plink2")
    if plink2 is None:
        sys.exit("plink2 is not installed")
    korvex = os.path.join(os.path.dirname(sys.executable), "korvex-gwas")
    n, m = args.samples, args.variants
    prefix = make_data(plink2, n, m)
    work = tempfile.mkdtemp(prefix="bench_dosage_")
    lib_m = min(args.library_variants, m)

    def korvex_run(name, *inputs):
        def cmd(r):
            out = os.path.join(work, f"{name}{r}", "k")
            os.makedirs(os.path.dirname(out), exist_ok=True)
            return [korvex, *inputs, "--pheno", prefix + ".pheno", "--threads", str(THREADS),
                    "--no-plots", "--quiet", "--out", out]  # fmt: skip

        return cmd

    def plink2_run(name, *inputs):
        return lambda r: [
            plink2, *inputs, "--pheno", prefix + ".pheno", "--glm", "allow-no-covars",
            "omit-ref", "--threads", str(THREADS), "--out", os.path.join(work, f"{name}{r}"),
        ]  # fmt: skip

    bgen_in = ("--bgen", prefix + ".bgen", "--sample", prefix + ".sample")
    jobs = {
        "glm bgen: korvex-gwas": (korvex_run("kb", *bgen_in), m),
        "glm bgen: plink2": (plink2_run("pb", *bgen_in[:2], "ref-last", *bgen_in[2:]), m),
        "glm pgen: korvex-gwas": (korvex_run("kp", "--pfile", prefix), m),
        "glm pgen: plink2": (plink2_run("pp", "--pfile", prefix), m),
        "read bgen: korvex": (lambda r: python_cmd(READ_KORVEX_BGEN, prefix + ".bgen"), m),
        "read bgen: plink2 import": (
            lambda r: [
                plink2,
                "--bgen",
                prefix + ".bgen",
                "ref-last",
                "--sample",
                prefix + ".sample",
                "--make-pgen",
                "--threads",
                str(THREADS),
                "--out",
                os.path.join(work, f"imp{r}"),
            ],  # fmt: skip
            m,
        ),
        "read pgen: pgenlib": (lambda r: python_cmd(READ_PGENLIB, prefix + ".pgen", n), m),
    }
    if has_module("bgen"):
        jobs["read bgen: bgen library (1 thread)"] = (
            lambda r: python_cmd(READ_BGEN_LIBRARY, prefix + ".bgen", prefix + ".sample", lib_m),
            lib_m,
        )
    if has_module("cbgen"):
        jobs["read bgen: cbgen (1 thread)"] = (
            lambda r: python_cmd(READ_CBGEN, prefix + ".bgen", lib_m),
            lib_m,
        )
    results = {name: [] for name in jobs}
    for r in range(args.repeat):
        for name, (cmd, _) in jobs.items():
            results[name].append(measure(cmd(r)))
            print(f"round {r + 1}: {name}: {results[name][-1]['wall']:.2f} s", flush=True)

    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"\n{n} samples x {m} variants, {THREADS} threads, medians of {args.repeat} "
          f"interleaved rounds; load average at the end: {' '.join(load)}")  # fmt: skip
    print(f"{'':38s} {'wall s':>8s} {'cpu s':>8s} {'peak MiB':>9s} {'variants/s':>11s}")
    med = {}
    for name, runs in results.items():
        w = statistics.median(x["wall"] for x in runs)
        c = statistics.median(x["cpu"] for x in runs)
        rss = statistics.median(x["rss"] for x in runs)
        med[name] = w
        print(f"{name:38s} {w:8.2f} {c:8.2f} {rss:9.0f} {jobs[name][1] / w:11.0f}")
    print()
    for kind in ("bgen", "pgen"):
        ratio = med[f"glm {kind}: korvex-gwas"] / med[f"glm {kind}: plink2"]
        print(f"glm on {kind}: korvex-gwas / plink2 = {ratio:.2f} (target <= 0.70)")
    base = m / med["read bgen: korvex"]
    for name in med:
        if name.startswith("read bgen:") and name != "read bgen: korvex":
            print(f"BGEN read: korvex / {name[11:]} = {base / (jobs[name][1] / med[name]):.1f}x")

    # The two tables agree on the variants without missing dosages (plink2 drops a missing
    # sample, korvex-gwas fills it with the mean: same BETA, other SE there).
    k = os.path.join(work, "kb0", "k.gwas.tsv")
    p = os.path.join(work, "pb0.y.glm.linear")
    with open(k) as f:
        head = f.readline().split()
        rows = [line.split() for line in f]
        kp = np.array([float(r[head.index("P")]) for r in rows])
        full = np.array([int(r[head.index("OBS_CT")]) == n for r in rows])
    with open(p) as f:
        head = f.readline().lstrip("#").split()
        pp = np.array([float(line.split()[head.index("P")]) for line in f])
    ok = (kp > 0) & (pp > 0) & full
    print(f"max |log10 P korvex - log10 P plink2| (BGEN, {ok.sum()} variants without missing "
          f"dosages) = {np.abs(np.log10(kp[ok]) - np.log10(pp[ok])).max():.2e}")  # fmt: skip
    shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({name: round(v, 3) for name, v in med.items()}))


if __name__ == "__main__":
    main()
