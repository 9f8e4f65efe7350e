/*
 * Finds out which processes hold files open in the private storage and refuses with their names
 * unless they belong to the application's own service or terminals. Control starts in
 * `preflight_external_users`, which passes the storage root and service to `check`. There the
 * `lsof` listing becomes a list of holders, the process table gives each one's parent and group,
 * and `external` removes the expected ones. Listing, parsing or table errors become the same
 * "cannot check" failure, so an incomplete answer is not taken for "no users".
 */
#include "src/workspace/private_storage_processes.hpp"

#include <chrono>
#include <dirent.h>
#include <map>
#include <set>
#include <unistd.h>

#include "src/workspace/private_storage.hpp"
#include "src/workspace/private_storage_volume.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace private_storage::processes {

namespace {

using support::fail;

// Accepts 1 to 4294967295 with an optional leading plus: "+12" gives 12, while "0", "12a" and
// "4294967296" fail. `parents` also uses the failure to skip directory entries that are not
// processes.
support::Result<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail(std::string(kCannotCheck));
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail(std::string(kCannotCheck));
    // Cannot overflow: the value is at most `UINT32_MAX` before each step, so the product fits
    // easily in 64 bits.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return fail(std::string(kCannotCheck));
  }
  if (value == 0) return fail(std::string(kCannotCheck));
  return static_cast<std::uint32_t>(value);
}

// Drops control characters (C0, DEL and C1) and keeps the first 80 characters.
std::string display_name(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size() && kept < kNameLimit;) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte alone gives the length, which relies on the text being valid UTF-8; `holders`
    // checks that first.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const auto unit = text.substr(at, length);
    at += length;
    std::uint32_t code = lead;
    // Only two-byte characters need decoding, as C1 controls are encoded that way. Bytes C2 85
    // give 0x85 and are dropped; C3 A9 gives 0xE9 and is kept. Longer characters keep their lead
    // byte as the code, which lies above both dropped ranges.
    if (length == 2) code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(unit[1]) & 0x3Fu);
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) continue;
    out.append(unit);
    ++kept;
  }
  return out.empty() ? std::string("Application") : out;
}

}  // namespace

runtime::Task<support::Result<std::string>> output(std::filesystem::path lsof, std::filesystem::path root) {
  auto ran = runtime::blocking([&]() -> support::Result<std::string> {
    support::process::Options options;
    options.executable = lsof;
    // Asks for process and command fields ended by NUL, the form `holders` splits. `+f` makes the
    // path mean its whole file system, and `--` keeps a path from being read as an option.
    options.arguments = {"-nP", "-Fpc0", "+f", "--", root.string()};
    options.new_process_group = true;
    auto result = support::process::run(options, std::chrono::seconds(5), kOutputLimit);
    // Anything on the error stream fails the check even with exit code 0, since the listing may
    // then be incomplete.
    if (!result || result->timed_out || result->stdout_truncated || !result->stderr_text.empty() ||
        result->stderr_truncated) {
      return fail(std::string(kCannotCheck));
    }
    const auto& status = result->status;
    // `lsof` exits with 1 when it finds nothing, so that code with empty output means no holders.
    // With output it counts as an error.
    if (status.code == 0 || (status.code == 1 && result->stdout_text.empty())) return std::move(result->stdout_text);
    return fail(std::string(kCannotCheck));
  });
  co_return co_await std::move(ran);
}

// Turns the fields into one holder per process, ordered by PID. For example, the fields "p12",
// "cbash", "f5" give PID 12 named "bash". Empty input gives an empty list.
support::Result<std::vector<Holder>> holders(std::string_view bytes) {
  if (!support::utf8::valid(bytes)) return fail(std::string(kCannotCheck));
  std::map<std::uint32_t, std::string> names;
  std::optional<std::uint32_t> current;
  std::size_t at = 0;
  while (at <= bytes.size()) {
    // The explicit length is needed because the set begins with NUL; without it the view would be
    // empty and nothing would be split.
    auto end = bytes.find_first_of(std::string_view("\0\n", 2), at);
    if (end == std::string_view::npos) end = bytes.size();
    const auto field = bytes.substr(at, end - at);
    at = end + 1;
    if (field.empty()) continue;
    const auto rest = field.substr(1);
    switch (field.front()) {
      case 'p': {
        const auto pid = TRY(parse_pid(rest));
        current = pid;
        names.emplace(pid, "Application");
        break;
      }
      case 'c':
        if (!current) return fail(std::string(kCannotCheck));
        names[*current] = display_name(rest);
        break;
      case 'f':
        if (!current) return fail(std::string(kCannotCheck));
        break;
      default:
        // An unexpected field rejects the whole listing rather than risk overlooking a holder.
        return fail(std::string(kCannotCheck));
    }
  }
  std::vector<Holder> out;
  for (auto& [pid, name] : names) out.push_back({pid, std::move(name)});
  return out;
}

support::Result<Table> parents(const std::filesystem::path& proc, std::uint32_t own) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return fail(std::string(kCannotCheck));
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;  // not a process entry
    pids.push_back(*pid);
    // Stops one entry past the limit, which is how the test after the loop recognises too many
    // processes.
    if (pids.size() > kProcessLimit) break;
  }
  ::closedir(dir);
  if (pids.empty() || pids.size() > kProcessLimit) return fail(std::string(kCannotCheck));
  Table table;
  for (const auto pid : pids) {
    // The one-second budget also covers the directory listing, and running out fails instead of
    // returning a partial table.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) return fail(std::string(kCannotCheck));
    auto stat = support::files::read_bounded(proc / std::to_string(pid) / "stat", 4096);
    if (!stat) continue;  // gone, or not readable
    // "pid (comm) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    std::vector<std::string_view> fields;
    // From " S 1 42 42 0" this takes "S", "1", "42", "42": index 1 is the parent and index 2 the
    // group.
    while (!rest.empty() && fields.size() < 4) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      const auto space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
    }
    if (fields.size() < 3) continue;
    const auto parent = parse_pid(fields[1]);
    const auto group = parse_pid(fields[2]);
    // Zero stands for a number that did not parse, including a real parent of 0, which `parse_pid`
    // rejects.
    table[pid] = Process{parent ? *parent : 0, group ? *group : 0};
  }
  if (!table.contains(own)) return fail(std::string(kCannotCheck));
  return table;
}

// Drops a holder only if it descends from `own` and its group is the service's or an accepted
// terminal's. With own 100, service 200 in group 200 and terminal 300 in group 300 under it, a
// descendant in group 300 is dropped, but one that moved to group 320 is kept.
std::vector<Holder> external(const std::vector<Holder>& list, const Table& table, std::uint32_t own,
                             std::optional<std::uint32_t> service, const std::vector<std::uint32_t>& terminals) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& [pid, process] : table) children.emplace(process.parent, pid);
  std::set<std::uint32_t> tree{own};
  std::vector<std::uint32_t> work{own};
  while (!work.empty()) {
    const auto pid = work.back();
    work.pop_back();
    const auto [begin, end] = children.equal_range(pid);
    for (auto it = begin; it != end; ++it) {
      // Each PID is queued once, so the walk ends even if a changing process table yields a loop.
      if (tree.insert(it->second).second) work.push_back(it->second);
    }
  }
  std::set<std::uint32_t> accepted;
  for (const auto id : terminals) {
    const auto it = table.find(id);
    // A terminal counts only while it is a direct child of the service and leads its own group, so
    // a PID since reused elsewhere is not accepted.
    if (it != table.end() && service && it->second.parent == *service && it->second.group == id) accepted.insert(id);
  }
  std::vector<Holder> kept;
  for (const auto& holder : list) {
    if (holder.pid == own) continue;
    const auto it = table.find(holder.pid);
    // A holder absent from the table is kept, because its origin cannot be shown.
    if (tree.contains(holder.pid) && it != table.end() &&
        ((service && it->second.group == *service) || accepted.contains(it->second.group))) {
      continue;
    }
    kept.push_back(holder);
  }
  return kept;
}

std::string message(const std::vector<Holder>& remaining) {
  std::string text = "Private files are still in use by ";
  // Names at most eight holders; ten give eight names and ", and 2 more".
  for (std::size_t i = 0; i < remaining.size() && i < 8; ++i) {
    if (i > 0) text += ", ";
    text += remaining[i].name + " (PID " + std::to_string(remaining[i].pid) + ")";
  }
  if (remaining.size() > 8) text += ", and " + std::to_string(remaining.size() - 8) + " more";
  text +=
      ". Close those applications or their preview/server tasks, then retry quitting. Orvella remains open and your "
      "work is preserved.";
  return text;
}

runtime::Task<support::Status> check(std::filesystem::path lsof, std::filesystem::path root,
                                     std::optional<std::uint32_t> service, std::vector<std::uint32_t> terminals) {
  auto listed = output(lsof, root);
  const auto bytes = co_await std::move(listed);
  if (!bytes) co_return fail(std::string(kCannotCheck));
  const auto found = holders(*bytes);
  if (!found) co_return fail(std::string(kCannotCheck));
  // The table is read after the listing, so a holder that exited in between is missing from it and
  // still reported.
  const auto table = parents("/proc", static_cast<std::uint32_t>(::getpid()));
  if (!table) co_return fail(std::string(kCannotCheck));
  const auto remaining = external(*found, *table, static_cast<std::uint32_t>(::getpid()), service, terminals);
  if (remaining.empty()) co_return support::ok();
  co_return fail(message(remaining));
}

}  // namespace private_storage::processes

namespace private_storage {

runtime::Task<support::Status> preflight_external_users(host::App& app, std::vector<std::uint32_t> terminals) {
  const auto profile = PROFILE.get();
  // With no profile published, or with storage locked, there is nothing to check and quitting may
  // proceed.
  if (!profile || LOCKED.load()) co_return support::ok();
  if (auto mounted = volume::mounted(profile->storage_root); !mounted) co_return mounted;
  const auto service = owned_service_pid(app);
  // An error here means the service could not be determined and stops the check; a successful but
  // empty value means no service, and then no holder other than the application itself is excused.
  if (!service) co_return support::fail(service.error());
  auto checked = processes::check(volume::tools().lsof, profile->storage_root, *service, std::move(terminals));
  co_return co_await std::move(checked);
}

}  // namespace private_storage
