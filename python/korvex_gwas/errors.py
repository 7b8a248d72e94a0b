"""The one exception type of the pipeline: a bad input or an impossible request, told in one line."""


class GwasError(Exception):
    """A problem with the inputs or options of a GWAS run. Its message is one line that names the
    file (and line) or option at fault; the command line prints it and exits with status 1."""
