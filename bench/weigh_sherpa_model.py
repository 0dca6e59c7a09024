#!/usr/bin/python3
"""Gives a fabricated transducer (tests/speech/make_sherpa_models.py) the memory weight of a real
model without changing what it recognizes: its joiner gets a weight of the given size that every
run reads a row of and adds, times zero, to its scores. The row read depends on the input, so the
runtime cannot fold the weight away.

  weigh_sherpa_model.py SOURCE_DIR TARGET_DIR MIB
"""
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

JOINER = "joiner-epoch-99-avg-1.onnx"


def main():
    source, target, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(source, target)
    model = onnx.load(os.path.join(source, JOINER))
    graph = model.graph
    columns = 256
    rows = max(1, mib * (1 << 20) // (4 * columns))
    weight = np.random.default_rng(7).standard_normal((rows, columns), dtype=np.float32)
    graph.initializer.append(numpy_helper.from_array(weight, "heavy"))
    graph.initializer.append(numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"))
    scores = graph.output[0].name
    for node in graph.node:
        node.output[:] = ["unweighted" if o == scores else o for o in node.output]
    graph.node.extend([
        helper.make_node("ReduceSum", ["encoder_out"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "zero"], ["nothing"]),
        helper.make_node("Cast", ["nothing"], ["row"], to=TensorProto.INT64),
        helper.make_node("Gather", ["heavy", "row"], ["picked"], axis=0),
        helper.make_node("ReduceSum", ["picked"], ["picked_total"], keepdims=0),
        helper.make_node("Mul", ["picked_total", "zero"], ["no_change"]),
        helper.make_node("Add", ["unweighted", "no_change"], [scores]),
    ])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(target, JOINER))


if __name__ == "__main__":
    main()
