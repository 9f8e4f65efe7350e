// A GLib main context of its own, run as the loop of an owner thread
// (support/owner_thread): the owner's work arrives as idle calls on that
// context, behind the events of the sources attached to it (bus connections,
// their signals), and the context is the thread's default while the loop runs,
// so what the work starts there (subscriptions, closing signals) is heard
// there.
//
//   auto loop = std::make_shared<glib::context_loop::ContextLoop>();
//   support::owner_thread::Options options;
//   options.loop = loop;
//   support::owner_thread::OwnerThread owner("bus-owner", clock, options);
#pragma once

#include <glib.h>

#include <functional>

#include "support/owner_thread.hpp"

namespace platform::glib::context_loop {

class ContextLoop final : public support::owner_thread::Loop {
 public:
  ContextLoop();
  ~ContextLoop() override;  // frees the sources still attached, without running them
  ContextLoop(const ContextLoop&) = delete;
  ContextLoop& operator=(const ContextLoop&) = delete;

  GMainContext* context() const { return context_; }

  void run(const std::function<void()>& ready) override;
  // Never runs the work in place, also when called on the thread itself.
  void wake() override;
  void quit() override;

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  const std::function<void()>* ready_ = nullptr;  // set on the thread before its loop runs
};

}  // namespace platform::glib::context_loop
