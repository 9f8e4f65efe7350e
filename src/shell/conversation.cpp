/*
 * Turns an export request into a file. The proposed name decides the kind, the kind decides the
 * dialog title and whether a size limit applies, and the text is written only after the user picks
 * a destination. The command body moves this blocking sequence onto the blocking pool.
 */
#include "src/shell/conversation.hpp"

#include "src/shell/export_file.hpp"
#include "src/shell/blocking_job.hpp"

namespace conversation {

namespace {
constexpr const char* kBadName = "Choose a Markdown, HTML or Orvella project migration filename";
}

// The suffix match is case-sensitive, so "notes.md" is a conversation and "notes.MD" is refused.
support::Result<Kind> check(std::string_view filename, std::string_view content) {
  if (!export_file::is_plain_name(filename)) return support::fail(kBadName);
  Kind kind;
  if (filename.ends_with(".md") || filename.ends_with(".html"))
    kind = Kind::conversation;
  else if (filename.ends_with(".orvella-projects.json"))
    kind = Kind::migration;
  else
    return support::fail(kBadName);
  // Exactly 67108864 bytes still passes; conversations have no limit here.
  if (kind == Kind::migration && content.size() > kMaxMigrationBytes)
    return support::fail("Export fewer projects at a time; migration files must be at most 64 MiB");
  return kind;
}

std::string_view dialog_title(Kind kind) {
  return kind == Kind::migration ? "Save project migration" : "Save conversation";
}

support::Result<bool> save_conversation(platform::save_dialog::SaveDialog& dialog, const std::string& filename,
                                        const std::string& content) {
  const auto kind = TRY(check(filename, content));
  const auto chosen = TRY(dialog.ask({std::string(dialog_title(kind)), filename}));
  // Cancelling is a success that carries false, and nothing has been written by then.
  if (!chosen) return false;
  TRY_STATUS(export_file::replace(*chosen, content, 0600));
  return true;
}

namespace command {

runtime::Task<support::Result<bool>> save_conversation(commands::State<platform::Facilities> facilities, host::App&,
                                                       commands::WindowWithWebview, std::string filename,
                                                       std::string content) {
  // The job owns its strings, so it does not refer back to this coroutine's parameters.
  auto save = [facilities, filename = std::move(filename), content = std::move(content)] {
    return conversation::save_conversation(*facilities->save_dialog, filename, content);
  };
  auto job = blocking_job::off_the_runtime(std::move(save), blocking_job::job_failed);
  co_return co_await std::move(job);
}

}  // namespace command

}  // namespace conversation
