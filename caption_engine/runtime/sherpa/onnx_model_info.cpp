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

// A small message held in memory, walked the same way.
struct SmallMessage {
  std::string bytes;
  MemorySource source;
  ProtoWalker walker;
  explicit SmallMessage(std::string b) : bytes(std::move(b)), source(bytes), walker(source) {}
  SmallMessage(const SmallMessage&) = delete;
};

// The string key and value of an entry (metadata), or the domain and integer version (opset).
bool readEntry(std::string bytes, uint64_t keyField, uint64_t valueField, bool intValue,
               std::string& key, std::string& value, int64_t& number) {
  SmallMessage m(std::move(bytes));
  uint64_t pos = 0;
  const uint64_t end = m.bytes.size();
  Field f;
  while (pos < end) {
    if (!m.walker.next(pos, end, f)) return false;
    if (f.number == keyField && f.type == 2) {
      if (!m.walker.bytes(f, key)) return false;
    } else if (f.number == valueField && f.type == 2 && !intValue) {
      if (!m.walker.bytes(f, value)) return false;
    } else if (f.number == valueField && f.type == 0 && intValue) {
      number = static_cast<int64_t>(f.value);
    }
  }
  return true;
}

// The shape of a TensorProto type: its element type and dimensions.
bool readTensorType(ProtoWalker& w, uint64_t pos, uint64_t end, OnnxTensorInfo& t) {
  Field f;
  while (pos < end) {
    if (!w.next(pos, end, f)) return false;
    if (f.number == typeProto::kElemType && f.type == 0) {
      t.elementType = static_cast<int32_t>(f.value);
    } else if (f.number == typeProto::kShape && f.type == 2) {
      t.hasShape = true;
      t.dims.clear();
      uint64_t dpos = f.begin;
      Field dim;
      while (dpos < f.end) {
        if (!w.next(dpos, f.end, dim)) return false;
        if (dim.number != typeProto::kDim || dim.type != 2) continue;
        if (t.dims.size() >= kMostDims) return false;
        int64_t size = -1;
        uint64_t vpos = dim.begin;
        Field v;
        while (vpos < dim.end) {
          if (!w.next(vpos, dim.end, v)) return false;
          if (v.number == typeProto::kDimValue && v.type == 0) size = static_cast<int64_t>(v.value);
        }
        t.dims.push_back(size < 0 ? -1 : size);
      }
    }
  }
  return true;
}

// A ValueInfoProto: the name, and the tensor type when it is one.
bool readValueInfo(std::string bytes, OnnxTensorInfo& t) {
  SmallMessage m(std::move(bytes));
  uint64_t pos = 0;
  const uint64_t end = m.bytes.size();
  Field f;
  while (pos < end) {
    if (!m.walker.next(pos, end, f)) return false;
    if (f.number == valueInfo::kName && f.type == 2) {
      if (!m.walker.bytes(f, t.name)) return false;
    } else if (f.number == valueInfo::kType && f.type == 2) {
      uint64_t tpos = f.begin;
      Field tt;
      while (tpos < f.end) {
        if (!m.walker.next(tpos, f.end, tt)) return false;
        if (tt.number == typeProto::kTensorType && tt.type == 2 &&
            !readTensorType(m.walker, tt.begin, tt.end, t))
          return false;
      }
    }
  }
  return true;
}

// The name of a TensorProto whose payload (the weights) may be large: its fields are walked and
// only the name is read.
bool readTensorName(ProtoWalker& w, uint64_t pos, uint64_t end, std::string& name) {
  Field f;
  while (pos < end) {
    if (!w.next(pos, end, f)) return false;
    if (f.number == tensor::kName && f.type == 2 && !w.bytes(f, name)) return false;
  }
  return true;
}

bool readGraph(ProtoWalker& w, uint64_t pos, uint64_t end, OnnxModelInfo& info, std::string& why) {
  auto bad = [&](const char* reason) {
    why = reason;
    return false;
  };
  std::vector<OnnxTensorInfo> inputs;
  std::set<std::string> weights;
  Field f;
  while (pos < end) {
    if (!w.next(pos, end, f)) return bad("malformed graph");
    if (f.type != 2) continue;
    if (f.number == graph::kInput || f.number == graph::kOutput) {
      std::string bytes;
      OnnxTensorInfo t;
      if (!w.bytes(f, bytes) || !readValueInfo(std::move(bytes), t))
        return bad("malformed graph input or output");
      auto& list = f.number == graph::kInput ? inputs : info.outputs;
      if (list.size() >= kMostTensors) return bad("too many graph inputs or outputs");
      list.push_back(std::move(t));
    } else if (f.number == graph::kInitializer) {
      std::string name;
      if (!readTensorName(w, f.begin, f.end, name)) return bad("malformed weights");
      weights.insert(std::move(name));
    } else if (f.number == graph::kSparseInitializer) {
      uint64_t spos = f.begin;
      Field s;
      while (spos < f.end) {
        if (!w.next(spos, f.end, s)) return bad("malformed weights");
        if (s.number != tensor::kSparseValues || s.type != 2) continue;
        std::string name;
        if (!readTensorName(w, s.begin, s.end, name)) return bad("malformed weights");
        weights.insert(std::move(name));
      }
    }
  }
  info.inputs.clear();
  for (OnnxTensorInfo& t : inputs) {
    if (!weights.count(t.name)) info.inputs.push_back(std::move(t));
  }
  return true;
}

std::optional<OnnxModelInfo> readModel(ByteSource& source, const std::string& name,
                                       std::string* error) {
  std::string why;
  auto fail = [&](const std::string& reason) -> std::optional<OnnxModelInfo> {
    if (error) *error = name + " is not an ONNX model (" + reason + ")";
    return std::nullopt;
  };
  ProtoWalker w(source);
  OnnxModelInfo info;
  bool sawIrVersion = false;
  uint64_t pos = 0;
  const uint64_t end = source.size();
  Field f;
  bool sawGraph = false;
  Field graphField;
  while (pos < end) {
    if (!w.next(pos, end, f)) return fail(pos >= end ? "truncated" : "malformed field");
    if (f.number == model::kIrVersion && f.type == 0) {
      info.irVersion = static_cast<int64_t>(f.value);
      sawIrVersion = true;
    } else if ((f.number == model::kOpsetImport || f.number == model::kMetadataProps) &&
               f.type == 2) {
      std::string bytes, key, value;
      int64_t version = 0;
      if (!w.bytes(f, bytes)) return fail("oversized entry");
      if (f.number == model::kMetadataProps) {
        if (!readEntry(std::move(bytes), entry::kKey, entry::kValue, false, key, value, version))
          return fail("malformed metadata");
        info.metadata[key] = value;
      } else {
        if (!readEntry(std::move(bytes), opset::kDomain, opset::kVersion, true, key, value,
                       version))
          return fail("malformed operator set");
        info.opsets[key] = version;
      }
    } else if (f.number == model::kGraph && f.type == 2) {
      sawGraph = true;
      graphField = f;
    }
  }
  if (!sawIrVersion || info.irVersion <= 0) return fail("no IR version");
  info.hasGraph = sawGraph && graphField.end > graphField.begin;
  if (!info.hasGraph) return fail("no graph");
  if (!readGraph(w, graphField.begin, graphField.end, info, why)) return fail(why);
  return info;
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
