/*
 * Finds and checks a streaming model directory without loading it. inspectSherpaModel first
 * requires the directory and tokens.txt, then picks one file per part with pickPart and takes the
 * transducer layout whenever any encoder, decoder or joiner file exists, else the CTC layout. It
 * then reads the tokens, checks every ONNX file's IR version and default operator set with
 * checkOnnx, and passes the read metadata and the token count to the rule checks of
 * sherpa_model_rules.h. The first failure is returned: missing when files are absent, broken when
 * they are there but would not load. looksLikeSherpaModel repeats only the file-presence part.
 */
#include "caption_engine/runtime/sherpa/sherpa_model.h"

#include <algorithm>
#include <vector>

#include "caption_engine/runtime/sherpa/onnx_model_info.h"
#include "caption_engine/runtime/sherpa/sherpa_model_rules.h"
#include "caption_engine/runtime/sherpa/sherpa_tokens.h"

namespace quorvel::speech {

namespace fs = std::filesystem;

namespace {

// The IR versions and default-domain operator sets the bundled onnxruntime loads.
constexpr int64_t kMinIrVersion = 3;
constexpr int64_t kMaxIrVersion = 13;
constexpr int64_t kMinOpset = 7;
constexpr int64_t kMaxOpset = 26;

// The error_code overload makes an unreadable or absent path count as no file instead of throwing.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The .onnx files of the directory whose names start with the prefix, in name order.
std::vector<fs::path> onnxFiles(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A directory that cannot be opened yields no files, and an error while advancing ends the scan
  // with the files found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix is matched loosely: "encoder" takes encoder-epoch-99.onnx and
    // encoder-epoch-99.int8.onnx alike, and "model" takes model.onnx and model-foo.int8.onnx.
    if (name.starts_with(prefix) && name.ends_with(".onnx") && isFile(it->path()))
      out.push_back(it->path());
  }
  // Sorting makes the pick independent of the order the directory lists its entries in.
  std::sort(out.begin(), out.end());
  return out;
}

// One file of a part: the int8 variant when there is one, else the first in name order.
std::optional<fs::path> pickPart(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> files = onnxFiles(dir, prefix);
  if (files.empty()) return std::nullopt;
  // The first int8 file in name order wins over every plain one; only when none is int8 does the
  // first name win.
  for (const fs::path& f : files) {
    if (f.filename().string().ends_with(".int8.onnx")) return f;
  }
  return files.front();
}

SherpaModelProblem broken(std::string message) {
  return {SherpaModelProblem::Kind::broken, std::move(message)};
}
SherpaModelProblem missing(std::string message) {
  return {SherpaModelProblem::Kind::missing, std::move(message)};
}

// Reads and checks one ONNX file; nothing on success.
std::optional<SherpaModelProblem> checkOnnx(const fs::path& file, OnnxModelInfo& info) {
  std::string error;
  auto read = readOnnxModelInfo(file, &error);
  if (!read) return broken(error);
  info = std::move(*read);
  // Both bounds are inclusive: IR version 13 passes, 14 is broken.
  if (info.irVersion < kMinIrVersion || info.irVersion > kMaxIrVersion) {
    return broken(file.filename().string() + " has ONNX IR version " +
                  std::to_string(info.irVersion) + "; the runtime loads " +
                  std::to_string(kMinIrVersion) + " to " + std::to_string(kMaxIrVersion));
  }
  // The default domain can be written as "" or "ai.onnx"; "" is looked up first. A file importing
  // only custom domains fails below.
  auto opset = info.opsets.find("");
  if (opset == info.opsets.end()) opset = info.opsets.find("ai.onnx");
  if (opset == info.opsets.end() || opset->second < kMinOpset || opset->second > kMaxOpset) {
    return broken(file.filename().string() + " imports no ONNX operator set from " +
                  std::to_string(kMinOpset) + " to " + std::to_string(kMaxOpset));
  }
  return std::nullopt;
}

}  // namespace

std::string SherpaModel::describe() const {
  // The return after the switch covers a kind value outside the enumerators.
  switch (kind) {
    case SherpaModelKind::transducer:
      return "streaming transducer (" + modelType + ")";
    case SherpaModelKind::nemoCtc:
      return "streaming NeMo CTC";
    case SherpaModelKind::zipformer2Ctc:
      return "streaming zipformer2 CTC";
  }
  return "streaming model";
}

std::vector<fs::path> SherpaModel::files() const {
  // tokens always comes first; empty paths are skipped, so a transducer gives tokens, encoder,
  // decoder, joiner and a CTC model gives tokens, model, each followed by bpe.vocab when set.
  // proveSherpaModel keys its cache and memory limit on this list.
  std::vector<fs::path> out = {tokens};
  for (const fs::path* p : {&encoder, &decoder, &joiner, &model, &bpeVocab}) {
    if (!p->empty()) out.push_back(*p);
  }
  return out;
}

bool looksLikeSherpaModel(const fs::path& dir) {
  // True when tokens.txt exists and either all three transducer parts or some model*.onnx are
  // present; contents are not read.
  if (!isFile(dir / "tokens.txt")) return false;
  const bool transducer =
      pickPart(dir, "encoder") && pickPart(dir, "decoder") && pickPart(dir, "joiner");
  return transducer || pickPart(dir, "model");
}

std::variant<SherpaModel, SherpaModelProblem> inspectSherpaModel(const fs::path& dir) {
  std::error_code ec;
  // An absent directory is missing, not broken, so the engine hook reports it as
  // SpeechModelMissingError.
  if (!fs::is_directory(dir, ec))
    return missing("the model directory " + dir.string() + " is missing");
  SherpaModel m;
  m.directory = dir;
  m.tokens = dir / "tokens.txt";
  if (!isFile(m.tokens)) return missing("the model in " + dir.string() + " has no tokens.txt");

  auto encoder = pickPart(dir, "encoder");
  auto decoder = pickPart(dir, "decoder");
  auto joiner = pickPart(dir, "joiner");
  auto single = pickPart(dir, "model");
  // Any transducer part makes this a transducer, even when a model*.onnx is present too.
  const bool anyTransducerPart = encoder || decoder || joiner;
  // The message names the first absent part in encoder, decoder, joiner order: with only encoder
  // and joiner present it names decoder-*.onnx.
  if (anyTransducerPart && !(encoder && decoder && joiner)) {
    return missing("the transducer in " + dir.string() + " lacks " +
                   std::string(!encoder   ? "encoder-*.onnx"
                               : !decoder ? "decoder-*.onnx"
                                          : "joiner-*.onnx"));
  }
  if (!anyTransducerPart && !single) {
    return missing("the model in " + dir.string() +
                   " has neither encoder/decoder/joiner-*.onnx nor model*.onnx");
  }

  std::string error;
  // Tokens are read before any ONNX file; the count feeds the vocabulary checks and upperCase the
  // spelling of hotwords.
  auto tokens = readSherpaTokens(m.tokens, error);
  if (!tokens) return broken(error);
  m.tokenCount = tokens->count;
  m.upperCase = tokens->upperCase;
  // bpe.vocab is recorded for either layout, but takesHotwords uses it only for a transducer.
  if (isFile(dir / "bpe.vocab")) m.bpeVocab = dir / "bpe.vocab";

  if (anyTransducerPart) {
    m.kind = SherpaModelKind::transducer;
    m.encoder = *encoder;
    m.decoder = *decoder;
    m.joiner = *joiner;
    OnnxModelInfo enc, dec, join;
    // The three parts are checked in order and the first problem is returned.
    if (auto p = checkOnnx(m.encoder, enc)) return *p;
    if (auto p = checkOnnx(m.decoder, dec)) return *p;
    if (auto p = checkOnnx(m.joiner, join)) return *p;
    // model_type is read from the encoder alone; the decoder's and joiner's metadata are only used
    // by their own checks.
    auto type = enc.metadata.find("model_type");
    if (type == enc.metadata.end() || type->second.empty()) {
      return broken(m.encoder.filename().string() +
                    " names no model_type (an offline or unexported model?)");
    }
    m.modelType = type->second;
    // No encoder type means the model_type is not one of the streaming transducer types the rules
    // know.
    auto encoderType = sherpaTransducerType(m.modelType);
    if (!encoderType) {
      return broken(m.encoder.filename().string() + " has model_type \"" + m.modelType +
                    "\", which is no streaming transducer type this recognizer takes");
    }
    if (auto p = checkSherpaEncoder(*encoderType, m.encoder.filename().string(), enc, m.tokenCount))
      return broken(*p);
    if (auto p = checkSherpaDecoder(m.decoder.filename().string(), dec, m.tokenCount))
      return broken(*p);
    if (auto p = checkSherpaJoiner(m.joiner.filename().string(), join, m.tokenCount))
      return broken(*p);
    return m;
  }

  // CTC: model.onnx, else the one model*.onnx.
  m.model = isFile(dir / "model.onnx") ? dir / "model.onnx" : *single;
  // Any one of the three blank spellings is enough.
  if (!tokens->symbols.count("<blk>") && !tokens->symbols.count("<eps>") &&
      !tokens->symbols.count("<blank>")) {
    return broken("the CTC model's tokens.txt has no blank (<blk>, <eps> or <blank>)");
  }
  OnnxModelInfo info;
  if (auto p = checkOnnx(m.model, info)) return *p;
  const std::string file = m.model.filename().string();
  // window_size is tested first, so a file carrying both window_size and encoder_dims is judged
  // NeMo CTC.
  if (info.metadata.count("window_size")) {
    m.kind = SherpaModelKind::nemoCtc;
    if (auto p = checkSherpaEncoder(SherpaEncoderType::nemoCtc, file, info, m.tokenCount))
      return broken(*p);
    return m;
  }
  if (info.metadata.count("encoder_dims") || info.metadata.count("decode_chunk_len")) {
    m.kind = SherpaModelKind::zipformer2Ctc;
    if (auto p = checkSherpaEncoder(SherpaEncoderType::zipformer2Ctc, file, info, m.tokenCount))
      return broken(*p);
    return m;
  }
  // Neither key present: the file is treated as an offline model and refused.
  return broken(m.model.filename().string() +
                " is no streaming CTC model this recognizer takes (its metadata names neither "
                "a NeMo nor a zipformer2 streaming model; an offline model?)");
}

}  // namespace quorvel::speech
