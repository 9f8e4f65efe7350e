/*
 * Accepts one connection at a time on its own thread, reads a request, notes its path and writes
 * back the matching page or a 404, then closes. The pages don't change once the thread runs, so
 * only the list of requested paths is locked.
 */
#include "tests/harness/panel_site.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace test_support {

PanelSite::PanelSite(std::map<std::string, SitePage> pages)
    : pages_(std::move(pages)), listener_(LoopbackListener::open()) {
  if (listener_) server_ = std::thread([this] { serve(); });
}

PanelSite::~PanelSite() {
  if (!listener_) return;
  // Set before the shutdown, so that the accept it wakes finds the loop over.
  closing_ = true;
  ::shutdown(listener_->fd.get(), SHUT_RDWR);
  server_.join();
}

std::string PanelSite::origin() const { return fmt::format("http://127.0.0.1:{}", listener_ ? listener_->port : 0); }

std::vector<std::string> PanelSite::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void PanelSite::serve() {
  while (!closing_) {
    const support::UniqueFd browser(::accept4(listener_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (browser.get() < 0) continue;
    // A client that connects and sends nothing would otherwise hold up later ones and the
    // destructor's join.
    const timeval limit{5, 0};
    ::setsockopt(browser.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto request = read_plain_request(browser.get());
    if (!request) continue;
    // "/a?x=1" is recorded whole but served as "/a".
    const auto path = request->path.substr(0, request->path.find('?'));
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(request->path);
    }
    const auto found = pages_.find(path);
    std::string head;
    std::string body;
    if (found == pages_.end()) {
      body = "not found";
      head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
    } else {
      body = found->second.body;
      head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\n", found->second.type);
      for (const auto& [name, value] : found->second.headers) head += fmt::format("{}: {}\r\n", name, value);
    }
    const auto answer = fmt::format("{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", head, body.size(), body);
    (void)!::write(browser.get(), answer.data(), answer.size());
  }
}

}  // namespace test_support
