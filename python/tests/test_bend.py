"""vcshrink.bend: both procedures, weights, the prior, positive definite results only,
the accepted forms of a matrix, every refusal, and warnings."""

import gc
import json
import math
import warnings

import numpy as np
import pytest

import vcshrink
from conftest import read_example

# Three traits with a chosen factor known by hand: equal weights 0.406, weights 1, 0.5, 2
# 0.460, and the coefficient 0.25 0.406 again (it scales the index by constants only).
G3 = [[20], [18, 25], [-2, 5, 10]]
R3 = [[80], [10, 75], [5, 8, 90]]
PRIOR3 = [[0.2], [0.3, 0.25], [0.1, 0.2, 0.1]]


def full(rows):
    n = len(rows)
    m = np.zeros((n, n))
    for i, row in enumerate(rows):
        for j, x in enumerate(row):
            m[i, j] = m[j, i] = x
    return m


@pytest.mark.parametrize("kwargs, factor", [
    (dict(), 0.406),
    (dict(weights=[1, 0.5, 2]), 0.460),
    (dict(coefficient=0.25), 0.406),
    (dict(prior=[[0.2], [0.805, 0.25], [-0.1414, 0.3162, 0.1]]), 0.0),  # the input's own parameters
])
def test_optimized_procedure_chooses_the_best_grid_factor(kwargs, factor):
    args = dict(prior=PRIOR3) | kwargs
    r = vcshrink.bend(G3, R3, **args)
    assert r.procedure == "optimized" and r.method == "exact"
    assert r.bending_factor == pytest.approx(factor, abs=1e-12)
    assert r.best_index == round(factor * 1000)
    assert r.scores.shape == (1001,)
    assert r.best_score == np.nanmax(r.scores)
    assert list(r.weights) == list(np.asarray(kwargs.get("weights", [1, 1, 1]), dtype=float))


def test_fixed_procedure_bends_toward_the_mean_eigenvalue_times_r():
    G, R = full(G3), full(R3)
    r = vcshrink.bend(G, R, factor=0.3)
    m = np.trace(np.linalg.solve(R, G)) / 3
    assert r.procedure == "fixed" and r.method is None and r.scores is None and r.weights is None
    assert r.eigenvalue_mean == pytest.approx(m, rel=1e-13)
    assert np.allclose(r.genetic_bent, 0.7 * G + 0.3 * r.eigenvalue_mean * R, rtol=1e-15, atol=0)
    assert np.array_equal(r.phenotypic_bent, r.genetic_bent + R)
    # Bending keeps the eigenvectors and draws each eigenvalue toward the mean.
    assert np.allclose(r.eigenvalues_after, 0.7 * r.eigenvalues_before + 0.3 * m, rtol=1e-12)
    h2 = np.diag(G) / np.diag(G + R)
    assert np.allclose(r.parameters_before.heritabilities, h2, rtol=1e-15)
    assert r.to_dict()["search"] is None


def test_positive_definite_only_moves_the_choice_to_a_positive_definite_factor():
    case = read_example("dairy-six-traits")
    with pytest.warns(vcshrink.BendingWarning) as caught:
        free = vcshrink.bend(**case)
    assert [w.message.code for w in caught] == ["bent_not_positive_definite"]
    assert free.bending_factor == 0.077 and not free.bent_positive_definite
    r = vcshrink.bend(**case, positive_definite=True)
    assert r.bending_factor == 0.107 and r.bent_positive_definite and r.warnings == []
    assert r.positive_definite_only and r.unrestricted_index == 77
    assert r.unrestricted_score > r.best_score
    assert r.to_dict()["search"]["restriction_applied"] is True

    fixed = dict(G=case["G"], R=case["R"], coefficient=case["coefficient"])
    with pytest.raises(vcshrink.BendingError,
                       match=r"^Bending factor must be at least 0\.107 for a positive definite genetic matrix!$"):
        vcshrink.bend(**fixed, factor=0.05, positive_definite=True)
    assert vcshrink.bend(**fixed, factor=0.2, positive_definite=True).bent_positive_definite


def test_lower_triangle_and_full_forms_give_the_same_result():
    expected = vcshrink.bend(full(G3), full(R3), prior=full(PRIOR3)).to_json()
    forms = [
        (G3, R3, PRIOR3),                                            # rows of 1, 2, 3 values
        (np.tril(full(G3)), np.tril(full(R3)), np.tril(full(PRIOR3))),  # zeros above the diagonal
        (full(G3).tolist(), tuple(map(tuple, full(R3))), full(PRIOR3)),  # nested sequences
        # arrays by columns, views with gaps, and numbers of other types
        (np.asfortranarray(full(G3)), np.kron(full(R3), np.ones((2, 2)))[::2, ::2], full(PRIOR3)),
        (full(G3).astype(np.int64), full(R3).astype(np.int32), np.asfortranarray(full(PRIOR3))),
    ]
    for G, R, prior in forms:
        assert vcshrink.bend(G, R, prior=prior).to_json() == expected


# 2001 traits, the first element not a number.
NAN_2001 = np.zeros((2001, 2001))
NAN_2001[0, 0] = math.nan

# (what, arguments, status, the diagnostic as a regular expression)
REFUSALS = [
    ("non-square", dict(G=np.ones((2, 3)), R=np.eye(2), factor=0.1), 1,
     r"^the genetic matrix G is not square: 2 rows of 3 values$"),
    ("one dimension", dict(G=[1.0, 2.0], R=np.eye(2), factor=0.1), 1, r"row 1 is not a sequence"),
    ("rows fit no form", dict(G=[[1, 0], [0, 1, 2]], R=np.eye(2), factor=0.1), 1, r"row 2 holds 3 values"),
    ("asymmetric", dict(G=[[1, 0.5], [0.4, 1]], R=np.eye(2), factor=0.1), 1,
     r"^the genetic matrix G is not symmetric: \(1, 2\) is 0\.5 but \(2, 1\) is 0\.4"),
    ("NaN", dict(G=np.eye(2), R=[[1, math.nan], [math.nan, 1]], factor=0.1), 1,
     r"^the residual matrix R holds nan at \(1, 2\), not a finite number$"),
    ("not a number", dict(G=[[1], ["x", 1]], R=np.eye(2), factor=0.1), 1, r"'x', is not a number"),
    ("complex", dict(G=np.eye(2) * (1 + 1j), R=np.eye(2), factor=0.1), 1,
     r"^the genetic matrix G must hold real numbers, found numpy dtype complex128$"),
    ("text", dict(G=np.eye(2), R=[["1", "0"], ["0", "1"]], factor=0.1), 1, r"must hold real numbers"),
    ("size mismatch", dict(G=np.eye(2), R=np.eye(3), factor=0.1), 1,
     r"^the residual matrix R has 3 traits, the genetic matrix G 2$"),
    ("more traits than weights", dict(G=G3, R=R3, prior=PRIOR3, weights=[1, 1]), 1,
     r"^there are more traits \(3\) than trait weights \(2\)$"),
    ("fewer traits than weights", dict(G=G3, R=R3, prior=PRIOR3, weights=[1, 1, 1, 1]), 1,
     r"^there are fewer traits \(3\) than trait weights \(4\)$"),
    ("no prior", dict(G=G3, R=R3), 1, r"^the optimized procedure needs a prior matrix"),
    ("prior with a factor", dict(G=G3, R=R3, prior=PRIOR3, factor=0.2), 1, r"serves the optimized procedure only"),
    ("factor out of range", dict(G=G3, R=R3, factor=1.2), 1, r"^Bending factor must be between 0 and 1!$"),
    ("coefficient", dict(G=G3, R=R3, factor=0.2, coefficient=-1), 1,
     r"^Coefficient of relationship must be greater than 0!$"),
    ("unknown method", dict(G=G3, R=R3, prior=PRIOR3, method="fast"), 1, r"method must be"),
    # The number of traits is refused before any element is read: the NaN is not reached.
    ("2001 traits", dict(G=NAN_2001, R=NAN_2001, factor=0.1), 1,
     r"^the number of traits must be from 1 to 2000, found 2001$"),
    ("exact beyond 30 traits", dict(G=np.eye(31), R=np.eye(31), prior=np.eye(31) * 0.3, method="exact"), 1,
     r"^the exact search serves up to 30 traits, and there are 31; the canonical search serves any number$"),
    ("singular R", dict(G=np.eye(2), R=np.ones((2, 2)), factor=0.1), 2,
     r"^the residual matrix R cannot be inverted: the pivot at trait 2 is below 1e-08$"),
    # The canonical search rests on a Cholesky factor of R, at any number of traits.
    ("canonical, singular R", dict(G=G3, R=np.ones((3, 3)), prior=PRIOR3, method="canonical"), 2,
     r"^the residual matrix R is not positive definite: its smallest eigenvalue is -?\d\.?\d*(e[-+]\d+)?$"),
    ("31 traits, R not positive definite", dict(G=np.eye(31), R=np.diag([-0.5] + [1.0] * 30), prior=np.eye(31) * 0.3),
     2, r"^the residual matrix R is not positive definite: its smallest eigenvalue is -0\.5$"),
    ("every weight zero", dict(G=G3, R=R3, prior=PRIOR3, weights=[0, 0, 0]), 3,
     r"^no bending factor could be chosen: every trait weight is zero$"),
]


@pytest.mark.parametrize("what, kwargs, status, text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_raise_value_error_with_the_diagnostic(what, kwargs, status, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vcshrink.BendingWarning)
        with pytest.raises(ValueError, match=text) as e:
            vcshrink.bend(**kwargs)
    assert isinstance(e.value, vcshrink.BendingError)
    assert e.value.status == status
    assert e.value.notice == ("matrix singulaer!" if status == 2 else "")


def test_warnings_go_through_the_warnings_module_as_data():
    prior = [[1.2], [-1.5, 0.25], [0.1, 0.2, 0.1]]
    with pytest.warns(vcshrink.BendingWarning) as caught:
        r = vcshrink.bend(G3, R3, prior=prior)
    got = [(w.message.code, w.message.traits, str(w.message)) for w in caught]
    assert got[:2] == [
        ("prior_heritability_range", [1], "the prior heritability of trait 1 is 1.2, outside 0..1"),
        ("prior_correlation_range", [1, 2], "the prior genetic correlation of traits 1 and 2 is -1.5, outside -1..1"),
    ]
    assert r.warnings == [(c, t, n) for c, n, t in got]
    assert all(w.filename == __file__ for w in caught)  # attributed to the caller's line
    # Warnings made errors stop the call with the warning itself.
    with warnings.catch_warnings():
        warnings.simplefilter("error", vcshrink.BendingWarning)
        with pytest.raises(vcshrink.BendingWarning, match="prior heritability"):
            vcshrink.bend(G3, R3, prior=prior)
    # R not positive definite, and a bent G that is not.
    with pytest.warns(vcshrink.BendingWarning) as caught:
        vcshrink.bend([[1], [3, 1]], [[1], [0, -1]], factor=0.1)
    assert [w.message.code for w in caught] == ["residual_not_positive_definite"]
    with pytest.warns(vcshrink.BendingWarning) as caught:
        vcshrink.bend([[1], [3, 1]], np.eye(2), factor=0.1)
    # An eigenvalue of R^-1 G is -2: G + R is not positive definite either.
    assert [w.message.code for w in caught] == ["phenotypic_not_positive_definite", "bent_not_positive_definite"]


def well_conditioned_set(rng, n):
    """G and R positive definite and far from singular, on one scale; a prior that fits
    them (G's own parameters, shrunk a little), and weights."""
    A, B = rng.normal(size=(2, n, n))
    G = A @ A.T / n * 0.3 + 0.05 * np.eye(n)
    R = B @ B.T / n + 0.5 * np.eye(n)
    G, R = (G + G.T) / 2, (R + R.T) / 2
    d = np.sqrt(np.diag(G))
    prior = G / np.outer(d, d) * rng.uniform(0.3, 0.9)
    np.fill_diagonal(prior, np.diag(G) / np.diag(G + R) * rng.uniform(0.5, 1.2))
    return dict(G=G, R=R, prior=prior, weights=rng.uniform(0.2, 3, size=n))


def canonical_cases():
    rng = np.random.default_rng(2112)
    cases = [("three traits", dict(G=G3, R=R3, prior=PRIOR3)),
             ("three traits, weights", dict(G=G3, R=R3, prior=PRIOR3, weights=[1, 0.5, 2])),
             ("dairy, G indefinite", read_example("dairy-six-traits")),
             ("dairy, positive definite only", dict(read_example("dairy-six-traits"), positive_definite=True))]
    cases += [(f"{n} random traits", well_conditioned_set(rng, n)) for n in (1, 2, 5, 12, 20, 30, 30)]
    return cases


@pytest.mark.parametrize("what, case", canonical_cases(), ids=[c[0] for c in canonical_cases()])
def test_canonical_search_agrees_with_the_exact_one_up_to_30_traits(what, case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vcshrink.BendingWarning)
        exact = vcshrink.bend(**case)
        canonical = vcshrink.bend(**case, method="canonical")
        assert vcshrink.bend(**case, method="exact").to_json() == exact.to_json()
    assert (exact.method, canonical.method) == ("exact", "canonical")
    # The scores agree to rounding, relative to the largest.
    tolerance = 1e-12 * np.nanmax(np.abs(exact.scores))
    assert np.array_equal(np.isnan(exact.scores), np.isnan(canonical.scores))
    assert np.nanmax(np.abs(exact.scores - canonical.scores)) <= tolerance
    # The same factor is chosen, unless two grid scores tie within that tolerance.
    if canonical.best_index != exact.best_index:
        assert abs(exact.scores[canonical.best_index] - exact.best_score) <= tolerance, what
    else:
        assert canonical.bending_factor == exact.bending_factor
        assert np.allclose(canonical.genetic_bent, exact.genetic_bent, rtol=1e-12, atol=1e-14)
        assert np.allclose(canonical.parameters_after.genetic_correlations,
                           exact.parameters_after.genetic_correlations, rtol=0, atol=1e-12)
    if canonical.unrestricted_index != exact.unrestricted_index:
        assert abs(exact.scores[canonical.unrestricted_index] - exact.unrestricted_score) <= tolerance, what
    assert canonical.eigenvalue_mean == pytest.approx(exact.eigenvalue_mean, rel=1e-12)
    scale = np.max(np.abs(exact.eigenvalues_before))
    assert np.allclose(canonical.eigenvalues_before, exact.eigenvalues_before, rtol=0, atol=1e-12 * scale)
    assert canonical.smallest_positive_definite_factor == exact.smallest_positive_definite_factor
    # Only the canonical search gives the best factor between grid points: within a step of
    # the chosen one (with positive definite results only, of the unrestricted one), and at
    # least its score.
    assert exact.continuous_factor is None and exact.continuous_score is None
    assert "continuous_bending_factor" not in exact.to_dict()["search"]
    assert 0 <= canonical.continuous_factor <= 1
    assert abs(canonical.continuous_factor - canonical.unrestricted_bending_factor) <= 0.001
    assert canonical.continuous_score >= canonical.unrestricted_score - tolerance
    search = canonical.to_dict()["search"]
    assert (search["continuous_bending_factor"], search["continuous_score"]) == (
        canonical.continuous_factor, canonical.continuous_score)


def test_default_search_is_exact_up_to_30_traits_and_canonical_beyond():
    rng = np.random.default_rng(30)
    for n, method in ((30, "exact"), (31, "canonical"), (60, "canonical")):
        case = well_conditioned_set(rng, n)
        r = vcshrink.bend(**case)
        assert (r.traits, r.method) == (n, method)
        assert (r.continuous_factor is not None) == (method == "canonical")
        assert r.best_score == np.nanmax(r.scores) and r.bending_factor == r.best_index / 1000
        if n > 30:
            assert vcshrink.bend(**case, method="canonical").to_json() == r.to_json()
    # The fixed procedure runs no search.
    assert vcshrink.bend(case["G"], case["R"], factor=0.2).method is None


def test_warnings_given_before_an_error_arrive_before_it():
    # Variances far from 1 warn, R is singular: the program writes both warnings and that
    # R is not positive definite, then ends with the diagnostic.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(vcshrink.BendingError) as e:
            vcshrink.bend(np.eye(2) * 1e10, np.ones((2, 2)) * 1e10, factor=0.1)
    units = ("the phenotypic variance of trait {0} is 2e+10, outside 1e-04..1e+07, where results do not depend "
             "on the units; express trait {0} in units 10^5 times larger (variance 2)")
    assert [(w.category, w.message.code, w.message.traits, str(w.message)) for w in caught] == [
        (vcshrink.BendingWarning, "units", [1], units.format(1)),
        (vcshrink.BendingWarning, "units", [2], units.format(2)),
        (vcshrink.BendingWarning, "residual_not_positive_definite", [],
         "the residual matrix R is not positive definite; whether the bent genetic matrix is positive definite "
         "is not checked"),
    ]
    assert (e.value.status, e.value.notice) == (2, "matrix singulaer!")
    assert str(e.value) == "the residual matrix R cannot be inverted: the pivot at trait 2 is below 1e-08"
    # Warnings made errors: the first warning ends the call in place of the error.
    with warnings.catch_warnings():
        warnings.simplefilter("error", vcshrink.BendingWarning)
        with pytest.raises(vcshrink.BendingWarning, match="phenotypic variance of trait 1"):
            vcshrink.bend(np.eye(2) * 1e10, np.ones((2, 2)) * 1e10, factor=0.1)
    # The canonical search's refusal of R comes after the prior's warnings as well.
    with pytest.warns(vcshrink.BendingWarning) as caught:
        with pytest.raises(vcshrink.BendingError, match="R is not positive definite: its smallest eigenvalue"):
            vcshrink.bend(G3, -np.eye(3), prior=[[1.2], [0.3, 0.25], [0.1, 0.2, 0.1]], method="canonical")
    assert [w.message.code for w in caught][0] == "prior_heritability_range"


def test_deviation_on_both_scales():
    # R = I and G with eigenvalues 1 and 3: bending by 0.5 gives 0.5 G + I.
    r = vcshrink.bend([[2], [1, 2]], np.eye(2), factor=0.5)
    c, k = r.deviation_covariance, r.deviation_correlation
    # Positions from 0, to index the result's arrays with; the summary's from 1.
    assert (c.elements, c.largest_absolute_change, c.largest_index) == (3, 0.5, (1, 0))
    assert abs(r.genetic_bent - r.genetic)[c.largest_index] == c.largest_absolute_change
    with pytest.warns(DeprecationWarning, match="largest_index"):
        assert c.largest_at == (2, 1)
    assert c.mean_absolute_change == pytest.approx(0.5 / 3)
    assert c.root_mean_square_change == pytest.approx(math.sqrt(0.25 / 3))
    assert c.correlation == pytest.approx(1.0)
    assert (k.elements, k.largest_index) == (1, (1, 0))
    assert k.largest_absolute_change == pytest.approx(0.25) and math.isnan(k.correlation)
    d = r.to_dict()["deviation"]
    assert d["covariance"]["largest_absolute_change_at"] == [2, 1]
    assert d["covariance"]["mean_absolute_change"] == c.mean_absolute_change
    assert d["correlation"]["correlation"] is None


def test_matrices_are_formed_when_read_and_outlive_the_result():
    r = vcshrink.bend(G3, R3, prior=PRIOR3)
    d = r.to_dict()
    after = r.parameters_after
    first, again = r.phenotypic_bent, r.phenotypic_bent
    first[0, 0] = -1.0  # a new array each time: changing one leaves the result as it was
    assert again[0, 0] == d["matrices"]["phenotypic_bent"][0][0] != -1.0
    del r
    gc.collect()
    assert after.genetic_correlations.tolist() == d["parameters_after"]["genetic_correlations"]
    assert np.all(np.diag(after.phenotypic_correlations) == 1.0)


def test_result_is_the_summary_object():
    r = vcshrink.bend(G3, R3, prior=PRIOR3, title="three traits")
    d = r.to_dict()
    assert d == json.loads(r.to_json())
    assert d["program"] == "vcshrink" and d["version"] == vcshrink.__version__ and d["title"] == "three traits"
    assert d["search"]["best_index"] == r.best_index
    assert d["matrices"]["genetic_bent"] == r.genetic_bent.tolist()
    assert isinstance(r.bending_factor, float) and isinstance(r.best_index, int)


def test_zeroed_traits_and_warnings_give_positions_from_0():
    # Trait 2 has no genetic variance: its correlations are set to 0.
    r = vcshrink.bend([[1.0], [0.0, 0.0]], np.eye(2), factor=0.2, warn=False)
    assert r.parameters_before.zeroed_indices == [1]
    assert r.to_dict()["parameters_before"]["zeroed_traits"] == [2]
    with pytest.warns(DeprecationWarning, match="zeroed_indices"):
        assert r.parameters_before.zeroed_traits == [2]
    with pytest.warns(vcshrink.BendingWarning) as caught:
        vcshrink.bend(G3, R3, prior=[[0.2], [0.3, 1.25], [0.1, 0.2, 0.1]])
    assert (caught[0].message.traits, caught[0].message.indices) == ([2], [1])


def test_warn_false_keeps_the_warnings_on_the_result_and_the_error():
    prior = [[1.2], [0.3, 0.25], [0.1, 0.2, 0.1]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quiet = vcshrink.bend(G3, R3, prior=prior, warn=False)
        with pytest.raises(vcshrink.BendingError) as e:
            vcshrink.bend(np.eye(2) * 1e6, np.ones((2, 2)), factor=0.1, warn=False)
    with pytest.warns(vcshrink.BendingWarning):
        loud = vcshrink.bend(G3, R3, prior=prior)
    assert quiet.warnings == loud.warnings and [w[0] for w in quiet.warnings][0] == "prior_heritability_range"
    assert [w[0] for w in e.value.warnings] == ["residual_not_positive_definite"]


TYPE_ERRORS = [
    (dict(coefficient="0.5"), "coefficient must be a real number, found str"),
    (dict(factor=[0.3]), "factor must be a real number, found list"),
    (dict(factor=True), "factor must be a real number, found bool"),
    (dict(positive_definite="yes"), "positive_definite must be True or False, found str"),
    (dict(title=3), "title must be a str, found int"),
    (dict(warn=None), "warn must be True or False, found NoneType"),
]


@pytest.mark.parametrize("kwargs, text", TYPE_ERRORS)
def test_wrong_types_raise_type_error_naming_the_argument_not_the_values(kwargs, text):
    big = np.arange(1e6).reshape(1000, 1000).tolist()    # its repr would be megabytes
    with pytest.raises(TypeError) as e:
        vcshrink.bend(big, big, **(dict(factor=0.1) | kwargs))
    assert str(e.value) == text


def test_every_result_type_has_a_short_repr_and_documented_properties():
    r = vcshrink.bend(np.eye(40) * 0.3, np.eye(40), prior=np.eye(40) * 0.3, warn=False)
    for value in (r, r.parameters_after, r.deviation_covariance):
        text = repr(value)
        assert "\n" not in text and len(text) < 200 and type(value).__name__ in text
        for name in dir(type(value)):
            attribute = getattr(type(value), name)
            if isinstance(attribute, property):
                assert attribute.__doc__, f"{type(value).__name__}.{name}"
    assert "warn" in vcshrink.bend.__doc__ and vcshrink.Result.__module__ == "vcshrink"


def test_a_negative_genetic_variance_and_the_grids_edge_are_warned():
    # Trait 1's genetic variance below 0, the optimized procedure: a warning of the result.
    with pytest.warns(vcshrink.BendingWarning) as caught:
        vcshrink.bend([[-0.05], [0.01, 0.2]], [[0.7], [0.15, 0.8]], prior=[[0.3], [0.4, 0.25]])
    first = caught[0].message
    assert (first.code, first.traits) == ("negative_genetic_variance", [1])
    # Priors whose best choice is the grid's edge: 0.000 and 1.000.
    for prior, factor in [([[0.3], [0.0, 0.1]], 0.0), ([[0.1], [0.0, 0.2]], 1.0)]:
        with pytest.warns(vcshrink.BendingWarning) as caught:
            r = vcshrink.bend([[0.3], [0.1, 0.2]], [[0.7], [0.15, 0.8]], prior=prior)
        assert r.bending_factor == factor
        assert [w.message.code for w in caught][-1] == "factor_at_grid_edge"
