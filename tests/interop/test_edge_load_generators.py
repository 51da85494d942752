"""bench/edge_load's generators: edge-load-go (webtransport-go / quic-go ends) relays bulk data and
ping-pong through the real edge with every byte checked, its check catches a flipped byte, and
the bench with --generator both gives each generator its own column, a scenario one generator
leaves out shifting none of the other rows."""
import os
import pathlib
import sys
import types

import pytest

from interop_peers import Builder, Unavailable

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "edge_load"))

import framework  # noqa: E402
import scenarios_load  # noqa: E402

pytestmark = pytest.mark.timeout(300, func_only=True)


@pytest.fixture(scope="module")
def go_generator(build_dir):
    try:
        return Builder(build_dir).go_program("./loadgen", "edge-load-go")
    except Unavailable as e:
        pytest.skip(f"edge-load-go: {e}")


@pytest.fixture(scope="module")
def bench(build_dir, go_generator, tmp_path_factory):
    """The bench's own frame (stand-in AM, registered edge) with a ping channel and two bulk
    channels, driven by edge-load-go only."""
    if os.geteuid() != 0:
        pytest.skip("the edge runs in a private mount namespace: run as root")
    if not (build_dir / "edge" / "mossyconduit-edge").exists():
        pytest.fail("edge program not built")
    sc = framework.Scenario("t", None, lambda args: {
        "ping": [("p-a", "p-b")], "bulk": [("b-a", "b-b"), ("b-b", "b-a")]}, "", ("go",))
    args = types.SimpleNamespace(nice=0, ends=2, channels=2, baseline="")
    b = framework.Bench(args, pathlib.Path(build_dir).resolve(), [sc], {"go": go_generator})
    b.work = tmp_path_factory.mktemp("edge-load")
    b.start()
    yield b
    b.stop()


def test_go_generator_relays_checked_bytes_and_ping_pong(bench):
    gen = bench.generate(bench.plan("bulk", "bulk", warmup_s=0.5, duration_s=1))
    result = gen.wait(timeout=120)
    assert len(result["bytes"]) == 2 and all(n > 0 for n in result["bytes"]), result
    assert result["stack"].startswith("webtransport-go v0.")
    assert gen.edge_window["seconds"] > 0  # the marks reached the driver
    # The edge's datagram counters over the window: the bulk bytes arrived as datagrams, in calls
    # that each moved at least one of them.
    t = scenarios_load.traffic(gen, sum(result["bytes"]))
    assert t["datagrams_received"] >= sum(result["bytes"]) / 1500, t
    assert t["rx_per_call"] >= 1 and t["tx_per_call"] >= 1, t
    assert t["drops_pct"] is not None and t["calls_per_turn"] > 0, t
    ping = bench.generate(bench.plan("pingpong", "ping", warmup_s=0.2, duration_s=0.5,
                                     interval_ms=2, message_bytes=64)).wait(timeout=120)
    assert ping["rtt_ms"] and all(ms > 0 for ms in ping["rtt_ms"])


def test_go_generator_check_catches_a_flipped_byte(bench):
    gen = bench.generate(bench.plan("bulk", "bulk", warmup_s=0.5, duration_s=1,
                                    test_corrupt_at=100_003))
    with pytest.raises(RuntimeError, match="not the ones sent"):
        gen.wait(timeout=120)


def test_columns_match_rows_by_scenario():
    args = types.SimpleNamespace(baseline="", ends=1, channels=1)
    b = framework.Bench(args, pathlib.Path("/nonexistent"), [],
                        {"own": ["own-gen"], "go": ["go-gen"]})
    # "only_own" runs with one generator: its row must not push the go column's next row up.
    for gen, scenarios in (("own", ("a", "only_own", "c")), ("go", ("a", "c"))):
        for name in scenarios:
            b.label, b.gen, b.scenario = "edge", gen, name
            b.row(f"figure {name}", f"{gen} {name}")
    lines = [(first["figure"], {c[1]: r["measured"] for c, r in cells.items()})
             for first, cells in b.table_lines()]
    assert lines == [("figure a", {"own": "own a", "go": "go a"}),
                     ("figure only_own", {"own": "own only_own"}),
                     ("figure c", {"own": "own c", "go": "go c"})]
    assert [b.column_title(c) for c in b.columns] == ["own", "go"]
