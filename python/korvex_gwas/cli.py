"""The korvex-gwas command."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Optional

from .errors import GwasError

PROG = "korvex-gwas"

EXAMPLES = """\
examples:
  korvex-gwas --bfile cohort --pheno pheno.txt --covar covar.txt --pcs 10 --out results/height
  korvex-gwas --bfile cohort --pheno pheno.txt --pheno-name height bmi t2d --out results/traits
  korvex-gwas --bfile cohort --pheno cc.txt --glm firth --chr 1-22 --hwe 1e-6 --out results/cc
  korvex-gwas --vcf cohort.vcf.gz --pheno pheno.txt --lmm fixed --out results/bmi --gz
  korvex-gwas --bfile cohort --pheno pheno.txt --covar covar.txt --lmm loco --out results/bmi
  korvex-gwas --bfile cohort --pheno pheno.txt --workers 4 --out results/height
  korvex-gwas --bgen imputed.bgen --sample imputed.sample --pheno pheno.txt --min-info 0.8 \
      --pcs 10 --pcs-bfile genotyped --out results/height

Phenotypes: every column of --pheno unless --pheno-name names some; the genotypes are read once
for all. A column holding only 1 (control), 2 (case) and 0/-9/NA (missing) is case/control, as
plink2 reads it (--1: 0 control, 1 case) and gets logistic regression with Firth's regression
where plink2's firth-fallback uses it (--glm firth: Firth always; --glm no-firth: never);
--quantitative NAME forces least squares. Text covariate columns become indicator columns, the
most common level the reference, as plink2 codes them.

Writes PREFIX.gwas.tsv (or .tsv.gz), PREFIX.manhattan.png and PREFIX.qq.png for one phenotype,
PREFIX.NAME.gwas.tsv, PREFIX.NAME.manhattan.png and PREFIX.NAME.qq.png for each of several;
PREFIX.summary.json (every phenotype, its model, samples and the count each filter removed),
PREFIX.report.html (a page to explore the results in a browser, written last), and with --pcs
PREFIX.eigenvec, PREFIX.eigenval and PREFIX.pca.png: into a staging folder beside PREFIX, moved
into place when the run has completed (a failed run changes nothing). An existing file under one
of these names is replaced only when an earlier korvex-gwas run under PREFIX wrote it (its
summary lists it); any other existing file of that name, or an input under one of these names,
stops the run before anything is touched. Missing genotype calls are replaced by the variant's
mean dosage over the analysed samples; A1_FREQ and OBS_CT count the non-missing calls. Dosage
inputs (--bgen, --pfile, --vcf --dosage) count the ALT allele (A1 = ALT) and add INFO (plink2's
MACH_R2); a --bgen variant index is cached in the output folder.
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage block
        self.exit(2, f"{PROG}: error: {message} (see {PROG} --help)\n")


def _parser() -> argparse.ArgumentParser:
    ap = _Parser(
        prog=PROG,
        description="Genome-wide association scan of quantitative and case/control phenotypes "
        "with korvex.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    inputs = ap.add_argument_group("inputs")
    src = inputs.add_mutually_exclusive_group(required=True)
    src.add_argument("--bfile", metavar="PREFIX", help="PLINK fileset PREFIX.bed/.bim/.fam")
    src.add_argument("--vcf", metavar="FILE", help="VCF file, plain or .gz")
    src.add_argument("--bgen", metavar="FILE", help="BGEN file (1.1, 1.2, 1.3) of dosages")
    src.add_argument("--pfile", metavar="PREFIX", help="PLINK 2 fileset PREFIX.pgen/.pvar/.psam")
    inputs.add_argument(
        "--sample", metavar="FILE", help="Oxford .sample file of --bgen (default: the IDs in it)"
    )
    inputs.add_argument(
        "--ref-first",
        action="store_true",
        help="the first allele of each --bgen variant is REF (default: the last, as plink2)",
    )
    inputs.add_argument(
        "--dosage",
        metavar="FIELD",
        choices=("DS", "GP"),
        help="read --vcf dosages from this FORMAT field (DS or GP) instead of GT",
    )
    inputs.add_argument(
        "--pheno",
        metavar="FILE",
        required=True,
        help="phenotype table (FID IID ... or IID ..., optional header)",
    )
    inputs.add_argument(
        "--pheno-name",
        metavar="NAME",
        nargs="+",
        help="phenotype columns, separated by spaces or commas (default: all)",
    )
    inputs.add_argument(
        "--1",
        dest="case_control_01",
        action="store_true",
        help="case/control phenotypes are coded 0 = control, 1 = case (default: 1 = control, "
        "2 = case, 0 missing)",
    )
    inputs.add_argument(
        "--quantitative",
        metavar="NAME",
        nargs="*",
        help="analyse these phenotypes (all, without a name) as quantitative even when coded "
        "as case/control",
    )
    inputs.add_argument("--covar", metavar="FILE", help="covariate table, same layout")
    inputs.add_argument(
        "--covar-name",
        metavar="NAME",
        nargs="+",
        help="covariate columns, separated by spaces or commas (default: all)",
    )
    inputs.add_argument(
        "--keep", metavar="FILE", help="analyse only these samples (IID or FID IID)"
    )
    inputs.add_argument("--remove", metavar="FILE", help="leave out these samples (same layout)")

    test = ap.add_argument_group("test")
    kind = test.add_mutually_exclusive_group()
    kind.add_argument(
        "--glm",
        nargs="*",
        metavar="MODIFIER",
        choices=("firth-fallback", "firth", "no-firth"),
        help="least squares, and logistic regression for case/control phenotypes (the "
        "default); modifiers as plink2's: firth-fallback (the default), firth, no-firth",
    )
    kind.add_argument(
        "--lmm",
        nargs="*",
        metavar="MODIFIER",
        choices=("reml", "fixed", "loco"),
        help="linear mixed model with a kinship matrix from the genotypes: the "
        "variance ratio by REML per variant (reml, the default) or once under the "
        "null model (fixed); loco: each chromosome's variants tested with the kinship matrix "
        "of the other chromosomes (leave one chromosome out: one eigendecomposition per "
        "chromosome)",
    )
    kind.add_argument(
        "--wgr",
        action="store_true",
        help="whole-genome ridge regression with leave-one-chromosome-out predictions as "
        "offsets: controls structure and relatedness without an n x n matrix (large cohorts); "
        "writes PREFIX.loco (PREFIX.NAME.loco per phenotype with several)",
    )
    test.add_argument(
        "--wgr-block",
        metavar="B",
        type=int,
        default=1000,
        help="--wgr: variants per level-0 block (default 1000)",
    )
    test.add_argument(
        "--wgr-folds",
        metavar="K",
        type=int,
        default=5,
        help="--wgr: cross-validation folds (default 5)",
    )
    test.add_argument(
        "--loco",
        metavar="FILE",
        help="--wgr: use the predictions of this .loco file of an earlier run instead of step 1",
    )
    test.add_argument(
        "--pcs",
        metavar="K",
        type=int,
        default=0,
        help="add K principal components of the genotypes to the covariates",
    )
    test.add_argument(
        "--pcs-bfile",
        metavar="PREFIX",
        help="compute the --pcs components from this hard-call PLINK fileset (matched by IID)",
    )

    qc = ap.add_argument_group("variants")
    qc.add_argument(
        "--maf",
        metavar="F",
        type=float,
        default=0.0,
        help="drop variants whose minor allele frequency is below F",
    )
    qc.add_argument(
        "--geno",
        metavar="F",
        type=float,
        default=1.0,
        help="drop variants whose missing-call rate is above F",
    )
    qc.add_argument(
        "--min-info",
        metavar="R2",
        type=float,
        default=0.0,
        help="dosage input: drop variants whose imputation quality INFO (MACH r2) is below R2",
    )
    qc.add_argument(
        "--mac",
        metavar="N",
        type=float,
        default=0.0,
        help="drop variants whose minor allele count is below N",
    )
    qc.add_argument(
        "--hwe",
        metavar="P",
        nargs="+",
        help="drop variants whose Hardy-Weinberg exact test p-value is below P; modifiers midp "
        "and keep-fewhet as plink2's",
    )
    qc.add_argument(
        "--chr",
        metavar="CHROM",
        dest="chrom",
        nargs="+",
        help="test only these chromosomes: names and ranges, e.g. 1-4,22,X",
    )
    qc.add_argument(
        "--not-chr",
        metavar="CHROM",
        dest="not_chrom",
        nargs="+",
        help="leave out these chromosomes",
    )
    qc.add_argument("--from-bp", metavar="N", type=int, help="from this position (with --chr)")
    qc.add_argument("--to-bp", metavar="N", type=int, help="to this position (with --chr)")
    qc.add_argument("--extract", metavar="FILE", help="test only the variants with these IDs")
    qc.add_argument("--exclude", metavar="FILE", help="leave out the variants with these IDs")

    out = ap.add_argument_group("output")
    out.add_argument(
        "--out", metavar="PREFIX", default="korvex", help="output prefix (default: korvex)"
    )
    out.add_argument("--gz", action="store_true", help="write the table gzip-compressed")
    out.add_argument(
        "--no-plots", action="store_true", help="skip the Manhattan, QQ and PCA plots (PNG)"
    )
    out.add_argument("--no-report", action="store_true", help="skip the HTML report")
    out.add_argument(
        "--quiet", action="store_true", help="no progress bar, and nothing printed after the run"
    )

    run = ap.add_argument_group("execution")
    run.add_argument(
        "--threads",
        metavar="N",
        type=int,
        default=0,
        help="threads per scan (default: one per CPU)",
    )
    where = run.add_mutually_exclusive_group()
    where.add_argument(
        "--dask",
        metavar="ADDRESS",
        help="run the scan on this Dask scheduler (PLINK input; pip install 'korvex[dask]')",
    )
    where.add_argument(
        "--workers",
        metavar="N",
        type=int,
        help="run the scan on a local Dask cluster of N processes",
    )
    run.add_argument(
        "--seed", metavar="N", type=int, default=0, help="seed of the PCA and of the --wgr folds"
    )
    run.add_argument(
        "--memory",
        metavar="MIB",
        type=int,
        default=2048,
        help="--wgr: keep the level-0 predictors in memory up to MIB mebibytes, beyond that read "
        "them back from disk; --lmm loco: likewise the kinship sums of each chromosome (in a "
        "temporary file, removed at the end) (default 2048)",
    )
    ap.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    return ap


def _version() -> str:
    from . import __version__

    return __version__ or "unknown"


def _hwe(values: Optional[list]):
    """(threshold, midp, keep_fewhet) of --hwe P [midp] [keep-fewhet]."""
    if values is None:
        return None, False, False
    threshold, *modifiers = values
    try:
        p = float(threshold)
    except ValueError:
        raise GwasError(f"--hwe needs a p-value threshold first, got '{threshold}'") from None
    unknown = [m for m in modifiers if m not in ("midp", "keep-fewhet")]
    if unknown:
        raise GwasError(f"unknown --hwe modifier '{unknown[0]}' (choose from midp, keep-fewhet)")
    return p, "midp" in modifiers, "keep-fewhet" in modifiers


def _firth(modifiers: Optional[list]) -> str:
    if not modifiers:
        return "fallback"
    if len(set(modifiers)) > 1:
        raise GwasError("--glm takes one of firth-fallback, firth and no-firth")
    return {"firth-fallback": "fallback", "firth": "always", "no-firth": "never"}[modifiers[0]]


def _lmm_model(modifiers: list) -> str:
    """The model of --lmm's modifiers: lmm, lmm-fixed, lmm-loco or lmm-fixed-loco."""
    if "reml" in modifiers and "fixed" in modifiers:
        raise GwasError("--lmm takes one of reml and fixed")
    return (
        "lmm"
        + ("-fixed" if "fixed" in modifiers else "")
        + ("-loco" if "loco" in modifiers else "")
    )


def _report(run):
    for result in run:
        _report_one(result, len(run) > 1)
    for kind, path in run.files.items():
        print(f"{kind}: {path}")


def _report_one(result, heading: bool):
    s = result.summary
    v = s["variants"]
    if heading:
        print(f"== {result.name} ({s['kind']}, {s['model']})")
    samples = s["samples"]
    line = f"samples analysed: {samples['analysed']} of {samples['genotyped']}"
    if "cases" in samples:
        line += f" ({samples['cases']} cases, {samples['controls']} controls)"
    print(line)
    failed = [
        f"{v[key]} failed --{flag}"
        for key, flag in (
            ("failed_geno", "geno"),
            ("failed_maf", "maf"),
            ("failed_mac", "mac"),
            ("failed_hwe", "hwe"),
            ("failed_info", "min-info"),
        )
        if key in v and (v[key] or flag in ("geno", "maf", "min-info"))
    ]
    print(f"variants tested: {v['tested']} of {v['read']} read ({', '.join(failed)})")
    skipped = v.get("skipped_multiallelic", 0) + v.get("skipped_no_field", 0)
    if skipped:
        print(f"variants not read: {skipped} (more than two alleles, or no dosage field)")
    wgr = s.get("wgr")
    if wgr is not None:
        if "loco_input" in wgr:
            print(f"whole-genome regression: LOCO predictions of {wgr['loco_input']}")
        else:
            fit = "deviance explained" if "cv_deviance" in wgr else "R^2"
            print(
                f"whole-genome regression: {wgr['variants']} variants in {wgr['blocks']} blocks, "
                f"{wgr['folds']} folds; level 1 at h2 {wgr['h2_level1']}, out-of-fold {fit} "
                f"{wgr['cv_r2']:.4f}"
            )
    loco = s.get("loco")
    if loco is not None:
        print(
            f"mixed model, leave one chromosome out: {len(loco['chromosomes'])} tested "
            f"chromosome(s), one kinship eigendecomposition each ({s['kinship_variants']} "
            f"variants on {len(loco['kinship_chromosomes'])} chromosomes in all)"
        )
    lam = s["lambda_gc"]
    print("lambda_GC:", "NA" if lam is None or lam != lam else f"{lam:.4f}")
    top = result.top(5)
    if top:
        print("top hits:")
        print("  " + "\t".join(("CHROM", "POS", "ID", "A1", "BETA", "P")))
        for row in top:
            print(
                "  "
                + "\t".join(
                    (
                        str(row["CHROM"]),
                        str(row["POS"]),
                        row["ID"],
                        row["A1"],
                        f"{row['BETA']:.4g}",
                        f"{row['P']:.3g}",
                    )
                )
            )


def main(argv: Optional[list] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        from .options import GwasOptions
        from .pipeline import run_gwas

        model = "glm" if args.lmm is None else _lmm_model(args.lmm)
        if args.wgr:
            model = "wgr"
        hwe, hwe_midp, hwe_keep_fewhet = _hwe(args.hwe)
        quantitative = False
        if args.quantitative is not None:
            quantitative = args.quantitative or True
        options = GwasOptions(
            bfile=args.bfile,
            vcf=args.vcf,
            bgen=args.bgen,
            sample=args.sample,
            pfile=args.pfile,
            dosage=args.dosage,
            ref_first=args.ref_first,
            min_info=args.min_info,
            pcs_bfile=args.pcs_bfile,
            pheno=args.pheno,
            pheno_name=args.pheno_name,
            quantitative=quantitative,
            case_control_01=args.case_control_01,
            firth=_firth(args.glm),
            covar=args.covar,
            covar_name=args.covar_name,
            pcs=args.pcs,
            model=model,
            maf=args.maf,
            geno=args.geno,
            chrom=",".join(args.chrom) if args.chrom else None,
            not_chrom=",".join(args.not_chrom) if args.not_chrom else None,
            from_bp=args.from_bp,
            to_bp=args.to_bp,
            keep=args.keep,
            remove=args.remove,
            extract=args.extract,
            exclude=args.exclude,
            mac=args.mac,
            hwe=hwe,
            hwe_midp=hwe_midp,
            hwe_keep_fewhet=hwe_keep_fewhet,
            out=args.out,
            compress=args.gz,
            plots=not args.no_plots,
            report=not args.no_report,
            threads=args.threads,
            dask=args.dask,
            workers=args.workers,
            progress=False if args.quiet else None,
            seed=args.seed,
            wgr_block=args.wgr_block,
            wgr_folds=args.wgr_folds,
            loco=args.loco,
            memory=args.memory,
        )
        result = run_gwas(options)
    except GwasError as exc:
        return _fail(str(exc))
    except KeyboardInterrupt:
        return _fail("interrupted", 130)
    except MemoryError:
        return _fail("out of memory")
    except OSError as exc:
        where = f"{exc.filename}: " if exc.filename else ""
        return _fail(f"{where}{exc.strerror or exc}")
    except Exception as exc:  # a fault of the pipeline itself: one line unless asked for more
        if os.environ.get("KORVEX_GWAS_TRACEBACK"):
            raise
        return _fail(
            f"internal error: {type(exc).__name__}: {exc} (set KORVEX_GWAS_TRACEBACK=1 "
            "for the traceback)"
        )
    if not args.quiet:
        _report(result)
    return 0


def _fail(message: str, status: int = 1) -> int:
    print(f"{PROG}: error: {' '.join(message.split())}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
