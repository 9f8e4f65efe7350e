#include "platform/speech/speech_linux.hpp"

#include <pocketsphinx.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include "support/log.hpp"
#include "support/owner_thread.hpp"
#include "support/shared_library.hpp"

namespace platform::speech {

namespace {

namespace fs = std::filesystem;

// "en-us" -> "en-US"; a folder name that is no language-region pair is skipped.
std::optional<std::string> locale_of_folder(const std::string& name) {
  const auto dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= name.size()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (i == dash) {
      out.push_back('-');
    } else if (std::isalpha(c)) {
      out.push_back(static_cast<char>(i < dash ? std::tolower(c) : std::toupper(c)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The pieces of one language's model: the acoustic model folder, the language
// model and the pronunciation dictionary, all present.
struct Model {
  std::string locale;
  fs::path acoustic, language, dictionary;
};

std::optional<Model> model_in(const fs::path& folder) {
  const auto name = folder.filename().string();
  const auto locale = locale_of_folder(name);
  if (!locale) return std::nullopt;
  Model model{*locale, folder / name, folder / (name + ".lm.bin"), folder / ("cmudict-" + name + ".dict")};
  std::error_code ec;
  if (!fs::is_directory(model.acoustic, ec) || !fs::is_regular_file(model.language, ec) ||
      !fs::is_regular_file(model.dictionary, ec))
    return std::nullopt;
  return model;
}

// pocketsphinx's functions. The library (with sphinxbase and the numeric
// libraries under it, about 1 MiB resident) is opened by the first decoder a
// process loads, not by every start: most starts never hear speech.
struct Sphinx {
  decltype(&::cmd_ln_init) cmd_ln_init = nullptr;
  decltype(&::cmd_ln_free_r) cmd_ln_free_r = nullptr;
  decltype(&::ps_args) ps_args = nullptr;
  decltype(&::ps_init) ps_init = nullptr;
  decltype(&::ps_free) ps_free = nullptr;
  decltype(&::ps_start_utt) ps_start_utt = nullptr;
  decltype(&::ps_process_raw) ps_process_raw = nullptr;
  decltype(&::ps_get_hyp) ps_get_hyp = nullptr;
  decltype(&::ps_end_utt) ps_end_utt = nullptr;
};

constexpr const char* kSphinxLibrary = "libpocketsphinx.so.3";

// The library's functions, or null when it cannot be opened (said once in the log).
const Sphinx* sphinx() {
  // Never unloaded: a decoder may outlive static destruction on the speech thread.
  static const Sphinx* const loaded = []() -> const Sphinx* {
    const auto library = support::shared_library::open(kSphinxLibrary);
    auto functions = std::make_unique<Sphinx>();
    std::string error = library ? std::string() : library.error();
    if (library) {
      support::shared_library::Lookup lookup(*library);
      lookup(functions->cmd_ln_init, "cmd_ln_init");
      lookup(functions->cmd_ln_free_r, "cmd_ln_free_r");
      lookup(functions->ps_args, "ps_args");
      lookup(functions->ps_init, "ps_init");
      lookup(functions->ps_free, "ps_free");
      lookup(functions->ps_start_utt, "ps_start_utt");
      lookup(functions->ps_process_raw, "ps_process_raw");
      lookup(functions->ps_get_hyp, "ps_get_hyp");
      lookup(functions->ps_end_utt, "ps_end_utt");
      if (lookup.missing().empty()) return functions.release();
      error = "it lacks " + lookup.missing();
    }
    support::log::warn("ridavavoviz_lib::dictation", "speech recognition cannot open its library",
                       {{"library", kSphinxLibrary}, {"error", error}});
    return nullptr;
  }();
  return loaded;
}

// A loaded decoder of one model, freed with its configuration.
class Decoder {
 public:
  explicit Decoder(const Model& model) : sphinx_(sphinx()) {
    if (!sphinx_) return;
    config_ =
        sphinx_->cmd_ln_init(nullptr, sphinx_->ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm",
                             model.language.c_str(), "-dict", model.dictionary.c_str(), "-logfn", "/dev/null", nullptr);
    if (config_) decoder_ = sphinx_->ps_init(config_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (decoder_) sphinx_->ps_free(decoder_);
    if (config_) sphinx_->cmd_ln_free_r(config_);
  }
  ps_decoder_t* get() const { return decoder_; }
  // Set whenever get() is.
  const Sphinx& library() const { return *sphinx_; }

 private:
  const Sphinx* sphinx_;
  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* decoder_ = nullptr;
};

bool loads(const Model& model) { return Decoder(model).get() != nullptr; }

// The models' own rate: 16 kHz mono.
constexpr double kModelRate = 16'000;

// One chunk as the model hears it: channels averaged, then the rate brought to
// 16 kHz by linear interpolation.
std::vector<int16> model_samples(const Request::Chunk& chunk) {
  const std::size_t channels = std::max<std::uint32_t>(chunk.channels, 1);
  const std::size_t frames = chunk.samples.size() / channels;
  std::vector<double> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += chunk.samples[f * channels + c];
    mono[f] = sum / static_cast<double>(channels);
  }
  std::vector<int16> out;
  if (frames == 0) return out;
  if (chunk.rate == kModelRate || !(chunk.rate > 0)) {
    for (const double v : mono) out.push_back(static_cast<int16>(v));
    return out;
  }
  const double step = chunk.rate / kModelRate;
  for (double at = 0; at <= static_cast<double>(frames - 1); at += step) {
    const auto i = static_cast<std::size_t>(at);
    const double frac = at - static_cast<double>(i);
    const double next = i + 1 < frames ? mono[i + 1] : mono[i];
    out.push_back(static_cast<int16>(std::lround(mono[i] + (next - mono[i]) * frac)));
  }
  return out;
}

// The recognition's state, shared by its owner and the speech thread.
struct Decoding {
  std::shared_ptr<Request> request;
  Handler handler;
  std::atomic<bool> cancelled{false};
  std::mutex calls;  // a call of the handler and a cancel never overlap

  // Calls the handler unless the recognition was cancelled.
  void tell(std::optional<Transcript> result, std::optional<std::string> error) {
    std::lock_guard lock(calls);
    if (!cancelled.load()) handler(std::move(result), std::move(error));
  }
};

constexpr std::string_view kModelFailed = "Speech recognition could not load its language model.";
constexpr std::string_view kDecodeFailed = "Speech recognition failed while decoding the recording.";

// Decodes on the speech thread: the model loads, the sound is decoded as it
// arrives (a partial transcript whenever the hypothesis changes), and the end
// of the audio gives the final transcript.
void decode_request(const std::shared_ptr<Decoding>& state, const Model& model) {
  const Decoder decoder(model);
  if (!decoder.get()) {
    state->tell(std::nullopt, std::string(kModelFailed));
    return;
  }
  ps_decoder_t* ps = decoder.get();
  const Sphinx& sphinx = decoder.library();
  if (sphinx.ps_start_utt(ps) < 0) {
    state->tell(std::nullopt, std::string(kDecodeFailed));
    return;
  }
  std::string said;
  for (;;) {
    if (state->cancelled.load()) return;
    auto taken = state->request->take(std::chrono::milliseconds(100));
    if (taken.cancelled || state->cancelled.load()) return;
    bool heard = false;
    for (const auto& chunk : taken.chunks) {
      const auto samples = model_samples(chunk);
      if (samples.empty()) continue;
      if (sphinx.ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE) < 0) {
        state->tell(std::nullopt, std::string(kDecodeFailed));
        return;
      }
      heard = true;
    }
    if (taken.ended) break;
    if (!heard || !state->request->options().partial) continue;
    int32 score = 0;
    const char* hypothesis = sphinx.ps_get_hyp(ps, &score);
    const std::string now = hypothesis ? hypothesis : "";
    if (now != said && !now.empty()) {
      said = now;
      state->tell(Transcript{said, false}, std::nullopt);
    }
  }
  if (sphinx.ps_end_utt(ps) < 0) {
    state->tell(std::nullopt, std::string(kDecodeFailed));
    return;
  }
  int32 score = 0;
  const char* hypothesis = sphinx.ps_get_hyp(ps, &score);
  state->tell(Transcript{hypothesis ? hypothesis : "", true}, std::nullopt);
}

class PocketsphinxRecognition final : public Recognition {
 public:
  explicit PocketsphinxRecognition(std::shared_ptr<Decoding> state) : state_(std::move(state)) {}
  ~PocketsphinxRecognition() override { cancel(); }
  void cancel() override {
    {
      std::lock_guard lock(state_->calls);
      state_->cancelled.store(true);
    }
    state_->request->cancel();
  }

 private:
  std::shared_ptr<Decoding> state_;
};

// pocketsphinx runs on one thread of the facility's own: the answers to
// authorisation requests and the recognitions, one after the other in the
// order asked (a cancelled recognition ends within one wait for sound). The
// work holds the facility, so it outlives every recognition it runs.
class PocketsphinxSpeech final : public Speech, public std::enable_shared_from_this<PocketsphinxSpeech> {
 public:
  explicit PocketsphinxSpeech(fs::path models)
      : models_(std::move(models)), owner_("speech-owner", support::Clock::system()) {}

  // Read on each call: the first language's model as installed now. A model
  // that loaded once is not loaded again while its files stay as they were; a
  // model that failed to load is tried again at the next call.
  Authorization authorization() override {
    const auto found = models();
    if (found.empty()) return Authorization::restricted;
    const auto stamp = stamp_of(found.front());
    std::lock_guard hold(loading_);
    if (loaded_ != stamp) {
      if (!loads(found.front())) return Authorization::restricted;
      loaded_ = stamp;
    }
    return Authorization::authorized;
  }

  std::vector<std::string> locales() override {
    std::vector<std::string> out;
    for (const auto& model : models()) out.push_back(model.locale);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  void request_authorization(std::function<void()> answered) override {
    // Nothing to ask here: the models are looked at again and the answer
    // comes from the speech thread, as a system's comes from one of its own.
    owner_.post([self = shared_from_this(), answered = std::move(answered)] {
      self->authorization();
      answered();
    });
  }

  std::optional<Recognizer> recognizer(std::string_view locale) override {
    for (const auto& model : models())
      if (model.locale == locale) return Recognizer{true, true};
    return std::nullopt;
  }

  // The same offline decoder serves either processing choice; the request's
  // phrases are kept but not given to the decoder.
  std::unique_ptr<Recognition> recognize(std::string_view locale, std::shared_ptr<Request> request,
                                         Handler handler) override {
    auto state = std::make_shared<Decoding>();
    state->request = std::move(request);
    state->handler = std::move(handler);
    std::optional<Model> chosen;
    for (auto& model : models())
      if (model.locale == locale) chosen = std::move(model);
    if (!chosen) {
      owner_.post([self = shared_from_this(), state] { state->tell(std::nullopt, std::string(kModelFailed)); });
    } else {
      owner_.post([self = shared_from_this(), state, model = std::move(*chosen)] { decode_request(state, model); });
    }
    return std::make_unique<PocketsphinxRecognition>(state);
  }

 private:
  std::vector<Model> models() const {
    std::vector<Model> out;
    std::error_code ec;
    for (fs::directory_iterator it(models_, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto model = model_in(it->path())) out.push_back(std::move(*model));
    }
    std::sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.locale < b.locale; });
    return out;
  }

  // A model's files as they are on disk: their places and last changes.
  struct Stamp {
    fs::path acoustic, language, dictionary;
    fs::file_time_type acoustic_changed, language_changed, dictionary_changed;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stamp_of(const Model& model) {
    std::error_code ec;
    return {model.acoustic,
            model.language,
            model.dictionary,
            fs::last_write_time(model.acoustic, ec),
            fs::last_write_time(model.language, ec),
            fs::last_write_time(model.dictionary, ec)};
  }

  fs::path models_;
  std::mutex loading_;
  std::optional<Stamp> loaded_;  // the model that loaded last
  support::owner_thread::OwnerThread owner_;
};

}  // namespace

std::shared_ptr<Speech> linux_speech(std::filesystem::path models) {
  return std::make_shared<PocketsphinxSpeech>(std::move(models));
}

}  // namespace platform::speech
