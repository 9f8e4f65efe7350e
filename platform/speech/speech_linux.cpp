#include "platform/speech/speech_linux.hpp"

#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <system_error>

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

bool loads(const Model& model) {
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm",
                                 model.language.c_str(), "-dict", model.dictionary.c_str(), "-logfn", "/dev/null",
                                 nullptr);
  if (!config) return false;
  ps_decoder_t* decoder = ps_init(config);
  const bool ok = decoder != nullptr;
  if (decoder) ps_free(decoder);
  cmd_ln_free_r(config);
  return ok;
}

class PocketsphinxSpeech final : public Speech {
 public:
  explicit PocketsphinxSpeech(fs::path models) : models_(std::move(models)) {}

  Authorization authorization() override {
    std::call_once(loaded_, [this] {
      const auto found = models();
      authorized_ = !found.empty() && loads(found.front());
    });
    return authorized_ ? Authorization::authorized : Authorization::restricted;
  }

  std::vector<std::string> locales() override {
    std::vector<std::string> out;
    for (const auto& model : models()) out.push_back(model.locale);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  std::optional<Recognizer> recognizer(std::string_view locale) override {
    for (const auto& model : models())
      if (model.locale == locale) return Recognizer{true, true};
    return std::nullopt;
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

  fs::path models_;
  std::once_flag loaded_;
  bool authorized_ = false;
};

}  // namespace

std::shared_ptr<Speech> linux_speech(std::filesystem::path models) {
  return std::make_shared<PocketsphinxSpeech>(std::move(models));
}

}  // namespace platform::speech
