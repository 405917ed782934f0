# Blocks from Python against the command line of the same build: the catalogue, one step (eval), runs over
# sequences (run), what a block declares (info), array shapes and types, and the errors with their messages.
import concurrent.futures
import json

import numpy as np
import pytest

import selftune


def bits(a):
    """The bit patterns of float64 values, so that equality is exact (NaN included, -0 told from 0)."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def cli_floats(text):
    return np.array([[float(v) for v in line.split()] for line in text.splitlines()])


def test_catalogue_is_blocks_json(cli):
    status, out, _ = cli("blocks", "--json")
    assert status == 0
    got = selftune.blocks()
    assert [b["parameter_names"] for b in got] == [[p["name"] for p in b["parameters"]] for b in got]
    for b in got:
        del b["parameter_names"]
    assert got == json.loads(out)


# (block, dialog parameters, input vector): every family and port layout, inputs where the rules branch.
EVAL_CASES = [
    ("ug2_back", [], [-1.25, 0.25, 0.5, 0.125, 1]),
    ("ug2_params", [], [-1.25, 0.25, 0.5, 0.125, 1]),
    ("ug3_filt", [], [-1.9, 0.02, 1.2, 0.03, -0.25, 0.01, 0.5, 10]),
    ("pole2_m_v1", [], [-1.5, 0.05, 0.56, 0.04, 1, 0.7, 0.3]),
    ("pole2_r", [3], [-1.5, 0.05, 0.56, 0.04, 2, 0, 0, 1, -1.5, 0.72, -0.108]),
    ("pole3_dual", [], [-1.9, 0.02, 1.2, 0.03, -0.25, 0.01, 1, 0.8, 0.2]),
    ("fset2_a", [], [-1.5, 0.05, 0.56, 0.04]),
    ("law_coef", [0.1], [1, 1.5, -1, 0.25, -1, 0, 0]),
    ("law_ahead", [1, 1, 1, 1], [1, 0.2, 0.5, 0.1, 2, -1, 1, 0.3, 0]),
    ("ug2_back", [], [float("nan"), 0.25, 0.5, 0.125, 1]),  # a non-finite model: the block's own answer
]


@pytest.mark.parametrize("name,params,x", EVAL_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(EVAL_CASES)])
def test_eval_bit_equal_to_command_line(cli, name, params, x):
    args = ["eval", name] + [a for p in params for a in ("-p", repr(float(p)))] + ["--"] + [repr(v) for v in x]
    status, out, err = cli(*args)
    assert status == 0, err
    y = selftune.Block(name, params=params).eval(x)
    assert y.dtype == np.float64 and y.shape == (selftune.Block(name, params=params).output_width,)
    assert np.array_equal(bits(y), bits(cli_floats(out)[0]))


def rows_text(X):
    return "".join(" ".join("%.17g" % v for v in row) + "\n" for row in X)


def law_rows(rng, n, width, coef):
    """Rows of a law's input: random signals in the first columns, fixed coefficients, a fed-back u_prev."""
    X = np.empty((n, width))
    X[:, : width - len(coef) - 1] = rng.standard_normal((n, width - len(coef) - 1))
    X[:, width - len(coef) - 1 : -1] = coef
    X[:, -1] = rng.uniform(-2, 2, n)
    return X


# (block, dialog parameters, rows): the five laws with state, and a stateless synthesis block over a
# changing model.
def run_cases():
    rng = np.random.default_rng(20240611)
    model = np.column_stack([rng.uniform(-1.6, -1.2, 50), rng.uniform(0.01, 0.1, 50), rng.uniform(0.4, 0.6, 50),
                             rng.uniform(0.01, 0.1, 50), np.ones(50)])
    return [
        ("law_coef", [0.1], law_rows(rng, 200, 7, [1.5, -1, 0.25, -1, 0])),
        ("law_four", [1], law_rows(rng, 200, 7, [1.2, -0.5, 0.1, 0.05, -0.01])),
        ("law_threepoly", [1], law_rows(rng, 200, 9, [0.8, 1.1, -0.4, 0.05, -0.7, -0.3])),
        ("law_params", [1, 10, 0.5], np.column_stack([rng.standard_normal((200, 2)),
                                                      np.tile([2.4, 2.17, 0.54], (200, 1))])),
        ("law_ahead", [1, 1, 2, 2], law_rows(rng, 200, 11, [1, 0.2, 0.5, -0.1, 0.3, 1, 0.2, 0.1])),
        ("ug2_bilin", [], model),
    ]


@pytest.mark.parametrize("name,params,X", run_cases(), ids=[c[0] for c in run_cases()])
def test_run_bit_equal_to_command_line(cli, name, params, X):
    args = ["run", name] + [a for p in params for a in ("-p", repr(float(p)))]
    status, out, err = cli(*args, stdin=rows_text(X))
    assert status == 0, err
    b = selftune.Block(name, params=params)
    Y = b.run(X)
    assert Y.dtype == np.float64 and Y.shape == (len(X), b.output_width) and Y.flags.c_contiguous
    assert np.array_equal(bits(Y), bits(cli_floats(out)))
    # Each run starts from the initial conditions; step() continues one.
    assert np.array_equal(bits(b.run(X)), bits(Y))
    b.restart()
    assert np.array_equal(bits(np.array([b.step(x) for x in X])), bits(Y))


def test_inputs_of_any_numeric_layout_give_the_same_numbers():
    b = selftune.Block("law_coef", params=[1])
    X = np.arange(35, dtype=np.int64).reshape(5, 7) % 4
    Y = b.run(X.astype(np.float64))
    assert np.array_equal(b.run(X), Y)                        # integers converted
    assert np.array_equal(b.run(np.asfortranarray(X)), Y)     # column-major
    assert np.array_equal(b.run(X.tolist()), Y)               # nested lists
    assert np.array_equal(b.run(np.hstack([X, X])[:, :7]), Y)  # a strided view
    assert b.run(np.empty((0, 7))).shape == (0, 1)
    assert b.eval(np.float32([1, 2, 3, 4, 5, 6, 7])).dtype == np.float64


@pytest.mark.parametrize("name,params", [("law_coef", [0.1]), ("pole2_r", [3]), ("law_ahead", [1, 0, 2, 2]),
                                         ("ug2_back", [])])
def test_info_as_selftune_info(cli, name, params):
    status, out, err = cli("info", name, *[a for p in params for a in ("-p", repr(float(p)))])
    assert status == 0, err
    b = selftune.Block(name, params=params)
    assert b.info == json.loads(out)
    assert (b.input_names, b.output_names) == (b.info["input_names"], b.info["output_names"])
    assert (b.input_width, b.output_width) == (len(b.input_names), len(b.output_names))
    assert b.has_state == (b.info["discrete_states"] > 0)


# (command-line arguments after "eval", Block arguments, input): each way a block is refused.
ERROR_CASES = [
    (["nosuch", "--", "1"], ("nosuch", []), [1]),                                         # no such plug-in
    (["law_coef", "-p", "nan", "--", "1"], ("law_coef", [float("nan")]), [1]),            # a refused parameter
    (["law_coef", "--", "1"], ("law_coef", []), [1]),                                     # parameters missing
    (["law_ahead", "-p", "1", "-p", "1", "-p", "1", "-p", "0", "--", "1"], ("law_ahead", [1, 1, 1, 0]), [1]),
    (["pole2_r", "-p", "[]", "--", "1"], ("pole2_r", [[]]), [1]),                          # an empty parameter
    (["ug2_back", "--", "1", "2"], ("ug2_back", []), [1, 2]),                              # a short input
]


@pytest.mark.parametrize("args,block,x", ERROR_CASES, ids=[" ".join(c[0][:3]) for c in ERROR_CASES])
def test_errors_carry_the_command_line_message(cli, args, block, x):
    status, _, err = cli("eval", *args)
    assert status == 2
    with pytest.raises(selftune.BlockError) as e:
        selftune.Block(block[0], params=block[1]).eval(x)
    assert isinstance(e.value, ValueError) and isinstance(e.value, selftune.Error)
    assert err == f"selftune: eval: {e.value}\n"


def test_errors_say_where_they_were_raised():
    cases = [(lambda: selftune.Block("pole2_r"), selftune.BlockError, (None, "pole2_r", "sizing")),
             (lambda: selftune.Block("no_such_block"), selftune.BlockError, (None, "no_such_block", "loading")),
             (lambda: selftune.simulate(overrides={"estimator.forgetting": 0.1}), selftune.ScenarioError,
              ("estimator.forgetting", None, None)),
             (lambda: selftune.Block("ug2_back").eval([1, 2]), selftune.BlockError, (None, "ug2_back", None))]
    for fault, kind, site in cases:
        with pytest.raises(kind) as e:
            fault()
        assert (e.value.key, e.value.block, e.value.call) == site, str(e.value)


def test_refusals_of_python_values():
    with pytest.raises(TypeError):
        selftune.Block("law_coef", params=["0.1"])
    with pytest.raises(selftune.BlockError, match="law_coef: run expects a 2-D array of rows of 7"):
        selftune.Block("law_coef", params=[1]).run(np.zeros((3, 6)))
    b = selftune.Block("law_coef", params=[1])
    with pytest.raises(selftune.BlockError, match="parameter 3"):
        b.set_param(2, 1.0)
    # The sample period is fixed once sized; a tunable value is checked by the block's rules.
    with pytest.raises(selftune.BlockError, match="parameter 1 is not tunable"):
        b.set_param(0, 2.0)
    assert b.params == [[1.0]]
    pid = selftune.Block("law_params", params=[1, 10, 0.5])
    with pytest.raises(selftune.BlockError, match=r"law_params: parameter 2 \(N\) must be a finite number, got inf"):
        pid.set_param(1, float("inf"))
    pid.set_param(1, 5.0)
    assert pid.params == [[1.0], [5.0], [0.5]]


def test_one_block_on_many_threads_gives_the_outputs_of_one_thread():
    # run() lets other threads go on while it steps; calls on one block still take turns.
    b = selftune.Block("law_coef", params=[1])
    rng = np.random.default_rng(7)
    X = rng.uniform(-1, 1, size=(20000, 7))
    Y = b.run(X)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(lambda _: b.run(X), range(16)))
    assert all(np.array_equal(bits(r), bits(Y)) for r in runs)


def own_doc(item):
    """An item's docstring without the call signature pybind11 puts on its first line."""
    doc = (getattr(item, "__doc__", None) or "").strip()
    name = getattr(item, "__name__", "")
    if name and doc.startswith(name + "("):
        doc = doc.partition("\n")[2].strip()
    return doc


def test_every_public_item_says_what_it_is():
    """Every public function, class, method and property of the module has a docstring of its own, as every
    scenario key has its line on the scenario page."""
    items = {n: getattr(selftune, n) for n in selftune.__all__}
    assert set(items) >= {"Block", "Result", "simulate", "blocks"}
    classes = [c for c in items.values() if isinstance(c, type) and c.__module__.startswith("selftune")]
    assert selftune.Block in classes and selftune.Result in classes
    missing = [n for n, item in items.items() if callable(item) and not isinstance(item, type) and not own_doc(item)]
    for c in classes:
        missing += [c.__name__] if not own_doc(c) else []
        for name, attr in vars(c).items():
            if name.startswith("_") or not (callable(attr) or isinstance(attr, property)):
                continue
            if not own_doc(attr):
                missing.append(c.__name__ + "." + name)
    assert missing == []
