"""Generated cohorts with planted causal variants, for the demo, the tests and the benchmark.

Two populations drawn from the Balding-Nichols model (so principal components are needed to
avoid inflation), a phenotype made of a few causal variants, a population shift, two covariates
(age and sex) and noise. Files are written with NumPy only: a PLINK fileset, optionally a VCF,
and the phenotype and covariate tables in plink2's layout.
"""

from __future__ import annotations

import gzip
import itertools
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Optional

import numpy as np

# 2-bit .bed code of a count of .bim allele 2: 0 -> 00, 1 -> 10, 2 -> 11; missing -> 01.
_BED_CODE = np.array([0b00, 0b10, 0b11, 0b01], dtype=np.uint8)
_GT = np.array(["0/0", "0/1", "1/1", "./."])


@dataclass
class Cohort:
    prefix: str
    fids: list
    iids: list
    chrom: list
    pos: np.ndarray
    ids: list
    allele1: list  # .bim column 5 (plink2's ALT; the VCF's ALT)
    allele2: list  # .bim column 6 (plink2's REF; the VCF's REF); genotypes count its copies
    genotypes: np.ndarray  # (variants, samples) int8, -9 for a missing call
    population: np.ndarray
    causal: np.ndarray  # indices of the planted variants
    phenotype: np.ndarray
    covariates: np.ndarray  # (samples, 2): AGE, SEX
    pheno_path: str
    covar_path: str
    vcf_path: Optional[str] = None


def simulate_cohort(
    prefix: str,
    n_samples: int = 1000,
    n_variants: int = 20_000,
    n_chrom: int = 3,
    n_causal: int = 5,
    variance_each: float = 0.04,
    fst: float = 0.05,
    missing_rate: float = 0.005,
    seed: int = 1,
    vcf: Optional[str] = None,
) -> Cohort:
    """Writes prefix.bed/.bim/.fam, prefix.pheno and prefix.covar (and the same genotypes as a
    VCF at `vcf`, gzip when it ends in .gz). Each causal variant explains `variance_each` of the
    phenotype's variance."""
    rng = np.random.default_rng(seed)
    os.makedirs(os.path.dirname(os.path.abspath(prefix)), exist_ok=True)
    population = (np.arange(n_samples) >= n_samples // 2).astype(np.int64)
    base = rng.uniform(0.05, 0.5, n_variants)
    a, b = base * (1 - fst) / fst, (1 - base) * (1 - fst) / fst
    freq = rng.beta(a[:, None], b[:, None], size=(n_variants, 2))
    genotypes = np.empty((n_variants, n_samples), dtype=np.int8)
    for lo in range(0, n_variants, 4096):
        hi = min(n_variants, lo + 4096)
        p = freq[lo:hi][:, population].astype(np.float32)
        # One uniform per call, cut at the Hardy-Weinberg proportions (1-p)^2 and 1 - p^2.
        u = rng.random((hi - lo, n_samples), dtype=np.float32)
        g = (u >= (1 - p) ** 2).astype(np.int8) + (u >= 1 - p * p).astype(np.int8)
        if missing_rate > 0:
            g[rng.random(g.shape, dtype=np.float32) < missing_rate] = -9
        genotypes[lo:hi] = g

    chrom_of = np.minimum(np.arange(n_variants) * n_chrom // max(n_variants, 1), n_chrom - 1) + 1
    chrom = [str(c) for c in chrom_of.tolist()]
    pos = np.zeros(n_variants, dtype=np.int64)
    for c in range(1, n_chrom + 1):
        sel = chrom_of == c
        pos[sel] = 10_000 + np.cumsum(rng.integers(100, 2_000, int(sel.sum())))
    bases = np.array(list("ACGT"))
    first = rng.integers(0, 4, n_variants)
    second = (first + rng.integers(1, 4, n_variants)) % 4
    allele1, allele2 = bases[first].tolist(), bases[second].tolist()
    ids = [f"rs{i + 1}" for i in range(n_variants)]

    # Causal variants: common ones, spread evenly over the genome.
    common = np.flatnonzero((base > 0.2) & (np.abs(freq[:, 0] - freq[:, 1]) < 0.1))
    causal = (
        np.sort(common[np.linspace(0, len(common) - 1, n_causal + 2)[1:-1].astype(int)])
        if n_causal
        else np.zeros(0, dtype=np.int64)
    )
    fids = [f"F{j}" for j in range(n_samples)]
    iids = [f"S{j}" for j in range(n_samples)]
    age = np.array([float(f"{v:.1f}") for v in rng.normal(50, 10, n_samples).tolist()])
    sex = rng.integers(1, 3, n_samples).astype(np.float64)
    y = 0.02 * (age - 50) + 0.3 * (sex - 1.5) + 0.4 * (population - 0.5)
    for i in causal:
        g = genotypes[i].astype(np.float64)
        g[g < 0] = g[g >= 0].mean()
        y += np.sqrt(variance_each) * (g - g.mean()) / g.std()
    y += rng.normal(0.0, np.sqrt(max(1.0 - n_causal * variance_each, 0.05)), n_samples)
    y = np.array([float(f"{v:.6f}") for v in y.tolist()])  # the values the file holds

    _write_plink(prefix, fids, iids, chrom, pos, ids, allele1, allele2, genotypes)
    pheno_path, covar_path = prefix + ".pheno", prefix + ".covar"
    with open(pheno_path, "w") as f:
        f.write("#FID\tIID\tPHENO\n")
        f.writelines(f"{fid}\t{iid}\t{v:.6f}\n" for fid, iid, v in zip(fids, iids, y.tolist()))
    with open(covar_path, "w") as f:
        f.write("#FID\tIID\tAGE\tSEX\n")
        f.writelines(
            f"{fid}\t{iid}\t{a_:.1f}\t{int(s)}\n"
            for fid, iid, a_, s in zip(fids, iids, age.tolist(), sex.tolist())
        )
    if vcf is not None:
        write_vcf(
            vcf,
            iids,
            chrom,
            pos,
            ids,
            allele2,
            allele1,
            np.where(genotypes < 0, genotypes, 2 - genotypes),
        )
    return Cohort(
        prefix,
        fids,
        iids,
        chrom,
        pos,
        ids,
        allele1,
        allele2,
        genotypes,
        population,
        causal,
        y,
        np.column_stack([age, sex]),
        pheno_path,
        covar_path,
        vcf,
    )


def _write_plink(prefix, fids, iids, chrom, pos, ids, allele1, allele2, genotypes):
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"{fid} {iid} 0 0 0 -9\n" for fid, iid in zip(fids, iids))
    with open(prefix + ".bim", "w") as f:
        f.writelines(
            f"{c}\t{i}\t0\t{p}\t{a1}\t{a2}\n"
            for c, i, p, a1, a2 in zip(chrom, ids, pos.tolist(), allele1, allele2)
        )
    n = genotypes.shape[1]
    with open(prefix + ".bed", "wb") as f:
        f.write(bytes([0x6C, 0x1B, 0x01]))
        for lo in range(0, len(genotypes), 4096):
            g = genotypes[lo : lo + 4096]
            codes = _BED_CODE[np.where(g < 0, 3, g)]
            codes = np.pad(codes, ((0, 0), (0, (-n) % 4))).reshape(len(g), -1, 4)
            packed = codes[..., 0] | codes[..., 1] << 2 | codes[..., 2] << 4 | codes[..., 3] << 6
            f.write(packed.astype(np.uint8).tobytes())


def write_vcf(path, iids, chrom, pos, ids, ref, alt, genotypes):
    """A VCF whose GT fields count copies of ALT as `genotypes` does (-9: ./.). simulate_cohort
    writes the .bim's column 6 as REF and column 5 as ALT, as plink2 converts between the two."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "wt") as f:
        f.write("##fileformat=VCFv4.2\n")
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(iids) + "\n")
        for i in range(len(genotypes)):
            calls = "\t".join(_GT[np.where(genotypes[i] < 0, 3, genotypes[i])].tolist())
            f.write(
                f"{chrom[i]}\t{pos[i]}\t{ids[i]}\t{ref[i]}\t{alt[i]}\t.\tPASS\t.\tGT\t{calls}\n"
            )


@dataclass
class RelatedCohort:
    """A cohort of simulate_related_cohort: the files it wrote and what was planted.
    `genotypes` is None when the cohort was written without keeping them in memory."""

    prefix: str
    fids: list
    iids: list
    chrom: list
    population: np.ndarray  # population of each sample
    family: np.ndarray  # pedigree of each sample, -1 for the unrelated
    causal: np.ndarray  # indices of the causal variants
    effects: np.ndarray  # their effects on the standardised genotypes
    genetic: np.ndarray  # the genetic value of each sample (sum of causal effects)
    phenotype: np.ndarray  # quantitative trait (as written)
    status: np.ndarray  # case/control trait from the same liability: 1 control, 2 case
    covariates: np.ndarray  # (samples, 2): AGE, SEX
    pheno_path: str  # columns QT (quantitative) and CC (case/control, plink's 1/2 coding)
    covar_path: str
    genotypes: Optional[np.ndarray] = None  # (variants, samples) int8, -9 missing


def simulate_related_cohort(
    prefix: str,
    n_samples: int = 2000,
    n_variants: int = 10_000,
    n_chrom: int = 4,
    n_populations: int = 2,
    fst: float = 0.05,
    related: float = 0.4,
    n_causal: int = 100,
    heritability: float = 0.5,
    population_shift: float = 0.5,
    prevalence: float = 0.2,
    missing_rate: float = 0.002,
    seed: int = 1,
    keep_genotypes: bool = True,
    threads: Optional[int] = None,
) -> RelatedCohort:
    """A cohort with population structure and cryptic relatedness, written as prefix.bed/.bim/
    .fam, prefix.pheno (QT and CC) and prefix.covar (AGE, SEX).

    Structure: `n_populations` populations of equal size whose allele frequencies are drawn from
    the Balding-Nichols model around shared ancestral frequencies (`fst`). Relatedness: a
    fraction `related` of the samples belongs to pedigrees of four sampled grandchildren, two
    pairs of full siblings whose parents are full siblings (so the pairs are first cousins): the
    grandparents and the two in-laws are founders of the family's population, and each child
    draws one allele of each parent at random at every variant (no linkage between variants).
    The other samples are unrelated founders. Families share no environment.

    Trait: `n_causal` causal variants (spread over the genome, effects from a normal
    distribution) explain `heritability` of the variance within populations; the populations'
    means differ by `population_shift` standard deviations per population index, AGE and SEX add
    small effects, and the rest is noise. The case/control trait takes the samples with the
    highest liability (the quantitative trait without the covariates' part) as cases, a fraction
    `prevalence` of them. Genotypes are generated in blocks of variants, on `threads` threads
    (default: all CPUs; the files do not depend on it), so a cohort larger than memory can be
    written with `keep_genotypes` False."""
    rng = np.random.default_rng(seed)
    os.makedirs(os.path.dirname(os.path.abspath(prefix)), exist_ok=True)
    n_related = (int(round(n_samples * related)) // 4) * 4
    n_families = n_related // 4
    population = np.empty(n_samples, dtype=np.int64)
    # Families first (each within one population), then the unrelated samples.
    population[:n_related] = np.repeat(np.arange(n_families) % n_populations, 4)
    population[n_related:] = np.arange(n_samples - n_related) % n_populations
    family = np.full(n_samples, -1, dtype=np.int64)
    family[:n_related] = np.repeat(np.arange(n_families), 4)

    causal = np.sort(rng.choice(n_variants, size=min(n_causal, n_variants), replace=False))
    effects = rng.normal(0.0, 1.0, len(causal))
    genetic = np.zeros(n_samples)
    genotypes = np.empty((n_variants, n_samples), dtype=np.int8) if keep_genotypes else None

    chrom_of = np.minimum(np.arange(n_variants) * n_chrom // max(n_variants, 1), n_chrom - 1) + 1
    chrom = [str(c) for c in chrom_of.tolist()]
    pos = np.zeros(n_variants, dtype=np.int64)
    for c in range(1, n_chrom + 1):
        sel = chrom_of == c
        pos[sel] = 10_000 + np.cumsum(rng.integers(100, 2_000, int(sel.sum())))
    bases = np.array(list("ACGT"))
    first = rng.integers(0, 4, n_variants)
    second = (first + rng.integers(1, 4, n_variants)) % 4
    allele1, allele2 = bases[first].tolist(), bases[second].tolist()
    ids = [f"rs{i + 1}" for i in range(n_variants)]
    fids = [f"FAM{f}" if f >= 0 else f"U{j}" for j, f in enumerate(family.tolist())]
    iids = [f"S{j}" for j in range(n_samples)]
    _write_text_tables(prefix, fids, iids, chrom, pos, ids, allele1, allele2)

    n = n_samples
    # Variant blocks of a fixed size (about 2^24 calls), each drawn from its own generator seeded
    # by (seed, block index): the output depends neither on the thread count nor on the order in
    # which the blocks finish.
    piece = max(1, min(n_variants, _BLOCK_CALLS // max(n, 1)))
    jobs = [
        (k, lo, min(n_variants, lo + piece)) for k, lo in enumerate(range(0, n_variants, piece))
    ]
    draw = _BlockDrawer(n, n_populations, n_related, fst, missing_rate, seed, causal, effects)
    workers = max(1, min(threads or os.cpu_count() or 1, len(jobs)))
    with open(prefix + ".bed", "wb") as bed, ThreadPoolExecutor(workers) as pool:
        bed.write(bytes([0x6C, 0x1B, 0x01]))
        # Two blocks per worker in flight at most, written in order: memory stays bounded.
        todo, pending = iter(jobs), []
        for job in todo:
            pending.append(pool.submit(draw, *job))
            if len(pending) >= 2 * workers:
                break
        while pending:
            lo, hi, packed, contribution, codes = pending.pop(0).result()
            pending.extend(pool.submit(draw, *job) for job in itertools.islice(todo, 1))
            bed.write(packed)
            genetic += contribution
            if genotypes is not None:
                genotypes[lo:hi] = _COUNT_OF_CODE[codes[:, :n]]

    # The genetic value scaled to the asked heritability within populations.
    within = (
        genetic
        - np.array([genetic[population == k].mean() for k in range(n_populations)])[population]
    )
    sd_g = within.std()
    if sd_g > 0 and heritability > 0:
        scale = np.sqrt(heritability) / sd_g
        genetic *= scale
        effects = effects * scale
    else:
        genetic[:] = 0.0
        effects = effects * 0.0
    age = np.array([float(f"{v:.1f}") for v in rng.normal(50, 10, n).tolist()])
    sex = rng.integers(1, 3, n).astype(np.float64)
    liability = (
        genetic
        + population_shift * population
        + rng.normal(0.0, np.sqrt(max(1.0 - heritability, 1e-3)), n)
    )
    y = liability + 0.02 * (age - 50) + 0.2 * (sex - 1.5)
    y = np.array([float(f"{v:.6f}") for v in y.tolist()])
    cut = np.quantile(liability, 1.0 - prevalence)
    status = np.where(liability > cut, 2, 1)

    pheno_path, covar_path = prefix + ".pheno", prefix + ".covar"
    with open(pheno_path, "w") as f:
        f.write("#FID\tIID\tQT\tCC\n")
        f.writelines(
            f"{fid}\t{iid}\t{v:.6f}\t{s}\n"
            for fid, iid, v, s in zip(fids, iids, y.tolist(), status.tolist())
        )
    with open(covar_path, "w") as f:
        f.write("#FID\tIID\tAGE\tSEX\n")
        f.writelines(
            f"{fid}\t{iid}\t{a_:.1f}\t{int(s)}\n"
            for fid, iid, a_, s in zip(fids, iids, age.tolist(), sex.tolist())
        )
    return RelatedCohort(
        prefix,
        fids,
        iids,
        chrom,
        population,
        family,
        causal,
        effects,
        genetic,
        y,
        status,
        np.column_stack([age, sex]),
        pheno_path,
        covar_path,
        genotypes,
    )


# Calls per block of simulate_related_cohort (the blocks, and so the draws, depend on it).
_BLOCK_CALLS = 1 << 24

# Copies of the counted allele of a .bed code (00 -> 0, 01 missing -> -9, 10 -> 1, 11 -> 2).
_COUNT_OF_CODE = np.array([0, -9, 1, 2], dtype=np.int8)


class _BlockDrawer:
    """Draws the genotypes of one block of variants as .bed codes, from a generator of its own.

    Uniforms are 16-bit integers cut from the generator's raw 64-bit output and compared with
    thresholds scaled to 2^16 (a resolution of 1.5e-5 in the allele frequencies); every step is a
    whole-array NumPy operation, which releases the GIL, so blocks run in parallel threads."""

    def __init__(self, n, n_populations, n_related, fst, missing_rate, seed, causal, effects):
        self.n, self.pops, self.n_related = n, n_populations, n_related
        self.fst, self.missing_rate, self.seed = fst, missing_rate, seed
        self.causal, self.effects = causal, effects

    def uniforms(self, rng, shape):
        count = int(np.prod(shape))
        raw = rng.bit_generator.random_raw((count + 3) // 4)
        return raw.view(np.uint16)[:count].reshape(shape)

    def below(self, rng, threshold, count, extra=()):
        """Booleans (m, count, *extra): a uniform below the threshold (m, populations) of the
        population of each unit, units assigned to the populations in turn (unit j: j % P)."""
        m, pops = threshold.shape
        groups = -(-count // pops)
        u = self.uniforms(rng, (m, groups, pops, *extra))
        t = threshold[:, None, :].reshape(m, 1, pops, *([1] * len(extra)))
        return (u < t).reshape(m, groups * pops, *extra)[:, :count]

    def __call__(self, index, lo, hi):
        rng = np.random.default_rng(np.random.SeedSequence(self.seed, spawn_key=(index,)))
        m, n, n_related = hi - lo, self.n, self.n_related
        base = rng.uniform(0.05, 0.95, m)
        a, b = base * (1 - self.fst) / self.fst, (1 - base) * (1 - self.fst) / self.fst
        freq = rng.beta(a[:, None], b[:, None], size=(m, self.pops))
        width = -(-n // 4) * 4
        codes = np.zeros((m, width), dtype=np.uint8)
        families = n_related // 4
        if families:
            # Eight founder haplotypes per family: grandparents 0-3, in-laws 4-7.
            t = np.minimum(np.round(freq * 65536), 65535).astype(np.uint16)
            hap = self.below(rng, t, families, (8,))
            picks = self.uniforms(rng, (m, families))
            bit = [(picks >> k & 1).astype(bool) for k in range(12)]
            # Parents: full siblings, one haplotype of each grandparent.
            parents = [
                (np.where(bit[2 * j], hap[..., 1], hap[..., 0]),
                 np.where(bit[2 * j + 1], hap[..., 3], hap[..., 2]))
                for j in range(2)
            ]  # fmt: skip
            kids = codes[:, :n_related].reshape(m, families, 4)
            for k in range(4):
                mother = parents[k // 2]
                law = 4 + 2 * (k // 2)
                h1 = np.where(bit[4 + 2 * k], mother[1], mother[0])
                h2 = np.where(bit[5 + 2 * k], hap[..., law + 1], hap[..., law])
                # Code of the count h1 + h2: 0 -> 00, 1 -> 10, 2 -> 11.
                kids[:, :, k] = ((h1 | h2).view(np.uint8) << 1) | (h1 & h2).view(np.uint8)
        if n_related < n:
            # Unrelated founders: one uniform per call, cut at the Hardy-Weinberg proportions.
            t0 = np.minimum(np.round((1 - freq) ** 2 * 65536), 65535).astype(np.uint16)
            t1 = np.minimum(np.round((1 - freq * freq) * 65536), 65535).astype(np.uint16)
            count = n - n_related
            groups = -(-count // self.pops)
            u = self.uniforms(rng, (m, groups, self.pops))
            code = (u >= t0[:, None, :]).view(np.uint8) << 1
            code |= (u >= t1[:, None, :]).view(np.uint8)
            codes[:, n_related:n] = code.reshape(m, groups * self.pops)[:, :count]
        contribution = np.zeros(n)
        first, last = np.searchsorted(self.causal, [lo, hi])
        for k in range(first, last):
            x = _COUNT_OF_CODE[codes[self.causal[k] - lo, :n]].astype(np.float64)
            sd = x.std()
            if sd > 0:
                contribution += self.effects[k] * (x - x.mean()) / sd
        if self.missing_rate > 0:
            # Missing calls at random positions: as many as a Bernoulli draw per call would give.
            hits = rng.binomial(m * n, self.missing_rate)
            at = rng.integers(0, m * n, hits)
            codes[at // n, at % n] = 0b01
        # Four codes per byte, the first sample in the low bits: from 32-bit words of four codes
        # (one per byte) fold bytes 1-3 into bits 2-7 of byte 0.
        word = codes.view("<u4")
        word = word | word >> 6
        word |= word >> 12
        packed = word.astype(np.uint8)
        return lo, hi, packed.tobytes(), contribution, codes


def _write_text_tables(prefix, fids, iids, chrom, pos, ids, allele1, allele2):
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"{fid} {iid} 0 0 0 -9\n" for fid, iid in zip(fids, iids))
    with open(prefix + ".bim", "w") as f:
        f.writelines(
            f"{c}\t{i}\t0\t{p}\t{a1}\t{a2}\n"
            for c, i, p, a1, a2 in zip(chrom, ids, pos.tolist(), allele1, allele2)
        )
