"""The node-test sweeps' worker processes: a model that kills or stalls its worker is that model's crash or hang,
and the models after it still get their records, in order."""
import importlib.util
import sys
import textwrap

from conftest import SOURCE_DIR


def common():
    spec = importlib.util.spec_from_file_location("node_sweep_common", SOURCE_DIR / "scripts" / "node_sweep_common.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_crash_and_hang_are_the_models_own(tmp_path):
    worker = tmp_path / "worker.py"
    worker.write_text(textwrap.dedent("""
        import os, sys, time
        sys.path.insert(0, {scripts!r})
        from node_sweep_common import serve

        def one(folder):
            name = os.path.basename(folder)
            if name == "crash":
                sys.stderr.write("the worker's last words\\n")
                os._exit(7)
            if name == "hang":
                time.sleep(3600)
            if name == "raises":
                raise ValueError("no record")
            print("a dependency's print")
            sys.stderr.write(("log of " + name + "\\n") * 200)
            return {{"name": name, "pid": os.getpid()}}

        serve(one)
    """).format(scripts=str(SOURCE_DIR / "scripts")))
    names = ["a", "b", "crash", "c", "hang", "d", "raises", "e"]
    # The limit is one a starved worker's start and record still meet on a loaded machine; only "hang" passes it.
    limit = 20
    for fresh in (False, True):
        seen = []
        records = common().run_all([tmp_path / n for n in names], [sys.executable, str(worker)], timeout=limit,
                                   fresh=fresh, on_record=lambda folder, rec: seen.append(folder.name))
        assert seen == names
        assert [r.get("name") for r in records] == ["a", "b", None, "c", None, "d", None, "e"]
        assert records[2]["crash"][0] == 7 and "the worker's last words" in records[2]["crash"][1]
        assert records[4] == {"hang": limit}
        assert records[6]["crash"][0] == 1 and "ValueError: no record" in records[6]["crash"][1]
        # What the model before it logged (in the same worker) is not part of a crash's text.
        assert "log of" not in records[6]["crash"][1]
        # One worker serves models in turn until one takes it down; with fresh every model gets its own.
        pids = [records[k]["pid"] for k in (0, 1, 3, 5, 7)]
        assert len(set(pids)) == (5 if fresh else 4)


def test_onnx_runtimes_own_quoted_words_are_not_judged_as_ours():
    """A clear refusal that quotes ONNX Runtime's words as its last layer is clear to both sweeps, whatever those words
    hold; the same internals in our own layer are not."""
    spec = importlib.util.spec_from_file_location("quantize_node_sweep", SOURCE_DIR / "scripts" / "quantize_node_sweep.py")
    sweep = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sweep)
    ours = ("ONNX Runtime could not set up a StringNormalizer without a name, writing 'y': the locale 'xx' is not "
            "installed on this machine (ONNX Runtime's words follow): install it, or give the node a 'locale'")
    theirs = "Failed to construct locale with name:xx:locale::facet::_S_create_c_locale name not valid"

    def record(text):
        return {"op_types": ["StringNormalizer"], "steps": {"calibrator": {"type": "RuntimeError", "text": text}}}

    assert sweep.classify(record(ours + " | cause: " + theirs))[0] == "refused-clear"
    assert sweep.classify(record(ours.replace("(ONNX Runtime's words follow)", "") + " | cause: " + theirs))[0] == \
        "refused-unclear"


def test_a_crash_is_recorded_by_its_stderrs_tail(capsys):
    """The fatal line is the last a dying worker writes, after the model's own log: the sweeps record a crash by the
    tail of its stderr, which the opset sweep's summary once cut off by printing the head of the whole."""
    def script(name):
        sys.path.insert(0, str(SOURCE_DIR / "scripts"))
        spec = importlib.util.spec_from_file_location(name, SOURCE_DIR / "scripts" / (name + ".py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    crash = {"crash": (-6, "a line of the model's log\n" * 100 + "terminate called: the fatal line\n")}
    opsets = script("opset_sweep")
    rec = opsets.record_of("/models/m.onnx|11", dict(crash), 60)
    assert rec["model"] == "m" and rec["opset"] == 11
    rec["class"], rec["detail"] = opsets.compare(rec, None)
    assert opsets.summary([rec]) == 1
    assert capsys.readouterr().out.splitlines()[-1].endswith("terminate called: the fatal line")
    assert opsets.record_of("/models/m.onnx|11", {"hang": 60}, 60)["hang"] == "no result in 60 s"
    shaped = script("node_float_sweep").shaped("/data/test_m", dict(crash), 60)["crash"]
    assert shaped == common().crash_text(crash["crash"]) and shaped.startswith("exit -6: ")
    assert shaped.endswith("terminate called: the fatal line")
