/*
 * Lists the sound server's capture sources through a short-lived connection.
 * quorvelAudioInputDevices connects, then asks for server info (default source and sink) and the
 * source list, both bounded by one deadline, while callbacks on the loop thread fill a Query.
 * pulseSourceOf turns each reported source into a PulseSource, taking its sample format and an
 * input kind guessed by pulseInputKind from device properties and the active port.
 * orderPulseSources then puts real inputs ahead of monitors. A server that cannot be reached or
 * answers late gives an empty list without reachable set.
 */
#include "caption_engine/audio/pulse_sources.h"

#include <algorithm>

#include "caption_engine/audio/pulse_connection.h"

namespace quorvel {

namespace {

// Filled by the callbacks on the loop thread and read only after both operations finished;
// connection is only used to signal.
struct Query {
  PulseConnection* connection = nullptr;
  std::string defaultSourceName;
  std::string defaultSinkName;
  std::vector<PulseSource> sources;
};

// Our sample type for a server sample format; float32 for any the server must convert for us.
std::pair<SampleType, bool> sampleTypeOf(pa_sample_format_t format) {
  // The flag says the server's format is taken as it is; any other, such as 24-bit, becomes
  // float32 with the flag false.
  switch (format) {
    case PA_SAMPLE_S16LE:
      return {SampleType::int16, true};
    case PA_SAMPLE_FLOAT32LE:
      return {SampleType::float32, true};
    case PA_SAMPLE_S32LE:
      return {SampleType::int32, true};
    default:
      return {SampleType::float32, false};
  }
}

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  // Null fields leave the names empty, which later code reads as no default.
  if (info && info->default_source_name) q->defaultSourceName = info->default_source_name;
  if (info && info->default_sink_name) q->defaultSinkName = info->default_sink_name;
  q->connection->signal();
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<Query*>(userdata);
  // A nonzero eol marks the end of the list and carries no source; completion itself is seen
  // through the operation's state.
  if (eol == 0 && info) {
    // Nameless sources are dropped here.
    if (std::optional<PulseSource> s = pulseSourceOf(*info)) q->sources.push_back(std::move(*s));
  }
  q->connection->signal();
}

}  // namespace

PulseSourceList quorvelAudioInputDevices(std::chrono::milliseconds timeout) {
  // Taken before connect, whose own deadline comes later, so the two queries get only what
  // connecting left of the timeout.
  const auto deadline = PulseConnection::Clock::now() + timeout;
  PulseSourceList list;
  std::string error;
  auto connection = PulseConnection::connect(timeout, error);
  if (!connection) return list;

  Query query{connection.get(), {}, {}, {}};
  bool complete = false;
  {
    PulseConnection::Lock lock(*connection);
    // The source list is requested only when the server info finished; both share the deadline.
    complete = connection->finishLocked(
                   pulse().pa_context_get_server_info(connection->context(), onServerInfo, &query),
                   deadline) &&
               connection->finishLocked(pulse().pa_context_get_source_info_list(
                                            connection->context(), onSourceInfo, &query),
                                        deadline);
  }
  // The connection is destroyed on every return, closing its context and loop.
  if (!complete) return list;  // a server that does not answer in time has no inputs for us

  list.reachable = true;
  list.defaultSourceName = std::move(query.defaultSourceName);
  list.defaultSinkName = std::move(query.defaultSinkName);
  orderPulseSources(query.sources, list.defaultSinkName);
  list.sources = std::move(query.sources);
  return list;
}

// Checks run from most to least specific. E.g. a card with no bus or form factor and port
// "analog-input-internal-mic" gives builtIn; port "analog-input-headset-mic" matches headset
// first.
CaptionAudioInputKind pulseInputKind(std::string_view bus, std::string_view formFactor,
                                     std::string_view activePort, bool isMonitor) {
  if (isMonitor) return CaptionAudioInputKind::other;
  if (bus == "bluetooth") return CaptionAudioInputKind::bluetooth;
  if (bus == "usb") return CaptionAudioInputKind::usb;
  if (formFactor == "headset" || formFactor == "handset" || formFactor == "hands-free" ||
      formFactor == "headphone") {
    return CaptionAudioInputKind::headset;
  }
  const auto portHas = [&](std::string_view part) {
    return activePort.find(part) != std::string_view::npos;
  };
  if (portHas("headset") || portHas("headphone-mic")) return CaptionAudioInputKind::headset;
  if (portHas("linein") || portHas("line-in")) return CaptionAudioInputKind::lineIn;
  if (formFactor == "internal" || portHas("internal-mic")) return CaptionAudioInputKind::builtIn;
  return CaptionAudioInputKind::other;
}

std::optional<PulseSource> pulseSourceOf(const pa_source_info& info) {
  // A source without a name cannot be chosen later by name, so none is made.
  if (!info.name || !*info.name) return std::nullopt;
  PulseSource s;
  s.name = info.name;
  // An empty or missing description falls back to the name.
  s.description = info.description && *info.description ? info.description : s.name;
  s.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
  if (s.isMonitor && info.monitor_of_sink_name) s.monitorOf = info.monitor_of_sink_name;
  const auto [type, native] = sampleTypeOf(info.sample_spec.format);
  s.format = AudioFormat{type, static_cast<double>(info.sample_spec.rate),
                         static_cast<uint32_t>(info.sample_spec.channels), true};
  s.nativeFormat = native;
  // Idle or suspended sources count as not running.
  s.running = info.state == PA_SOURCE_RUNNING;
  const auto property = [&](const char* key) -> std::string_view {
    const char* v = info.proplist ? pulse().pa_proplist_gets(info.proplist, key) : nullptr;
    // A missing property list or key gives an empty view, so the kind checks compare against "".
    return v ? v : "";
  };
  s.kind = pulseInputKind(property(PA_PROP_DEVICE_BUS), property(PA_PROP_DEVICE_FORM_FACTOR),
                          info.active_port && info.active_port->name ? info.active_port->name : "",
                          s.isMonitor);
  return s;
}

void orderPulseSources(std::vector<PulseSource>& sources, const std::string& defaultSinkName) {
  // Real inputs first, then what the outputs play, what the default output plays first; each
  // group in the server's own order.
  const auto rank = [&](const PulseSource& s) {
    // E.g. mic, monitor of the default output, monitor of another output rank 0, 1, 2; with no
    // default sink name every monitor ranks 2, and stable_sort keeps server order within a rank.
    if (!s.isMonitor) return 0;
    return !defaultSinkName.empty() && s.monitorOf == defaultSinkName ? 1 : 2;
  };
  std::stable_sort(sources.begin(), sources.end(),
                   [&](const PulseSource& a, const PulseSource& b) { return rank(a) < rank(b); });
}

}  // namespace quorvel
