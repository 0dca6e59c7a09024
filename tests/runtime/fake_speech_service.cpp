/*
 * Implements the test fakes behind the runtime's speech, inventory and audio interfaces, each
 * guarding its state with its own mutex. Setters script behaviour, the runtime calls the
 * overrides, and the test reads back what was recorded. Gates and condition variables with a
 * bounded wait let a test hold a call mid-way and wait for it to arrive. Gates and callbacks are
 * copied out under the lock and used after releasing it, so a blocked call or a callback that
 * re-enters the fake never holds the mutex.
 */
#include "tests/runtime/fake_speech_service.h"

#include <algorithm>
#include <cstring>

namespace quorvel::testing {

namespace {
// Every bounded wait here gives up after this long and returns false, so a broken test fails
// instead of hanging.
constexpr auto kGateLimit = std::chrono::seconds(10);
}

// ---- Gate -----------------------------------------------------------------------------------

void Gate::open() {
  std::lock_guard lock(m_);
  // Once opened the gate stays open, so any later wait() returns true at once.
  open_ = true;
  cv_.notify_all();
}

bool Gate::wait() {
  std::unique_lock lock(m_);
  // Set and announced before blocking so awaitArrival() on another thread wakes; both waits share
  // cv_, hence notify_all.
  arrived_ = true;
  cv_.notify_all();
  // The wait releases m_, letting open() take it; false when not opened within the limit.
  return cv_.wait_for(lock, kGateLimit, [this] { return open_; });
}

bool Gate::awaitArrival() {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, kGateLimit, [this] { return arrived_; });
}

// ---- Analyzer -------------------------------------------------------------------------------

void FakeAnalyzer::setContext(const std::vector<std::string>& terms) {
  // Throws before recording, so a failing call leaves contexts() unchanged.
  if (script_.setContextThrows) throw speech::SpeechServiceError(*script_.setContextThrows);
  std::lock_guard lock(m_);
  contexts_.push_back(terms);
}

void FakeAnalyzer::start() {
  // The gate has its own mutex and m_ is not held, so started() still answers while start() is
  // blocked; a scripted throw comes after the gate and leaves started_ false.
  if (script_.startGate) script_.startGate->wait();
  if (script_.startThrows) throw speech::SpeechServiceError(*script_.startThrows);
  std::lock_guard lock(m_);
  started_ = true;
}

std::vector<speech::SpeechResult> FakeAnalyzer::takePushed() {
  // Caller holds m_; results leave in the order they were pushed.
  std::vector<speech::SpeechResult> out(pushed_.begin(), pushed_.end());
  pushed_.clear();
  return out;
}

speech::SpeechResult FakeAnalyzer::utterance(bool isFinal) const {
  speech::SpeechResult r;
  // Three words give "w1 w2 w3"; zero words give empty text.
  for (int i = 1; i <= utteranceWords_; ++i) r.text += (i > 1 ? " w" : "w") + std::to_string(i);
  // Frames are turned into seconds at 16000 per second, the default script format's rate:
  // utteranceFrom_ 16000 and framesFed_ 48000 give start 1.0 and duration 2.0.
  r.rangeStartSeconds = static_cast<double>(utteranceFrom_) / 16000.0;
  r.rangeDurationSeconds = static_cast<double>(framesFed_ - utteranceFrom_) / 16000.0;
  r.isFinal = isFinal;
  return r;
}

std::vector<speech::SpeechResult> FakeAnalyzer::closeUtterance() {
  std::vector<speech::SpeechResult> out;
  // Only the never-pausing recognizer with at least one word yields a final; the utterance
  // restarts at the current frame count in every mode.
  if (script_.neverPauses && utteranceWords_ > 0) out.push_back(utterance(true));
  utteranceFrom_ = framesFed_;
  utteranceWords_ = 0;
  return out;
}

std::vector<speech::SpeechResult> FakeAnalyzer::analyze(const PcmBuffer& buffer) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(m_);
    // Copied under the lock so setAnalyzeGate() can swap it while a call is waiting, and the wait
    // happens without m_.
    gate = analyzeGate_;
  }
  if (gate) gate->wait();
  if (script_.slowness > 0) {
    // Sleeps outside the lock: 1600 frames at 16000 Hz is 0.1 s, so slowness 2 sleeps 0.2 s.
    const double seconds = static_cast<double>(buffer.frameLength()) / buffer.format().sampleRate;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * script_.slowness));
  }
  std::lock_guard lock(m_);
  // The buffer is recorded and announced before any scripted failure, so awaitBuffers() counts the
  // buffer that failed.
  buffers_.push_back(buffer);
  framesFed_ += buffer.frameLength();
  cv_.notify_all();
  // exchange clears the message, so only this call throws; pushed results stay queued for the next
  // one.
  if (failNext_) throw speech::SpeechServiceError(*std::exchange(failNext_, std::nullopt));
  std::vector<speech::SpeechResult> out = takePushed();
  if (script_.neverPauses) {
    // Each buffer adds one word and returns the whole utterance so far as a volatile result.
    ++utteranceWords_;
    out.push_back(utterance(false));
  }
  return out;
}

std::vector<speech::SpeechResult> FakeAnalyzer::endUtterance() {
  std::lock_guard lock(m_);
  ++utteranceEnds_;
  cv_.notify_all();
  // Pushed results come first, then the final closing the utterance.
  std::vector<speech::SpeechResult> out = takePushed();
  for (auto& r : closeUtterance()) out.push_back(std::move(r));
  return out;
}

std::vector<speech::SpeechResult> FakeAnalyzer::finish() {
  // finished_ is set and announced before a scripted throw, so a failing finish() still reads as
  // finished; pushed results stay queued when it throws.
  if (script_.finishGate) script_.finishGate->wait();
  std::lock_guard lock(m_);
  finished_ = true;
  cv_.notify_all();
  if (script_.finishThrows) throw speech::SpeechServiceError(*script_.finishThrows);
  std::vector<speech::SpeechResult> out = takePushed();
  for (auto& r : closeUtterance()) out.push_back(std::move(r));
  // atFinish results are appended on every finish() call, after the closing final.
  out.insert(out.end(), script_.atFinish.begin(), script_.atFinish.end());
  return out;
}

void FakeAnalyzer::push(speech::SpeechResult result) {
  std::lock_guard lock(m_);
  pushed_.push_back(std::move(result));
}

void FakeAnalyzer::failNext(std::string message) {
  std::lock_guard lock(m_);
  failNext_ = std::move(message);
}

void FakeAnalyzer::setAnalyzeGate(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(m_);
  analyzeGate_ = std::move(gate);
}

std::vector<std::vector<std::string>> FakeAnalyzer::contexts() const {
  std::lock_guard lock(m_);
  return contexts_;
}

std::vector<PcmBuffer> FakeAnalyzer::buffers() const {
  std::lock_guard lock(m_);
  return buffers_;
}

bool FakeAnalyzer::awaitBuffers(size_t n) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, kGateLimit, [&] { return buffers_.size() >= n; });
}

int FakeAnalyzer::utteranceEnds() const {
  std::lock_guard lock(m_);
  return utteranceEnds_;
}

bool FakeAnalyzer::started() const {
  std::lock_guard lock(m_);
  return started_;
}

bool FakeAnalyzer::finished() const {
  std::lock_guard lock(m_);
  return finished_;
}

// ---- Inventory and service ------------------------------------------------------------------

void FakeInstallRequest::downloadAndInstall() {
  // Throws before onInstall_, so a failing request never marks its locale installed.
  if (throws_) throw speech::SpeechServiceError(*throws_);
  onInstall_();
}

std::optional<std::string> FakeSpeechService::supportedLocale(const std::string& equivalentTo) {
  std::lock_guard lock(m_);
  auto it = equivalents_.find(equivalentTo);
  // Only tags given to setEquivalent() map; the result is not checked against supported_.
  if (it == equivalents_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeSpeechService::supportedLocales() {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(m_);
    gate = localeGate_;
  }
  if (gate) gate->wait();
  std::lock_guard lock(m_);
  return supported_;
}

std::vector<std::string> FakeSpeechService::installedLocales() {
  std::lock_guard lock(m_);
  return installed_;
}

std::shared_ptr<speech::SpeechTranscriber> FakeSpeechService::makeTranscriber(
    const std::string& locale, const speech::TranscriberOptions& options) {
  // Built outside the lock; each call replaces lastTranscriber_ and bumps the count.
  auto t = std::make_shared<FakeTranscriber>(locale, options);
  std::lock_guard lock(m_);
  lastTranscriber_ = t;
  ++transcribersMade_;
  return t;
}

std::shared_ptr<speech::SpeechAnalyzer> FakeSpeechService::makeAnalyzer(
    std::shared_ptr<speech::SpeechTranscriber>) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(m_);
    delay = makeAnalyzerDelay_;
  }
  // The delay is read under the lock but slept outside it, so other calls on the service proceed
  // while a model "loads".
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(m_);
  // Checked after the delay; a failing call records no analyzer.
  if (makeAnalyzerThrows_) throw speech::SpeechServiceError(*makeAnalyzerThrows_);
  // The script is copied into the analyzer, so a later setAnalyzerScript() affects only analyzers
  // made afterwards.
  auto a = std::make_shared<FakeAnalyzer>(analyzerScript_);
  lastAnalyzer_ = a;
  // Held weakly so the service does not keep analyzers alive.
  analyzers_.push_back(a);
  return a;
}

void FakeSpeechService::setMakeAnalyzerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(m_);
  makeAnalyzerDelay_ = delay;
}

int FakeSpeechService::analyzersInUse() const {
  std::lock_guard lock(m_);
  int count = 0;
  for (const auto& weak : analyzers_) {
    // use_count less one for the local lock and one more when lastAnalyzer_ holds it; e.g. the
    // last analyzer also held by the runtime gives 3-1-1=1, which counts as one.
    if (auto a = weak.lock()) count += a.use_count() - 1 - (a == lastAnalyzer_ ? 1 : 0) > 0;
  }
  return count;
}

std::unique_ptr<speech::AssetInstallationRequest> FakeSpeechService::assetInstallationRequest(
    const speech::SpeechTranscriber& transcriber) {
  std::lock_guard lock(m_);
  const std::string locale = transcriber.locale();
  // An installed locale gets no request whatever the install mode.
  if (std::find(installed_.begin(), installed_.end(), locale) != installed_.end()) return nullptr;
  switch (installMode_) {
    case InstallMode::inventoryFails:
      // inventoryFails throws from the inventory itself; requestFails hands out a request whose
      // downloadAndInstall() throws and installs nothing.
      throw speech::SpeechServiceError(installError_);
    case InstallMode::requestFails:
      return std::make_unique<FakeInstallRequest>([] {}, installError_);
    case InstallMode::requestInstalls:
      break;
  }
  return std::make_unique<FakeInstallRequest>(
      [this, locale] {
        std::lock_guard l(m_);
        installed_.push_back(locale);
      },
      std::nullopt);
}

std::vector<std::string> FakeSpeechService::reservedLocales() {
  std::lock_guard lock(m_);
  return reserved_;
}

int FakeSpeechService::maximumReservedLocales() {
  std::lock_guard lock(m_);
  return maximumReserved_;
}

bool FakeSpeechService::release(const std::string& locale) {
  std::lock_guard lock(m_);
  // Every call is recorded, even for a locale never reserved, and each copy of it is erased; the
  // result is always true.
  released_.push_back(locale);
  std::erase(reserved_, locale);
  return true;
}

bool FakeSpeechService::reserve(const std::string& locale) {
  std::lock_guard lock(m_);
  if (reserveThrows_) throw speech::SpeechServiceError(*reserveThrows_);
  // Appends even a duplicate or past maximumReserved_; the limit is only reported through
  // maximumReservedLocales().
  reserved_.push_back(locale);
  return true;
}

void FakeSpeechService::setSupported(std::vector<std::string> locales) {
  std::lock_guard lock(m_);
  supported_ = std::move(locales);
}

void FakeSpeechService::setInstalled(std::vector<std::string> locales) {
  std::lock_guard lock(m_);
  installed_ = std::move(locales);
}

void FakeSpeechService::setEquivalent(std::string tag, std::string locale) {
  std::lock_guard lock(m_);
  equivalents_[std::move(tag)] = std::move(locale);
}

void FakeSpeechService::setAnalyzerScript(FakeAnalyzerScript script) {
  std::lock_guard lock(m_);
  analyzerScript_ = std::move(script);
}

void FakeSpeechService::setMakeAnalyzerThrows(std::optional<std::string> message) {
  std::lock_guard lock(m_);
  makeAnalyzerThrows_ = std::move(message);
}

void FakeSpeechService::setInstallMode(InstallMode mode, std::string error) {
  std::lock_guard lock(m_);
  installMode_ = mode;
  installError_ = std::move(error);
}

void FakeSpeechService::setReservations(std::vector<std::string> reserved, int maximum,
                                        std::optional<std::string> reserveThrows) {
  std::lock_guard lock(m_);
  reserved_ = std::move(reserved);
  maximumReserved_ = maximum;
  reserveThrows_ = std::move(reserveThrows);
}

void FakeSpeechService::setLocaleGate(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(m_);
  localeGate_ = std::move(gate);
}

std::shared_ptr<FakeTranscriber> FakeSpeechService::lastTranscriber() const {
  std::lock_guard lock(m_);
  return lastTranscriber_;
}

std::shared_ptr<FakeAnalyzer> FakeSpeechService::lastAnalyzer() const {
  std::lock_guard lock(m_);
  return lastAnalyzer_;
}

int FakeSpeechService::transcribersMade() const {
  std::lock_guard lock(m_);
  return transcribersMade_;
}

std::vector<std::string> FakeSpeechService::released() const {
  std::lock_guard lock(m_);
  return released_;
}

// ---- Audio ----------------------------------------------------------------------------------

void FakeProducer::start(OnBuffer onBuffer, OnPath onPath, Log log) {
  std::lock_guard lock(m_);
  // Throws before storing callbacks, so started_ stays false and every delivery returns false.
  if (startThrows_) throw *startThrows_;
  onBuffer_ = std::move(onBuffer);
  onPath_ = std::move(onPath);
  log_ = std::move(log);
  started_ = true;
}

void FakeProducer::stop() {
  std::lock_guard lock(m_);
  // Callbacks are kept after stop, which is what lets deliverLate() still reach them.
  stopped_ = true;
  changed_.notify_all();
}

bool FakeProducer::awaitStopped() {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, kGateLimit, [this] { return stopped_; });
}

bool FakeProducer::push(const PcmBuffer& buffer) {
  OnBuffer deliver;
  {
    std::lock_guard lock(m_);
    if (!started_ || stopped_) return false;
    // Copied so the callback runs without m_, letting it call back into the producer (for example
    // stop()) without deadlock.
    deliver = onBuffer_;
  }
  deliver(buffer);
  return true;
}

bool FakeProducer::deliverLate(const PcmBuffer& buffer, const CaptionAudioPathEvent& event) {
  OnBuffer buffers;
  OnPath paths;
  {
    std::lock_guard lock(m_);
    // Checks only started_, so delivery goes through even after stop().
    if (!started_) return false;
    buffers = onBuffer_;
    paths = onPath_;
  }
  buffers(buffer);
  paths(event);
  return true;
}

bool FakeProducer::path(const CaptionAudioPathEvent& event) {
  OnPath deliver;
  {
    std::lock_guard lock(m_);
    if (!started_ || stopped_) return false;
    deliver = onPath_;
  }
  deliver(event);
  return true;
}

bool FakeProducer::log(const std::string& line) {
  Log deliver;
  {
    std::lock_guard lock(m_);
    if (!started_ || stopped_) return false;
    deliver = log_;
  }
  deliver(line);
  return true;
}

bool FakeProducer::started() const {
  std::lock_guard lock(m_);
  return started_;
}

bool FakeProducer::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

void FakeProducer::setStartThrows(std::optional<CaptionRuntimeFailure> failure) {
  std::lock_guard lock(m_);
  startThrows_ = std::move(failure);
}

std::shared_ptr<CaptionAudioProducer> FakePlatform::makeProducer(const CaptionAudioSource&) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(m_);
    gate = makeGate_;
  }
  if (gate) gate->wait();
  std::lock_guard lock(m_);
  // makeThrows_ wins when both failures are set; neither is cleared, so every call fails until
  // reset, and last_ keeps the earlier producer.
  if (makeThrows_) throw *makeThrows_;
  if (makeFailsWith_) throw *makeFailsWith_;
  auto p = std::make_shared<FakeProducer>();
  // exchange makes this a one-shot: only the next producer made gets it.
  if (nextStartThrows_) p->setStartThrows(std::exchange(nextStartThrows_, std::nullopt));
  last_ = p;
  return p;
}

std::shared_ptr<FakeProducer> FakePlatform::lastProducer() const {
  std::lock_guard lock(m_);
  return last_;
}

void FakePlatform::setMakeThrows(std::optional<CaptionRuntimeFailure> failure) {
  std::lock_guard lock(m_);
  makeThrows_ = std::move(failure);
}

void FakePlatform::setMakeFailsWith(std::optional<CaptionAudioError> error) {
  std::lock_guard lock(m_);
  makeFailsWith_ = std::move(error);
}

void FakePlatform::setMakeGate(std::shared_ptr<Gate> gate) {
  std::lock_guard lock(m_);
  makeGate_ = std::move(gate);
}

void FakePlatform::setNextStartThrows(std::optional<CaptionRuntimeFailure> failure) {
  std::lock_guard lock(m_);
  nextStartThrows_ = std::move(failure);
}

PcmBuffer constantBuffer(AudioFormat format, uint32_t frames, double value) {
  PcmBuffer b(format, frames);
  // Capacity and length are both frames, so every frame is filled.
  b.setFrameLength(frames);
  for (uint32_t ch = 0; ch < format.channels; ++ch) {
    for (uint32_t k = 0; k < frames; ++k) {
      // Frame k lies k times stride() elements into the channel's data.
      const size_t i = static_cast<size_t>(k) * b.stride();
      switch (format.sampleType) {
        case SampleType::float32:
          b.channelData<float>(ch)[i] = static_cast<float>(value);
          break;
        case SampleType::int16:
          // Scaled to the integer range: 0.5 gives 16384 here and 1073741824 for int32.
          b.channelData<int16_t>(ch)[i] = static_cast<int16_t>(value * 32768.0);
          break;
        case SampleType::int32:
          b.channelData<int32_t>(ch)[i] = static_cast<int32_t>(value * 2147483648.0);
          break;
        case SampleType::float64:
          b.channelData<double>(ch)[i] = value;
          break;
      }
    }
  }
  return b;
}

}  // namespace quorvel::testing
