"""Bending an additive genetic (co)variance matrix G toward a multiple of the residual
matrix R: G_bent = (1 - f) G + f m R, m the mean eigenvalue of R^-1 G, with a fixed
factor f or the grid factor whose bent matrices give the best selection index under a
prior.

    import vcshrink
    result = vcshrink.bend(G, R, prior=prior, weights=weights)

The bending itself is compiled (vcshrink._core); this package is its public face.
"""

from ._core import BendingError, BendingWarning, Deviation, Parameters, Result, __version__, bend

__all__ = ["bend", "Result", "Parameters", "Deviation", "BendingError", "BendingWarning", "__version__"]

# The types are the package's: shown, documented and pickled as vcshrink.X.
for _type in (Result, Parameters, Deviation):
    _type.__module__ = __name__
bend.__module__ = __name__
del _type
