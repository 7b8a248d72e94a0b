"""GwasOptions: everything a run is asked to do, checked once when it is made.

The command line and `run_gwas(**kwargs)` both build one; the pipeline reads only this object.
Each check raises GwasError with one line that names the option as the command line spells it.
"""

from __future__ import annotations

import numbers
from dataclasses import dataclass, fields
from typing import Optional, Sequence, Union

from .errors import GwasError
from .genotypes import SOURCE_KINDS, Region, parse_chroms
from .scan import TESTS, QcRule

# "wgr": whole-genome regression with leave-one-chromosome-out predictions (korvex_gwas.wgr).
MODELS = tuple(TESTS) + ("wgr",)

# What each model is, and when to pick it (the summary's "method").
METHODS = {
    "glm": "least squares on the covariates (--glm): for unrelated samples of one population, "
    "or with principal components for structure; fastest",
    "lmm": "exact linear mixed model, variance ratio by REML per variant (--lmm): controls "
    "structure and relatedness exactly; n x n kinship in memory and O(n^3) time, so for cohorts "
    "up to about 20,000 samples",
    "lmm-fixed": "exact linear mixed model, variance ratio once under the null model (--lmm "
    "fixed): as --lmm, with each variant tested at one ratio; n x n memory, O(n^3) time",
    "lmm-loco": "exact linear mixed model, leave one chromosome out (--lmm loco): each "
    "chromosome's variants tested with the kinship matrix of the other chromosomes, so that a "
    "variant is not part of its own kinship (no proximal contamination), variance ratio by REML "
    "per variant; n x n memory and one O(n^3) eigendecomposition per tested chromosome",
    "lmm-fixed-loco": "exact linear mixed model, leave one chromosome out, variance ratio once "
    "per chromosome under the null model (--lmm fixed loco); n x n memory and one O(n^3) "
    "eigendecomposition per tested chromosome",
    "wgr": "whole-genome ridge regression in blocks with leave-one-chromosome-out predictions as "
    "offsets (--wgr): controls structure and relatedness as a mixed model does, without an n x n "
    "matrix; memory and time grow linearly in samples and variants, for large cohorts",
}
# plink2's --glm modifiers for case/control phenotypes, by the mode of the logistic scan.
FIRTH_MODES = {"fallback": "firth-fallback", "always": "firth", "never": "no-firth"}


def _names(value: Union[None, str, Sequence[str]]) -> Optional[tuple]:
    """Column names from 'A,B' or ['A', 'B'] (or a mix)."""
    if value is None:
        return None
    if isinstance(value, str):
        value = [value]
    names = tuple(name for item in value for name in str(item).split(",") if name)
    return names or None


def _whole(name: str, value, low: int, optional: bool = False):
    if value is None and optional:
        return
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < low:
        raise GwasError(f"{name} must be a whole number >= {low}, got {value}")


def _fraction(name: str, value, high: float):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not 0.0 <= value <= high:
        raise GwasError(f"{name} must be between 0 and {high:g}, got {value}")


@dataclass(frozen=True)
class GwasOptions:
    """The options of one run (see run_gwas for their meaning). Genotypes: exactly one of the
    source fields (`bfile`, `vcf`, `bgen`, `pfile`). Made once and never changed; the constructor
    checks every value and normalises `pheno_name` and `covar_name` to tuples of names (or None),
    and `quantitative` to True, False or a tuple of phenotype names."""

    pheno: str
    bfile: Optional[str] = None
    vcf: Optional[str] = None
    bgen: Optional[str] = None
    sample: Optional[str] = None
    pfile: Optional[str] = None
    dosage: Optional[str] = None
    ref_first: bool = False
    pheno_name: Union[None, str, Sequence[str]] = None
    quantitative: Union[bool, str, Sequence[str]] = False
    case_control_01: bool = False
    firth: str = "fallback"
    covar: Optional[str] = None
    covar_name: Union[None, str, Sequence[str]] = None
    pcs: int = 0
    model: str = "glm"
    maf: float = 0.0
    geno: float = 1.0
    min_info: float = 0.0
    pcs_bfile: Optional[str] = None
    chrom: Optional[str] = None
    not_chrom: Optional[str] = None
    from_bp: Optional[int] = None
    to_bp: Optional[int] = None
    keep: Optional[str] = None
    remove: Optional[str] = None
    extract: Optional[str] = None
    exclude: Optional[str] = None
    mac: float = 0.0
    hwe: Optional[float] = None
    hwe_midp: bool = False
    hwe_keep_fewhet: bool = False
    out: Optional[str] = None
    compress: bool = False
    plots: bool = True
    report: bool = True
    threads: int = 0
    dask: Optional[str] = None
    workers: Optional[int] = None
    progress: Optional[bool] = None
    seed: int = 0
    chunk_size: Optional[int] = None
    wgr_block: int = 1000
    wgr_folds: int = 5
    loco: Optional[str] = None
    memory: int = 2048

    def __post_init__(self):
        object.__setattr__(self, "covar_name", _names(self.covar_name))
        object.__setattr__(self, "pheno_name", _names(self.pheno_name))
        if not isinstance(self.quantitative, bool):
            names = _names(self.quantitative)
            object.__setattr__(self, "quantitative", names if names else False)
        given = [
            kind for kind, cls in SOURCE_KINDS.items() if getattr(self, cls.option) is not None
        ]
        if len(given) != 1:
            flags = " or ".join(f"{cls.flag} {cls.metavar}" for cls in SOURCE_KINDS.values())
            raise GwasError(f"give exactly one genotype input: {flags}")
        names = ("pheno", "covar", "keep", "remove", "extract", "exclude", "out", "chrom")
        names += ("not_chrom", "dask", "sample", "dosage", "pcs_bfile", "loco")
        for name in names + tuple(cls.option for cls in SOURCE_KINDS.values()):
            value = getattr(self, name)
            if value is not None and not isinstance(value, str):
                raise GwasError(f"{name} must be a str, got {type(value).__name__}")
        if self.model not in MODELS:
            raise GwasError(f"unknown model '{self.model}' (choose from {', '.join(MODELS)})")
        _whole("--pcs", self.pcs, 0)
        _fraction("--maf", self.maf, 0.5)
        _fraction("--geno", self.geno, 1.0)
        _fraction("--min-info", self.min_info, 1.0)
        if self.sample is not None and self.bgen is None:
            raise GwasError("--sample goes with --bgen")
        if self.ref_first and self.bgen is None:
            raise GwasError("--ref-first goes with --bgen")
        if self.dosage is not None and self.vcf is None:
            raise GwasError("--dosage goes with --vcf")
        if self.dosage is not None and self.dosage not in ("DS", "GP"):
            raise GwasError(f"--dosage must be DS or GP, got '{self.dosage}'")
        if self.pcs_bfile is not None and not self.pcs:
            raise GwasError("--pcs-bfile needs --pcs K")
        if (
            isinstance(self.mac, bool)
            or not isinstance(self.mac, numbers.Real)
            or not (0.0 <= self.mac < float("inf"))
        ):
            raise GwasError(f"--mac must be a number >= 0, got {self.mac}")
        if self.hwe is not None:
            _fraction("--hwe", self.hwe, 1.0)
        elif self.hwe_midp or self.hwe_keep_fewhet:
            raise GwasError("the midp and keep-fewhet modifiers need a --hwe threshold")
        if self.firth not in FIRTH_MODES:
            choices = ", ".join(FIRTH_MODES.values())
            raise GwasError(f"unknown --glm modifier '{self.firth}' (choose from {choices})")
        for flag, value in (("--chr", self.chrom), ("--not-chr", self.not_chrom)):
            if value is not None:
                parse_chroms(value, flag)
        _whole("--threads", self.threads, 0)
        _whole("--workers", self.workers, 1, optional=True)
        _whole("chunk_size", self.chunk_size, 1, optional=True)
        _whole("--seed", self.seed, 0)
        _whole("--wgr-block", self.wgr_block, 1)
        _whole("--wgr-folds", self.wgr_folds, 2)
        _whole("--memory", self.memory, 1)
        if self.loco is not None and self.model != "wgr":
            raise GwasError("--loco goes with --wgr")
        for name in ("from_bp", "to_bp"):
            value = getattr(self, name)
            if value is not None and (
                isinstance(value, bool) or not isinstance(value, numbers.Integral)
            ):
                raise GwasError(f"--{name.replace('_', '-')} must be a whole number, got {value}")
        if self.model.endswith("-loco") and self.distributed:
            raise GwasError("--lmm loco runs on one machine: drop --dask/--workers")
        if self.workers is not None and self.dask is not None:
            raise GwasError("give either --dask ADDRESS or --workers N, not both")
        region = self.region
        if (region.from_bp is not None or region.to_bp is not None) and (
            region.chrom is None or len(parse_chroms(region.chrom)) != 1
        ):
            raise GwasError("--from-bp/--to-bp need --chr with one chromosome")
        if (
            region.from_bp is not None
            and region.to_bp is not None
            and region.from_bp > region.to_bp
        ):
            raise GwasError(f"--from-bp {region.from_bp} is after --to-bp {region.to_bp}")
        if self.covar_name is not None and self.covar is None:
            raise GwasError("--covar-name needs --covar")

    # ---- derived views --------------------------------------------------------------------------

    @property
    def genotypes(self) -> tuple:
        """(kind, path) of the genotype input: kind is a key of genotypes.SOURCE_KINDS."""
        for kind, cls in SOURCE_KINDS.items():
            path = getattr(self, cls.option)
            if path is not None:
                return kind, path
        raise AssertionError("checked in __post_init__")

    @property
    def region(self) -> Region:
        return Region(self.chrom, self.from_bp, self.to_bp, self.not_chrom)

    @property
    def qc(self) -> QcRule:
        return QcRule(
            float(self.maf),
            float(self.geno),
            float(self.min_info),
            float(self.mac),
            None if self.hwe is None else float(self.hwe),
            bool(self.hwe_midp),
            bool(self.hwe_keep_fewhet),
        )

    @property
    def distributed(self) -> bool:
        return self.dask is not None or self.workers is not None

    def input_files(self) -> list:
        """(option, path) of every file the run reads."""
        kind, path = self.genotypes
        files = SOURCE_KINDS[kind].input_files(path)
        if self.sample is not None:
            files.append(("--sample", self.sample))
        if self.pcs_bfile is not None:
            files += [("--pcs-bfile", self.pcs_bfile + ext) for ext in (".bed", ".bim", ".fam")]
        return files + [
            (f"--{name}", getattr(self, name))
            for name in ("pheno", "covar", "keep", "remove", "extract", "exclude", "loco")
        ]

    def as_dict(self) -> dict:
        return {f.name: getattr(self, f.name) for f in fields(self)}
