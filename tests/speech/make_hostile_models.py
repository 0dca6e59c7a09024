#!/usr/bin/python3
"""Hostile variants of the fabricated streaming models (make_sherpa_models.py): metadata values
that are empty, negative, huge, not numbers or zero; graph inputs and outputs removed or added;
model types swapped; constants inside the graphs tampered with; bytes flipped and files cut;
tokens.txt broken; graphs that hang or grow without bound when they run.

  make_hostile_models.py OUTDIR          the named regression cases the tests use
  make_hostile_models.py OUTDIR --all    every variant (some hundreds), for measuring

Each variant is a model directory OUTDIR/<name>; OUTDIR/index.tsv lists name, class and what
was changed, one line each. Everything is derived deterministically from the two good models.
"""
import os
import random
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# The build runs this from the source tree, which it must leave as it found it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_sherpa_models as good  # noqa: E402

CTC_MODEL = "model.onnx"
ENCODER = "encoder-epoch-99-avg-1.onnx"
DECODER = "decoder-epoch-99-avg-1.onnx"
JOINER = "joiner-epoch-99-avg-1.onnx"

METADATA_VALUES = [
    ("empty", ""),
    ("negative", "-1"),
    ("huge", "99999999999999999999"),
    ("letters", "abc"),
    ("zero", "0"),
    ("fraction", "1.5"),
    ("spaced", " 16"),
    ("nine-nines", "999999999"),
    ("list", "16,16"),
]


class Variants:
    def __init__(self, out, bases):
        self.out = out
        self.bases = bases
        self.index = []

    def make(self, name, kind, base, what, change):
        """Copies the base model to OUTDIR/name and lets change(dir) break it."""
        d = os.path.join(self.out, name)
        shutil.copytree(self.bases[base], d)
        change(d)
        self.index.append((name, kind, what))

    def write_index(self):
        with open(os.path.join(self.out, "index.tsv"), "w", encoding="utf-8") as f:
            for row in self.index:
                f.write("\t".join(row) + "\n")


def edit_model(path, edit):
    model = onnx.load(path)
    edit(model)
    onnx.save(model, path)


def set_metadata(key, value):
    def edit(model):
        for p in model.metadata_props:
            if p.key == key:
                p.value = value
                return
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    return edit


def metadata_keys(path):
    return [p.key for p in onnx.load(path).metadata_props]


def initializers(path):
    return [(t.name, numpy_helper.to_array(t)) for t in onnx.load(path).graph.initializer]


def replace_initializer(name, array):
    def edit(model):
        for i, t in enumerate(model.graph.initializer):
            if t.name == name:
                model.graph.initializer[i].CopyFrom(numpy_helper.from_array(array, name))
    return edit


def tampered(array, how):
    """A tampered copy of a constant: grown, made huge, NaN, negated, or its shape changed."""
    a = np.array(array)
    if how == "huge":
        return (np.ones_like(a) * (1e30 if a.dtype.kind == "f" else (1 << 40))).astype(a.dtype)
    if how == "nan":
        return np.full_like(a, np.nan) if a.dtype.kind == "f" else (a * 0 - 7).astype(a.dtype)
    if how == "plus-one":
        return (a + 1).astype(a.dtype)
    if how == "reshaped":
        flat = a.reshape(-1)
        return np.concatenate([flat, flat[:1]]).astype(a.dtype) if flat.size else flat
    raise ValueError(how)


def remove_output(index):
    def edit(model):
        del model.graph.output[index]
    return edit


def remove_input(index):
    def edit(model):
        del model.graph.input[index]
    return edit


def add_output():
    def edit(model):
        first = model.graph.input[0]
        model.graph.node.append(helper.make_node("Identity", [first.name], ["extra_out"]))
        model.graph.output.append(helper.make_tensor_value_info("extra_out", TensorProto.FLOAT,
                                                                None))
    return edit


def swap_outputs(model):
    outs = list(model.graph.output)
    if len(outs) >= 2:
        a, b = onnx.ValueInfoProto(), onnx.ValueInfoProto()
        a.CopyFrom(outs[0])
        b.CopyFrom(outs[1])
        model.graph.output[0].CopyFrom(b)
        model.graph.output[1].CopyFrom(a)


def hang_on_first_chunk(model):
    """A loop of 2^62 steps whose count feeds the CTC model's length output: the first chunk
    never finishes."""
    g = model.graph
    body = helper.make_graph(
        [helper.make_node("Add", ["v_in", "one_b"], ["v_out"]),
         helper.make_node("Identity", ["cond_in"], ["cond_out"])],
        "count",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond_in", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_in", TensorProto.INT64, [])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_out", TensorProto.INT64, [])],
        [numpy_helper.from_array(np.array(1, dtype=np.int64), "one_b")])
    g.initializer.extend([
        numpy_helper.from_array(np.array(1 << 62, dtype=np.int64), "hang_trips"),
        numpy_helper.from_array(np.array(True), "hang_cond"),
        numpy_helper.from_array(np.array(0, dtype=np.int64), "hang_zero")])
    # The loop starts from the length input, so it cannot be computed ahead of time.
    g.node.append(helper.make_node("ReduceSum", ["length"], ["hang_start"], keepdims=0))
    g.node.append(helper.make_node("Loop", ["hang_trips", "hang_cond", "hang_start"],
                                   ["hang_count"], body=body))
    g.node.append(helper.make_node("Mul", ["hang_count", "hang_zero"], ["hang_nothing"]))
    _route_length_through(g, "hang_nothing")


def grow_without_bound(model):
    """A 2.5 GiB tensor made from the length input on every chunk: memory runs away."""
    g = model.graph
    g.initializer.extend([
        numpy_helper.from_array(np.array([640 * 1024 * 1024], dtype=np.int64), "grow_shape"),
        numpy_helper.from_array(np.array(0, dtype=np.int64), "grow_zero")])
    g.node.append(helper.make_node("Cast", ["length"], ["grow_len_f"], to=TensorProto.FLOAT))
    g.node.append(helper.make_node("Expand", ["grow_len_f", "grow_shape"], ["grow_big"]))
    g.node.append(helper.make_node("ReduceSum", ["grow_big"], ["grow_sum"], keepdims=0))
    g.node.append(helper.make_node("Cast", ["grow_sum"], ["grow_sum_i"], to=TensorProto.INT64))
    g.node.append(helper.make_node("Mul", ["grow_sum_i", "grow_zero"], ["grow_nothing"]))
    _route_length_through(g, "grow_nothing")


def _route_length_through(g, scalar):
    """encoded_len becomes encoded_len + scalar, so the scalar must be computed."""
    for node in g.node:
        for i, out in enumerate(node.output):
            if out == "encoded_len":
                node.output[i] = "encoded_len_before"
    g.node.append(helper.make_node("Add", ["encoded_len_before", scalar], ["encoded_len"]))


def joiner_scores_too_few(d):
    """The recognizer reads a score for every token from a joiner output that has five."""
    tokens = good.TRANSDUCER_TOKENS + ["\u2581T%d" % i for i in range(100000)]
    good.write_tokens(os.path.join(d, "tokens.txt"), tokens)
    good.lstm_decoder(os.path.join(d, DECODER), len(tokens))
    os.remove(os.path.join(d, "bpe.vocab"))

    def undeclared(model):
        model.graph.output[0].CopyFrom(
            helper.make_tensor_value_info("logit", TensorProto.FLOAT, None))
    edit_model(os.path.join(d, JOINER), undeclared)


def flip_bytes(path, seed, count):
    data = bytearray(open(path, "rb").read())
    rng = random.Random(seed)
    for _ in range(count):
        i = rng.randrange(len(data))
        data[i] ^= 1 << rng.randrange(8)
    open(path, "wb").write(bytes(data))


def truncate(path, fraction):
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate(int(size * fraction))


def write_tokens(d, lines):
    with open(os.path.join(d, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))


def regression_cases(v):
    """One case of each kind that once ended or stalled the process, by name."""
    for name, kind, base, part, key, value in (
            ("empty-metadata-value", "metadata", "ctc", CTC_MODEL, "window_size", ""),
            ("negative-metadata-value", "metadata", "transducer", ENCODER, "decode_chunk_len",
             "-1"),
            ("huge-metadata-value", "metadata", "ctc", CTC_MODEL, "vocab_size",
             "99999999999999999999"),
            ("zero-chunk-shift", "metadata", "ctc", CTC_MODEL, "chunk_shift", "0"),
            ("letters-chunk-length", "metadata", "transducer", ENCODER, "decode_chunk_len", "abc"),
            ("huge-layer-count", "metadata", "transducer", ENCODER, "num_encoder_layers",
             "999999999"),
            ("model-type-swapped", "graph", "transducer", ENCODER, "model_type", "conformer")):
        v.make(name, kind, base, "%s %s = %r" % (part, key, value),
               lambda d, p=part, k=key, val=value: edit_model(os.path.join(d, p),
                                                            set_metadata(k, val)))
    v.make("encoder-output-removed", "graph", "transducer", "encoder output next_c removed",
           lambda d: edit_model(os.path.join(d, ENCODER), remove_output(2)))
    v.make("ctc-output-removed", "graph", "ctc", "output cache_last_time_next removed",
           lambda d: edit_model(os.path.join(d, CTC_MODEL), remove_output(3)))
    v.make("tampered-reshape-constant", "constant", "ctc", "frame-grouping shape changed",
           lambda d: edit_model(os.path.join(d, CTC_MODEL), replace_initializer(
               "xm_shape", np.array([0, -1, 3, 80], dtype=np.int64))))
    v.make("tampered-encoder-constant", "constant", "transducer",
           "state slice bound in the encoder changed",
           lambda d: edit_model(os.path.join(d, ENCODER), replace_initializer(
               "sbig", np.array([-(1 << 30)], dtype=np.int64))))
    v.make("joiner-scores-too-few", "runs", "transducer",
           "100,005 tokens, a joiner that scores 5 and does not declare how many",
           joiner_scores_too_few)
    v.make("broken-bpe-vocab", "runs", "transducer", "bpe.vocab lines without scores",
           lambda d: open(os.path.join(d, "bpe.vocab"), "w").write("\x00garbage\n\n\t\t\n"))
    v.make("hangs-when-run", "runs", "ctc", "a loop of 2^62 steps on every chunk",
           lambda d: edit_model(os.path.join(d, CTC_MODEL), hang_on_first_chunk))
    v.make("memory-runs-away", "runs", "ctc", "a 2.5 GiB tensor on every chunk",
           lambda d: edit_model(os.path.join(d, CTC_MODEL), grow_without_bound))


def all_cases(v):
    parts = {"ctc": [CTC_MODEL], "transducer": [ENCODER, DECODER, JOINER]}
    for base, files in parts.items():
        for f in files:
            path = os.path.join(v.bases[base], f)
            short = f.split("-")[0].replace(".onnx", "")
            for key in metadata_keys(path):
                for label, value in METADATA_VALUES:
                    v.make("meta-%s-%s-%s-%s" % (base, short, key, label), "metadata", base,
                           "%s %s = %r" % (f, key, value),
                           lambda d, f=f, k=key, val=value:
                               edit_model(os.path.join(d, f), set_metadata(k, val)))
            graph = onnx.load(path).graph
            for side, count, remove in (("output", len(graph.output), remove_output),
                                        ("input", len(graph.input), remove_input)):
                for i in range(count):
                    v.make("graph-%s-%s-remove-%s-%d" % (base, short, side, i), "graph", base,
                           "%s %s %d removed" % (f, side, i),
                           lambda d, f=f, i=i, r=remove: edit_model(os.path.join(d, f), r(i)))
            v.make("graph-%s-%s-extra-output" % (base, short), "graph", base,
                   "%s gains an output" % f,
                   lambda d, f=f: edit_model(os.path.join(d, f), add_output()))
            v.make("graph-%s-%s-swap-outputs" % (base, short), "graph", base,
                   "%s first two outputs swapped" % f,
                   lambda d, f=f: edit_model(os.path.join(d, f), swap_outputs))
            for name, array in initializers(path):
                for how in ("huge", "nan", "plus-one", "reshaped"):
                    v.make("const-%s-%s-%s-%s" % (base, short, name, how), "constant", base,
                           "%s constant %s %s" % (f, name, how),
                           lambda d, f=f, n=name, a=array, h=how: edit_model(
                               os.path.join(d, f), replace_initializer(n, tampered(a, h))))
            for seed in range(8):
                v.make("bytes-%s-%s-flip-%d" % (base, short, seed), "bytes", base,
                       "%s: 4 bits flipped (seed %d)" % (f, seed),
                       lambda d, f=f, s=seed: flip_bytes(os.path.join(d, f), s, 4))
            for frac in (0.1, 0.5, 0.9, 0.99):
                v.make("bytes-%s-%s-cut-%d" % (base, short, int(frac * 100)), "bytes", base,
                       "%s cut to %d%%" % (f, int(frac * 100)),
                       lambda d, f=f, fr=frac: truncate(os.path.join(d, f), fr))
    for model_type in ("conformer", "zipformer", "zipformer2", "", "LSTM", "whisper",
                       "nemo_ctc"):
        v.make("type-lstm-as-%s" % (model_type or "empty"), "graph", "transducer",
               "model_type %r on the lstm encoder" % model_type,
               lambda d, t=model_type: edit_model(os.path.join(d, ENCODER),
                                                  set_metadata("model_type", t)))
    # A CTC model's metadata on the transducer's encoder, and the other way round.
    v.make("type-ctc-keys-on-transducer", "graph", "ctc", "transducer encoder as model.onnx",
           lambda d: shutil.copy(os.path.join(v.bases["transducer"], ENCODER),
                                 os.path.join(d, CTC_MODEL)))
    v.make("type-transducer-parts-from-ctc", "graph", "transducer", "CTC model as the encoder",
           lambda d: shutil.copy(os.path.join(v.bases["ctc"], CTC_MODEL),
                                 os.path.join(d, ENCODER)))
    v.make("type-zipformer2-ctc-keys", "graph", "ctc", "zipformer2 CTC keys on the NeMo graph",
           lambda d: edit_model(os.path.join(d, CTC_MODEL), _as_zipformer2_ctc))
    tokens_ctc = ["\u2581hello 0", "\u2581world 1", "<blk> 2"]
    tokens_tr = ["%s %d" % (t, i) for i, t in enumerate(good.TRANSDUCER_TOKENS)]
    for base, lines in (("ctc", tokens_ctc), ("transducer", tokens_tr)):
        for label, broken in (
                ("empty", []),
                ("duplicate-id", lines + [lines[0].split()[0] + "x 0"]),
                ("letters-id", lines[:-1] + [lines[-1].split()[0] + " x"]),
                ("huge-id", lines[:-1] + [lines[-1].split()[0] + " 99999999999"]),
                ("gap", lines[:-1] + [lines[-1].split()[0] + " %d" % (len(lines) + 3)]),
                ("extra", lines + ["\u2581extra %d" % len(lines)]),
                ("fewer", lines[:-1]),
                ("three-fields", lines + ["a b %d" % len(lines)]),
                ("binary", ["\x00\x01 0"] + lines[1:])):
            v.make("tokens-%s-%s" % (base, label), "tokens", base, "tokens.txt %s" % label,
                   lambda d, b=broken: write_tokens(d, b))


def _as_zipformer2_ctc(model):
    del model.metadata_props[:]
    for k, val in (("encoder_dims", "2"), ("query_head_dims", "1"), ("value_head_dims", "1"),
                   ("num_heads", "1"), ("num_encoder_layers", "1"), ("cnn_module_kernels", "3"),
                   ("left_context_len", "4"), ("T", "16"), ("decode_chunk_len", "16")):
        set_metadata(k, val)(model)


def main():
    out = sys.argv[1]
    everything = "--all" in sys.argv[2:]
    tmp = out + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    bases_dir = tmp + "-bases"
    shutil.rmtree(bases_dir, ignore_errors=True)
    bases = {"ctc": os.path.join(bases_dir, "ctc"),
             "transducer": os.path.join(bases_dir, "transducer")}
    good.ctc_dir(bases["ctc"])
    good.transducer_dir(bases["transducer"])
    os.makedirs(tmp)
    v = Variants(tmp, bases)
    regression_cases(v)
    if everything:
        all_cases(v)
    v.write_index()
    shutil.rmtree(bases_dir)
    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)


if __name__ == "__main__":
    main()
