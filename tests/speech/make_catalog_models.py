#!/usr/bin/python3
"""Fabricates one model of each kind the model catalog recommends, with the inputs, outputs,
cache tensors and metadata sherpa-onnx reads for that kind, and hand-set weights whose output is
known, and packs each as a release archive is packed.

  make_catalog_models.py OUTDIR

writes
  OUTDIR/zipformer2/  a streaming zipformer2 transducer laid out and named as the catalog's
                      default English model (int8 encoder, decoder and joiner, tokens.txt): the
                      encoder takes T = 45 feature frames a chunk, uses the first
                      decode_chunk_len = 32 of them (the rest is right context) and gives 8
                      output frames, with two encoder stacks' six cache tensors each plus
                      embed_states and processed_lens, in sherpa-onnx's order; it keeps the last
                      frame's loudness in cached_conv1_0 and emits a token at a tone's onset
                      ("HELLO" for 440 Hz, "WORLD" for 4 kHz), across chunk boundaries too;
  OUTDIR/nemo-ctc/    a streaming NeMo CTC model (model.onnx, tokens.txt) whose caches do what a
                      fast-conformer's do: cache_last_channel holds the last 8 frames of each of
                      two layers, cache_last_time the last 4, cache_last_channel_len how many are
                      filled; the previous frame's loudness comes from cache_last_channel, so a
                      tone emits one token at its onset even when it spans chunks ("hello",
                      "world");
  OUTDIR/punct/       an online punctuation and casing model (CNN-BiLSTM's interface:
                      model.int8.onnx and bpe.vocab, metadata COMMA, PERIOD, QUESTION, UPPER,
                      CAP, MIX_CASE) that capitalises, upper-cases and punctuates by word:
                      "hello world how are you i am fine" -> "Hello world. How are you? I am
                      fine.";
  OUTDIR/archives/<name>.tar.bz2  each of them as a release archive: every member under a
                      directory named after the archive, float and int8 files, a README and a
                      test recording beside the model's files.

The tone detector is that of make_sherpa_models.py, whose helpers are used here.
"""
import io
import os
import shutil
import sys
import tarfile

import numpy as np
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_sherpa_models as base  # noqa: E402

FEAT = base.FEAT
F = TensorProto.FLOAT
I64 = TensorProto.INT64
I32 = TensorProto.INT32

# The default English model's file names.
ZIPFORMER2_FILES = {
    "encoder": "encoder-epoch-99-avg-1-chunk-16-left-64.int8.onnx",
    "decoder": "decoder-epoch-99-avg-1-chunk-16-left-64.int8.onnx",
    "joiner": "joiner-epoch-99-avg-1-chunk-16-left-64.int8.onnx",
}

# Two encoder stacks, one layer each.
ENCODER_DIMS = [8, 8]
QUERY_HEAD_DIMS = [4, 4]
VALUE_HEAD_DIMS = [4, 4]
NUM_HEADS = [1, 1]
CNN_KERNELS = [3, 3]
LEFT_CONTEXT = [4, 2]
T_FRAMES = 45
CHUNK_FRAMES = 32
OUT_FRAMES = CHUNK_FRAMES // base.SUBSAMPLING
EMBED_DIM = (((FEAT - 1) // 2) - 1) // 2  # 19, as sherpa-onnx computes it


def onset_graph(nodes, inits, loud, prev_first, out):
    """loud [N, T', 2] and prev_first [N, 1, 2] (the frame before) -> out [N, T', 2], 1 where a
    band becomes loud."""
    inits += [base.const(out + "_s0", np.array([0], dtype=np.int64)),
              base.const(out + "_sm1", np.array([-1], dtype=np.int64)),
              base.const(out + "_ax1", np.array([1], dtype=np.int64)),
              base.const(out + "_one", np.array(1.0, dtype=np.float32))]
    nodes += [
        helper.make_node("Concat", [prev_first, loud], [out + "_with_prev"], axis=1),
        helper.make_node("Slice", [out + "_with_prev", out + "_s0", out + "_sm1", out + "_ax1"],
                         [out + "_prev"]),
        helper.make_node("Sub", [out + "_one", out + "_prev"], [out + "_quiet_before"]),
        helper.make_node("Mul", [loud, out + "_quiet_before"], [out]),
    ]


def loudness_graph(nodes, inits, frames, out):
    """frames [N, T, 80] -> out [N, T/4, 2]: 1 where the low or the high band is loud."""
    base.frames_mean(frames, out + "_xm", nodes, inits)
    inits += [base.const(out + "_bands_w", base.band_matrix()),
              base.const(out + "_threshold", np.array(base.THRESHOLD, dtype=np.float32))]
    nodes += [
        helper.make_node("MatMul", [out + "_xm", out + "_bands_w"], [out + "_bands"]),
        helper.make_node("Greater", [out + "_bands", out + "_threshold"], [out + "_b"]),
        helper.make_node("Cast", [out + "_b"], [out], to=F),
    ]


def zipformer2_encoder(path):
    nodes, inits = [], []
    inits += [base.const("s0", np.array([0], dtype=np.int64)),
              base.const("s1", np.array([1], dtype=np.int64)),
              base.const("s2", np.array([2], dtype=np.int64)),
              base.const("s8", np.array([8], dtype=np.int64)),
              base.const("sm1", np.array([-1], dtype=np.int64)),
              base.const("sbig", np.array([1 << 30], dtype=np.int64)),
              base.const("chunk", np.array([CHUNK_FRAMES], dtype=np.int64)),
              base.const("ax1", np.array([1], dtype=np.int64)),
              base.const("ax2", np.array([2], dtype=np.int64)),
              base.const("zero", np.array(0.0, dtype=np.float32)),
              base.const("onef", np.array(1.0, dtype=np.float32)),
              base.const("out_frames", np.array(OUT_FRAMES, dtype=np.int64))]
    # The chunk proper: the first decode_chunk_len frames; the rest is right context.
    nodes.append(helper.make_node("Slice", ["x", "s0", "chunk", "ax1"], ["x_chunk"]))
    loudness_graph(nodes, inits, "x_chunk", "loud")
    # The loudness of the frame before this chunk, kept in cached_conv1_0's first two channels.
    nodes += [
        helper.make_node("Slice", ["cached_conv1_0", "s0", "s2", "ax1"], ["prev_c"]),  # [N,2,1]
        helper.make_node("Transpose", ["prev_c"], ["prev_first"], perm=[0, 2, 1]),  # [N,1,2]
    ]
    onset_graph(nodes, inits, "loud", "prev_first", "onset")
    nodes += [
        helper.make_node("Slice", ["onset", "s0", "s1", "ax2"], ["first"]),
        helper.make_node("Mul", ["first", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "onef"], ["ones"]),
        helper.make_node("Concat", ["onset", "ones"], ["encoder_out"], axis=2),
        # The last frame's loudness into the cache, the other channels kept at zero.
        helper.make_node("Slice", ["loud", "sm1", "sbig", "ax1"], ["last"]),  # [N,1,2]
        helper.make_node("Transpose", ["last"], ["last_c"], perm=[0, 2, 1]),  # [N,2,1]
        helper.make_node("Slice", ["cached_conv1_0", "s2", "s8", "ax1"], ["rest_c"]),
        helper.make_node("Mul", ["rest_c", "zero"], ["rest_zero"]),
        helper.make_node("Concat", ["last_c", "rest_zero"], ["new_cached_conv1_0"], axis=1),
        helper.make_node("Add", ["processed_lens", "out_frames"], ["new_processed_lens"]),
        helper.make_node("Identity", ["embed_states"], ["new_embed_states"]),
    ]
    inputs = [helper.make_tensor_value_info("x", F, ["N", T_FRAMES, FEAT])]
    outputs = [helper.make_tensor_value_info("encoder_out", F, ["N", OUT_FRAMES, 3])]
    for i, dim in enumerate(ENCODER_DIMS):
        key = QUERY_HEAD_DIMS[i] * NUM_HEADS[i]
        value = VALUE_HEAD_DIMS[i] * NUM_HEADS[i]
        left = LEFT_CONTEXT[i]
        shapes = [("cached_key_%d" % i, [left, "N", key]),
                  ("cached_nonlin_attn_%d" % i, [1, "N", left, 3 * dim // 4]),
                  ("cached_val1_%d" % i, [left, "N", value]),
                  ("cached_val2_%d" % i, [left, "N", value]),
                  ("cached_conv1_%d" % i, ["N", dim, CNN_KERNELS[i] // 2]),
                  ("cached_conv2_%d" % i, ["N", dim, CNN_KERNELS[i] // 2])]
        for name, shape in shapes:
            inputs.append(helper.make_tensor_value_info(name, F, shape))
            outputs.append(helper.make_tensor_value_info("new_" + name, F, shape))
            if name != "cached_conv1_0":
                nodes.append(helper.make_node("Identity", [name], ["new_" + name]))
    inputs += [helper.make_tensor_value_info("embed_states", F, ["N", 128, 3, EMBED_DIM]),
               helper.make_tensor_value_info("processed_lens", I64, ["N"])]
    outputs += [helper.make_tensor_value_info("new_embed_states", F, ["N", 128, 3, EMBED_DIM]),
                helper.make_tensor_value_info("new_processed_lens", I64, ["N"])]
    graph = helper.make_graph(nodes, "fabricated_zipformer2_encoder", inputs, outputs, inits)
    vec = lambda v: ",".join(str(x) for x in v)  # noqa: E731
    base.save(graph, path, {
        "model_type": "zipformer2", "version": "1", "model_author": "quorvel tests",
        "comment": "fabricated streaming zipformer2 encoder",
        "encoder_dims": vec(ENCODER_DIMS), "query_head_dims": vec(QUERY_HEAD_DIMS),
        "value_head_dims": vec(VALUE_HEAD_DIMS), "num_heads": vec(NUM_HEADS),
        "num_encoder_layers": vec([1] * len(ENCODER_DIMS)),
        "cnn_module_kernels": vec(CNN_KERNELS), "left_context_len": vec(LEFT_CONTEXT),
        "T": T_FRAMES, "decode_chunk_len": CHUNK_FRAMES})


def zipformer2_dir(d):
    os.makedirs(d, exist_ok=True)
    vocab = len(base.TRANSDUCER_TOKENS)
    base.write_tokens(os.path.join(d, "tokens.txt"), base.TRANSDUCER_TOKENS)
    zipformer2_encoder(os.path.join(d, ZIPFORMER2_FILES["encoder"]))
    base.lstm_decoder(os.path.join(d, ZIPFORMER2_FILES["decoder"]), vocab)
    base.lstm_joiner(os.path.join(d, ZIPFORMER2_FILES["joiner"]), vocab)


# NeMo: two layers, 8 frames of attention context, a model width of 16, convolutions that keep 4.
NEMO_LAYERS, NEMO_CONTEXT, NEMO_WIDTH, NEMO_CONV = 2, 8, 16, 4
NEMO_WINDOW, NEMO_SHIFT = 20, 16


def nemo_ctc(path):
    # tokens: "hello", "world", then the blank (NeMo puts it last and does not count it).
    vocab = 3
    nodes, inits = [], []
    inits += [base.const("s0", np.array([0], dtype=np.int64)),
              base.const("s2", np.array([2], dtype=np.int64)),
              base.const("sm1", np.array([-1], dtype=np.int64)),
              base.const("sm4", np.array([-NEMO_CONV], dtype=np.int64)),
              base.const("sneg_ctx", np.array([-NEMO_CONTEXT], dtype=np.int64)),
              base.const("sbig", np.array([1 << 30], dtype=np.int64)),
              base.const("shift", np.array([NEMO_SHIFT], dtype=np.int64)),
              base.const("ax1", np.array([1], dtype=np.int64)),
              base.const("ax2", np.array([2], dtype=np.int64)),
              base.const("ax3", np.array([3], dtype=np.int64)),
              base.const("pad", np.array([0, 0, 0, 0, 0, NEMO_WIDTH - 2], dtype=np.int64)),
              base.const("layers", np.array([1, NEMO_LAYERS, 1, 1], dtype=np.int64)),
              base.const("four", np.array(base.SUBSAMPLING, dtype=np.int64)),
              base.const("ctx_len", np.array(NEMO_CONTEXT, dtype=np.int64)),
              base.const("frames_out", np.array(NEMO_SHIFT // base.SUBSAMPLING, dtype=np.int64))]
    nodes += [
        # [N, 80, W] -> [N, W, 80]; the chunk proper is the first chunk_shift frames.
        helper.make_node("Transpose", ["audio_signal"], ["x"], perm=[0, 2, 1]),
        helper.make_node("Slice", ["x", "s0", "shift", "ax1"], ["x_chunk"]),
    ]
    loudness_graph(nodes, inits, "x_chunk", "loud")  # [N, T', 2]
    nodes += [
        # Each output frame as the layers' cache holds it: its loudness, padded to the width.
        helper.make_node("Pad", ["loud", "pad"], ["frame"]),  # [N, T', 16]
        helper.make_node("Unsqueeze", ["frame", "ax1"], ["frame1"]),  # [N, 1, T', 16]
        helper.make_node("Tile", ["frame1", "layers"], ["frames"]),  # [N, 2, T', 16]
        # The frame before this chunk: the newest row of the first layer's channel cache.
        helper.make_node("Slice", ["cache_last_channel", "sm1", "sbig", "ax2"], ["newest"]),
        helper.make_node("Slice", ["newest", "s0", "s2", "ax3"], ["newest2"]),  # [N,2,1,2]
        helper.make_node("ReduceMax", ["newest2"], ["prev_first"], axes=[1], keepdims=0),  # [N,1,2]
    ]
    onset_graph(nodes, inits, "loud", "prev_first", "onset")
    scale = 40.0
    w = np.zeros((2, vocab), dtype=np.float32)
    b = np.zeros((vocab,), dtype=np.float32)
    w[0, 0] = scale       # hello at a low tone's onset
    w[1, 1] = scale       # world at a high tone's onset
    b[:] = [-scale / 2, -scale / 2, scale / 4]  # blank otherwise, near certainly
    inits += [base.const("w", w), base.const("b", b)]
    nodes += [
        helper.make_node("MatMul", ["onset", "w"], ["mm"]),
        helper.make_node("Add", ["mm", "b"], ["logits"]),
        helper.make_node("LogSoftmax", ["logits"], ["log_probs"], axis=-1),
        helper.make_node("Sub", ["length", "four"], ["length_less"]),
        helper.make_node("Div", ["length_less", "four"], ["encoded_len"]),
        # The caches move on: the newest 8 frames, the newest 4 for the convolutions.
        helper.make_node("Concat", ["cache_last_channel", "frames"], ["channel_all"], axis=2),
        helper.make_node("Slice", ["channel_all", "sneg_ctx", "sbig", "ax2"],
                         ["cache_last_channel_next"]),
        helper.make_node("Transpose", ["frames"], ["frames_t"], perm=[0, 1, 3, 2]),
        helper.make_node("Concat", ["cache_last_time", "frames_t"], ["time_all"], axis=3),
        helper.make_node("Slice", ["time_all", "sm4", "sbig", "ax3"], ["cache_last_time_next"]),
        helper.make_node("Add", ["cache_last_channel_len", "frames_out"], ["len_grown"]),
        helper.make_node("Min", ["len_grown", "ctx_len"], ["cache_last_channel_len_next"]),
    ]
    graph = helper.make_graph(
        nodes, "fabricated_nemo_streaming_ctc",
        [helper.make_tensor_value_info("audio_signal", F, ["N", FEAT, NEMO_WINDOW]),
         helper.make_tensor_value_info("length", I64, ["N"]),
         helper.make_tensor_value_info("cache_last_channel", F,
                                       ["N", NEMO_LAYERS, NEMO_CONTEXT, NEMO_WIDTH]),
         helper.make_tensor_value_info("cache_last_time", F,
                                       ["N", NEMO_LAYERS, NEMO_WIDTH, NEMO_CONV]),
         helper.make_tensor_value_info("cache_last_channel_len", I64, ["N"])],
        [helper.make_tensor_value_info("log_probs", F, ["N", "T", vocab]),
         helper.make_tensor_value_info("encoded_len", I64, ["N"]),
         helper.make_tensor_value_info("cache_last_channel_next", F,
                                       ["N", NEMO_LAYERS, NEMO_CONTEXT, NEMO_WIDTH]),
         helper.make_tensor_value_info("cache_last_time_next", F,
                                       ["N", NEMO_LAYERS, NEMO_WIDTH, NEMO_CONV]),
         helper.make_tensor_value_info("cache_last_channel_len_next", I64, ["N"])],
        inits)
    base.save(graph, path, {
        "vocab_size": vocab - 1, "normalize_type": "", "subsampling_factor": base.SUBSAMPLING,
        "window_size": NEMO_WINDOW, "chunk_shift": NEMO_SHIFT, "model_type": "EncDecCTCModelBPE",
        "cache_last_channel_dim1": NEMO_LAYERS, "cache_last_channel_dim2": NEMO_CONTEXT,
        "cache_last_channel_dim3": NEMO_WIDTH, "cache_last_time_dim1": NEMO_LAYERS,
        "cache_last_time_dim2": NEMO_WIDTH, "cache_last_time_dim3": NEMO_CONV})


def nemo_dir(d):
    os.makedirs(d, exist_ok=True)
    base.write_tokens(os.path.join(d, "tokens.txt"), ["\u2581hello", "\u2581world", "<blk>"])
    nemo_ctc(os.path.join(d, "model.onnx"))


# The punctuation model's vocabulary: pieces 0-2 are fixed by sherpa-onnx (<unk>, <s>, </s>);
# whole words, then single letters so that any lower-case word can be spelled.
PUNCT_WORDS = ["hello", "world", "how", "are", "you", "i", "am", "fine"]
CASES = {"hello": 2, "how": 2, "i": 1}              # 1 upper, 2 capitalised
PUNCTS = {"world": 2, "you": 3, "fine": 2, "am": 0}  # 1 comma, 2 period, 3 question


def punct_vocab():
    pieces = [("<unk>", 0.0), ("<s>", 0.0), ("</s>", 0.0)]
    pieces += [("\u2581" + w, 0.0) for w in PUNCT_WORDS]
    pieces += [("\u2581", -5.0)]
    pieces += [(chr(c), -10.0) for c in range(ord("a"), ord("z") + 1)]
    return pieces


def punct_model(path, vocab):
    n = len(vocab)
    case_table = np.zeros((n, 4), dtype=np.float32)
    punct_table = np.zeros((n, 4), dtype=np.float32)
    case_table[:, 0] = 1.0
    punct_table[:, 0] = 1.0
    ids = {p: i for i, (p, _) in enumerate(vocab)}
    for word, c in CASES.items():
        case_table[ids["\u2581" + word], c] = 5.0
    for word, p in PUNCTS.items():
        punct_table[ids["\u2581" + word], p] = 5.0
    nodes, inits = [], []
    inits += [base.const("flat", np.array([-1], dtype=np.int64)),
              base.const("one_i", np.array(1, dtype=np.int32)),
              base.const("two_i", np.array(2, dtype=np.int32)),
              base.const("case_table", case_table), base.const("punct_table", punct_table)]
    nodes += [
        helper.make_node("Reshape", ["token_ids", "flat"], ["tokens"]),
        helper.make_node("Reshape", ["valid_ids", "flat"], ["valids"]),
        # A word's first piece: valid, and neither <s> nor </s>.
        helper.make_node("Equal", ["valids", "one_i"], ["is_valid"]),
        helper.make_node("Equal", ["tokens", "one_i"], ["is_bos"]),
        helper.make_node("Equal", ["tokens", "two_i"], ["is_eos"]),
        helper.make_node("Or", ["is_bos", "is_eos"], ["is_mark"]),
        helper.make_node("Not", ["is_mark"], ["not_mark"]),
        helper.make_node("And", ["is_valid", "not_mark"], ["is_word"]),
        helper.make_node("NonZero", ["is_word"], ["where"]),
        helper.make_node("Reshape", ["where", "flat"], ["positions"]),
        helper.make_node("Gather", ["tokens", "positions"], ["words"], axis=0),
        helper.make_node("Gather", ["case_table", "words"], ["case_logits"], axis=0),
        helper.make_node("Gather", ["punct_table", "words"], ["punct_logits"], axis=0),
        # label_lens is read as the real model reads it, to keep the interface whole.
        helper.make_node("Identity", ["label_lens"], ["label_lens_seen"]),
    ]
    graph = helper.make_graph(
        nodes, "fabricated_cnn_bilstm_punctuation",
        [helper.make_tensor_value_info("token_ids", I32, ["N", 200]),
         helper.make_tensor_value_info("valid_ids", I32, ["N", 200]),
         helper.make_tensor_value_info("label_lens", I32, ["N"])],
        [helper.make_tensor_value_info("case_logits", F, ["T", 4]),
         helper.make_tensor_value_info("punct_logits", F, ["T", 4]),
         helper.make_tensor_value_info("label_lens_seen", I32, ["N"])],
        inits)
    base.save(graph, path, {"COMMA": 1, "PERIOD": 2, "QUESTION": 3,
                            "UPPER": 1, "CAP": 2, "MIX_CASE": 3})


def punct_dir(d):
    os.makedirs(d, exist_ok=True)
    vocab = punct_vocab()
    with open(os.path.join(d, "bpe.vocab"), "w", encoding="utf-8") as out:
        for piece, score in vocab:
            out.write("%s\t%g\n" % (piece, score))
    punct_model(os.path.join(d, "model.int8.onnx"), vocab)


def pack(model_dir, archive, root, float_copies):
    """A release archive: the model's files under `root`, float copies of the int8 files as the
    releases carry both, a README and a test recording."""
    def add(tar, name, data):
        info = tarfile.TarInfo(root + "/" + name)
        info.size = len(data)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(data))

    with tarfile.open(archive, "w:bz2", format=tarfile.GNU_FORMAT) as tar:
        dirinfo = tarfile.TarInfo(root)
        dirinfo.type = tarfile.DIRTYPE
        dirinfo.mode = 0o755
        tar.addfile(dirinfo)
        add(tar, "README.md", b"Fabricated for the tests of Quorvel Captions.\n")
        for name in sorted(os.listdir(model_dir)):
            with open(os.path.join(model_dir, name), "rb") as f:
                data = f.read()
            add(tar, name, data)
            if float_copies and name.endswith(".int8.onnx"):
                add(tar, name.replace(".int8.onnx", ".onnx"), data)
        add(tar, "test_wavs/0.wav", bytes(4000))


def main():
    out = sys.argv[1]
    tmp = out + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    zipformer2_dir(os.path.join(tmp, "zipformer2"))
    nemo_dir(os.path.join(tmp, "nemo-ctc"))
    punct_dir(os.path.join(tmp, "punct"))
    archives = os.path.join(tmp, "archives")
    os.makedirs(archives)
    for name, model, root in [("zipformer2", "fabricated-streaming-zipformer2-en", True),
                              ("nemo-ctc", "fabricated-streaming-nemo-ctc-en", False),
                              ("punct", "fabricated-online-punct-en", True)]:
        pack(os.path.join(tmp, name), os.path.join(archives, model + ".tar.bz2"), model, root)
    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)


if __name__ == "__main__":
    main()
