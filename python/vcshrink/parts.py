"""Part analyses in Python: the parts table as a pandas DataFrame, its pooling into
labelled matrices, trait names through bend (DataFrames aligned by name), and the export
of a result for the next program. The reading, pooling and export are the compiled core's.
"""

from . import _core

COLUMNS = ["analysis", "component", "trait_1", "trait_2", "estimate", "se", "weight"]


def _pandas():
    import pandas
    return pandas


def read_parts(path):
    """Reads a parts table (CSV: analysis, component, trait_1, trait_2, estimate and
    optionally se and weight) into a DataFrame with all seven columns (se NaN and weight
    1 where not given). Raises BendingError naming the file, line and column."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise _core.BendingError(f"{path}: the bytes at offset {e.start} are not UTF-8") from None
    rows, _, _ = _core.read_parts(text, str(path))
    pd = _pandas()
    frame = pd.DataFrame(rows, columns=COLUMNS)
    frame["se"] = frame["se"].astype(float)
    return frame


def _rows(parts):
    if isinstance(parts, (str, bytes)) or hasattr(parts, "__fspath__"):
        parts = read_parts(parts)
    pd = _pandas()
    if not isinstance(parts, pd.DataFrame):
        raise TypeError("parts must be a DataFrame or a path, found " + type(parts).__name__)
    lower = {str(c).lower(): c for c in parts.columns}
    missing = [c for c in COLUMNS[:5] if c not in lower]
    if missing:
        raise _core.BendingError("the parts table has no column " + ", ".join(f'"{c}"' for c in missing))
    rows = []
    for rec in zip(*(parts[lower[c]] if c in lower else [None] * len(parts) for c in COLUMNS)):
        analysis, component, t1, t2, estimate, se, weight = rec
        se = None if se is None or se != se else float(se)
        weight = 1.0 if weight is None or weight != weight else float(weight)
        rows.append((str(analysis), str(component).lower(), str(t1), str(t2), float(estimate), se, weight))
    return rows


class Pooled:
    """Pooled matrices of part analyses: genetic, residual and prior (None where the table
    has none) as DataFrames labelled by trait; what pooling did as attributes and in
    to_dict()."""

    def __init__(self, d):
        pd = _pandas()
        self._d = d

        def frame(c):
            return None if c is None else pd.DataFrame(c["matrix"], index=c["traits"], columns=c["traits"])

        self.genetic = frame(d["genetic"])
        self.residual = frame(d["residual"])
        self.prior = frame(d["prior"])
        self.method = d["method"]
        self.analyses = d["analyses"]
        for key in ("iterations", "log_likelihood", "converged", "smallest_eigenvalue"):
            setattr(self, key, {c: d[c][key] for c in ("genetic", "residual")})
        self.unobserved_pairs = {c: [tuple(p) for p in d[c]["unobserved_pairs"]] for c in ("genetic", "residual")}
        self.largest_spread = {c: d[c]["largest_spread"] for c in ("genetic", "residual")}
        self.genetic_only_traits = list(d["genetic_only_traits"])
        self.residual_only_traits = list(d["residual_only_traits"])
        self.bent_parts = [tuple(b) for b in d["bent_parts"]]
        self.genetic_se = pd.DataFrame(d["genetic"]["se"], index=d["genetic"]["traits"], columns=d["genetic"]["traits"])

    def to_dict(self):
        def component(c):
            return {k: c[k] for k in ("analyses", "iterations", "log_likelihood", "converged", "smallest_eigenvalue")} | {
                "unobserved_pairs": [list(p) for p in c["unobserved_pairs"]],
                "largest_spread": None if c["largest_spread"] is None else
                {"traits": list(c["largest_spread"][:2]), "spread": c["largest_spread"][2]},
            }

        d = self._d
        return {
            "method": d["method"],
            "analyses": d["analyses"],
            "genetic": component(d["genetic"]),
            "residual": component(d["residual"]),
            "genetic_only_traits": list(d["genetic_only_traits"]),
            "residual_only_traits": list(d["residual_only_traits"]),
            "bent_parts": [{"analysis": a, "factor": f} for a, f in d["bent_parts"]],
        }

    def __repr__(self):
        n = len(self.genetic.index)
        return f"<vcshrink.Pooled {self.method} of {self.analyses} analyses, {n} traits>"


def pool(parts, method="ml", bend_parts=False):
    """Pools a parts table (a DataFrame as read_parts gives, or a path): each component on
    its own, by maximum likelihood ("ml") or the weighted mean ("mean"). bend_parts: bend
    a genetic part that is not positive semidefinite toward its residual part first.
    Returns a Pooled; raises BendingError naming the analysis or the traits."""
    if method not in ("ml", "mean"):
        raise _core.BendingError(f'the method must be "ml" or "mean", found {method!r}')
    return Pooled(_core.pool(_rows(parts), method, bool(bend_parts)))


def export(result, format="csv"):
    """The bent genetic and the residual matrix of result as text in another program's
    layout: "csv", "blupf90" or "asreml"."""
    return _core.export(getattr(result, "_result", result), format)


def _names_of(x, what):
    """The names of a DataFrame (rows and columns, which must agree) or Series; None for
    anything else."""
    pd = _pandas() if type(x).__module__.startswith("pandas") else None
    if pd is None:
        return None
    if isinstance(x, pd.DataFrame):
        rows, cols = [str(i) for i in x.index], [str(c) for c in x.columns]
        if rows != cols:
            raise _core.BendingError(f"{what}: its rows and columns name different traits or another order")
        return rows
    if isinstance(x, pd.Series):
        return [str(i) for i in x.index]
    return None


def align(G, R, prior, weights):
    """Names and the inputs in G's order: R, prior and weights that are DataFrames or a
    Series are reordered to G's traits; other names are an error listing them."""
    names = _names_of(G, "G")
    others = [("R", R), ("prior", prior), ("weights", weights)]
    if names is None:
        for what, x in others:
            if _names_of(x, what) is not None:
                raise _core.BendingError(f"{what} names its traits and G does not: give G as a DataFrame too")
        return None, G, R, prior, weights
    out = []
    for what, x in others:
        n = _names_of(x, what)
        if n is None:
            out.append(x)
            continue
        if sorted(n) != sorted(names) or len(set(n)) != len(n):
            only_here = [t for t in n if t not in names]
            only_g = [t for t in names if t not in n]
            raise _core.BendingError(
                f"{what} and G name different traits: only in {what}: {only_here}; only in G: {only_g}")
        x = x.copy()
        x.index = n
        if hasattr(x, "columns"):
            x.columns = n
            x = x.loc[names, names]
        else:
            x = x.loc[names]
        out.append(x.to_numpy(dtype=float))
    return names, G.to_numpy(dtype=float), out[0], out[1], out[2]


class LabelledResult:
    """A Result whose matrices and trait vectors come back as DataFrames and Series
    labelled by the trait names; everything else as the Result has it."""

    def __init__(self, result, names):
        self._result = result
        self._names = list(names)

    def __getattr__(self, key):
        value = getattr(self._result, key)
        n = len(self._names)
        shape = getattr(value, "shape", None)
        if shape == (n, n):
            return _pandas().DataFrame(value, index=self._names, columns=self._names)
        if shape == (n,) and key in ("weights", "heritabilities"):
            return _pandas().Series(value, index=self._names)
        return value

    def __repr__(self):
        return repr(self._result)

    def __getstate__(self):
        return {"result": self._result, "names": self._names}

    def __setstate__(self, state):
        self._result = state["result"]
        self._names = state["names"]
