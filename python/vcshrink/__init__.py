"""Bending an additive genetic (co)variance matrix G toward a multiple of the residual
matrix R: G_bent = (1 - f) G + f m R, m the mean eigenvalue of R^-1 G, with a fixed
factor f or the grid factor whose bent matrices give the best selection index under a
prior.

    import vcshrink
    result = vcshrink.bend(G, R, prior=prior, weights=weights)

Positions in the results' attributes count from 0, as numpy does (largest_index,
zeroed_indices, a warning's indices); to_dict() and to_json() are the console program's
summary, whose trait numbers count from 1. Results pickle, so they travel between
processes (concurrent.futures, multiprocessing, Dask).

The bending itself is compiled (vcshrink._core); this package is its public face.
"""

from . import _core
from ._core import BendingError, BendingWarning, Deviation, Parameters, Result, __version__

from .parts import Pooled, export, pool, read_parts
from . import parts as _parts

__all__ = ["bend", "read_parts", "pool", "export", "Pooled", "Result", "Parameters", "Deviation", "BendingError",
           "BendingWarning", "__version__"]

# The types are the package's: shown, documented and pickled as vcshrink.X.
for _type in (Result, Parameters, Deviation):
    _type.__module__ = __name__
del _type


def bend(G, R, coefficient=1.0, factor=None, prior=None, weights=None, positive_definite=False, method=None, *,
         title="", warn=True):
    """Bends G toward a multiple of R and returns a Result.

    G, R, prior: full symmetric matrices (numpy arrays, or lists of n rows of n numbers;
        equal to their transpose exactly) or lower triangles (lists of rows of 1, 2, ..., n
        numbers, or square matrices with zeros above the diagonal); 1 to 2000 traits.
    coefficient: of relationship (0.25 halfsib, 0.5 fullsib, 1 animal model), above 0.
    factor: 0..1 for the fixed procedure; None for the optimized one, which needs prior
        (prior heritabilities on its diagonal, prior genetic correlations below it) and
        takes one weight per trait in weights (None: equal weights).
    positive_definite: choose, or accept, only factors that leave G positive definite.
    method: the optimized procedure's search: None (the exact one up to 30 traits, the
        canonical one beyond), "exact" (up to 30 traits) or "canonical" (any number).
    title: the summary's title.
    warn: issue the warnings through Python's warnings module as BendingWarning (they
        are on the result, and on a BendingError, either way); False keeps them quiet,
        as a loop over many replicates wants.

    G, R and prior may be pandas DataFrames and weights a Series, labelled by trait: R,
    prior and weights are then aligned to G's order by name (other names are a
    BendingError listing them), and the result's matrices come back as DataFrames.

    Raises BendingError (a ValueError) with the console program's diagnostic where the
    input cannot be bent, TypeError where an argument is of the wrong type.
    """
    names, G, R, prior, weights = _parts.align(G, R, prior, weights)
    result = _core.bend(G, R, coefficient, factor, prior, weights, positive_definite, method, title=title, warn=warn,
                        trait_names=names or [])
    return result if names is None else _parts.LabelledResult(result, names)
