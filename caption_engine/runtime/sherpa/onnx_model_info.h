// What can be read from an ONNX model file without loading it: its IR version, the operator set
// versions it imports, its metadata properties, and the inputs and outputs of its graph with
// their element types and shapes. The file is walked as the protocol-buffer message it must be
// (ModelProto), seeking over the nodes and the weights, so a large model costs a few reads.
//
// Used to turn away, before the recognizer sees them, files that onnxruntime would refuse in a
// way that ends the process (its exceptions are not caught on the way to us), and graphs whose
// inputs and outputs are not those their model type is run with.
//
// Threads: plain functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::speech {

// One input or output of a graph.
struct OnnxTensorInfo {
  std::string name;
  int32_t elementType = 0;    // TensorProto.DataType (1: float, 7: int64); 0 when not declared
  bool hasShape = false;      // whether a shape is declared at all
  std::vector<int64_t> dims;  // each dimension's size, or -1 for a named or unknown one
};

struct OnnxModelInfo {
  int64_t irVersion = 0;
  // Operator set version of each imported domain ("" is the default ONNX domain).
  std::map<std::string, int64_t> opsets;
  std::map<std::string, std::string> metadata;
  bool hasGraph = false;
  // The inputs a caller feeds, in the graph's order (inputs that are weights of the graph itself,
  // as older files list them, are left out), and the outputs.
  std::vector<OnnxTensorInfo> inputs;
  std::vector<OnnxTensorInfo> outputs;
};

// The model's information, or nothing with *error saying why the file is not an ONNX model.
std::optional<OnnxModelInfo> readOnnxModelInfo(const std::filesystem::path& file,
                                               std::string* error);
// The same for a model held in memory; `name` stands for the file in messages.
std::optional<OnnxModelInfo> readOnnxModelInfo(std::string_view bytes, const std::string& name,
                                               std::string* error);

}  // namespace quorvel::speech
