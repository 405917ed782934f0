# Many runs in one process, as a loop of runs or several threads make them: every result is its run made
# alone, its summary worked out whenever it is first looked at, and nothing one call changes reaches another.
import copy
import pickle
import threading

import pytest

import selftune

# Runs that differ in what a call changes: the seed, the estimator, the step count, the blocks.
RUNS = [dict(steps=150), dict(steps=150, seed=2, estimator__forgetting=0.98),
        dict(steps=120, controller={"synthesis": "ug2_back", "tuning": {}}),
        dict(steps=150, estimator={"forgetting": 0.97}, setpoint__period=80)]


@pytest.fixture(scope="module")
def alone():
    """Each run made on its own, its summary read at once."""
    out = []
    for kwargs in RUNS:
        r = selftune.simulate(**kwargs)
        r.summary
        out.append(r)
    return out


def test_summaries_read_late_are_their_own_runs(alone):
    late = [selftune.simulate(**kwargs) for kwargs in RUNS for _ in range(2)]
    for i, r in reversed(list(enumerate(late))):
        assert r == alone[i // 2], RUNS[i // 2]


def test_changes_of_one_call_do_not_reach_the_next(alone, examples):
    # Between two runs of the same scenario, calls that change it every way a call can.
    ramp = examples / "ramp_tracking.toml"
    ramp_plain = selftune.simulate(file=ramp, steps=100)
    for kwargs in RUNS[1:]:
        selftune.simulate(**kwargs)
        selftune.simulate(file=ramp, steps=100, estimator__forgetting=0.9, controller__tuning__d1=-1.4)
        assert selftune.simulate(**RUNS[0]) == alone[0]
        assert selftune.simulate(file=ramp, steps=100) == ramp_plain
    with pytest.raises(selftune.ScenarioError):
        selftune.simulate(steps=150, estimator__forgetting=0.1)
    assert selftune.simulate(**RUNS[0]) == alone[0]


@pytest.mark.parametrize("how", [pickle.dumps, copy.deepcopy, copy.copy])
def test_a_copy_holds_the_summary_not_yet_read(alone, how):
    r = selftune.simulate(**RUNS[1])
    made = how(r)
    other = pickle.loads(made) if how is pickle.dumps else made
    assert other == alone[1] and r == alone[1]


def test_runs_on_threads_at_once_equal_the_runs_made_alone(alone):
    got = [None] * (3 * len(RUNS))
    start = threading.Barrier(len(got))

    def run(i):
        start.wait()
        got[i] = selftune.simulate(**RUNS[i % len(RUNS)])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(got))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # One result's summary asked for on several threads at once.
    shared = got[0]
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(shared.summary)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 8 and all(s == alone[0].summary for s in seen)
    for i, r in enumerate(got):
        assert r == alone[i % len(RUNS)], RUNS[i % len(RUNS)]
