/*
 * Turns a data URL into image bytes and writes them to a file the user picks. The checks in decode
 * run before the dialog opens, so a refused image never asks for a destination; only then does
 * export_file::replace receive the bytes. The coroutine in namespace command moves this blocking
 * sequence off the runtime and awaits its answer.
 */
#include "src/shell/image_export.hpp"

#include <array>
#include <utility>

#include "src/shell/export_file.hpp"
#include "support/ascii.hpp"
#include "support/crypto.hpp"
#include "src/shell/blocking_job.hpp"

namespace image_export {

namespace {

struct Format {
  std::string_view header;
  std::array<std::string_view, 2> extensions;  // an empty second one means one extension
};

// Headers are matched whole and with case, without the comma, so an extra parameter before
// ";base64" makes the format unsupported.
constexpr Format kFormats[] = {
    {"data:image/png;base64", {"png", ""}},      {"data:image/gif;base64", {"gif", ""}},
    {"data:image/bmp;base64", {"bmp", ""}},      {"data:image/jpeg;base64", {"jpg", "jpeg"}},
    {"data:image/webp;base64", {"webp", ""}},    {"data:image/avif;base64", {"avif", ""}},
    {"data:image/tiff;base64", {"tif", "tiff"}}, {"data:image/x-icon;base64", {"ico", ""}},
    {"data:image/svg+xml;base64", {"svg", ""}},  {"data:image/vnd.microsoft.icon;base64", {"ico", ""}},
};

// After the last full stop, or the whole name; A–Z lowered, nothing else.
std::string extension_of(std::string_view name) {
  // "a.b.PNG" gives "png", and so does the bare name "png"; "photo." gives an empty text, which
  // decode refuses.
  const auto dot = name.rfind('.');
  return support::ascii::lowered(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

}  // namespace

support::Result<std::string> decode(std::string_view filename, std::string_view data_url) {
  if (!export_file::is_plain_name(filename)) return support::fail("Choose an image filename");
  // Checked before decoding, so an oversized text costs no decode buffer.
  if (data_url.size() > kMaxDataUrlBytes)
    return support::fail("Images larger than 32 MB must be saved from the file panel");
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return support::fail("Invalid image data");
  const auto header = data_url.substr(0, comma);
  const Format* format = nullptr;
  for (const auto& f : kFormats)
    if (f.header == header) format = &f;
  if (!format) return support::fail("Unsupported image format");
  const auto ext = extension_of(filename);
  // The empty test is needed because rows with one extension hold "" as their second, which an
  // empty extension would match.
  if (ext.empty() || (ext != format->extensions[0] && ext != format->extensions[1]))
    return support::fail("The filename must match the image format");
  auto bytes = support::crypto::base64_decode(data_url.substr(comma + 1));
  if (!bytes) return support::fail("Invalid image data");
  // The first limit is not exact: a PNG header and its comma use 22 of the 128 extra characters,
  // so a text can pass it and still decode to more than 32 MiB.
  if (bytes->empty() || bytes->size() > kMaxImageBytes)
    return support::fail("The image must contain between 1 byte and 32 MB");
  return std::move(*bytes);
}

support::Result<bool> save_image(platform::save_dialog::SaveDialog& dialog, const std::string& filename,
                                 const std::string& data) {
  const auto bytes = TRY(decode(filename, data));
  const auto chosen = TRY(dialog.ask({"Save image", filename}));
  if (!chosen) return false;
  TRY_STATUS(export_file::replace(*chosen, bytes, export_file::default_new_file_mode()));
  return true;
}

namespace command {

runtime::Task<support::Result<bool>> save_image(commands::State<platform::Facilities> facilities, host::App&,
                                                commands::WindowWithWebview, std::string filename, std::string data) {
  // The job owns both texts, since it runs outside this coroutine. The qualified call below is
  // needed because the plain name would find this coroutine.
  auto save = [facilities, filename = std::move(filename), data = std::move(data)] {
    return image_export::save_image(*facilities->save_dialog, filename, data);
  };
  auto job = blocking_job::off_the_runtime(std::move(save), blocking_job::job_failed);
  co_return co_await std::move(job);
}

}  // namespace command

}  // namespace image_export
