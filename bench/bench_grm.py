"""GRM PCA: korvex grm_pca_bed / grm_pca_vcf against plink2 --pca, on cohorts with population
structure.

    PYTHONPATH=build .venv/bin/python bench/bench_grm.py [--sizes a,b] [--threads 2] [--n-iter 2]
        [--no-vcf]

Cases: (a) 2,000 samples x 100,000 variants, (b) 5,000 samples x 50,000 variants. korvex runs
k = 10, oversample 10, n_iter 2 with `threads` 2; plink2 runs `--pca 10 --threads 2`, which forms
the GRM and solves it exactly (its cost grows with n^2 V). On (a) korvex also reads the same cohort
as a plain and a bgzip VCF (bgzip from apt `tabix`; gzip per block of lines when it is missing).

Data (generated once under bench/data/): a Balding-Nichols cohort of 8 populations whose sizes
grow as 1 : 2 : ... : 8 (Fst 0.02 from one ancestral frequency drawn from U(0.05, 0.95)), genotypes
in Hardy-Weinberg proportions within each population and 1% missing calls. The leading 7
components stand above the noise, with distinct eigenvalues (on (a) about 17.5 down to 3.4, the
noise starting at 1.3). For each of them the script prints |cos| between korvex's and plink2's
eigenvector. plink2 scales each variant by 1/sqrt(2p(1-p)) where korvex's GRM divides by the sum of
2p(1-p) (VanRaden's first method); on this cohort that changes the exact eigenvectors by less than
1e-3 in |cos|, so what the figures show is mostly the randomized approximation, which is weakest
for the component closest to the noise at n_iter 2 (more iterations close the gap).
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import korvex
from bench_vcf import ensure_apt  # apt-get install when a tool is missing

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
POPULATIONS = 8
FST = 0.02
K, OVERSAMPLE, N_ITER = 10, 10, 2
SIZES = {"a": (2000, 100_000), "b": (5000, 50_000)}


# ---- data -----------------------------------------------------------------------------------------

# 2-bit .bed code of a count of allele 2: 0 -> 00, 1 -> 10, 2 -> 11; missing is 01.
_BED_CODES = np.array([0b00, 0b10, 0b11, 0b01], dtype=np.uint8)
# The GT text of each value (3 = missing) followed by a tab, as four bytes.
_VCF_CELLS = np.frombuffer(b"0/0\t0/1\t1/1\t./.\t", dtype="<u4")


def structured_blocks(n_samples, n_variants, seed, block=2000):
    """Yields (lo, hi, values) with values (hi - lo, n) of 0/1/2 and 3 for missing."""
    rng = np.random.default_rng(seed)
    weights = np.cumsum(np.arange(1, POPULATIONS + 1))
    pop = np.searchsorted(weights * n_samples / weights[-1], np.arange(n_samples), side="right")
    for lo in range(0, n_variants, block):
        hi = min(n_variants, lo + block)
        anc = rng.uniform(0.05, 0.95, size=(hi - lo, 1))
        a, b = anc * (1 - FST) / FST, (1 - anc) * (1 - FST) / FST
        freq = rng.beta(a, b, size=(hi - lo, POPULATIONS))[:, pop]
        values = rng.binomial(2, freq).astype(np.uint8)
        values[rng.random(values.shape) < 0.01] = 3
        yield lo, hi, values


def make_cohort(prefix, n_samples, n_variants, with_vcf, seed=7):
    """Writes prefix.bed/.bim/.fam and, when asked, prefix.vcf from the same genotypes."""
    vcf = prefix + ".vcf"
    if os.path.exists(prefix + ".bed") and (not with_vcf or os.path.exists(vcf)):
        return
    os.makedirs(DATA, exist_ok=True)
    t = time.perf_counter()
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"F{i} I{i} 0 0 0 -9\n" for i in range(n_samples))
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"1\trs{v}\t0\t{v + 1}\tA\tG\n" for v in range(n_variants))
    vf = open(vcf, "wb") if with_vcf else None
    if vf:
        vf.write(b"##fileformat=VCFv4.2\n")
        vf.write(("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t"
                  + "\t".join(f"I{i}" for i in range(n_samples)) + "\n").encode())
    pad = (-n_samples) % 4
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        for lo, hi, values in structured_blocks(n_samples, n_variants, seed):
            codes = np.pad(_BED_CODES[values], ((0, 0), (0, pad))).reshape(hi - lo, -1, 4)
            packed = codes[:, :, 0] | codes[:, :, 1] << 2 | codes[:, :, 2] << 4 | codes[:, :, 3] << 6
            f.write(packed.astype(np.uint8).tobytes())
            if vf:
                cells = _VCF_CELLS[values].view(np.uint8).reshape(hi - lo, -1)
                cells[:, -1] = ord("\n")
                for v in range(lo, hi):
                    vf.write(f"1\t{v + 1}\trs{v}\tA\tG\t.\tPASS\t.\tGT\t".encode())
                    vf.write(cells[v - lo].tobytes())
    if vf:
        vf.close()
    print(f"generated {prefix} ({n_samples} x {n_variants}) in {time.perf_counter() - t:.1f} s")


def bgzip_vcf(vcf):
    gz = vcf + ".gz"
    if os.path.exists(gz):
        return gz
    bgzip = ensure_apt("bgzip", "tabix")
    if bgzip:
        with open(gz, "wb") as out:
            subprocess.run([bgzip, "-c", "-@", "2", vcf], stdout=out, check=True)
    else:  # gzip members of about 64 KiB of text each, like bgzip blocks
        import gzip
        with open(vcf, "rb") as src, open(gz, "wb") as out:
            while chunk := src.read(65536):
                out.write(gzip.compress(chunk, 6))
    return gz


# ---- runs -----------------------------------------------------------------------------------------


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def run_plink2(plink2, prefix, threads):
    out = prefix + ".pca"
    cmd = [plink2, "--bfile", prefix, "--pca", str(K), "--threads", str(threads), "--out", out]
    seconds, _ = timed(lambda: subprocess.run(cmd, check=True, capture_output=True))
    vals = np.loadtxt(out + ".eigenval")
    vecs = np.loadtxt(out + ".eigenvec", skiprows=1, usecols=range(2, 2 + K))
    return seconds, vals, vecs


def cosines(vals, vecs, p_vecs, leading):
    """|cos| between korvex's (ascending) and plink2's (descending) eigenvectors, largest first."""
    ku = vecs[:, ::-1][:, :leading]
    pu = p_vecs[:, :leading] / np.linalg.norm(p_vecs[:, :leading], axis=0)
    return np.abs(np.sum(ku * pu, axis=0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="a,b", help="comma-separated cases among a, b")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--n-iter", type=int, default=N_ITER)
    ap.add_argument("--no-vcf", action="store_true", help="skip the VCF runs on (a)")
    args = ap.parse_args()
    plink2 = ensure_apt("plink2", "plink2")
    leading = POPULATIONS - 1
    print(f"k = {K}, oversample = {OVERSAMPLE}, n_iter = {args.n_iter}, threads = {args.threads}; "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'case':<20}{'korvex':>10}{'plink2':>11}{'ratio':>8}   |cos| with plink2, top {leading}")
    for case in args.sizes.split(","):
        n, m = SIZES[case]
        prefix = os.path.join(DATA, f"grm_{n}x{m}")
        with_vcf = case == "a" and not args.no_vcf
        make_cohort(prefix, n, m, with_vcf)
        call = lambda src, fn: fn(src, K, OVERSAMPLE, args.n_iter, 0.0, 1.0, 1, args.threads)
        t_k, (vals, vecs) = timed(lambda: call(prefix, korvex.grm_pca_bed))
        line = f"{f'({case}) {n} x {m}':<20}{t_k:>8.2f} s"
        if plink2:
            t_p, _, p_vecs = run_plink2(plink2, prefix, args.threads)
            cos = " ".join(f"{c:.4f}" for c in cosines(vals, vecs, p_vecs, leading))
            line += f"{t_p:>9.2f} s{t_k / t_p:>7.3f}x   {cos}"
        print(line, flush=True)
        if with_vcf:
            vcf = prefix + ".vcf"
            gz = bgzip_vcf(vcf)
            for label, path in (("VCF plain", vcf), ("VCF bgzip", gz)):
                t_v, (v_vals, _) = timed(lambda: call(path, korvex.grm_pca_vcf))
                diff = np.max(np.abs(v_vals - vals) / np.abs(vals).max())
                print(f"{f'({case}) {label}':<20}{t_v:>8.2f} s{'':>29}eigenvalues vs bed: {diff:.1e}",
                      flush=True)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
