#include "caption_engine/runtime/sherpa/onnx_model_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace quorvel::speech {

namespace {

// Field numbers of the messages read here (onnx.proto3).
namespace model {
constexpr uint64_t kIrVersion = 1, kGraph = 7, kOpsetImport = 8, kMetadataProps = 14;
}
namespace graph {
constexpr uint64_t kInitializer = 5, kInput = 11, kOutput = 12, kSparseInitializer = 15;
}
namespace entry {  // StringStringEntryProto
constexpr uint64_t kKey = 1, kValue = 2;
}
namespace opset {  // OperatorSetIdProto
constexpr uint64_t kDomain = 1, kVersion = 2;
}
namespace valueInfo {  // ValueInfoProto
constexpr uint64_t kName = 1, kType = 2;
}
namespace typeProto {  // TypeProto, TypeProto.Tensor, TensorShapeProto and its Dimension
constexpr uint64_t kTensorType = 1, kElemType = 1, kShape = 2, kDim = 1, kDimValue = 1;
}
namespace tensor {  // TensorProto, SparseTensorProto
constexpr uint64_t kName = 8, kSparseValues = 1;
}

// What is read whole (a metadata entry, an opset entry, the declaration of one input) is small;
// a larger one is no model we can use.
constexpr uint64_t kLargestReadMessage = 1 << 20;
// More inputs or outputs than any streaming model has.
constexpr size_t kMostTensors = 100'000;
constexpr size_t kMostDims = 64;

// The bytes of a model, read at offsets: a file through a window, or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Copies n bytes at offset; false when they are not all there.
  virtual bool read(uint64_t offset, void* out, size_t n) = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, void* out, size_t n) override {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::string_view bytes_;
};

class FileSource : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size), window_(kWindow) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* out, size_t n) override {
    if (offset > size_ || n > size_ - offset) return false;
    auto* to = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (offset < windowStart_ || offset >= windowStart_ + windowLength_) {
        if (!fill(offset)) return false;
      }
      const size_t at = static_cast<size_t>(offset - windowStart_);
      const size_t take = std::min(n, windowLength_ - at);
      std::memcpy(to, window_.data() + at, take);
      to += take;
      offset += take;
      n -= take;
    }
    return true;
  }

 private:
  static constexpr size_t kWindow = 64 * 1024;
  bool fill(uint64_t offset) {
    windowStart_ = offset;
    windowLength_ = 0;
    while (windowLength_ < kWindow && offset + windowLength_ < size_) {
      const ssize_t got = ::pread(fd_, window_.data() + windowLength_, kWindow - windowLength_,
                                  static_cast<off_t>(offset + windowLength_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      windowLength_ += static_cast<size_t>(got);
    }
    return windowLength_ > 0;
  }

  int fd_;
  uint64_t size_;
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0;
  size_t windowLength_ = 0;
};

// One field of a message: its number, its wire type, and its varint value or the range of its
// length-delimited payload.
struct Field {
  uint64_t number = 0;
  uint64_t type = 0;
  uint64_t value = 0;
  uint64_t begin = 0, end = 0;
};

// Walks the fields of messages held in a source.
class ProtoWalker {
 public:
  explicit ProtoWalker(ByteSource& source) : source_(source) {}

  // The field at pos (before end); pos moves past it. False when the bytes are no field.
  bool next(uint64_t& pos, uint64_t end, Field& f) {
    uint64_t tag = 0;
    if (!varint(pos, end, tag)) return false;
    f.number = tag >> 3;
    f.type = tag & 7;
    if (f.number == 0) return false;
    switch (f.type) {
      case 0:
        return varint(pos, end, f.value);
      case 1:
      case 5: {
        const uint64_t n = f.type == 1 ? 8 : 4;
        if (end - pos < n) return false;
        pos += n;
        return true;
      }
      case 2: {
        uint64_t n = 0;
        if (!varint(pos, end, n) || n > end - pos) return false;
        f.begin = pos;
        f.end = pos + n;
        pos = f.end;
        return true;
      }
      default:  // groups are not used by ONNX
        return false;
    }
  }

  // Calls visit(field) for each field of the message in [begin, end); false when the bytes are no
  // fields or visit returns false.
  template <class Visit>
  bool each(uint64_t begin, uint64_t end, Visit&& visit) {
    Field f;
    for (uint64_t pos = begin; pos < end;) {
      if (!next(pos, end, f) || !visit(f)) return false;
    }
    return true;
  }

  // The payload of a length-delimited field, when it is not over `limit` bytes.
  bool bytes(const Field& f, std::string& out, uint64_t limit = kLargestReadMessage) {
    if (f.end - f.begin > limit) return false;
    out.resize(static_cast<size_t>(f.end - f.begin));
    return source_.read(f.begin, out.data(), out.size());
  }

 private:
  bool varint(uint64_t& pos, uint64_t end, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = 0;
      if (pos >= end || !source_.read(pos, &b, 1)) return false;
      ++pos;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  ByteSource& source_;
};

// The string key and value of an entry (metadata), or the domain and integer version (opset).
bool readEntry(ProtoWalker& w, const Field& entry, uint64_t keyField, uint64_t valueField,
               bool intValue, std::string& key, std::string& value, int64_t& number) {
  if (entry.end - entry.begin > kLargestReadMessage) return false;
  return w.each(entry.begin, entry.end, [&](const Field& f) {
    if (f.number == keyField && f.type == 2) return w.bytes(f, key);
    if (f.number == valueField && f.type == 2 && !intValue) return w.bytes(f, value);
    if (f.number == valueField && f.type == 0 && intValue) number = static_cast<int64_t>(f.value);
    return true;
  });
}

// The element type and dimensions of a TypeProto.Tensor.
bool readTensorType(ProtoWalker& w, const Field& type, OnnxTensorInfo& t) {
  return w.each(type.begin, type.end, [&](const Field& f) {
    if (f.number == typeProto::kElemType && f.type == 0) {
      t.elementType = static_cast<int32_t>(f.value);
      return true;
    }
    if (f.number != typeProto::kShape || f.type != 2) return true;
    t.hasShape = true;
    t.dims.clear();
    return w.each(f.begin, f.end, [&](const Field& dim) {
      if (dim.number != typeProto::kDim || dim.type != 2) return true;
      if (t.dims.size() >= kMostDims) return false;
      int64_t size = -1;
      const bool ok = w.each(dim.begin, dim.end, [&](const Field& v) {
        if (v.number == typeProto::kDimValue && v.type == 0) size = static_cast<int64_t>(v.value);
        return true;
      });
      t.dims.push_back(size < 0 ? -1 : size);
      return ok;
    });
  });
}

// A ValueInfoProto: the name, and the tensor type when it is one.
bool readValueInfo(ProtoWalker& w, const Field& info, OnnxTensorInfo& t) {
  if (info.end - info.begin > kLargestReadMessage) return false;
  return w.each(info.begin, info.end, [&](const Field& f) {
    if (f.number == valueInfo::kName && f.type == 2) return w.bytes(f, t.name);
    if (f.number != valueInfo::kType || f.type != 2) return true;
    return w.each(f.begin, f.end, [&](const Field& type) {
      return type.number != typeProto::kTensorType || type.type != 2 || readTensorType(w, type, t);
    });
  });
}

// The name of a TensorProto whose payload (the weights) may be large: its fields are walked and
// only the name is read.
bool readTensorName(ProtoWalker& w, const Field& tensorField, std::string& name) {
  return w.each(tensorField.begin, tensorField.end, [&](const Field& f) {
    return f.number != tensor::kName || f.type != 2 || w.bytes(f, name);
  });
}

// The graph's inputs (less its weights) and outputs; `why` says what is wrong with it, if anything.
bool readGraph(ProtoWalker& w, const Field& graphField, OnnxModelInfo& info, std::string& why) {
  std::vector<OnnxTensorInfo> inputs;
  std::set<std::string> weights;
  const auto refuse = [&](const char* reason) {
    why = reason;
    return false;
  };
  const bool ok = w.each(graphField.begin, graphField.end, [&](const Field& f) {
    if (f.type != 2) return true;
    if (f.number == graph::kInput || f.number == graph::kOutput) {
      auto& list = f.number == graph::kInput ? inputs : info.outputs;
      OnnxTensorInfo t;
      if (!readValueInfo(w, f, t)) return refuse("malformed graph input or output");
      if (list.size() >= kMostTensors) return refuse("too many graph inputs or outputs");
      list.push_back(std::move(t));
      return true;
    }
    const auto weight = [&](const Field& tensorField) {
      std::string name;
      if (!readTensorName(w, tensorField, name)) return refuse("malformed weights");
      weights.insert(std::move(name));
      return true;
    };
    if (f.number == graph::kInitializer) return weight(f);
    if (f.number != graph::kSparseInitializer) return true;
    return w.each(f.begin, f.end, [&](const Field& sparse) {
      return sparse.number != tensor::kSparseValues || sparse.type != 2 || weight(sparse);
    });
  });
  if (!ok) {
    if (why.empty()) why = "malformed graph";
    return false;
  }
  for (OnnxTensorInfo& t : inputs) {
    if (!weights.count(t.name)) info.inputs.push_back(std::move(t));
  }
  return true;
}

std::optional<OnnxModelInfo> readModel(ByteSource& source, const std::string& name,
                                       std::string* error) {
  OnnxModelInfo info;
  bool sawIrVersion = false;
  std::optional<Field> graphField;
  std::string why = "malformed field";
  const auto refuse = [&](const char* reason) {
    why = reason;
    return false;
  };
  ProtoWalker w(source);
  const bool ok = w.each(0, source.size(), [&](const Field& f) {
    if (f.number == model::kIrVersion && f.type == 0) {
      info.irVersion = static_cast<int64_t>(f.value);
      sawIrVersion = true;
    } else if (f.number == model::kMetadataProps && f.type == 2) {
      std::string key, value;
      int64_t unused = 0;
      if (!readEntry(w, f, entry::kKey, entry::kValue, false, key, value, unused))
        return refuse("malformed metadata");
      info.metadata[key] = value;
    } else if (f.number == model::kOpsetImport && f.type == 2) {
      std::string domain, unused;
      int64_t version = 0;
      if (!readEntry(w, f, opset::kDomain, opset::kVersion, true, domain, unused, version))
        return refuse("malformed operator set");
      info.opsets[domain] = version;
    } else if (f.number == model::kGraph && f.type == 2) {
      graphField = f;
    }
    return true;
  });
  if (ok && (!sawIrVersion || info.irVersion <= 0)) why = "no IR version";
  if (ok && sawIrVersion && info.irVersion > 0) {
    info.hasGraph = graphField && graphField->end > graphField->begin;
    why = info.hasGraph ? "" : "no graph";
    if (info.hasGraph && readGraph(w, *graphField, info, why)) return info;
  }
  if (error) *error = name + " is not an ONNX model (" + why + ")";
  return std::nullopt;
}

}  // namespace

std::optional<OnnxModelInfo> readOnnxModelInfo(const std::filesystem::path& file,
                                               std::string* error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    if (error) *error = "cannot read " + file.string();
    return std::nullopt;
  }
  FileSource source(fd, static_cast<uint64_t>(st.st_size));
  auto info = readModel(source, file.filename().string(), error);
  ::close(fd);
  return info;
}

std::optional<OnnxModelInfo> readOnnxModelInfo(std::string_view bytes, const std::string& name,
                                               std::string* error) {
  MemorySource source(bytes);
  return readModel(source, name, error);
}

}  // namespace quorvel::speech
