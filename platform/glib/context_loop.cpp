/*
 * Runs a private GLib main loop on the thread that calls run(), while wake() hands it work by
 * attaching a one-shot idle source that calls the function given to run().
 */
#include "platform/glib/context_loop.hpp"

namespace platform::glib::context_loop {

ContextLoop::ContextLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

ContextLoop::~ContextLoop() {
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void ContextLoop::run(const std::function<void()>& ready) {
  // Only the address is kept, so the caller's function must live as long as the loop can run work.
  ready_ = &ready;
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

void ContextLoop::wake() {
  GSource* idle = g_idle_source_new();
  // Idle sources start at a lower priority, where busy default-priority sources could hold the
  // work back.
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        (*static_cast<ContextLoop*>(data)->ready_)();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(idle, context_);
  g_source_unref(idle);
}

void ContextLoop::quit() { g_main_loop_quit(loop_); }

}  // namespace platform::glib::context_loop
