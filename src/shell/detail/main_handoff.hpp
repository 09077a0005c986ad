// Handing a task to a main loop and waiting for it with a time limit, for the shells'
// `run_on_main_thread`: a task whose caller gave up waiting before it started never runs; one
// that started is waited for to its end (it may use the caller's data).
#pragma once

#include <chrono>
#include <functional>

#include "base/result.hpp"

namespace orvi::shell {

// `post` queues a task on the main loop (it may drop it, e.g. after exit: the wait then ends
// at once). Error: "main thread did not run the task within {} ms".
Status run_posted_and_wait(const std::function<void(std::function<void()>)>& post, std::function<void()> task,
                           std::chrono::milliseconds limit);

}  // namespace orvi::shell
