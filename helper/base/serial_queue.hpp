// A serial work queue on a thread of its own: jobs run one at a time in the
// order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace computer_use_helper::serial_queue {

class SerialQueue {
 public:
  // `label` names the queue; its thread takes the label's last 15 bytes.
  explicit SerialQueue(std::string label);
  // Runs the jobs already posted, then ends the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> job);
  const std::string& label() const { return label_; }

 private:
  void run();

  std::string label_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace computer_use_helper::serial_queue
