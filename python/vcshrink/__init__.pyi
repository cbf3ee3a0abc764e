"""Bending an additive genetic (co)variance matrix G toward a multiple of the residual
matrix R: G_bent = (1 - f) G + f m R, m the mean eigenvalue of R^-1 G.

Matrices (G, R, prior) may be given as
  - a full symmetric matrix: a numpy array, or a list of n rows of n numbers; it must
    equal its transpose exactly, else BendingError names the first pair that differs
    (row i, column j > i, counted from 1);
  - a lower triangle: a list of n rows, row i holding i numbers, or a square matrix
    whose every element above the diagonal is 0.
Positions in the results' attributes count from 0, as numpy does (largest_index,
zeroed_indices, a warning's indices); trait numbers in messages, warning texts and
traits, and in to_dict() / to_json() (the console program's summary), count from 1.
Results pickle: they travel between processes bit for bit.
"""

from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

MatrixLike = Union[npt.ArrayLike, Sequence[Sequence[float]]]

class BendingError(ValueError):
    """The input cannot be bent as given. str(error) is the console program's diagnostic.
    The warnings the bending gave before it ended are issued (as BendingWarning) before
    this is raised, as the program writes them before its diagnostic."""

    status: int  # 1 input, 2 a matrix that cannot be inverted, 3 no factor could be chosen
    notice: str  # "matrix singulaer!" for status 2, else ""
    warnings: List[Tuple[str, str, List[int]]]  # given before it, as Result.warnings

class BendingWarning(UserWarning):
    """A probable mistake in the input, or a result that is not what G was bent for."""

    code: str  # prior_heritability_range, prior_correlation_range, units,
    #            residual_not_positive_definite, phenotypic_not_positive_definite, prior_does_not_fit, bent_not_positive_definite,
    #            negative_genetic_variance, factor_at_grid_edge
    traits: List[int]  # the traits it names, numbers from 1 as in the text
    indices: List[int]  # the same traits as positions from 0

class Parameters:
    """Heritabilities, genetic and phenotypic correlations (full, 1 on the diagonal)."""

    @property
    def heritabilities(self) -> npt.NDArray[np.float64]: ...
    @property
    def genetic_correlations(self) -> npt.NDArray[np.float64]: ...
    @property
    def phenotypic_correlations(self) -> npt.NDArray[np.float64]: ...
    @property
    def zeroed_indices(self) -> List[int]:
        """Positions (from 0) of the traits whose full genetic variance is below 1e-06:
        their correlations are 0."""
    @property
    def zeroed_traits(self) -> List[int]:
        """Deprecated (DeprecationWarning): zeroed_indices as trait numbers from 1."""
    @property
    def zeroed_pairs(self) -> int: ...

class Deviation:
    """How far bending moved a matrix: on the covariance scale G as given against G bent
    over the elements (i, j) with j <= i; on the correlation scale the genetic
    correlations before against after over j < i. Change = bent - given; NaN where
    undefined."""

    @property
    def elements(self) -> int: ...
    @property
    def largest_absolute_change(self) -> float: ...
    @property
    def largest_index(self) -> Optional[Tuple[int, int]]:
        """(row, column) from 0, row >= column, of the first largest change: an index
        into the result's matrices. None when there is none."""
    @property
    def largest_at(self) -> Optional[Tuple[int, int]]:
        """Deprecated (DeprecationWarning): largest_index as trait numbers from 1."""
    @property
    def mean_absolute_change(self) -> float: ...
    @property
    def root_mean_square_change(self) -> float: ...
    @property
    def correlation(self) -> float:
        """Pearson correlation of the given and the bent elements."""

class Result:
    """Everything one bending computed; matrices are traits x traits numpy arrays."""

    @property
    def traits(self) -> int: ...
    @property
    def title(self) -> str: ...
    @property
    def coefficient(self) -> float: ...
    @property
    def procedure(self) -> str:
        """'optimized' or 'fixed'."""
    @property
    def method(self) -> Optional[str]:
        """The search that ran: 'exact' or 'canonical'; None for the fixed procedure."""
    @property
    def bending_factor(self) -> float: ...
    @property
    def weights(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def genetic(self) -> npt.NDArray[np.float64]: ...
    @property
    def residual(self) -> npt.NDArray[np.float64]: ...
    @property
    def prior(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def genetic_full(self) -> npt.NDArray[np.float64]:
        """G / coefficient."""
    @property
    def phenotypic(self) -> npt.NDArray[np.float64]:
        """G + R."""
    @property
    def genetic_bent(self) -> npt.NDArray[np.float64]: ...
    @property
    def genetic_full_bent(self) -> npt.NDArray[np.float64]: ...
    @property
    def phenotypic_bent(self) -> npt.NDArray[np.float64]: ...
    @property
    def parameters_before(self) -> Parameters: ...
    @property
    def parameters_after(self) -> Parameters: ...
    @property
    def residual_positive_definite(self) -> bool: ...
    @property
    def eigenvalue_mean(self) -> float: ...
    @property
    def eigenvalues_before(self) -> Optional[npt.NDArray[np.float64]]:
        """Eigenvalues of R^-1 G, ascending; None unless R is positive definite."""
    @property
    def eigenvalues_after(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def bent_positive_definite(self) -> Optional[bool]: ...
    @property
    def smallest_positive_definite_factor(self) -> Optional[float]: ...
    @property
    def scores(self) -> Optional[npt.NDArray[np.float64]]:
        """Score of every grid factor 0.001 k, k = 0..1000 (NaN where undefined)."""
    @property
    def best_index(self) -> Optional[int]: ...
    @property
    def best_score(self) -> Optional[float]: ...
    @property
    def positive_definite_only(self) -> bool: ...
    @property
    def unrestricted_index(self) -> Optional[int]: ...
    @property
    def unrestricted_bending_factor(self) -> Optional[float]: ...
    @property
    def unrestricted_score(self) -> Optional[float]: ...
    @property
    def continuous_factor(self) -> Optional[float]:
        """The best factor in 0..1 of the score as a continuous function of the factor:
        given by the canonical search only (None for the exact one and the fixed
        procedure); the grid factor chosen does not use it."""
    @property
    def continuous_score(self) -> Optional[float]:
        """The score at continuous_factor, at least the best grid score; None likewise."""
    @property
    def deviation_covariance(self) -> Deviation: ...
    @property
    def deviation_correlation(self) -> Deviation: ...
    @property
    def warnings(self) -> List[Tuple[str, str, List[int]]]:
        """(code, text, traits) of every warning (traits numbered from 1), whether or not
        it was issued through warnings.warn (warn=False)."""
    def to_json(self) -> str:
        """The console program's --summary file for the same run."""
    def to_dict(self) -> Dict[str, Any]:
        """json.loads(to_json()): the summary's keys, nesting and values; None for null."""

def bend(
    G: MatrixLike,
    R: MatrixLike,
    coefficient: float = 1.0,
    factor: Optional[float] = None,
    prior: Optional[MatrixLike] = None,
    weights: Optional[npt.ArrayLike] = None,
    positive_definite: bool = False,
    method: Optional[str] = None,
    *,
    title: str = "",
    warn: bool = True,
) -> Any:
    """Bend G toward a multiple of R.

    factor: 0..1 for the fixed procedure; None for the optimized one, which needs prior
    (prior heritabilities on the diagonal, prior genetic correlations off it) and takes
    one weight per trait (None: equal weights). coefficient: of relationship, > 0 (0.25
    halfsib, 0.5 fullsib, 1 animal model). positive_definite: only a positive definite
    bent G. G, R and prior hold 1 to 2000 traits.

    method, the search of the optimized procedure:
      - None: 'exact' up to 30 traits, 'canonical' beyond (as the console program);
      - 'exact': every grid factor's adjusted phenotypic matrix inverted, in the console
        program's order of operations; up to 30 traits, refused beyond;
      - 'canonical': one decomposition of G and R, then each grid factor in their
        canonical basis; any number of traits. Its scores equal the exact search's to
        rounding (within about 1e-12 of the largest), so it chooses the same factor but
        where two grid scores tie that closely, and it gives continuous_factor and
        continuous_score. An R that is not positive definite ends it (BendingError,
        status 2: "the residual matrix R is not positive definite: its smallest
        eigenvalue is ...").

    Raises BendingError (a ValueError); warns with BendingWarning, also before raising:
    the warnings given before an error arrive before it. warn=False issues none; the
    result (or the error) keeps them. A wrong type of argument raises TypeError naming
    the argument.
    """

class Pooled:
    """Pooled matrices of part analyses, labelled DataFrames, with what pooling did."""
    genetic: Any
    residual: Any
    prior: Any
    genetic_se: Any
    method: str
    analyses: int
    iterations: Dict[str, int]
    log_likelihood: Dict[str, float]
    converged: Dict[str, bool]
    smallest_eigenvalue: Dict[str, float]
    unobserved_pairs: Dict[str, List[Tuple[str, str]]]
    largest_spread: Dict[str, Optional[Tuple[str, str, float]]]
    genetic_only_traits: List[str]
    residual_only_traits: List[str]
    bent_parts: List[Tuple[str, float]]
    def to_dict(self) -> Dict[str, Any]: ...

def read_parts(path: Any) -> Any:
    """A parts table (CSV) as a DataFrame; BendingError names the file, line and column."""

def pool(parts: Any, method: str = "ml", bend_parts: bool = False) -> Pooled:
    """Pools a parts table by maximum likelihood ("ml") or the weighted mean ("mean")."""

def export(result: Any, format: str = "csv") -> str:
    """The bent genetic and the residual matrix as "csv", "blupf90" or "asreml" text."""
